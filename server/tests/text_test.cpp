/*
 * Checks how text is made fit for the plug-in that reads the answer. Client bytes are decoded to
 * UTF-8, then document text and equations are escaped piece by piece, so that the only "$1" left
 * in an answer are the marks around equations. BreakErrorMarkers runs last, over the assembled
 * answer, because its replacement depends on whether a marker stands inside those marks. The later
 * tests build such answers and read them back through PluginExtract and PluginSeesError.
 */
#include "Text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "eqn/Translate.h"

#include "PluginReading.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using test::PluginExtract;
using test::PluginSeesError;

TEST(DecodeFromCodePage, DecodesCp949AndReplacesBadBytes) {
  // "가\수" in CP949; the trail byte range never holds "\", so paths split safely.
  EXPECT_EQ(DecodeFromCodePage("\xB0\xA1\\\xBC\xF6", "CP949").value(), "가\\수");
  // A lone lead byte at the end and an invalid pair both become U+FFFD.
  EXPECT_EQ(DecodeFromCodePage("a\xB0", "CP949").value(), "a\xEF\xBF\xBD");
  // Only the bad byte is replaced and the "b" after it survives. The literal is split because
  // "\xFFb" would be read as one hex escape.
  EXPECT_EQ(DecodeFromCodePage("\xFF"
                               "b",
                               "CP949")
                .value(),
            "\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(DecodeFromCodePage("", "CP949").value(), "");
  auto unknown = DecodeFromCodePage("x", "NO-SUCH-CODEPAGE");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Refused);
  EXPECT_EQ(unknown.error().reason, "unknown client encoding: NO-SUCH-CODEPAGE");
}

TEST(AppendDocumentText, ProtectsDollarAndDropsControls) {
  std::string out;
  // The explicit length carries the string past its embedded NUL. It counts 14 written characters
  // plus the literal's own terminator, so a NUL at the very end must be dropped too.
  AppendDocumentText(out, std::string("$5 a\tb\rc\nd\x01"
                                      "e\x00"
                                      "f",
                                      15));
  EXPECT_EQ(out,
            "\xEF\xBC\x84"
            "5 a\tb\nc\nd"
            "ef");
}

TEST(StatusField, KeepsOneFieldOnOneLine) {
  // Each control character becomes its own space, so "\r\n" leaves two.
  EXPECT_EQ(StatusField("a/b$c\r\nd"),
            "a\xEF\xBC\x8F"
            "b\xEF\xBC\x84"
            "c  d");
  EXPECT_EQ(StatusField("시험 1.hml"), "시험 1.hml");
}

TEST(AllDigits, OnlyDigitsWithinTheCount) {
  // A text of 9 digits fits a signed 32-bit integer and one of 18 a signed 64-bit one. Signs,
  // spaces, empty text and non-ASCII digits fail whatever the limit.
  struct Case {
    const char* text;
    size_t most;
    bool digits;
  } cases[] = {
      {"0", 9, true},
      {"123456789", 9, true},
      {"1234567890", 9, false},
      {"", 9, false},
      {"-1", 9, false},
      {"+1", 9, false},
      {"1 ", 9, false},
      {"١", 9, false},
      {"999999999999999999", 18, true},
      {"1000000000000000000", 18, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllDigits(c.text, c.most), c.digits) << c.text;
}

TEST(EquationTex, NoDollarLeftInsideTheMarks) {
  // The backslash of "\$" goes with its dollar; left behind, it would turn "\text" into "\\text",
  // a line break followed by plain letters.
  EXPECT_EQ(EquationTex("a\\$b$c\nd"), "a\\text{\\textdollar}b\\text{\\textdollar}c d");
  EXPECT_EQ(EquationTex("\\frac{a}{b}"), "\\frac{a}{b}");
}

TEST(BreakErrorMarkers, TextAndEquationForms) {
  // Outside the marks a look-alike wide character replaces the bracket or the space; inside, an
  // empty group splits the marker without changing what is typeset. Matching is case-sensitive.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"no markers", "no markers"},
      {"x error[1] y\r",
       "x error\xEF\xBC\xBB"
       "1] y\r"},
      {"404 Not Found\r",
       "404 Not\xE3\x80\x80"
       "Found\r"},
      {"a$1\\text{error[}$1b error[", "a$1\\text{error{}[}$1b error\xEF\xBC\xBB"},
      {"$1\\text{404 Not Found}$1", "$1\\text{404{} Not Found}$1"},
      {"error[error[",
       "error\xEF\xBC\xBB"
       "error\xEF\xBC\xBB"},
      {"Error[ and 404 not found stay", "Error[ and 404 not found stay"},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    BreakErrorMarkers(s);
    EXPECT_EQ(s, c.out) << c.in;
    EXPECT_FALSE(PluginSeesError(s)) << c.in;
  }
}

TEST(ProtectiveForms, PluginReadsDocumentTextWhole) {
  // Document text full of what the plug-in treats specially, then an equation.
  std::string answer;
  AppendDocumentText(answer, "5$ and $x, $1 and $$ error[ 404 Not Found ");
  // The marks are added after escaping, since EquationTex would rewrite them as well.
  answer += "$1" + EquationTex("x+\\$1") + "$1";
  AppendDocumentText(answer, "after");
  BreakErrorMarkers(answer);

  ASSERT_FALSE(PluginSeesError(answer));
  auto read = PluginExtract(answer);
  EXPECT_EQ(read.text, "5＄ and ＄x, ＄1 and ＄＄ error［ 404 Not　Found <<1>>after");
  ASSERT_EQ(read.equations.size(), 1u);
  EXPECT_EQ(read.equations[0], "x+\\text{\\textdollar}1");
}

// An equation as the converter writes it into the answer.
std::string EquationAnswer(std::string_view script) {
  std::string answer = "$1" + EquationTex(eqn::ToTex(script)) + "$1";
  BreakErrorMarkers(answer);
  return answer;
}

TEST(BreakErrorMarkers, EquationsGetTheEmptyGroup) {
  EXPECT_EQ(EquationAnswer("error[1] + \"error[2]\""), "$1error{}[1]+\\text{error{}[2]}$1");
  EXPECT_EQ(EquationAnswer("\"404 Not Found\""), "$1\\text{404{} Not Found}$1");
}

// One pass over the answer, however many markers an equation holds (5.6 MB).
TEST(BreakErrorMarkers, ManyMarkersInOneEquationInOnePass) {
  std::string script;
  for (int i = 0; i < 800000; ++i) script += "error[";
  // The time covers translation and escaping as well as the marker pass.
  auto start = std::chrono::steady_clock::now();
  std::string answer = EquationAnswer(script);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);  // tens of milliseconds; one insert a marker took 35 s
  EXPECT_FALSE(PluginSeesError(answer));
  // Two "$1" marks give the 4, and each 6-byte marker grows to 8, so 6,400,004 bytes means one
  // group per marker.
  EXPECT_EQ(answer.size(), 4 + 800000 * std::string("error{}[").size());
}

}  // namespace
}  // namespace kelvo::server
