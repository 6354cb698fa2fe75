// Paragraph heads: the numbers and bullets the word processor shows in
// front of a paragraph whose shape asks for one, made from the header's
// definitions (PARASHAPE, NUMBERING > PARAHEAD, BULLET).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvo::server {

// How one level writes its number (a PARAHEAD's NumFormat).
struct NumberFormat {
  enum Kind { Digits, RomanCapital, RomanSmall, Letters } kind = Digits;
  std::string_view letters;  // Letters: the sequence, 1 to its length
};

// Unknown names read as Digits.
NumberFormat NumberFormatNamed(std::string_view name);

// Past the end of its sequence (and below 1) a number is written in digits.
std::string FormatNumber(const NumberFormat& format, int n);

class ParagraphHeads {
 public:
  enum class Kind { None, Outline, Number, Bullet };
  static Kind KindNamed(std::string_view headingType);

  // A paragraph shape: its kind, the numbering or bullet it names
  // (Heading) and its level counted from 0, as PARASHAPE gives them.
  void DefineShape(int shape, Kind kind, int heading, int level);
  // A level of a numbering (counted from 1); text is the format text
  // ("^1.", "(^5)"), where ^k stands for the number at level k.
  void DefineLevel(int numbering, int level, NumberFormat format, int start, std::string text);
  // A level as a reader collects it: its definition's attributes, then
  // its format text.
  struct LevelDefinition {
    int level = 0;
    NumberFormat format;
    int start = 1;
    std::string text;
  };
  void DefineLevel(int numbering, LevelDefinition level) {
    DefineLevel(numbering, level.level, level.format, level.start, std::move(level.text));
  }
  // The start of a level whose definition gives none: older files give
  // only the numbering a start (for its first level); newer ones give each
  // level its own and the numbering 0.
  static int DefaultStart(int level, int numberingStart) {
    return level == 1 && numberingStart > 0 ? numberingStart : 1;
  }
  void DefineBullet(int bullet, std::string character);
  // The numbering that Outline paragraphs use (the section's OutlineShape).
  void SetOutline(int numbering) { outline_ = numbering; }
  // A new section: its outline paragraphs count from their start again.
  void NewSection();

  // The head of a paragraph of this shape (empty for none). A numbered
  // paragraph advances its level's counter and restarts the deeper ones.
  std::string Next(int shape);

 private:
  struct Shape {
    Kind kind;
    int heading;
    int level;  // from 1
  };
  struct Level {
    NumberFormat format;
    int start = 1;
    std::string text;
  };
  using Counters = std::map<int, int>;  // by level; absent until the level is shown
  struct Numbering {
    std::map<int, Level> levels;
    Counters counters;         // of Number paragraphs
    Counters outlineCounters;  // of Outline paragraphs, which count apart
  };

  std::string Number(const Numbering& numbering, Counters& counters, int level);
  std::string Apply(const Numbering& numbering, const Counters& counters,
                    const std::string& text) const;

  std::map<int, Shape> shapes_;
  std::map<int, Numbering> numberings_;
  std::map<int, std::string> bullets_;
  int outline_ = 1;
};

}  // namespace kelvo::server
