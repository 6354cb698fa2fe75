#include "ParagraphHeads.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

TEST(FormatNumber, EachFormat) {
  struct Case {
    const char* format;
    int n;
    const char* text;
  } cases[] = {
      {"Digit", 7, "7"},
      {"Digit", 0, "0"},
      {"CircledDigit", 1, "①"},
      {"CircledDigit", 15, "⑮"},
      {"CircledDigit", 16, "16"},  // code page 949 has no ⑯
      {"HangulSyllable", 1, "가"},
      {"HangulSyllable", 14, "하"},
      {"HangulSyllable", 15, "15"},
      {"HangulJamo", 3, "ㄷ"},
      {"CircledHangulSyllable", 2, "㉯"},
      {"LatinCapital", 26, "Z"},
      {"LatinSmall", 2, "b"},
      {"CircledLatinSmall", 3, "ⓒ"},
      {"CircledLatinCapital", 3, "C"},
      {"RomanCapital", 1994, "MCMXCIV"},
      {"RomanCapital", 4, "IV"},
      {"RomanSmall", 14, "xiv"},
      {"RomanSmall", 0, "0"},
      {"Ideograph", 10, "十"},
      {"NoSuchFormat", 12, "12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatNumber(NumberFormatNamed(c.format), c.n), c.text) << c.format << " " << c.n;
}

TEST(ParagraphHeads, ShapesWithoutDefinitionsHaveNoHead) {
  ParagraphHeads heads;
  heads.DefineShape(1, ParagraphHeads::Kind::Number, 5, 0);  // numbering 5 is not defined
  heads.DefineShape(2, ParagraphHeads::Kind::None, 0, 0);
  heads.DefineShape(3, ParagraphHeads::Kind::Bullet, 4, 0);
  for (int shape : {1, 2, 3, 99}) EXPECT_EQ(heads.Next(shape), "") << shape;
}

TEST(ParagraphHeads, FormatTextNamesOtherLevels) {
  ParagraphHeads heads;
  heads.DefineLevel(1, 1, NumberFormatNamed("Digit"), 2, "제^1장");
  heads.DefineLevel(1, 2, NumberFormatNamed("LatinSmall"), 1, "^1.^2 ^^ ^x ^");
  heads.DefineShape(10, ParagraphHeads::Kind::Number, 1, 0);
  heads.DefineShape(11, ParagraphHeads::Kind::Number, 1, 1);
  // A level not shown yet counts as its start; "^" before anything but a
  // level digit is kept.
  EXPECT_EQ(heads.Next(11), "2.a ^^ ^x ^");
  EXPECT_EQ(heads.Next(10), "제2장");
  EXPECT_EQ(heads.Next(11), "2.a ^^ ^x ^");
  EXPECT_EQ(heads.Next(11), "2.b ^^ ^x ^");
  EXPECT_EQ(heads.Next(10), "제3장");
}

TEST(ParagraphHeads, SkippedLevelsOutlinesAndSections) {
  ParagraphHeads heads;
  for (int level = 1; level <= 10; ++level)
    heads.DefineLevel(1, level, NumberFormatNamed("Digit"), 1,
                      level == 10 ? "^1-^10" : level == 3 ? "^1.^2.^3." : "^1.");
  heads.DefineShape(1, ParagraphHeads::Kind::Number, 1, 0);
  heads.DefineShape(3, ParagraphHeads::Kind::Number, 1, 2);
  heads.DefineShape(10, ParagraphHeads::Kind::Number, 1, 9);
  heads.DefineShape(20, ParagraphHeads::Kind::Outline, 0, 0);
  heads.SetOutline(1);
  struct Step {
    int shape;
    const char* head;
    bool newSection = false;
  } steps[] = {
      {1, "1."}, {3, "1.1.1."},
      // Level 2, skipped under level 1, counts as shown: level 3 goes on.
      {3, "1.1.2."},
      {10, "1-1"}, {10, "1-2"},
      // Outline paragraphs of the same numbering count apart from numbered ones.
      {20, "1."}, {20, "2."}, {1, "2."},
      // and start again in each section; numbered paragraphs go on.
      {20, "1.", true}, {1, "3."},
  };
  for (const auto& s : steps) {
    if (s.newSection) heads.NewSection();
    EXPECT_EQ(heads.Next(s.shape), s.head) << s.shape;
  }
}

}  // namespace
}  // namespace kelvo::server
