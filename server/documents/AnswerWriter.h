// The one writer of the answer's text. A reader of each format (HML, HWPX,
// HWP 5.0) walks its document in reading order and calls it; numbering,
// tables, notes, pictures and the plug-in's marker safety live here, once.
//
// Calls nest as the document does:
//
//   BeginParagraph(shape)  Text / Tab / LineBreak / Equation / Picture / Dropped
//                          BeginTable  BeginRow  BeginCell  BeginList
//                                                  paragraphs ...
//                                                EndList  EndCell ... EndRow ... EndTable
//                          BeginNote(kind)  BeginList  paragraphs ...  EndList  EndNote
//                          BeginList  paragraphs of a text box, caption ...  EndList
//   EndParagraph
//
// Every paragraph list below the body is opened with BeginList: directly
// inside BeginCell it holds the cell's paragraphs, directly inside BeginNote
// the note's, anywhere else a text box's or caption's (joined by LF into the
// line around them). A reader that meets paragraphs of a cell or note
// without a list of their own opens one for them.
//
// Definitions go first: the paragraph heads (heads().DefineShape, ...
// DefineLevel, DefineBullet, SetOutline) before the paragraphs that use
// them, and the pictures' items (pictures().AddItem) before Picture names
// them; a picture's bytes may follow at any time before Finish
// (pictures().SetData, or the base64 calls HML uses).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Conversion.h"
#include "eqn/Translate.h"
#include "ParagraphHeads.h"
#include "Pictures.h"

namespace kelvo::server {

// A character the reader dropped where it stood (a control XML forbids,
// XmlCharacters.h): its code, and the byte of the text it stood before.
struct DroppedCharacter {
  size_t at;
  char32_t code;
};

class AnswerWriter {
 public:
  enum class Note { Footnote, Endnote };

  AnswerWriter();

  ParagraphHeads& heads() { return heads_; }
  PictureCollector& pictures() { return pictures_; }

  // The bounds of this conversion. Halted() says whether it is to end:
  // told to stop, its text past the limit, or an equation too long. A
  // reader checks it between nodes; the writer checks before each text and
  // equation and writes none once halted, and Finish refuses.
  void SetLimits(const ConvertLimits& limits) { limits_ = limits; }
  bool Halted();
  Refusal HaltedFor() const { return halt_.kind; }
  const std::string& HaltReason() const { return halt_.reason; }

  // A paragraph of the paragraph shape `shape` (its id in the document's
  // definitions; -1 for none): its head, when the shape has one, starts it.
  void BeginParagraph(int shape);
  void EndParagraph();

  // Document text in UTF-8: "$" is made safe, CR and LF become line breaks
  // inside the paragraph, other control characters are dropped; a TAB in a
  // cell is a blank, as Tab() makes it.
  void Text(std::string_view text);
  void Tab();        // in a cell a blank, since a TAB there starts the next cell
  void LineBreak();  // inside the paragraph
  // An equation's script in the word processor's equation language; it is
  // translated to TeX and counted, with the translator's warnings, and a
  // warning of its own when the reader dropped characters from the script.
  void Equation(const std::string& script, const std::vector<DroppedCharacter>& dropped = {});
  // A character the reader dropped at this point of the text: the
  // paragraph gets one warning for all it lost (which, how many, where).
  void Dropped(char32_t code);
  // A picture showing picture item `item` (1 for the first item added;
  // 0 when the document names none or one it does not have).
  void Picture(int item);

  void BeginTable();
  void EndTable();
  void BeginRow();
  void EndRow();
  void BeginCell();
  void EndCell();

  // A footnote or endnote: its marker stays in the text, its paragraphs
  // follow the body, each note starting with the same marker.
  void BeginNote(Note kind);
  void EndNote();
  bool InNote() const { return !sinks_.empty(); }

  void BeginList();
  void EndList();

  // The answer, with the kind of each of its paragraphs (Conversion::
  // structure); refused (BrokenPicture) when a placed picture's data is
  // missing or cannot be decoded. A picture whose bytes are no image keeps
  // its placeholder "[그림 n]" with a warning. The writer is spent afterwards.
  Result<Conversion> Finish();

