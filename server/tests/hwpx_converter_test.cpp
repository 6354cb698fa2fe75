// The HWPX reader and the format detection in front of the readers: small
// packages the tests write with libzip, hostile ones, and the real
// documents of the corpus counted against the shared counter.
#include "hwpx/HwpxConverter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "DocumentConverter.h"
#include "HwpxBuilder.h"
#include "PluginReading.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Translate.h"
#include "hwpx/ZipPackage.h"

namespace kelvo::server {
namespace {

using namespace test::hwpxml;
using test::HwpxPackage;
using test::MakeHwpx;
using test::MakeZip;
using test::ReadFile;
using test::ZipEntry;

std::string Eq(const char* script) { return "$1" + EquationTex(eqn::ToTex(script)) + "$1"; }

// Numbering 1: "^1." in digits, "^2)" in Hangul syllables; numbering 2 for
// outline paragraphs; bullet 1. Shape 1 and 2 are numbered at levels 0
// and 1, 3 bulleted, 4 an outline paragraph whose heading sits in an
// hp:switch (its hp:default says none), 5 unnumbered.
const std::string kHeader = Header(
    "<hh:numberings itemCnt=\"2\">"
    "<hh:numbering id=\"1\" start=\"0\">"
    "<hh:paraHead start=\"1\" level=\"1\" numFormat=\"DIGIT\">^1.</hh:paraHead>"
    "<hh:paraHead start=\"1\" level=\"2\" numFormat=\"HANGUL_SYLLABLE\">^2)</hh:paraHead>"
    "</hh:numbering>"
    "<hh:numbering id=\"2\" start=\"0\">"
    "<hh:paraHead start=\"1\" level=\"1\" numFormat=\"ROMAN_CAPITAL\">^1.</hh:paraHead>"
    "</hh:numbering></hh:numberings>"
    "<hh:bullets itemCnt=\"1\"><hh:bullet id=\"1\" char=\"■\" useImage=\"0\">"
    "<hh:paraHead level=\"0\" numFormat=\"DIGIT\"/></hh:bullet></hh:bullets>"
    "<hh:paraProperties itemCnt=\"6\">"
    "<hh:paraPr id=\"0\"><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hh:paraPr>"
    "<hh:paraPr id=\"1\"><hh:heading type=\"NUMBER\" idRef=\"1\" level=\"0\"/></hh:paraPr>"
    "<hh:paraPr id=\"2\"><hh:heading type=\"NUMBER\" idRef=\"1\" level=\"1\"/></hh:paraPr>"
    "<hh:paraPr id=\"3\"><hh:heading type=\"BULLET\" idRef=\"1\" level=\"0\"/></hh:paraPr>"
    "<hh:paraPr id=\"4\"><hp:switch><hp:case hp:required-namespace=\"urn:test:2016\">"
    "<hh:heading type=\"OUTLINE\" idRef=\"0\" level=\"0\"/></hp:case>"
    "<hp:default><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hp:default></hp:switch>"
    "</hh:paraPr>"
    "<hh:paraPr id=\"5\"><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hh:paraPr>"
    "</hh:paraProperties>");

const std::string kSecPr =
    "<hp:secPr outlineShapeIDRef=\"2\"><hp:footNotePr><hp:autoNumFormat type=\"DIGIT\"/>"
    "</hp:footNotePr></hp:secPr>";

const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + "made by a test";

std::string Package(const std::string& paragraphs) {
  HwpxPackage p;
  p.header = kHeader;
  p.sections = {Section(paragraphs)};
  p.bins = {{"image1.png", kPng}};
  return MakeHwpx(p);
}

TEST(ConvertHwpx, SmallDocuments) {
  struct Case {
    const char* name;
    std::string paragraphs, text;
  } cases[] = {
      {"numbered list",
       P(kSecPr + T("첫째"), 1) + P(T("하위"), 2) + P(T("하위 둘"), 2) + P(T("둘째"), 1) +
           P(T("번호 없음"), 5) + P(T("셋째"), 1),
       "1.\t첫째\r가)\t하위\r나)\t하위 둘\r2.\t둘째\r번호 없음\r3.\t셋째\r"},
      {"bullet and outline lists", P(kSecPr + T("점"), 3) + P(T("점 둘"), 3) + P(T("개요"), 4),
       "■\t점\r■\t점 둘\rI.\t개요\r"},
      {"equations at a paragraph's start and end",
       P(Equation("a over b") + T(" 사이 ") + Equation("x^2")) + P(Equation("1 &lt; 2")),
       Eq("a over b") + " 사이 " + Eq("x^2") + "\r" + Eq("1 < 2") + "\r"},
      {"a table whose cell holds two paragraphs and an equation",
       P(T("표 앞")) +
           P(Table(Row(Cell(P(T("가"))) + Cell(P(T("나")) + P(T("식 ") + Equation("y=x")))))) +
           P(T("표 뒤")),
       "표 앞\r가\t나\n식 " + Eq("y=x") + "\r표 뒤\r"},
      {"a footnote and an endnote",
       P(T("본문") + Note(false, 1, "각주 글") + T(" 가운데") + Note(true, 1, "미주 글") + T(" 끝")),
       "본문[각주 1] 가운데[미주 1] 끝\r[각주 1]각주 글\r[미주 1]미주 글\r"},
      {"an embedded picture", P(T("그림: ") + Pic("image1") + T(" 끝")),
       "그림: [그림 1: 1.png] 끝\r"},
      {"tabs, line breaks and special blanks",
       P(T("가<hp:tab width=\"100\"/>나<hp:lineBreak/>다<hp:nbSpace/>라<hp:fwSpace/>마"
           "<hp:hypen/>바")),
       "가\t나\n다 라 마-바\r"},
      {"text the plug-in would misread", P(T("＄ $5 error[1] 404 Not Found")),
       "＄ ＄5 error[1] 404 Not Found\r"},
      {"one branch of a switch",
       P("<hp:switch><hp:case hp:required-namespace=\"urn:x\">" + T("사례") +
         "</hp:case><hp:default>" + T("기본") + "</hp:default></hp:switch>"),
       "사례\r"},
      {"no page decoration, descriptions or fields' parameters",
       P("<hp:ctrl><hp:header><hp:subList>" + P(T("머리말")) +
         "</hp:subList></hp:header></hp:ctrl><hp:ctrl><hp:fieldBegin type=\"MEMO\"><hp:subList>" +
         P(T("메모")) + "</hp:subList></hp:fieldBegin></hp:ctrl>" + T("본문")),
       "본문\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConvertHwpx(Package(c.paragraphs));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.conversion.text, c.text);
  }
}

TEST(ConvertHwpx, CountsAndThePictureBytes) {
  auto r = ConvertHwpx(Package(
      P(Equation("a") + Table(Row(Cell(P(Equation("b"))) + Cell(P(T("c")))))) +
      P(Note(false, 1, "x") + Note(true, 1, "y") + Pic("image1") + Pic("image1") +
        Pic("missing") + Pic(""))));
  ASSERT_TRUE(r.ok) << r.error;
  const Conversion& c = r.conversion;
  EXPECT_EQ(c.equations, 2);
  ASSERT_EQ(c.equationList.size(), 2u);
  EXPECT_EQ(c.equationList[1].script, "b");
  EXPECT_EQ(c.tables, 1);
  EXPECT_EQ(c.notes, 2);
  // A dangling or empty id is a placeholder without bytes, as a linked picture.
  EXPECT_NE(c.text.find("[그림 1: 1.png][그림 2: 2.png][그림 3][그림 4]"), std::string::npos)
      << c.text;
  ASSERT_EQ(c.pictures.size(), 2u);
  for (const auto& p : c.pictures) {
    EXPECT_TRUE(p.bytes == kPng);
    EXPECT_EQ(p.mediaType, "image/png");
  }
}

// What the shared counter finds in each corpus file.
struct Counted {
  std::string format;
  int equations = 0, tables = 0, pictures = 0, notes = 0, encrypted = 0;
  std::vector<std::string> scripts;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Runs the counter over the folder; an empty map when it cannot run.
std::map<std::string, Counted> CountWithTheCounter(const std::filesystem::path& dir) {
  std::map<std::string, Counted> counted;
  // Its JSON, one object a file, put into lines a test reads without a JSON parser.
  const char* flatten =
      "import json, os, sys\n"
      "for line in sys.stdin:\n"
      "    d = json.loads(line)\n"
      "    n = d.get('footnotes', 0) + d.get('endnotes', 0)\n"
      "    print('FILE', os.path.basename(d['file']), d.get('format'), d.get('equations', 0),\n"
      "          d.get('tables', 0), d.get('pictures', 0), n, len(d.get('encrypted') or []))\n"
      "    for s in d.get('scripts', []): print('SCRIPT', s.encode().hex() or '-')\n";
  std::string command = "python3 '" + std::string(KELVO_CHECK_SAMPLES) +
                        "' --json --scripts 1000000 '" + dir.string() + "' | python3 -c \"" +
                        flatten + "\" 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return counted;
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  std::istringstream lines(out);
  std::string word;
  Counted* current = nullptr;
  while (lines >> word) {
    if (word == "FILE") {
      std::string name;
      Counted c;
      lines >> name >> c.format >> c.equations >> c.tables >> c.pictures >> c.notes >> c.encrypted;
      current = &(counted[name] = c);
    } else if (word == "SCRIPT" && current) {
      std::string hex;
      lines >> hex;
      current->scripts.push_back(hex == "-" ? "" : FromHex(hex));
    }
  }
  return counted;
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

int Placeholders(const std::string& text) {
  static const std::regex picture("\\[그림 [0-9]+(: [0-9]+\\.[a-z0-9]+)?\\]");
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), picture),
                                        std::sregex_iterator()));
}

// What the page's headers and footers of a package hold: the counter
// counts it, the reader leaves it out (page decoration, as in HML).
struct Decoration {
  int tables = 0, pictures = 0, equations = 0, notes = 0;
};

Decoration InHeadersAndFooters(const std::string& package) {
  Decoration d;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!z) {
    zip_source_free(source);
    return d;
  }
  static const std::regex block("<([A-Za-z0-9]+:)?(header|footer)[ >][^]*?</\\1\\2>");
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    std::string name = zip_get_name(z, i, 0);
    if (name.rfind("Contents/section", 0) != 0) continue;
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string xml(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, xml.data(), xml.size());
    zip_fclose(f);
    for (std::sregex_iterator it(xml.begin(), xml.end(), block), end; it != end; ++it) {
      std::string b = it->str();
      d.tables += Count(b, ":tbl ");
      d.pictures += Count(b, ":pic ");
      d.equations += Count(b, ":equation ");
      d.notes += Count(b, ":footNote ") + Count(b, ":endNote ");
    }
  }
  zip_discard(z);
  zip_error_fini(&error);
  return d;
}

