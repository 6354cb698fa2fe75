/*
 * Runs ConvertHml over fixture files, inline documents and an optional corpus directory, and
 * compares the text, counts or error it returns with what is expected. Where the plug-in's reading
 * matters, the text goes on to PluginExtract, which finds the equations by their "$" marks as the
 * plug-in would. Refusals are checked by a fragment of the error message, so the wording around it
 * may change. The tests share no state and can run in any order.
 */
#include "HmlConverter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "PluginReading.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Translate.h"

namespace kelvo::server {
namespace {

using test::Fixture;
using test::ReadFile;

// Builds the expected equation with the real translator, so the test using it pins where an
// equation lands and stays valid when the TeX for a script changes.
std::string Eq(const char* script) { return "$1" + EquationTex(eqn::ToTex(script)) + "$1"; }

TEST(ConvertHml, BodyTablesPicturesAndNotes) {
  auto r = ConvertHml(ReadFile(Fixture("structure.hml")));
  ASSERT_TRUE(r.ok) << r.error;
  // A paragraph or table row ends in CR, a break inside one is LF, and a tab separates cells, so
  // the empty last cell still leaves its tab. Note bodies come right after the paragraph that
  // refers to them, before the next paragraph.
  std::string expected =
      "1. 다음 값은?\t[3점]\r"
      "식 " + Eq("a over b") + "의 값\n둘째 줄\r"
      "\r"
      "표 앞\r"
      "가\t나\n" + Eq("x^2") + "\r"
      "다\t\r"
      "그림: [그림 1] 끝\r"
      "정답[미주 1]과 각주[각주 1]\r"
      "[미주 1] ③\r"
      "[각주 1] 출처\r"
      "둘째 문단\r";
  EXPECT_EQ(r.conversion.text, expected);
  // The equation in the table cell counts as well as the one in the paragraph.
  EXPECT_EQ(r.conversion.equations, 2);
  EXPECT_EQ(r.conversion.tables, 1);
  EXPECT_EQ(r.conversion.pictures, 1);
  EXPECT_EQ(r.conversion.notes, 2);
}

TEST(ConvertHml, MarkersInDocumentTextSurviveThePlugin) {
  auto r = ConvertHml(ReadFile(Fixture("markers.hml")));
  ASSERT_TRUE(r.ok) << r.error;
  std::string answer = r.conversion.text;
  BreakErrorMarkers(answer);
  EXPECT_FALSE(test::PluginSeesError(answer));
  // PluginExtract drops a stray "$" together with the next character, so equality also shows that
  // no "$" was left: the price must arrive as the fullwidth sign followed by 5.
  EXPECT_EQ(test::PluginExtract(answer).text,
            "가격은 ＄5, error［3] 그리고 404 Not　Found 와 ＄1 표시\r"
            "error［나뉜 표시]와 404 Not　Found\r"
            "줄\n바꿈과 제어\t문자\r");
}

class Encodings : public testing::TestWithParam<const char*> {};

TEST_P(Encodings, SameTextWhateverTheEncoding) {
  auto r = ConvertHml(ReadFile(Fixture(GetParam())));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.conversion.text, "한글 본문 ＄ 끝\r");
}

// A further encoding needs only a fixture that yields the same text and its name in this list.
INSTANTIATE_TEST_SUITE_P(Fixtures, Encodings,
                         testing::Values("enc-utf8-bom.hml", "enc-utf8-nodecl.hml",
                                         "enc-utf16le-bom.hml", "enc-utf16be-bom.hml",
                                         "enc-utf16le-nodecl.hml", "enc-euckr.hml"));

// Each reason is searched for inside the error. The undefined entity fails because XML itself
// predefines only amp, lt, gt, apos and quot.
TEST(ConvertHml, RefusesWhatItCannotConvert) {
  struct Case {
    std::string name, document, reason;
  } cases[] = {
      {"empty", "", "empty"},
      {"plain text", ReadFile(Fixture("plain.txt")), "not well-formed XML"},
      {"truncated", ReadFile(Fixture("broken.hml")), "not well-formed XML"},
      {"other XML", ReadFile(Fixture("not-hml.xml")), "root element is <html>"},
      {"entity bomb", ReadFile(Fixture("doctype-entities.hml")), "entity reference loop"},
      {"only a declaration", "<?xml version=\"1.0\"?>", "not well-formed XML"},
      {"undefined entity", "<HWPML><BODY><P><TEXT><CHAR>&nbsp;</CHAR></TEXT></P></BODY></HWPML>",
       "not well-formed XML"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE HWPML [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
       "<HWPML><BODY><P><TEXT><CHAR>&e;</CHAR></TEXT></P></BODY></HWPML>",
       "document type"},
  };
  for (auto& c : cases) {
    auto r = ConvertHml(c.document);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.name << ": " << r.error;
  }
}

TEST(ConvertHml, ErrorNamesTheLine) {
  auto r = ConvertHml("<HWPML>\n<BODY>\n<P></BODY></HWPML>");
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error.find("line 3"), std::string::npos) << r.error;
}

TEST(ConvertHml, LargeEmbeddedPicture) {
  // Longer than libxml2's default limit for one text node (10 MB).
  std::string doc = "<HWPML><BODY><SECTION><P><TEXT><CHAR>본문</CHAR></TEXT></P></SECTION>"
                    "</BODY><TAIL><BINDATASTORAGE><BINDATA Encoding=\"Base64\" Id=\"1\">";
  // Twelve million is a multiple of four, so the run is complete Base64 without padding.
  doc.append(12'000'000, 'A');
  doc += "</BINDATA></BINDATASTORAGE></TAIL></HWPML>";
  auto r = ConvertHml(doc);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.conversion.text, "본문\r");
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(ConvertHml, CorpusDocuments) {
  std::filesystem::path dir = KELVO_CORPUS;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int total = 0, seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".hml") continue;
    ++seen;
    std::string doc = ReadFile(e.path());
    auto r = ConvertHml(doc);
    ASSERT_TRUE(r.ok) << e.path() << ": " << r.error;
    const auto& text = r.conversion.text;
    // Counted on the raw bytes, so corpus files must be in an ASCII-compatible encoding and give
    // every equation tag an attribute after the blank.
    EXPECT_EQ(r.conversion.equations, Count(doc, "<EQUATION "));
    total += r.conversion.equations;
    // Every "$" is an equation mark, and the plug-in finds every equation.
    EXPECT_EQ(Count(text, "$"), 2 * r.conversion.equations) << e.path();
    auto read = test::PluginExtract(text);
    EXPECT_EQ(static_cast<int>(read.equations.size()), r.conversion.equations) << e.path();
    // Shape descriptions and the header block are not document text.
    EXPECT_EQ(text.find("수식입니다"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("그림입니다"), std::string::npos) << e.path();
    // The character overload matters: as a string literal, "\0" would be an empty search that
    // matches at once.
    EXPECT_EQ(text.find('\0'), std::string::npos) << e.path();
    if (e.path().filename() == "mathetf_hml_v2_test_tem.hml") {
      EXPECT_EQ(r.conversion.tables, 4);
      EXPECT_EQ(r.conversion.pictures, 1);
      EXPECT_EQ(r.conversion.notes, 24);
      EXPECT_NE(text.find("[미주 24]"), std::string::npos);
      EXPECT_NE(text.find("가 무리수임을 증명하는 과정이다."), std::string::npos);
    }
  }
  // Fixed totals keep an empty directory from passing; adding or removing a corpus file means
  // updating both.
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(total, 604);
}

}  // namespace
}  // namespace kelvo::server
