/*
 * Runs ConvertHml on fixtures, on small documents built in place and on real exam papers, and
 * compares the answer's text, counts, pictures, warnings and refusals with what is expected. In
 * the expected texts "\r" ends a paragraph or a table row, "\t" parts cells or follows a
 * paragraph's number, and "\n" is a further line inside a paragraph or cell. Each equation stands
 * between two "$" marks, so a "$" of the document's own text has to come out as the wide "＄". Some
 * tests pass the answer on to the plug-in's reading in PluginReading.h, which depends on those
 * marks. Checks on real documents vary with whether the corpus is present.
 */
#include "HmlConverter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <regex>
#include <vector>

#include "AttributeScan.h"
#include "DocumentNotes.h"
#include "HeavyDocuments.h"
#include "PluginReading.h"
#include "RealDocuments.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Translate.h"

namespace kelvo::server {
namespace {

using test::Fixture;
using test::ReadFile;

// The expected equation comes from the same translator the library offers, so these tests check
// where an equation stands and how it is marked, not how its script is translated.
std::string Eq(const char* script) { return "$1" + EquationTex(eqn::ToTex(script)) + "$1"; }

// A refusal carries the reader's own code and the general kind the service
// tells apart: a stop is no fault of the document, nor is a size past a limit.
TEST(ConvertHml, ARefusalSaysItsKindAndItsCode) {
  const std::string sample = ReadFile(Fixture("structure.hml"));
  // The limits hold a pointer to this flag, so it has to outlive the conversions below. It is set
  // from the start, so the conversion finds the stop already asked for.
  const std::atomic<bool> stopped{true};
  struct {
    const char* name;
    std::string document;
    // First the stop flag, null for none, then the largest answer allowed. The last case allows
    // 10, which the sample's text exceeds.
    ConvertLimits limits;
    ErrorKind kind;
    Refusal refusal;
  } cases[] = {
      {"empty", "", {}, ErrorKind::Refused, Refusal::Empty},
      {"not HML", "<?xml version=\"1.0\"?><other/>", {}, ErrorKind::Refused, Refusal::NotHml},
      {"stopped", sample, {&stopped, SIZE_MAX}, ErrorKind::Stopped, Refusal::Stopped},
      {"answer past its limit",
       sample,
       {nullptr, 10},
       ErrorKind::TooLarge,
       Refusal::AnswerTooLarge},
  };
  for (const auto& c : cases) {
    auto r = ConvertHml(c.document, c.limits);
    // Fatal, because the lines below read the error, which a success does not have.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().reason;
    EXPECT_EQ(RefusalOf(r), c.refusal) << c.name << ": " << r.error().reason;
    EXPECT_FALSE(r.error().reason.empty()) << c.name;
    // A refusal has no value: asking for one throws rather than giving an empty answer.
    EXPECT_THROW((void)r.value(), BadResultAccess) << c.name;
  }
  // The same sample converts under the default limits, so the stop and the size limit alone caused
  // the refusals above.
  auto converted = ConvertHml(sample);
  ASSERT_TRUE(converted.ok()) << converted.error().reason;
  EXPECT_EQ(RefusalOf(converted), Refusal::None);
}

TEST(ConvertHml, BodyTablesPicturesAndNotes) {
  auto r = ConvertHml(ReadFile(Fixture("structure.hml")));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  // The table has two rows: "가" beside a cell of two lines, "나" and the equation, then "다 라"
  // beside an empty cell, whose TAB is still written. A note's text follows the paragraph that
  // refers to it, and endnotes (미주) and footnotes (각주) are numbered apart, so both begin at 1.
  std::string expected =
      "1. 다음 값은?\t[3점]\r"
      "식 " +
      Eq("a over b") +
      "의 값\n둘째 줄\r"
      "\r"
      "표 앞\r"
      "가\t나\n" +
      Eq("x^2") +
      "\r"
      // A TAB inside a cell is a space: a TAB there would start a cell.
      "다 라\t\r"
      "그림: [그림 1: 1.png] 끝\r"
      "정답[미주 1]과 각주[각주 1]\r"
      "[미주 1] ③\r"
      "[각주 1] 출처\r"
      "둘째 문단\r";
  EXPECT_EQ(r->text, expected);
  EXPECT_EQ(r->equations, 2);
  EXPECT_EQ(r->tables, 1);
  // Fatal, since the next line indexes the list.
  ASSERT_EQ(r->pictures.size(), 1u);
  EXPECT_EQ(r->pictures[0].bytes, "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(r->notes, 2);
}

TEST(ConvertHml, ParagraphNumbersAndBullets) {
  auto r = ConvertHml(ReadFile(Fixture("numbering.hml")));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  // Each numbering keeps its own counter for each level. Paragraphs of another numbering in
  // between leave it alone: after "2." comes "III." and then "3.". A new number at an upper level
  // restarts the deeper ones: "III.1" is followed by "IV." and then "IV.1".
  std::string expected =
      // Numbering 1, levels 1 to 6 in six formats; level 6's text names level 1.
      "1.\t첫 문제\r가)\t가 항\r나)\t나 항\r①\t원 숫자\r②\t둘째 원\r(A)\t대문자\r"
      "i.\t로마 소문자\r1-a\t두 수준\r"
      // Level 1 advances: the deeper levels start again.
      "2.\t둘째 문제\r가)\t다시 가\r①\t다시 원\r"
      // Numbering 2 (its level 1 starts at 3) interleaved with numbering 1.
      "III.\t다른 번호\r3.\t셋째 문제\rIII.1\t다른 둘째 수준\rIV.\t다른 번호 다음\r"
      "IV.1\t다시 1\r"
      "번호 없음\r"
      // An empty paragraph shows its number; a level with an empty format text none.
      "4.\t\r형식 없음\r"
      // Outline paragraphs take the numbering the section names.
      "1.\t개요\r가.\t개요 둘째\r1)\t개요 셋째\r나.\t개요 둘째 다음\r"
      // A bullet's character; a private-use one becomes a black circle.
      "■\t네모\r●\t글꼴 기호\r"
      "없는 번호\r"
      // Levels without their own start: the first takes the numbering's.
      "7)\t옛 시작\ra.\t옛 둘째\r8)\t옛 다음\r"
      // A numbered paragraph in a cell starts its line in the cell; a space
      // follows its number there, since a TAB would start another cell.
      "셀 첫째\n5. 셀 둘째\r";
  EXPECT_EQ(r->text, expected);
}

TEST(ConvertHml, TextRightInsideTextRuns) {
  auto r = ConvertHml(ReadFile(Fixture("bare-text.hml")));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  // The document's own dollar sign comes out wide, so the two "$" around the equation are the only
  // ones in the answer. "&" and "<" appear as plain characters, not as XML escapes.
  std::string expected =
      "바로 쓴 문단\r"
      "앞 가운데 뒤, 다음 묶음\r"
      "① 3\t② 5\n③ 7\r"
      "셀 글\t옆 칸\r"
      "들여 쓴 파일\r"
      "＄5 & a<b " +
      Eq("x over 2") + " 끝\r";
  EXPECT_EQ(r->text, expected);
}

TEST(ConvertHml, PicturesKeepTheirBytes) {
  auto r = ConvertHml(ReadFile(Fixture("pictures.hml")));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  // A linked picture takes a number like the others, but its mark names no file because the answer
  // holds no bytes for it.
  EXPECT_EQ(r->text,
            "첫 그림 [그림 1: 1.png]\r"
            "연결 [그림 2]\r"
            "[그림 3: 3.jpg]\r"
            "같은 그림 [그림 4: 4.png]\r");
  std::string png = ReadFile(Fixture("picture.png")), jpg = ReadFile(Fixture("picture.jpg"));
  // The linked picture, number 2, is listed with empty bytes and with the name of the file it
  // points to. Its extension is lower case although that name ends in ".BMP".
  struct Expected {
    int number;
    std::string extension, mediaType, bytes, linkedFile;
  } expected[] = {
      {1, "png", "image/png", png, ""},
      {2, "bmp", "image/bmp", "", "로고.BMP"},
      {3, "jpg", "image/jpeg", jpg, ""},
      {4, "png", "image/png", png, ""},
  };
  // Fatal, so that the loop does not index past a shorter list.
  ASSERT_EQ(r->pictures.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Picture& p = r->pictures[i];
    EXPECT_EQ(p.number, expected[i].number);
    EXPECT_EQ(p.extension, expected[i].extension) << p.number;
    EXPECT_EQ(p.mediaType, expected[i].mediaType) << p.number;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole binary
    // content.
    EXPECT_TRUE(p.bytes == expected[i].bytes) << p.number << ": " << p.bytes.size() << " bytes";
    EXPECT_EQ(p.linkedFile, expected[i].linkedFile) << p.number;
  }
  // Shown twice, held once.
  EXPECT_EQ(r->pictures[0].bytes.identity(), r->pictures[3].bytes.identity());
}

// A document with one embedded picture: the header's item and the tail's data.
std::string PictureDocument(const std::string& item, const std::string& data) {
  // The picture shows binary item 1, the header's item gives the number of its data, and the tail
  // holds data under an Id. Callers break the chain by passing an item or data that is missing or
  // does not match.
  return "<HWPML><HEAD><MAPPINGTABLE><BINDATALIST>" + item +
         "</BINDATALIST></MAPPINGTABLE></HEAD><BODY><SECTION><P><TEXT><PICTURE>"
         "<IMAGE BinItem=\"1\"/></PICTURE></TEXT></P></SECTION></BODY><TAIL><BINDATASTORAGE>" +
         data + "</BINDATASTORAGE></TAIL></HWPML>";
}

// However many warnings the equations earn, a document keeps kMaxJobWarnings
// at most, the last then counting the rest from the first equation not
// fully listed; a note's equations are numbered after the body's.
TEST(ConvertHml, ADocumentKeepsABoundedListOfWarnings) {
  using eqn::WarningKind;
  // Script i starts at character i * characters, where the one before it ended, so no two scripts
  // share a character. With 10 scripts of 5 the last character is number 49, hence U+20031 in the
  // first case.
  auto scripts = [](int count, int characters) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(test::UnsettableCharacters(i * characters, characters));
    return out;
  };
  // An equation gives at most 20 entries: past that, 19 are listed and the twentieth counts the
  // rest. The document's last entry works the same way: with 1001 warnings, 999 are listed and the
  // last says "2". In the note's case equations 2 to 50 give 980 entries and equation 51 gives 19,
  // which leaves 1 of its own and 20 of equation 52, so "21".
  const struct {
    const char* what;
    std::string document;
    size_t listed;
    int lastEquation;
    WarningKind lastKind;
    std::string lastDetail;
  } cases[] = {
      {"few", test::EquationsDocument(scripts(10, 5)), 50, 10, WarningKind::CharacterNotSet,
       "U+20031"},
      {"exactly the bound", test::EquationsDocument(scripts(50, 20)), 1000, 50,
       WarningKind::CharacterNotSet, "U+203E7"},
      {"one more", test::EquationsDocument(scripts(50, 20), scripts(1, 1)), 1000, 50,
       WarningKind::MoreInDocument, "2"},
      // Each equation lists 19 and counts 11 more; 50 equations fill the list.
      {"many of many", test::EquationsDocument(scripts(60, 30)), 1000, 50,
       WarningKind::MoreInDocument, std::to_string(11 + 10 * 30)},
      // Only the note's equations warn: they come after the body's one.
      {"in a note", test::EquationsDocument({"x"}, scripts(51, 20)), 1000, 51,
       WarningKind::MoreInDocument, "21"},
      {"one equation of thousands", test::EquationsDocument(scripts(1, 30000)), 20, 1,
       WarningKind::MoreOnEquation, "29981"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ConvertHml(c.document);
    ASSERT_TRUE(r.ok()) << r.error().reason;
    const auto& warnings = r->warnings;
    ASSERT_EQ(warnings.size(), c.listed);
    EXPECT_EQ(warnings.back().equation, c.lastEquation);
    EXPECT_EQ(warnings.back().message, eqn::MakeWarning(c.lastKind, c.lastDetail).text);
    // The warnings follow the order of the equations; several may belong to one, so equal numbers
    // are allowed.
    for (size_t i = 1; i < warnings.size(); ++i)
      EXPECT_LE(warnings[i - 1].equation, warnings[i].equation) << i;
    // Also holds for the entry that counts the rest: it names an equation that exists.
    EXPECT_LE(warnings.back().equation, r->equations);
  }
}

TEST(ConvertHml, RefusesPicturesItCannotKeep) {
  const std::string png = "<BINITEM BinData=\"1\" Format=\"png\" Type=\"Embedding\"/>";
  // The reason is searched for as a part of the message, so a case may give just the words that
  // tell it apart. Characters of the data are counted from 1: "%" is the fifth. Base64 goes in
  // groups of four, so the seven characters of "cut short" leave the second group one short. In
  // "no data" the tail has data, but under Id 2.
  struct Case {
    std::string name, document, reason;
  } cases[] = {
      {"corrupt", PictureDocument(png, "<BINDATA Encoding=\"Base64\" Id=\"1\">iVBO%w0K</BINDATA>"),
       "picture 1 (binary data 1): its data is not valid base64: '%' at character 5 is not base64"},
      {"cut short", PictureDocument(png, "<BINDATA Encoding=\"Base64\" Id=\"1\">iVBORw0</BINDATA>"),
       "ends in the middle of a group"},
      {"no data", PictureDocument(png, "<BINDATA Encoding=\"Base64\" Id=\"2\">iVBORw0K</BINDATA>"),
       "picture 1 (binary data 1): the file holds no data for it"},
      {"empty data", PictureDocument(png, "<BINDATA Encoding=\"Base64\" Id=\"1\"/>"),
       "its data is empty"},
      {"other encoding", PictureDocument(png, "<BINDATA Encoding=\"Hex\" Id=\"1\">00</BINDATA>"),
       "its encoding is Hex, not Base64"},
      {"no item", PictureDocument("", ""),
       "picture 1 shows binary item 1, which the header does not list"},
  };
  for (auto& c : cases) {
    auto r = ConvertHml(c.document);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(RefusalOf(r), Refusal::BrokenPicture) << c.name;
    EXPECT_NE(r.error().reason.find(c.reason), std::string::npos)
        << c.name << ": " << r.error().reason;
    // The user's Korean names the same picture.
    EXPECT_NE(r.error().korean.find("그림 1"), std::string::npos)
        << c.name << ": " << r.error().korean;
  }
  // Compressed data that does not inflate costs the picture, not the document.
  auto r = ConvertHml(PictureDocument(
      png, "<BINDATA Compress=\"true\" Encoding=\"Base64\" Id=\"1\">eJwLAQ==</BINDATA>"));
  // The picture keeps its number in the text, but its mark names no file and the list of pictures
  // stays empty.
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r->text, "[그림 1]\r");
  EXPECT_TRUE(r->pictures.empty());
  ASSERT_EQ(r->warnings.size(), 1u);
  // Equations are numbered from 1, so 0 marks a warning that belongs to none of them.
  EXPECT_EQ(r->warnings[0].equation, 0);
  EXPECT_EQ(r->warnings[0].message,
            WarningLine(
                DocumentNote::PictureUnusable,
                {1, 1, NoteTexts(DocumentNote::DataDoesNotInflate, {"the stream is cut short"})}));
}

TEST(ConvertHml, PictureFormatIsASafeExtension) {
  // The extension ends up in a file name, so a format with path characters, or an empty one,
  // becomes "bin". "JPEG" is put in lower case. "svg" keeps its extension but gets the general
  // media type instead of an image one.
  struct Case {
    const char* format;
    const char* placeholder;
    const char* mediaType;
  } cases[] = {
      {"JPEG", "[그림 1: 1.jpeg]", "image/jpeg"},
      {"../../x", "[그림 1: 1.bin]", "application/octet-stream"},
      {"", "[그림 1: 1.bin]", "application/octet-stream"},
      {"svg", "[그림 1: 1.svg]", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The data is the same in each case, so the differences in name and media type come from
    // Format alone.
    auto r = ConvertHml(PictureDocument(
        std::string("<BINITEM BinData=\"1\" Format=\"") + c.format + "\" Type=\"Embedding\"/>",
        "<BINDATA Encoding=\"Base64\" Id=\"1\">AAAA</BINDATA>"));
    ASSERT_TRUE(r.ok()) << c.format << ": " << r.error().reason;
    EXPECT_EQ(r->text, std::string(c.placeholder) + "\r") << c.format;
    ASSERT_EQ(r->pictures.size(), 1u);
    EXPECT_EQ(r->pictures[0].mediaType, c.mediaType) << c.format;
  }
}

TEST(ConvertHml, RefusesCrowdedElementsInLinearTime) {
  // libxml2 needs minutes for this one (its duplicate check is quadratic).
  std::string doc = "<HWPML><BODY><SECTION><P";
  // The names all differ, so the refusal comes from their number and not from a duplicate.
  for (int i = 0; i < 200'000; ++i) doc += " a" + std::to_string(i) + "=\"\"";
  doc += "/></SECTION></BODY></HWPML>";
  // A steady clock, which a change of the system time does not disturb.
  auto start = std::chrono::steady_clock::now();
  auto r = ConvertHml(doc);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(RefusalOf(r), Refusal::TooManyAttributes);
  EXPECT_NE(r.error().reason.find("more than 256 attributes"), std::string::npos)
      << r.error().reason;
  EXPECT_LT(elapsed, std::chrono::seconds(5));  // milliseconds, against minutes
  // The limit itself passes.
  std::string atLimit = "<HWPML><BODY";
  // Exactly kMaxAttributes on one element still converts, so the limit is inclusive. The empty
  // body is no reason to refuse either.
  for (size_t i = 0; i < kMaxAttributes; ++i) atLimit += " a" + std::to_string(i) + "=''";
  atLimit += "/></HWPML>";
  EXPECT_TRUE(ConvertHml(atLimit).ok());
}

TEST(ConvertHml, MarkersInDocumentTextSurviveThePlugin) {
  auto r = ConvertHml(ReadFile(Fixture("markers.hml")));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  // BreakErrorMarkers changes the string in place, so it gets a copy.
  std::string answer = r->text;
  BreakErrorMarkers(answer);
  // After both steps no text of the document may look to the plug-in like an equation or a server
  // error. One changed character is enough to break a marker: the opening bracket after "error",
  // or the space before "Found". The closing bracket stays as it was.
  EXPECT_FALSE(test::PluginSeesError(answer));
  EXPECT_EQ(test::PluginExtract(answer).text,
            "가격은 ＄5, error［3] 그리고 404 Not　Found 와 ＄1 표시\r"
            "error［나뉜 표시]와 404 Not　Found\r"
            "줄\n바꿈과 제어\t문자\r");
}

// The parameter is the name of a fixture. Another encoding needs a fixture with the same text and
// its name in the list below.
class Encodings : public testing::TestWithParam<const char*> {};

TEST_P(Encodings, SameTextWhateverTheEncoding) {
  auto r = ConvertHml(ReadFile(Fixture(GetParam())));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  // Comparing the whole text also shows that no byte order mark is left at its start.
  EXPECT_EQ(r->text, "한글 본문 ＄ 끝\r");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Encodings,
                         testing::Values("enc-utf8-bom.hml", "enc-utf8-nodecl.hml",
                                         "enc-utf16le-bom.hml", "enc-utf16be-bom.hml",
                                         "enc-utf16le-nodecl.hml", "enc-euckr.hml"));

TEST(ConvertHml, RefusesWhatItCannotConvert) {
  // A document that is not well-formed and one that is well-formed but of another kind give
  // different reasons. "&nbsp;" belongs to HTML and is not among XML's five predefined entities,
  // so without a declaration it is an error. The external entity is refused for the document type
  // that declares it.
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
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().reason.find(c.reason), std::string::npos)
        << c.name << ": " << r.error().reason;
  }
}

TEST(ConvertHml, ErrorNamesTheLine) {
  // The P opened on the third line is still open when BODY closes on that same line, so the
  // mismatch is reported there.
  auto r = ConvertHml("<HWPML>\n<BODY>\n<P></BODY></HWPML>");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().reason.find("line 3"), std::string::npos) << r.error().reason;
}

TEST(ConvertHml, LargeEmbeddedPicture) {
  // Longer than libxml2's default limit for one text node (10 MB).
  std::string doc =
      "<HWPML><BODY><SECTION><P><TEXT><CHAR>본문</CHAR></TEXT></P></SECTION>"
      "</BODY><TAIL><BINDATASTORAGE><BINDATA Encoding=\"Base64\" Id=\"1\">";
  // The length is a multiple of four, so the base64 consists of whole groups.
  doc.append(12'000'000, 'A');
  doc += "</BINDATA></BINDATASTORAGE></TAIL></HWPML>";
  auto r = ConvertHml(doc);
  ASSERT_TRUE(r.ok()) << r.error().reason;
  // No paragraph shows this data, so it adds nothing to the text.
  EXPECT_EQ(r->text, "본문\r");
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The numbers that start the body's paragraphs ("12\t..." or "12.\t..."), in order.
std::vector<int> QuestionNumbers(const std::string& text) {
  std::vector<int> numbers;
  // The number has to start a paragraph and be followed by a TAB, so the "1500" in "\r공책\t1500원\r"
  // is not taken for a question. A number too large for int would make stoi throw.
  static const std::regex head("(?:^|\r)([0-9]+)\\.?\t");
  for (std::sregex_iterator it(text.begin(), text.end(), head), end; it != end; ++it)
    numbers.push_back(std::stoi((*it)[1]));
  return numbers;
}

// Both ends are included: 1 to 4 gives 1, 2, 3, 4. A start above the end gives an empty list.
std::vector<int> Sequence(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// What the documents we know hold, beyond what every real document must give.
struct KnownDocument {
  // Compared with the file name alone, so the folder a document lies in does not matter.
  const char* file;
  int tables, questions, notes;
  const char* extension;         // of the one embedded picture
  std::string start, end;        // of its bytes
  std::vector<std::string> texts;  // in the converted text
};

TEST(ConvertHml, RealDocuments) {
  const KnownDocument known[] = {
      {"exam-sample.hml", 1, 4, 5, "png", "\x89PNG\r\n\x1a\n", "IEND\xAE\x42\x60\x82",
       {"[그림 1: 1.png]\r", "2026학년도 1학기 수학 형성평가[각주 1]\r", "\r공책\t1500원\r",
        "\r[각주 1] 이 시험지는", "\r[미주 4] ③ (피타고라스 정리)\r"}},
      {"mathetf_hml_v2_test_tem.hml", 4, 24, 24, "jpg", "\xFF\xD8\xFF", "\xFF\xD9",
       {"[그림 1: 1.jpg]", "[미주 24]", "가 무리수임을 증명하는 과정이다."}},
  };
  // The corpus counters leave out the sample exam, so their totals do not depend on it; knownSeen
  // counts matches with the table above.
  int corpusSeen = 0, corpusEquations = 0, knownSeen = 0;
  for (const auto& path : test::RealDocuments()) {
    std::string doc = ReadFile(path);
    auto r = ConvertHml(doc);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().reason;
    const auto& text = r->text;
    // Counted in the raw file, independently of the converter. The space after the name keeps out
    // longer element names that begin the same way.
    EXPECT_EQ(r->equations, Count(doc, "<EQUATION ")) << path;
    if (path != test::SampleExam()) ++corpusSeen, corpusEquations += r->equations;
    // Every "$" is an equation mark, and the plug-in finds every equation.
    EXPECT_EQ(Count(text, "$"), 2 * r->equations) << path;
    auto read = test::PluginExtract(text);
    // The plug-in's own reading must find as many equations as the converter reports.
    EXPECT_EQ(static_cast<int>(read.equations.size()), r->equations) << path;
    // Shape descriptions and the header block are not document text.
    EXPECT_EQ(text.find("수식입니다"), std::string::npos) << path;
    EXPECT_EQ(text.find("그림입니다"), std::string::npos) << path;
    EXPECT_EQ(text.find('\0'), std::string::npos) << path;
    for (const auto& k : known) {
      if (path.filename() != k.file) continue;
      ++knownSeen;
      EXPECT_EQ(r->tables, k.tables) << path;
      // The numbers must run from 1 without a gap or repeat, so another paragraph that begins with
      // a number and a TAB fails here too.
      EXPECT_EQ(QuestionNumbers(text), Sequence(1, k.questions)) << path;
      EXPECT_EQ(r->notes, k.notes) << path;
      ASSERT_EQ(r->pictures.size(), 1u) << path;
      const Picture& picture = r->pictures[0];
      EXPECT_EQ(picture.extension, k.extension) << path;
      // The right first and last bytes show that the picture was neither shifted nor cut short.
      EXPECT_EQ(picture.bytes.str().substr(0, k.start.size()), k.start) << path;
      // Fatal, because the subtraction in the next line would wrap around for a picture shorter
      // than the expected end.
      ASSERT_GE(picture.bytes.size(), k.end.size()) << path;
      EXPECT_EQ(picture.bytes.str().substr(picture.bytes.size() - k.end.size()), k.end) << path;
      for (const auto& t : k.texts) EXPECT_NE(text.find(t), std::string::npos) << path << ": " << t;
    }
  }
  // Without the corpus just one of the known documents is expected. The count guards against a
  // renamed or missing file, whose checks would otherwise be skipped in silence.
  EXPECT_EQ(knownSeen, test::CorpusPresent() ? 2 : 1);
  if (test::CorpusPresent()) {
    // Exact totals: adding a document to the corpus or removing one means changing both numbers.
    EXPECT_EQ(corpusSeen, 5);
    EXPECT_EQ(corpusEquations, 604);
  }
}

}  // namespace
}  // namespace kelvo::server