TEST(ConvertHwpx, CorpusDocumentsAsTheCounterCountsThem) {
  std::filesystem::path dir = KELVO_HWPX_CORPUS;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no HWPX corpus at " << dir;
  auto counted = CountWithTheCounter(dir);
  if (counted.empty()) GTEST_SKIP() << "the counter " << KELVO_CHECK_SAMPLES << " did not run";
  int files = 0, converted = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".hwpx") continue;
    ++files;
    std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(counted.count(name));
    const Counted& c = counted[name];
    auto r = ConvertDocument(ReadFile(e.path()));
    if (c.format != "hwpx") {
      // A compound file with a .hwpx name goes to the HWP 5.0 reader.
      EXPECT_EQ(DetectFormat(ReadFile(e.path())), DocumentFormat::CompoundFile);
      if (!r.ok) EXPECT_EQ(r.refusal, Refusal::HwpNotYet) << r.error;
      continue;
    }
    if (c.encrypted > 0) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.refusal, Refusal::Encrypted) << r.error;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    ++converted;
    const Conversion& got = r.conversion;
    Decoration left = InHeadersAndFooters(ReadFile(e.path()));
    EXPECT_EQ(got.equations, c.equations - left.equations);
    EXPECT_EQ(got.tables, c.tables - left.tables);
    EXPECT_EQ(Placeholders(got.text), c.pictures - left.pictures);
    EXPECT_EQ(got.notes, c.notes - left.notes);
    // (No header or footer of the corpus holds an equation: the scripts
    // compare whole.)
    ASSERT_EQ(left.equations, 0);
    // The same scripts; the answer gives the notes' after the body's.
    std::vector<std::string> scripts;
    for (const auto& eq : got.equationList) scripts.push_back(eq.script);
    std::vector<std::string> expected = c.scripts;
    std::sort(scripts.begin(), scripts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(scripts == expected);
    // Every "$" is an equation mark, and the plug-in finds every equation.
    EXPECT_EQ(Count(got.text, "$"), 2 * got.equations);
    EXPECT_EQ(static_cast<int>(test::PluginExtract(got.text).equations.size()), got.equations);
    EXPECT_EQ(got.text.find("수식입니다"), std::string::npos);
    EXPECT_EQ(got.text.find('\0'), std::string::npos);
    for (const auto& p : got.pictures) EXPECT_FALSE(p.bytes.empty() && p.linkedFile.empty());
  }
  EXPECT_GT(converted, 0);
  std::printf("%d HWPX corpus files, %d converted and counted as the counter counts them\n", files,
              converted);
}