 private:
  struct Sink {
    std::string text;
    std::string kinds;  // a paragraph_kind letter for each CR of text
    size_t lineStart = 0;
    std::vector<ConvertedEquation> equationList;
    WarningList warnings;
    int Equations() const { return static_cast<int>(equationList.size()); }
    bool LineHasContent() const { return text.size() > lineStart; }
    // LF stays inside the paragraph; CR ends one, of the kind given.
    void EndLine(char sep, char kind) {
      text += sep;
      lineStart = text.size();
      if (sep == '\r') kinds += kind;
    }
  };
  // A list of paragraphs: the body and notes end each paragraph with CR;
  // cells and other nested lists (text boxes) separate theirs with LF so
  // that they stay inside their row or line.
  struct Frame {
    enum Kind { Body, Note, Cell, Inline } kind;
    int paragraphs;
  };
  struct TableState {
    char rowEnd;
    int cells;
  };
  // What BeginList looks at to tell a cell's or note's list from others.
  enum class Container { Cell, Note, List };

  bool InCell() const;
  char TabOfText() const;
  // The kind of a paragraph ended where the writer is: a note's or the body's.
  char ParagraphKind() const;
  bool TopLevelFrame() const;
  void DocumentWarning(std::string line);
  void WarnDropped();
  // The script's translation, its TeX made safe for the answer: a document
  // repeats its short equations ("x", "1", "a+b"), each translated once.
  eqn::Translation Translated(const std::string& script);

  std::vector<Frame> frames_;
  std::vector<Container> containers_;
  std::vector<bool> paragraphHadTable_;
  std::vector<TableState> tablesOpen_;
  std::vector<Sink*> sinks_;
  Sink body_, notes_;
  Sink* sink_;
  int tables_ = 0, footnotes_ = 0, endnotes_ = 0;
  ParagraphHeads heads_;
  PictureCollector pictures_;
  // Each placeholder where it was written, to be put right once the
  // pictures' data is known.
  struct Placement {
    Sink* sink;
    size_t at, length;
  };
  std::vector<Placement> placements_;
  // Where the paragraphs being written stand, for warnings on them: their
  // numbers in document order, and the innermost table or note.
  int paragraphsBegun_ = 0;
  std::vector<int> paragraphNumbers_;
  std::vector<int> tableNumbers_;
  struct Place {
    int kind;  // a DocumentNote (WhereTable, ...)
    int number;
  };
  std::vector<Place> places_;
  // The characters dropped from the innermost open paragraph, if any.
  struct Drops {
    size_t depth;  // of paragraphNumbers_ when they were dropped
    Place place;
    std::string codes;
    int count;
    Sink* sink;
    size_t at;  // the first one's place in the sink's text
  };
  std::vector<Drops> drops_;
  std::vector<std::string> documentWarnings_;
  int moreDocumentWarnings_ = 0;
  std::unordered_map<std::string, eqn::Translation> translations_;
  ConvertLimits limits_;
  struct {
    Refusal kind = Refusal::None;
    std::string reason;
  } halt_;
};

// An equation's script as an XML reader meets it: the equation element
// opens, its script element's text arrives in pieces, the equation closes
// and goes to the writer (one without a script element is none).
class EquationScript {
 public:
  void OpenEquation() {
    ++equations_;
    script_.clear();
    dropped_.clear();
    have_ = false;
  }
  void OpenScript() {
    if (equations_ == 0) return;
    ++scripts_;
    have_ = true;
  }
  void CloseScript() {
    if (scripts_ > 0) --scripts_;
  }
  void CloseEquation(AnswerWriter& out) {
    --equations_;
    if (have_) out.Equation(script_, dropped_);
    have_ = false;
  }
  bool InEquation() const { return equations_ > 0; }
  bool InScript() const { return scripts_ > 0; }
  void Add(std::string_view text) { script_ += text; }
  void Dropped(char32_t code) { dropped_.push_back({script_.size(), code}); }

 private:
  std::string script_;
  std::vector<DroppedCharacter> dropped_;
  int equations_ = 0, scripts_ = 0;
  bool have_ = false;
};

}  // namespace kelvo::server
