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
#include "fuzz/HwpxFuzzInput.h"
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
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(ConvertHwpx, CountsAndThePictureBytes) {
  auto r = ConvertHwpx(Package(
      P(Equation("a") + Table(Row(Cell(P(Equation("b"))) + Cell(P(T("c")))))) +
      P(Note(false, 1, "x") + Note(true, 1, "y") + Pic("image1") + Pic("image1") +
        Pic("missing") + Pic(""))));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  const Conversion& c = *r;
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

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The archive with one entry's uncompressed size changed in its central
// directory record and its local header alike: an entry that lies.
std::string WithDeclaredSize(std::string zip, const std::string& entry, uint32_t size) {
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    size_t nameLength = static_cast<unsigned char>(zip[at + 28]) |
                        static_cast<unsigned char>(zip[at + 29]) << 8;
    if (zip.compare(at + 46, nameLength, entry) != 0) continue;
    PutLe32(zip, at + 24, size);
    PutLe32(zip, Le32(zip, at + 42) + 22, size);
  }
  return zip;
}

std::vector<ZipEntry> Entries(const std::string& paragraphs) {
  HwpxPackage p;
  p.header = kHeader;
  p.sections = {Section(paragraphs)};
  return test::HwpxEntries(p);
}

std::vector<ZipEntry> With(std::vector<ZipEntry> entries, const ZipEntry& more) {
  entries.push_back(more);
  return entries;
}