// The heads of numbered paragraphs of two corpus documents, as the word
// processor shows them (the counter's --text gives the same): levels
// skipped under a shown one, a numbering continued, outlines that start
// again in a second section with another numbering.
TEST(ConvertHwpx, CorpusParagraphHeads) {
  std::filesystem::path dir = KELVO_HWPX_CORPUS;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no HWPX corpus at " << dir;
  struct Case {
    const char* file;
    const char* heads;
  } cases[] = {
      {"hwpxlib_parahead.hwpx",
       "● ● ● ● 1. 1. 2. 3. 3.1. 3.2. 4. 4.1.1.1. 4.1.1.2. 4.1.2. 4.1.2.1. 1. 가. 나. 다. 2. 가. 1)"},
      {"lists_two_sections.hwpx",
       "● ● ● ● ● ● 1. 2. 가. 3. 가. 나. 1) 2) 3) 4. 5. 가. I. II. A. III. A. B. 1. 2. 3. IV. "
       "1. 2. 가. 3. 가. 나. 1) 2) 3) 4. 5. 가. 제1장 제2장 제1절 제3장 제1절 제2절 제1항 제2항 "
       "제3항 제4장"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = ConvertHwpx(ReadFile(dir / c.file));
    ASSERT_TRUE(r.ok) << r.error;
    std::string heads;
    std::istringstream paragraphs(r.conversion.text);
    for (std::string p; std::getline(paragraphs, p, '\r');)
      if (size_t tab = p.find('\t'); tab != std::string::npos)
        heads += (heads.empty() ? "" : " ") + p.substr(0, tab);
    EXPECT_EQ(heads, c.heads);
  }
}

}  // namespace
}  // namespace kelvo::server
