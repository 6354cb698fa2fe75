// The catalog of the translator's warnings: every kind worded for the layout
// artist in Korean, followed by the English the operator's log has always had.
#include "eqn/Warnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace {

using kelvo::eqn::AllWarningKinds;
using kelvo::eqn::MakeWarning;
using kelvo::eqn::Warning;
using kelvo::eqn::WarningKind;

// The code points of a UTF-8 text; a byte that is no UTF-8 gives 0xFFFD.
std::u32string CodePoints(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means
    // 4. A continuation byte matches none of them and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is caught here too, before its missing bytes are
    // read. Moving on by one byte keeps the loop going forward.
    if (n == 0 || i + n > s.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // The mask drops the length bits, leaving 0x0F for three bytes. For EA B0 80 the value goes
    // from 0xA to 0x2B0 to 0xAC00, the first Hangul syllable.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// Whole syllables only; single jamo letters lie outside this range and would fail the check on the
// Korean text.
bool IsHangul(char32_t cp) { return cp >= 0xAC00 && cp <= 0xD7A3; }

// Each row gives a kind, a detail to fill in and the full English wording. Rewording a message, or
// adding or moving a kind, means changing this table with it.
TEST(Warnings, EveryKindIsKoreanThenItsEnglishInParentheses) {
  struct {
    WarningKind kind;
    const char* detail;
    const char* english;  // as the log has always said it
  } cases[] = {
      {WarningKind::BraceNotClosed, "", "a { is not closed; closed at the end"},
      {WarningKind::BraceClosedAtRight, "", "a { is not closed; closed at \"right\""},
      {WarningKind::BraceNotClosedInCell, "", "a { or \"left\" is not closed before & or #"},
      {WarningKind::StrayBrace, "", "a } without { was dropped"},
      {WarningKind::RightWithoutLeft, "",
       "\"right\" without \"left\": its delimiter is kept as a symbol"},
      {WarningKind::LeftWithoutRight, "",
       "\"left\" without \"right\": closed with an empty delimiter"},
      {WarningKind::BiggWithoutBracket, "", "\"bigg\" without a bracket after it was ignored"},
      {WarningKind::QuoteNotClosed, "", "a \" is not closed; the text runs to the end"},
      {WarningKind::ScriptsTooDeep, "", "scripts nested too deep were set side by side"},
      {WarningKind::FractionsTooDeep, "", "fractions nested too deep were written with /"},
      {WarningKind::ConstructsTooDeep, "", "constructs nested too deep were flattened"},
      {WarningKind::NotUtf8, "", "bytes that are not UTF-8 were replaced by ?"},
      {WarningKind::PrivateUseBracket, "U+E04D",
       "private-use character U+E04D after left/right was read as |; check the bracket"},
      {WarningKind::PrivateUseCharacter, "U+E000",
       "character U+E000 is private-use, with no known glyph; written as its code, check the "
       "equation"},
      {WarningKind::CharacterNotSet, "U+1F600",
       "character U+1F600 cannot be set; written as its code, check the equation"},
      {WarningKind::TexCommands, "\\frac, \\sqrt",
       "LaTeX typed into the script (\\frac, \\sqrt) was read as those commands; check the "
       "equation"},
      {WarningKind::ControlCharacters, "U+0008",
       "control characters (U+0008) in the script were read as blanks; something may be missing"},
      {WarningKind::CommandWithoutBackslash, "ext{, ar{",
       "words that look like LaTeX commands without their backslash (ext{, ar{) were read as "
       "letters"},
      {WarningKind::ToInLimit, "",
       "\"to\" inside the subscript of lim was read as an upper limit; an arrow (->) may be "
       "meant"},
      {WarningKind::MoreOnEquation, "12",
       "12 more warnings on this equation were not listed; check the equation"},
      {WarningKind::MoreInDocument, "340",
       "340 more warnings on the document's equations were not listed; check the equations from "
       "this one on"},
  };
  const auto& all = AllWarningKinds();
  // ASSERT, because the loop below indexes the table by the catalog's length and would run past
  // its end if the catalog were longer.
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(all[i], c.kind) << "the catalog holds each kind once, in the order of the enum";
    Warning w = MakeWarning(c.kind, c.detail);
    SCOPED_TRACE(w.text);
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(w.detail, c.detail);
    EXPECT_EQ(w.english, c.english);
    const std::string tail = " (" + w.english + ")";
    // Must hold before the lines below: with a shorter text the subtraction would wrap round, and
    // with an equal one korean would be empty and have no last character.
    ASSERT_GT(w.text.size(), tail.size());
    EXPECT_EQ(w.text.substr(w.text.size() - tail.size()), tail);
    std::string korean = w.text.substr(0, w.text.size() - tail.size());
    std::u32string cps = CodePoints(korean);
    // At least one Hangul syllable, so that a message left wholly in English does not pass.
    EXPECT_NE(std::find_if(cps.begin(), cps.end(), IsHangul), cps.end());
    // Hangul and printable ASCII only: it shows through the Korean code page too.
    for (char32_t cp : cps) EXPECT_TRUE(IsHangul(cp) || (cp >= 0x20 && cp < 0x7F)) << cp;
    EXPECT_EQ(korean.back(), '.') << "a sentence, what to check last";
    // The Korean part must name the detail as well, not just the English. Kinds without a detail
    // are skipped, since an empty string is found in any text.
    if (*c.detail) EXPECT_NE(korean.find(c.detail), std::string::npos);
    // A placeholder still there would mean the detail was not filled in; none of the details above
    // contains "{}" itself.
    EXPECT_EQ(w.text.find("{}"), std::string::npos);
    // Each warning has to stay on a single line.
    EXPECT_EQ(w.text.find('\n'), std::string::npos);
  }
  // A detail is put in once, not read as a template itself.
  EXPECT_EQ(MakeWarning(WarningKind::CharacterNotSet, "{}").english,
            "character {} cannot be set; written as its code, check the equation");
}

}  // namespace
