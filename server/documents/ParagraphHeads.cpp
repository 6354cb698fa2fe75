/*
 * Works out the number or bullet that opens a paragraph, from shapes, numbering levels and bullets
 * registered beforehand. Next takes a shape to its bullet text or to a numbering, where Number
 * advances the counters and Apply writes them into the level's format text through FormatNumber.
 * The counters live in the numbering and change with each numbered head, so Next has to be called
 * once per paragraph, in document order. Outline and ordinary numbers count separately even when
 * they share a numbering, and NewSection restarts only the outline ones.
 */
#include "ParagraphHeads.h"

#include <utility>

namespace kelvo::server {
namespace {

// The circled forms stop where code page 949 stops (the plug-in reads the
// answer through it): ① to ⑮, and no circled capitals or ideographs, which
// are written with the plain sequence.
struct NamedFormat {
  std::string_view name;
  NumberFormat format;
};
// A Letters string also sets the format's range: HangulPhonetic has ten characters, so 11 comes
// out as "11".
constexpr NamedFormat kFormats[] = {
    {"Digit", {NumberFormat::Digits, {}}},
    {"CircledDigit", {NumberFormat::Letters, "①②③④⑤⑥⑦⑧⑨⑩⑪⑫⑬⑭⑮"}},
    {"RomanCapital", {NumberFormat::RomanCapital, {}}},
    {"RomanSmall", {NumberFormat::RomanSmall, {}}},
    {"LatinCapital", {NumberFormat::Letters, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}},
    {"CircledLatinCapital", {NumberFormat::Letters, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}},
    {"LatinSmall", {NumberFormat::Letters, "abcdefghijklmnopqrstuvwxyz"}},
    {"CircledLatinSmall", {NumberFormat::Letters, "ⓐⓑⓒⓓⓔⓕⓖⓗⓘⓙⓚⓛⓜⓝⓞⓟⓠⓡⓢⓣⓤⓥⓦⓧⓨⓩ"}},
    {"HangulSyllable", {NumberFormat::Letters, "가나다라마바사아자차카타파하"}},
    {"CircledHangulSyllable", {NumberFormat::Letters, "㉮㉯㉰㉱㉲㉳㉴㉵㉶㉷㉸㉹㉺㉻"}},
    {"HangulJamo", {NumberFormat::Letters, "ㄱㄴㄷㄹㅁㅂㅅㅇㅈㅊㅋㅌㅍㅎ"}},
    {"CircledHangulJamo", {NumberFormat::Letters, "㉠㉡㉢㉣㉤㉥㉦㉧㉨㉩㉪㉫㉬㉭"}},
    {"HangulPhonetic", {NumberFormat::Letters, "일이삼사오육칠팔구십"}},
    {"Ideograph", {NumberFormat::Letters, "一二三四五六七八九十"}},
    {"CircledIdeograph", {NumberFormat::Letters, "一二三四五六七八九十"}},
};

// The n-th (from 1) UTF-8 character of letters, or empty past its end.
std::string_view NthCharacter(std::string_view letters, int n) {
  // Zero and negative n match no k, so they give the empty result too.
  size_t i = 0;
  for (int k = 1; i < letters.size(); ++k) {
    size_t len = 1;
    // Bytes of the form 10xxxxxx continue a character: "①" is three bytes, so the second character
    // of "①②" is the three bytes from offset 3.
    while (i + len < letters.size() &&
           (static_cast<unsigned char>(letters[i + len]) & 0xC0) == 0x80)
      ++len;
    if (k == n) return letters.substr(i, len);
    i += len;
  }
  return {};
}

std::string Roman(int n, bool small) {
  static constexpr std::pair<int, const char*> kSteps[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  std::string out;
  // Going from large to small with the subtractive pairs in the table makes plain greedy
  // subtraction right: 1994 gives M, CM, XC, IV.
  for (auto [value, letters] : kSteps)
    for (; n >= value; n -= value) out += letters;
  if (small)
    for (char& c : out) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Matches the exact, case-sensitive name; an unknown one gets the default format.
NumberFormat NumberFormatNamed(std::string_view name) {
  for (const auto& f : kFormats)
    if (f.name == name) return f.format;
  return {};
}

// Numbers the format can't write fall back to decimal digits: Roman outside 1 to 3999, Letters
// past the end of their set.
std::string FormatNumber(const NumberFormat& format, int n) {
  bool roman = format.kind == NumberFormat::RomanCapital || format.kind == NumberFormat::RomanSmall;
  if (roman && n >= 1 && n < 4000) return Roman(n, format.kind == NumberFormat::RomanSmall);
  if (format.kind == NumberFormat::Letters) {
    std::string_view c = NthCharacter(format.letters, n);
    if (!c.empty()) return std::string(c);
  }
  return std::to_string(n);
}

ParagraphHeads::Kind ParagraphHeads::KindNamed(std::string_view headingType) {
  if (headingType == "Outline") return Kind::Outline;
  if (headingType == "Number") return Kind::Number;
  if (headingType == "Bullet") return Kind::Bullet;
  return Kind::None;
}

void ParagraphHeads::DefineShape(int shape, Kind kind, int heading, int level) {
  // The level comes in counted from 0 but is kept from 1, to match the keys of Numbering::levels
  // and the ^k marks.
  shapes_[shape] = {kind, heading, level + 1};
}

void ParagraphHeads::DefineLevel(int numbering, int level, NumberFormat format, int start,
                                 std::string text) {
  numberings_[numbering].levels[level] = {format, start, std::move(text)};
}

void ParagraphHeads::DefineBullet(int bullet, std::string character) {
  // A private-use character is a symbol of the author's font, meaningless
  // without it (and outside code page 949): the plain black circle instead.
  bool privateUse = character.size() == 3 && (static_cast<unsigned char>(character[0]) == 0xEE ||
                                              (static_cast<unsigned char>(character[0]) == 0xEF &&
                                               static_cast<unsigned char>(character[1]) < 0xA4));
  // U+E000 to U+F8FF encode as EE 80 80 to EF A3 BF, hence the test for a second byte below A4.
  bullets_[bullet] = character.empty() || privateUse ? std::string("●") : std::move(character);
}

std::string ParagraphHeads::Next(int shape) {
  auto s = shapes_.find(shape);
  if (s == shapes_.end()) return {};
  const Shape& sh = s->second;
  switch (sh.kind) {
    case Kind::Bullet: {
      auto b = bullets_.find(sh.heading);
      return b == bullets_.end() ? std::string() : b->second;
    }
    case Kind::Number:
    case Kind::Outline: {
      bool outline = sh.kind == Kind::Outline;
      // An outline shape takes the numbering in outline_ and ignores its own heading.
      auto n = numberings_.find(outline ? outline_ : sh.heading);
      if (n == numberings_.end()) return {};
      return Number(n->second, outline ? n->second.outlineCounters : n->second.counters, sh.level);
    }
    case Kind::None:
      break;
  }
  return {};
}

void ParagraphHeads::NewSection() {
  for (auto& [id, numbering] : numberings_) numbering.outlineCounters.clear();
}

std::string ParagraphHeads::Number(const Numbering& numbering, Counters& counters, int level) {
  auto def = numbering.levels.find(level);
  if (def == numbering.levels.end()) return {};
  // Levels skipped below one already shown count as shown at their start:
  // after "4." and "4.1.1.1." a third-level paragraph is "4.1.2.".
  if (!counters.empty() && counters.begin()->first < level) {
    int shown = counters.begin()->first;
    for (const auto& [k, skipped] : numbering.levels)
      if (k > shown && k < level) counters.try_emplace(k, skipped.start);
  }
  // A first appearance takes the start value as it is; only later ones add one.
  auto counter = counters.find(level);
  if (counter == counters.end())
    counters[level] = def->second.start;
  else
    ++counter->second;
  // Deeper levels restart under a new number: after "4.1.1.1." and "4.1.2." the next fourth-level
  // paragraph is "4.1.2.1.".
  counters.erase(counters.upper_bound(level), counters.end());
  return Apply(numbering, counters, def->second.text);
}

// Writes the format text with each ^k replaced by level k's number ("^10"
// for a tenth level); a level not shown yet counts as its start.
std::string ParagraphHeads::Apply(const Numbering& numbering, const Counters& counters,
                                  const std::string& text) const {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char d = i + 1 < text.size() ? text[i + 1] : '\0';
    // A ^ at the end of the text or before anything but 1 to 9 is kept as written.
    if (text[i] != '^' || d < '1' || d > '9') {
      out += text[i];
      continue;
    }
    int k = d - '0';
    ++i;
    // Without a tenth level, "^10" is level 1's number followed by a plain 0.
    if (k == 1 && i + 1 < text.size() && text[i + 1] == '0' && numbering.levels.count(10)) {
      k = 10;
      ++i;
    }
    auto def = numbering.levels.find(k);
    auto counter = counters.find(k);
    NumberFormat format = def == numbering.levels.end() ? NumberFormat{} : def->second.format;
    int start = def == numbering.levels.end() ? 1 : def->second.start;
    out += FormatNumber(format, counter == counters.end() ? start : counter->second);
  }
  return out;
}

}  // namespace kelvo::server