TEST(ConvertHwpx, RefusesHostilePackagesClearly) {
  const std::string good = Package(P(T("본문")));
  std::string spaces(70u << 20, ' ');  // beyond the 64 MiB any small upload may inflate to
  auto bomb = Entries(P(T("본문")));
  bomb.back().data = Section(P(T("본문")) + spaces);
  spaces = std::string(1u << 20, ' ');
  auto liar = Entries(P(T("본문")) + spaces);
  auto encrypted = Entries(P(T("비밀")));
  encrypted.back().encrypt = true;
  std::vector<ZipEntry> crowded = Entries(P(T("본문")));
  for (int i = 0; i < 10'001; ++i) crowded.push_back({"BinData/" + std::to_string(i), ""});
  std::string crowdedTag = "<hp:p";
  for (int i = 0; i < 200'000; ++i) crowdedTag += " a" + std::to_string(i) + "=\"\"";
  crowdedTag += "/>";
  std::string utf16 = "\xFF\xFE";
  for (char c : Section(P(T("abc")))) utf16 += std::string{c, '\0'};
  struct Case {
    const char* name;
    std::string package;
    Refusal refusal;
    const char* reason;
  } cases[] = {
      // libxml2 needs minutes for it (its duplicate check is quadratic).
      {"an element with too many attributes", MakeHwpx({kHeader, {Section(crowdedTag)}, {}}),
       Refusal::TooManyAttributes, "an element of \"Contents/section0.xml\" has more than 256"},
      {"a part in UTF-16", MakeHwpx({kHeader, {utf16}, {}}), Refusal::DamagedPackage,
       "\"Contents/section0.xml\" is not UTF-8"},
      {"a part declaring another encoding",
       MakeHwpx({kHeader, {"<?xml version=\"1.0\" encoding='EUC-KR'?><hs:sec/>"}, {}}),
       Refusal::DamagedPackage, "declares the encoding \"euc-kr\"; package parts are UTF-8"},
      {"cut in half", good.substr(0, good.size() / 2), Refusal::DamagedPackage,
       "cannot be opened (cut short or damaged?)"},
      {"cut after its first entry", good.substr(0, 80), Refusal::DamagedPackage, "cannot be opened"},
      {"a bomb that says so", MakeZip(bomb), Refusal::InflatesTooMuch,
       "inflates to more than 64.0 MB (at \"Contents/section0.xml\")"},
      {"a bomb that lies", WithDeclaredSize(MakeZip(liar), "Contents/section0.xml", 1000),
       Refusal::InflatesTooMuch, "inflates to more than the 1000 bytes it declares"},
      {"an entry climbing out", MakeZip(With(Entries(P(T("x"))), {"BinData/../../etc/passwd", "x"})),
       Refusal::UnsafeEntry, "\"BinData/../../etc/passwd\" climbs out of the package"},
      {"an absolute entry", MakeZip(With(Entries(P(T("x"))), {"/etc/passwd", "x"})),
       Refusal::UnsafeEntry, "is an absolute path"},
      {"an entry on a drive", MakeZip(With(Entries(P(T("x"))), {"C:\\x.xml", "x"})),
       Refusal::UnsafeEntry, "names a drive"},
      {"an encrypted entry", MakeZip(encrypted), Refusal::Encrypted,
       "entry \"Contents/section0.xml\" is encrypted"},
      {"entries beyond count", MakeZip(crowded), Refusal::InflatesTooMuch,
       "10006 entries, more than the 10000"},
      {"no mimetype, no parts", MakeZip({{"readme.txt", "hello"}}), Refusal::NotHwpx,
       "no mimetype entry and none of the parts"},
      {"another mimetype", MakeZip({{"mimetype", "application/epub+zip", false}}), Refusal::NotHwpx,
       "mimetype is \"application/epub+zip\""},
      {"an empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), Refusal::NotHwpx,
       "no mimetype entry"},
      {"no sections", MakeZip({{"mimetype", "application/hwp+zip", false}}),
       Refusal::DamagedPackage, "has no sections"},
      {"a broken section", MakeHwpx({kHeader, {Section(P(T("열린")) + "<hp:p>")}, {}}),
       Refusal::DamagedPackage, "\"Contents/section0.xml\" is not well-formed XML"},
      {"a declared document type",
       MakeHwpx({kHeader,
                 {"<?xml version=\"1.0\"?><!DOCTYPE sec [<!ENTITY a \"aaaa\">]><sec>&a;</sec>"},
                 {}}),
       Refusal::DamagedPackage, "declares a document type"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::RefusalProblem(ConvertDocument(c.package), c.refusal, c.reason), "") << c.name;
}

TEST(ConvertHwpx, PackagesOtherToolsWrite) {
  // The mimetype deflated, not first, or missing; a section the spine
  // does not list read in its file's order; the manifest's hrefs relative
  // to the package file.
  auto late = Entries(P(T("늦은 형식")));
  late.push_back(late.front());
  late.erase(late.begin());
  late.back().deflate = true;
  auto none = Entries(P(T("형식 없음")));
  none.erase(none.begin());
  std::vector<ZipEntry> relative = {
      {"mimetype", "application/hwp+zip", false},
      {"Contents/content.hpf",
       "<opf:package xmlns:opf=\"urn:x\"><opf:manifest><opf:item id=\"s\" href=\"section0.xml\"/>"
       "<opf:item id=\"i\" href=\"../BinData/a.png\"/></opf:manifest><opf:spine>"
       "<opf:itemref idref=\"s\"/></opf:spine></opf:package>"},
      {"Contents/section0.xml", Section(P(T("상대 ") + Pic("i")))},
  };
  std::vector<ZipEntry> unlisted = {
      {"mimetype", "application/hwp+zip", false},
      {"Contents/section10.xml", Section(P(T("열")))},
      {"Contents/section2.xml", Section(P(T("둘")))},
  };
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string text;
  } cases[] = {
      {"mimetype deflated and last", late, "늦은 형식\r"},
      {"no mimetype", none, "형식 없음\r"},
      {"hrefs relative to the package file", relative, "상대 [그림 1]\r"},
      {"sections in their files' order", unlisted, "둘\r열\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConvertDocument(MakeZip(c.entries));
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(ConvertDocument, FormatsAreToldByTheirBytes) {
  const std::string hwpx = Package(P(T("꾸러미")));
  const std::string hml = "<HWPML><BODY><SECTION><P><TEXT><CHAR>문서</CHAR></TEXT></P></SECTION></BODY></HWPML>";
  const std::string compound = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  const std::string old = std::string("HWP Document File V3.00 \x1A\x01\x02\x03\x04\x05", 30) + std::string(100, '\0');
  const std::string envelope = "<PROTECTOR>\x04\xBF\xCF\x4D binary";
  struct Case {
    const char* name;
    std::string bytes;
    DocumentFormat format;
    Refusal refusal;  // None: converted
    const char* text;
  } cases[] = {
      {"HWPX", hwpx, DocumentFormat::Zip, Refusal::None, "꾸러미\r"},
      {"HML", hml, DocumentFormat::Xml, Refusal::None, "문서\r"},
      {"HWP 3", old, DocumentFormat::OldHwp, Refusal::OldHwp, "HWP 3.x"},
      {"an envelope", envelope, DocumentFormat::Envelope, Refusal::Encrypted, "copy-protection"},
      {"text", "plain words", DocumentFormat::Xml, Refusal::NotWellFormed, "not well-formed XML"},
      {"empty", "", DocumentFormat::Empty, Refusal::Empty, "empty"},
      {"garbage after PK", std::string("PK\x03\x04 not really", 15), DocumentFormat::Zip,
       Refusal::DamagedPackage, "cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectFormat(c.bytes), c.format);
    auto r = ConvertDocument(c.bytes);
    EXPECT_EQ(RefusalOf(r), c.refusal) << r.error().reason;
    if (r.ok())
      EXPECT_EQ(r->text, c.text);
    else
      EXPECT_NE(r.error().reason.find(c.text), std::string::npos) << r.error().reason;
  }
  // A compound file is the HWP 5.0 reader's: converted, or refused by it.
  EXPECT_EQ(DetectFormat(compound), DocumentFormat::CompoundFile);
  auto r = ConvertDocument(compound);
  EXPECT_FALSE(r.ok());
  // (A header of zeros after the signature: no byte order mark.)
  EXPECT_EQ(RefusalOf(r), Refusal::DamagedHwp) << r.error().reason;
  EXPECT_NE(r.error().reason.find("byte order mark"), std::string::npos) << r.error().reason;
}

// Through the server as the plug-in sends it: the answer's status line
// keeps the uploaded name, the picture comes back byte for byte, and the
// refusals are worded in Korean.
TEST(ServeHwpx, UploadsAnswerAndPicturesComeBack) {
  test::RunningServer server;
  const std::string identity = "hwpx-test::8";
  const std::string name = test::ToCp949("시험 문서.hwpx");
  auto answer = test::SendRaw(
      server.port(), test::UploadRequest(identity, name,
                                         Package(P(T("문제 ") + Equation("a over b") + Pic("image1")))));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto fields = test::StatusFields(answer.body);
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[1], "시험 문서.hwpx");
  EXPECT_EQ(fields[2], "1");
  EXPECT_NE(answer.body.find("\r\n문제 " + Eq("a over b") + "[그림 1: 1.png]\r"), std::string::npos)
      << answer.body;
  auto got = server.Client().Get("/jobs/" + fields[0] + "/pictures/1.png?user_info=" + identity);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(got->body == kPng) << got->body.size() << " bytes";

  struct Refused {
    const char* name;
    std::string bytes;
    const char* korean;
    const char* english;
  } refused[] = {
      {"HWP 3", std::string("HWP Document File V3.00 \x1A\x01\x02\x03\x04\x05", 30) + "rest",
       "현재 형식(HWP 또는 HWPX)으로 다시 저장", "HWP 3.x"},
      {"a damaged package", Package(P(T("x"))).substr(0, 100), "HWPX 문서가 손상",
       "cannot be opened"},
      {"a ZIP of something else", MakeZip({{"a.txt", "a"}}), "ZIP 압축 파일이지만 HWPX 문서가 아닙니다",
       "no mimetype entry"},
      {"binary of no kind", std::string("\x01\x02\x03 binary", 10),
       "HWP, HWPX, HML 문서가 아닙니다", "not HWP, HWPX or HML"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(test::RefusedUploadProblem(server.port(), identity, name, r.bytes, r.korean, r.english), "")
        << r.name;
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

// Inputs the fuzz target (tests/fuzz) ran into, kept: each is read to an
// answer or a refusal that says why, its every "$" an equation mark.
TEST(ConvertHwpx, FuzzFindingsStayFixed) {
  std::filesystem::path dir = std::filesystem::path(KELVO_FIXTURES) / "fuzz";
  int inputs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().filename().string());
    ++inputs;
    auto r = ConvertDocument(test::UploadFromFuzzInput(ReadFile(e.path())));
    if (r.ok())
      EXPECT_EQ(Count(r->text, "$"), 2 * r->equations);
    else
      EXPECT_FALSE(r.error().reason.empty());
  }
  EXPECT_GT(inputs, 0);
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
      // A compound file with a .hwpx name goes to the HWP 5.0 reader, which
      // converts it as the counter counts it.
      EXPECT_EQ(DetectFormat(ReadFile(e.path())), DocumentFormat::CompoundFile);
      ASSERT_TRUE(r.ok()) << r.error().reason;
      EXPECT_EQ(r->equations, c.equations);
      EXPECT_EQ(r->tables, c.tables);
      continue;
    }
    if (c.encrypted > 0) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(RefusalOf(r), Refusal::Encrypted) << r.error().reason;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().reason;
    ++converted;
    const Conversion& got = *r;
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
    ASSERT_TRUE(r.ok()) << r.error().reason;
    std::string heads;
    std::istringstream paragraphs(r->text);
    for (std::string p; std::getline(paragraphs, p, '\r');)
      if (size_t tab = p.find('\t'); tab != std::string::npos)
        heads += (heads.empty() ? "" : " ") + p.substr(0, tab);
    EXPECT_EQ(heads, c.heads);
  }
}

}  // namespace
}  // namespace kelvo::server
