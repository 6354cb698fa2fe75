// HWP 5.0 uploads to the answer: the reader's model through the one writer
// of the answer, on documents the tests write, on the corpus (against the
// HWPX copies of the same documents) and through the server's route.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "ConvertHwp5.h"
#include "DocumentConverter.h"
#include "Hwp5Document.h"
#include "Hwp5Fixtures.h"
#include "PluginReading.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Translate.h"

namespace kelvo::server {
namespace {

using namespace kelvo::hwp5::test;
namespace fs = std::filesystem;

// The expected form of an equation in the answer, with "$1" on both sides. The TeX comes from the
// same translator the converter uses, so these tests check where an equation stands and how it is
// marked, not how its script is translated.
std::string Eq(const char* script) { return "$1" + EquationTex(eqn::ToTex(script)) + "$1"; }

// `shape` is the paragraph shape's number as `ParaShape` returns it; tests that leave it out get
// shape 0.
Para P(std::vector<Piece> pieces, int shape = 0) { return Para{shape, std::move(pieces), {}}; }
Para P(const std::string& text, int shape = 0) { return P({T(text)}, shape); }

// One section holding `paras`. The writer is a copy, so what the caller has put in it (header
// items, picture streams, flags) goes into the file, while sections it already had are replaced.
std::string Document(const Paras& paras, DocumentWriter w = {}) {
  w.sections = {SectionOf(paras)};
  return w.Bytes();
}

// For documents that must convert: a refusal is reported here with its reason, so the callers go
// straight to the conversion. Tests of refusals call the converter themselves.
Result<Conversion> Convert(const std::string& bytes) {
  Result<Conversion> r = ConvertDocument(bytes);
  EXPECT_TRUE(r.ok()) << r.error().reason;
  return r;
}

// A control the text places, of `id`, with `data` after the id and a list
// of paragraphs under it.
Piece Control(const char (&id)[5], uint16_t code, std::string data, Paras list = {}) {
  // The array of 5 takes a four-letter id and its terminating NUL, so an id of another length does
  // not compile.
  Piece piece{Piece::Control};
  piece.code = code;
  piece.id = IdOf(id);
  std::string head = Data().Id(id).Raw(data);
  // The header and the list are captured by value, since the piece is written only after this
  // function has returned.
  piece.write = [head, list](Records& r, int level) {
    r.Add(tags::CtrlHeader, level, head);
    // The list goes one level below the control's header, which makes it the control's own; a
    // control without paragraphs gets no list at all.
    if (!list.empty()) WriteList(r, list, level + 1);
  };
  return piece;
}

// An automatic number: its kind (0 page, 1 footnote, 2 endnote, 4 table)
// and value.
Piece AutoNumber(uint32_t kind, uint16_t number) {
  return Control("atno", 18, Data().U32(kind).U16(number).U16(0));
}

// In the expected texts "\r" ends a paragraph, "\n" is a line break inside one and "\t" a tab. A
// typed "$" comes out as the full-width U+FF04, which leaves "$" to equations. In the last case
// the table's number 3 is printed in the text, while the footnote's own number is dropped: its
// line already starts with the marker, so only ") 주" follows it.
TEST(ConvertHwp5, TextTabsBlanksAndEquations) {
  struct Case {
    const char* what;
    Paras paras;
    std::string text;
  } cases[] = {
      {"two paragraphs, a tab and a line break", {P({T("가"), TabPiece(), T("나"), BreakPiece(), T("다")}), P("둘")},
       "가\t나\n다\r둘\r"},
      {"equations at the start and the end of a paragraph",
       {P({EquationPiece("a over b"), T(" 이고 "), EquationPiece("x^2")})},
       Eq("a over b") + " 이고 " + Eq("x^2") + "\r"},
      {"the spaces the word processor keeps apart are blanks",
       {P({T("a"), Units(u"\x1E"), T("b"), Units(u"\x1F"), T("c"), Units(u"\x18"), T("d")})}, "a b c-d\r"},
      {"a \"$\" of the text does not open an equation", {P("$5")}, "\uFF045\r"},
      {"a page header is decoration, a hidden comment is text",
       {P({Control("head", 16, Data().U32(0), {P("머리말")}), Control("tcmt", 15, Data().U32(0), {P("숨은")}),
           T("본문")})},
       "숨은본문\r"},
      {"automatic numbers: a table's in its caption, a note's own left to the marker",
       {P({T("표 "), AutoNumber(4, 3), NotePiece(false, {P({AutoNumber(1, 1), T(") 주")})})})},
       "표 3[각주 1]\r[각주 1]) 주\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Convert(Document(c.paras))->text, c.text);
  }
}

// An XML parser turns CRLF and a lone CR into LF, so a script from a binary document must have the
// same done to it: "a\r\nb\rc" becomes "a\nb\nc". The "#" and the blank at the end stay.
TEST(ConvertHwp5, ScriptsReachTheTranslatorAsTheXmlFormatsGiveThem) {
  Result<Conversion> r = Convert(Document({P({EquationPiece("a\r\nb\rc # d ")})}));
  ASSERT_EQ(r->equationList.size(), 1u);
  EXPECT_EQ(r->equationList[0].script, "a\nb\nc # d ");
  EXPECT_EQ(r->equations, 1);
}

TEST(ConvertHwp5, TablesNotesAndPictures) {
  const std::string png = "\x89PNG\r\n\x1A\n picture";
  DocumentWriter w;
  // The header item says "PNG" and the stream below is named ".png"; the picture must still be
  // found, and the answer calls it 1.png.
  int item = w.info.EmbeddedItem(1, "PNG");
  int link = w.info.LinkedItem("C:\\그림\\밖.gif");
  w.binStreams = {{"BIN0001.png", Deflate(png)}};
  Result<Conversion> r = Convert(Document(
      {P({T("표:"),
          TablePiece({{{P("하나"), P({T("둘 "), EquationPiece("z")})}, {P("b")}}, {{P("c")}}})}),
       P({T("그림 "), PicturePiece(item), PicturePiece(link), PicturePiece(9)}),
       P({T("본문"), NotePiece(false, {P("각주")}), NotePiece(true, {P("미주")})})},
      w));
  const Conversion& c = *r;
  // Table rows end with "\r", cells are parted by "\t", and paragraphs inside a cell by "\n",
  // which keeps a row on one line. Notes leave a marker in the text and follow the body, with
  // footnotes and endnotes each counted from 1. A picture with no item still takes a number, so
  // the text has three markers for two pictures.
  EXPECT_EQ(c.text, "표:\r하나\n둘 " + Eq("z") + "\tb\rc\r그림 [그림 1: 1.png][그림 2][그림 3]\r"
                    "본문[각주 1][미주 1]\r[각주 1]각주\r[미주 1]미주\r");
  EXPECT_EQ(c.tables, 1);
  EXPECT_EQ(c.notes, 2);
  ASSERT_EQ(c.pictures.size(), 2u);  // the third names no item the header lists
  EXPECT_EQ(c.pictures[0].bytes, png);
  EXPECT_EQ(c.pictures[0].mediaType, "image/png");
  // Only the file's name is kept of the linked path, without its drive and folder.
  EXPECT_EQ(c.pictures[1].linkedFile, "밖.gif");
}

TEST(ConvertHwp5, NumberedAndBulletedParagraphs) {
  DocumentWriter w;
  // Two levels: "^1" stands for the first level's number and "^2" for the second's, which this
  // format writes as 가, 나. The second level therefore reads "1.가)", then "1.나)".
  int numbering = w.info.Numbering({{"^1.", 0, 1}, {"^1.^2)", 8, 1}});
  int outline = w.info.Numbering({{"제^1장", 0, 1}});
  int bullet = w.info.BulletChar(u'■');
  int symbol = w.info.BulletChar(0xF06C);  // a symbol font's: the plain circle instead
  int one = w.info.ParaShape(2, numbering, 0);
  int two = w.info.ParaShape(2, numbering, 1);
  int dot = w.info.ParaShape(3, bullet, 0);
  int sym = w.info.ParaShape(3, symbol, 0);
  // An outline shape names no numbering of its own here; the section definition in the first
  // paragraph supplies it.
  int chapter = w.info.ParaShape(1, 0, 0);
  Result<Conversion> r = Convert(Document(
      {P({SectionDefinition(outline), T("장")}, chapter), P("하나", one), P("하나의 하나", two),
       P("하나의 둘", two), P("둘", one), P("점", dot), P("기호", sym)},
      w));
  // The chapter's number does not advance the other numbering, which starts at "1." after it.
  // Second-level paragraphs leave the first level's count alone, so the next paragraph of that
  // level is "2.".
  EXPECT_EQ(r->text,
            "제1장\t장\r1.\t하나\r1.가)\t하나의 하나\r1.나)\t하나의 둘\r2.\t둘\r■\t점\r●\t기호\r");
}

TEST(ConvertHwp5, RefusalsAsTheCatalogWordsThem) {
  DocumentWriter plain;
  plain.sections = {SectionOf({P("본문")})};
  // Each call changes the flags of a fresh copy, so no case carries the flags of another.
  auto flagged = [&](uint32_t flags) {
    DocumentWriter w = plain;
    w.flags = flags;
    return w.Bytes();
  };
  // Everything but the picture's stream is well formed, and the reason has to name that stream.
  DocumentWriter broken = plain;
  broken.info.EmbeddedItem(1, "png", 1);
  broken.binStreams = {{"BIN0001.png", "no deflate data"}};
  broken.sections = {SectionOf({P({PicturePiece(1)})})};
  CompoundFileWriter other;
  other.AddStream("WordDocument", "w");
  // 80 MiB of zeros deflate to roughly a thousandth of their size, so the upload is small and only
  // what it inflates to is too much.
  CompoundFileWriter bomb = plain.Files();
  bomb.AddStream("BodyText/Section0", Deflate(std::string(size_t(80) << 20, '\0')));
  struct Case {
    const char* what;
    std::string bytes;
    Refusal refusal;
    const char* reason;
  } cases[] = {
      {"a password", flagged(kFlagCompressed | kFlagPassword), Refusal::Encrypted, "password"},
      {"a distribution document", flagged(kFlagCompressed | kFlagDistribution), Refusal::Distribution,
       "restricted copying"},
      {"DRM", flagged(kFlagCompressed | kFlagDrm), Refusal::DrmProtected, "DRM"},
      {"cut short", plain.Bytes().substr(0, 1500), Refusal::DamagedHwp, "truncated"},
      {"another program's compound file", other.Write().bytes, Refusal::NotHwp, "no FileHeader"},
      {"a small file that inflates too much", bomb.Write().bytes, Refusal::InflatesTooMuch, "decompresses"},
      {"a picture whose data is broken", broken.Bytes(), Refusal::BrokenPicture,
       "the compressed data of the stream BinData/BIN0001.png is broken"},
  };
  // The helper gives an empty string when the kind of refusal and the reason both fit; otherwise
  // its text tells what differs.
  for (const auto& c : cases)
    EXPECT_EQ(test::RefusalProblem(ConvertHwp5(c.bytes), c.refusal, c.reason), "") << c.what;
}

// Through the server as the plug-in sends it: the answer's status line,
// the picture back byte for byte, and the refusals in Korean.
TEST(ServeHwp5, UploadsAnswerAndPicturesComeBack) {
  test::RunningServer server;
  const std::string identity = "hwp5-test::8";
  // The name is sent in CP949 and is expected back in UTF-8 in the status line.
  const std::string name = test::ToCp949("시험 문서.hwp");
  const std::string png = "\x89PNG\r\n\x1A\n bytes";
  DocumentWriter w;
  w.info.EmbeddedItem(1, "png");
  w.binStreams = {{"BIN0001.png", Deflate(png)}};
  auto answer = test::SendRaw(server.port(), test::UploadRequest(identity, name,
                                                                 Document({P({T("문제 "), EquationPiece("a over b"),
                                                                              PicturePiece(1)})},
                                                                          w)));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto fields = test::StatusFields(answer.body);
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[1], "시험 문서.hwp");
  EXPECT_EQ(fields[2], "1");
  // The "\r\n" ends the status line, so this also checks that the document's text begins right
  // after it.
  EXPECT_NE(answer.body.find("\r\n문제 " + Eq("a over b") + "[그림 1: 1.png]\r"), std::string::npos)
      << answer.body;
  // The first status field is the job's id, which makes the picture's address; the request carries
  // the same identity as the upload.
  auto got = server.Client().Get("/jobs/" + fields[0] + "/pictures/1.png?user_info=" + identity);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary data.
  EXPECT_TRUE(got->body == png) << got->body.size() << " bytes";

  DocumentWriter plain;
  plain.sections = {SectionOf({P("본문")})};
  plain.flags = kFlagCompressed | kFlagDistribution;
  const std::string distribution = plain.Bytes();
  // The one writer is used again, so its bytes are taken before the flags change. They are set
  // back to plain compression at the end, so that the document cut short is refused for the cut
  // and not for DRM.
  plain.flags = kFlagCompressed | kFlagDrm;
  const std::string drm = plain.Bytes();
  plain.flags = kFlagCompressed;
  struct Refused {
    const char* name;
    std::string bytes;
    const char* korean;
    const char* english;
  } refused[] = {
      {"a distribution document", distribution, "작성자가 복사를 제한한 문서", "distribution document"},
      {"DRM", drm, "문서 보안(DRM)", "DRM"},
      {"cut short", plain.Bytes().substr(0, 2000), "HWP 문서가 손상되었거나", "truncated"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(test::RefusedUploadProblem(server.port(), identity, name, r.bytes, r.korean, r.english), "")
        << r.name;
}

fs::path HwpCorpus() { return fs::path(KELVO_CORPUS) / ".." / "hwp"; }

// Every corpus document the reader reads converts, and the answer keeps
// what the plug-in relies on: each "$" an equation mark, the equations it
// finds, no NUL, no "수식입니다" of a shape's description.
TEST(ConvertHwp5, CorpusDocumentsConvert) {
  if (!fs::is_directory(HwpCorpus())) GTEST_SKIP() << "no HWP 5.0 corpus at " << HwpCorpus();
  int converted = 0;
  for (const auto& e : fs::directory_iterator(HwpCorpus())) {
    if (e.path().extension() != ".hwp") continue;
    SCOPED_TRACE(e.path().filename().string());
    const std::string bytes = test::ReadFile(e.path());
    Result<Conversion> r = ConvertDocument(bytes);
    // The reader is also run by itself to decide which documents count: one it refuses, or one
    // that is not a compound file despite its extension, is passed over before the conversion is
    // required to succeed.
    auto model = hwp5::ReadHwp5(bytes);
    if (!model.ok() || DetectFormat(bytes) != DocumentFormat::CompoundFile) continue;
    ASSERT_TRUE(r.ok()) << r.error().reason;
    ++converted;
    const Conversion& c = *r;
    size_t dollars = std::count(c.text.begin(), c.text.end(), '$');
    // Each equation has one "$" at either end, so 3 equations make 6. A "$" of the text let
    // through would break the count, and so would an equation without its marks.
    EXPECT_EQ(dollars, 2u * c.equations);
    EXPECT_EQ(static_cast<int>(test::PluginExtract(c.text).equations.size()), c.equations);
    EXPECT_EQ(c.text.find('\0'), std::string::npos);
    EXPECT_EQ(c.text.find("수식입니다"), std::string::npos);
    // A picture must have either its bytes or the name of the file it links to.
    for (const auto& p : c.pictures) EXPECT_FALSE(p.bytes.empty() && p.linkedFile.empty()) << p.number;
  }
  // A corpus folder that exists but yields no converted document is a failure, not a pass.
  EXPECT_GT(converted, 0);
  std::printf("[ corpus ] %d HWP 5.0 documents converted\n", converted);
}

// A document saved in both formats gives the same answer: the corpus's
// pairs (the same name in hwp/ and hwpx/).
TEST(ConvertHwp5, CorpusAnswersEqualThoseOfTheHwpxCopies) {
  fs::path hwpx = fs::path(KELVO_CORPUS) / ".." / "hwpx";
  if (!fs::is_directory(HwpCorpus()) || !fs::is_directory(hwpx))
    GTEST_SKIP() << "no HWP 5.0 and HWPX corpus beside " << KELVO_CORPUS;
  int pairs = 0;
  for (const auto& e : fs::directory_iterator(HwpCorpus())) {
    fs::path other = hwpx / (e.path().stem().string() + ".hwpx");
    if (e.path().extension() != ".hwp" || !fs::exists(other)) continue;
    SCOPED_TRACE(e.path().filename().string());
    Result<Conversion> a = ConvertDocument(test::ReadFile(e.path()));
    Result<Conversion> b = ConvertDocument(test::ReadFile(other));
    // Both copies must convert or both be refused. A pair refused on both sides agrees but has
    // nothing to compare, so it is not counted.
    EXPECT_EQ(a.ok(), b.ok()) << test::Outcome(a) << " / " << test::Outcome(b);
    if (!a.ok() || !b.ok()) continue;
    ++pairs;
    EXPECT_EQ(a->text, b->text);
    EXPECT_EQ(a->equations, b->equations);
    EXPECT_EQ(a->tables, b->tables);
    EXPECT_EQ(a->notes, b->notes);
    ASSERT_EQ(a->pictures.size(), b->pictures.size());
    for (size_t i = 0; i < a->pictures.size(); ++i)
      EXPECT_TRUE(a->pictures[i].bytes == b->pictures[i].bytes.str()) << "picture " << i + 1;
  }
  std::printf("[ corpus ] %d documents in both formats compared\n", pairs);
}

}  // namespace
}  // namespace kelvo::server
