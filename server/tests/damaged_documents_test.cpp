// Documents third-party generators write with faults the word processor
// never makes: controls XML forbids in a script or a paragraph, pictures
// whose data is not what their flags say, an IMAGE outside its PICTURE, a
// tag mismatch somewhere in a line of 60 KB. Each small document is made
// here and sent to the real server on loopback: the answer's text, the
// pictures served back byte for byte, the warnings on the job (route,
// record and log, by their catalog's kind) and, for a refusal, its Korean
// and English.
#include <gtest/gtest.h>
#include <iconv.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DocumentNotes.h"
#include "HeavyDocuments.h"
#include "HmlConverter.h"
#include "LogLines.h"
#include "Messages.h"
#include "PluginReading.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Translate.h"

namespace kelvo::server {
namespace {

using test::Fixture;
using test::ReadFile;

const std::string kIdentity = "4c4d3e2f-1a2b-4c5d-8e9f-0123456789ab::8";

// Hangul syllables are U+AC00..U+D7A3: EA B0 80 .. ED 9E A3 in UTF-8.
bool HasHangul(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0xEA && c <= 0xED) return true;
  return false;
}

// An HML document of the given parts, the way a generator lays it out:
// the declaration on a line of its own, then everything on one line.
struct Document {
  std::string items;  // BINITEMs
  std::string body;   // paragraphs
  std::string data;   // BINDATAs
  std::string Text() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HWPML Version=\"2.8\"><HEAD><MAPPINGTABLE>"
           "<BINDATALIST>" +
           items + "</BINDATALIST></MAPPINGTABLE></HEAD><BODY><SECTION>" + body +
           "</SECTION></BODY><TAIL><BINDATASTORAGE>" + data + "</BINDATASTORAGE></TAIL></HWPML>";
  }
};

std::string P(const std::string& inner) { return "<P><TEXT>" + inner + "</TEXT></P>"; }
std::string Char(const std::string& text) { return "<CHAR>" + text + "</CHAR>"; }
std::string Equation(const std::string& script) {
  return "<EQUATION><SCRIPT>" + script + "</SCRIPT></EQUATION>";
}
std::string Cell(const std::string& paragraphs) {
  return "<CELL><PARALIST>" + paragraphs + "</PARALIST></CELL>";
}
std::string Table(const std::string& cells) { return "<TABLE><ROW>" + cells + "</ROW></TABLE>"; }
std::string Item(const char* format) {
  return std::string("<BINITEM BinData=\"1\" Format=\"") + format + "\" Type=\"Embedding\"/>";
}
std::string Data(const std::string& bytes, bool compressed) {
  return std::string("<BINDATA ") + (compressed ? "Compress=\"true\" " : "") +
         "Encoding=\"Base64\" Id=\"1\">" + test::Base64(bytes) + "</BINDATA>";
}
std::string Picture() {
  return "<PICTURE Reverse=\"false\"><SHAPEOBJECT><SHAPECOMMENT>그림입니다.</SHAPECOMMENT>"
         "</SHAPEOBJECT><IMAGERECT X0=\"0\"/><IMAGE Alpha=\"0\" BinItem=\"1\"/></PICTURE>";
}
std::string Eq(const std::string& script) { return "$1" + EquationTex(eqn::ToTex(script)) + "$1"; }

// The bytes as a zlib stream, or as raw deflate.
std::string Deflated(const std::string& bytes, bool raw) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string& Png() {
  static const std::string png = ReadFile(Fixture("picture.png"));
  return png;
}
const std::string& Jpeg() {
  static const std::string jpeg = ReadFile(Fixture("picture.jpg"));
  return jpeg;
}

// A warning as the job keeps it: on an equation, or 0 for the document.
struct Warned {
  int equation;
  std::string message;
};
Warned On(int equation, DocumentNote note, std::initializer_list<NoteArgument> args) {
  return {equation, WarningLine(note, args)};
}
Bilingual Where(DocumentNote where, int number = 0) { return NoteTexts(where, {number}); }

struct Served {
  std::string name, mediaType, bytes;
};

struct Case {
  const char* what;
  std::string document;
  std::string text;                 // the answer after its status line
  std::vector<Warned> warnings;     // the document's, then the translator's own
  std::vector<Served> pictures;     // fetched back
  std::vector<std::string> absent;  // picture names the job does not serve
};

// The log lines a server writes.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  // The warning lines of a job: (equation, message), equation 0 for the
  // document's own, in the order logged.
  std::vector<std::pair<int, std::string>> Warnings(const std::string& job) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<int, std::string>> found;
    for (const auto& l : lines) {
      test::LogLine line = test::ParseTextLog(l);
      if (!line.Has("job") || line["job"] != job || line.level != "warn") continue;
      if (line["event"] == "document_warning") found.push_back({0, line["message"]});
      if (line["event"] == "equation_warning")
        found.push_back({std::stoi(line["equation"]), line["message"]});
    }
    return found;
  }
};

// The translator's warnings on a script, as the equation's own.
std::vector<Warned> TranslatorWarnings(int equation, const std::string& script) {
  std::vector<Warned> out;
  for (auto& w : eqn::Translate(script).warnings) out.push_back({equation, w.text});
  return out;
}

std::vector<Warned> Join(std::vector<Warned> a, const std::vector<Warned>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Case> Cases() {
  const Bilingual body = Where(DocumentNote::WhereBody),
                  table1 = Where(DocumentNote::WhereTable, 1);
  auto atCharacter = [](int character, const std::string& excerpt) {
    return NoteTexts(DocumentNote::AtScriptCharacter, {character, excerpt});
  };
  std::vector<Case> cases;
  // The exam's fault: a "\b" a script generator wrote as U+0008, among
  // equations that are fine.
  for (const char* control : {"\x08", "&#8;", "&#x08;"}) {
    std::string script = std::string("x = ") + control + "eta + 1";
    cases.push_back(
        {"a control in a script",
         Document{
             "", P(Char("식 ") + Equation("a over b")) + P(Equation(script)) + P(Equation("y")), ""}
             .Text(),
         "식 " + Eq("a over b") + "\r" + Eq("x = eta + 1") + "\r" + Eq("y") + "\r",
         Join({On(2, DocumentNote::ControlsInScript,
                  {"U+0008", 1, atCharacter(5, "x = [U+0008]eta + 1")})},
              TranslatorWarnings(2, "x = eta + 1")),
         {},
         {}});
  }
  for (const char* control : {"\x08", "&#8;"})
    cases.push_back(
        {"a control in body text",
         Document{"", P(Char("첫 문단")) + P(Char(std::string("가나") + control + "다")), ""}
             .Text(),
         "첫 문단\r가나다\r",
         {On(0, DocumentNote::ControlsInParagraph, {2, body, "U+0008", 1, "가나[U+0008]다"})},
         {},
         {}});
  for (const char* control : {"\x0C", "&#12;"})
    cases.push_back(
        {"a control in a table cell",
         Document{"",
                  P(Char("표:") +
                    Table(Cell(P(Char(std::string("칸") + control + "값"))) + Cell(P(Char("옆"))))),
                  ""}
             .Text(),
         "표:\r칸값\t옆\r",
         {On(0, DocumentNote::ControlsInParagraph, {2, table1, "U+000C", 1, "칸[U+000C]값"})},
         {},
         {}});
  cases.push_back(
      {"two kinds in one paragraph",
       Document{"",
                P(Char("a\x01"
                       "b&#2;c\x01")),
                ""}
           .Text(),
       "abc\r",
       {On(0, DocumentNote::ControlsInParagraph, {1, body, "U+0001, U+0002", 3, "a[U+0001]bc"})},
       {},
       {}});

  // Pictures: the bytes decide, the flags are only noted.
  const std::string png = Png(), jpeg = Jpeg();
  auto picture = [&](const char* what, const char* format, const std::string& bytes,
                     bool compressed, std::string text, std::vector<Warned> warnings,
                     std::vector<Served> served, std::vector<std::string> absent = {}) {
    cases.push_back(
        {what,
         Document{Item(format), P(Char("앞 ") + Picture() + Char(" 뒤")), Data(bytes, compressed)}
             .Text(),
         "앞 " + text + " 뒤\r", std::move(warnings), std::move(served), std::move(absent)});
  };
  picture("flagged compressed, a plain PNG", "png", png, true, "[그림 1: 1.png]",
          {On(0, DocumentNote::PictureFlaggedCompressed, {1, 1, "PNG"})},
          {{"1.png", "image/png", png}});
  picture("flagged compressed, a plain JPEG", "jpg", jpeg, true, "[그림 1: 1.jpg]",
          {On(0, DocumentNote::PictureFlaggedCompressed, {1, 1, "JPEG"})},
          {{"1.jpg", "image/jpeg", jpeg}});
  picture("flagged uncompressed, a zlib stream", "png", Deflated(png, false), false,
          "[그림 1: 1.png]", {On(0, DocumentNote::PictureFlaggedUncompressed, {1, 1})},
          {{"1.png", "image/png", png}});
  picture("flagged compressed, a zlib stream", "jpg", Deflated(jpeg, false), true,
          "[그림 1: 1.jpg]", {}, {{"1.jpg", "image/jpeg", jpeg}});
  picture("flagged compressed, raw deflate", "png", Deflated(png, true), true, "[그림 1: 1.png]",
          {}, {{"1.png", "image/png", png}});
  picture("flagged compressed, neither", "png", "these bytes are no picture at all", true,
          "[그림 1]",
          {On(0, DocumentNote::PictureUnusable, {1, 1, NoteTexts(DocumentNote::DataNotImage)})}, {},
          {"1.png"});
  std::string cut = Deflated(png, false);
  cut.resize(cut.size() / 2);
  picture("flagged compressed, a stream cut short", "png", cut, true, "[그림 1]",
          {On(0, DocumentNote::PictureUnusable,
              {1, 1, NoteTexts(DocumentNote::DataDoesNotInflate, {"the stream is cut short"})})},
          {}, {"1.png"});
  picture("declared JPEG, a PNG", "jpg", png, false, "[그림 1: 1.png]",
          {On(0, DocumentNote::PictureOtherFormat, {1, 1, "jpg", "PNG", "1.png"})},
          {{"1.png", "image/png", png}}, {"1.jpg"});

  // Where a generator put the IMAGE.
  const std::string image = "<IMAGE Alpha=\"0\" BinData=\"1\" Effect=\"RealPic\"/>";
  const std::string bare =
      "<PICTURE Reverse=\"false\"><SHAPEOBJECT/><IMAGERECT X0=\"0\"/></PICTURE>";
  auto placed = [&](const char* what, const std::string& shape) {
    cases.push_back(
        {what,
         Document{Item("jpg"), P(Char("앞 ") + shape + Char(" 뒤")), Data(jpeg, false)}.Text(),
         "앞 [그림 1: 1.jpg] 뒤\r",
         {},
         {{"1.jpg", "image/jpeg", jpeg}},
         {}});
  };
  placed("an IMAGE after its PICTURE", bare + image);
  placed("an IMAGE before its PICTURE", image + bare);
  placed("an IMAGE deep in its PICTURE",
         "<PICTURE><SHAPEOBJECT/><SHAPECOMPONENT>" + image + "</SHAPECOMPONENT></PICTURE>");
  cases.push_back(
      {"a PICTURE with no image data",
       Document{Item("jpg"), P(Char("앞 ") + bare + Char(" 뒤")), Data(jpeg, false)}.Text(),
       "앞 [그림 1] 뒤\r",
       {On(0, DocumentNote::PictureNoImage, {1})},
       {},
       {"1.jpg"}});
  return cases;
}

std::string AnswerText(const std::string& answer) { return answer.substr(answer.find("\r\n") + 2); }

TEST(DamagedDocuments, ConvertedWithWarningsAndTheirPictures) {
  Log log;
  ServerOptions options;
  options.logLine = log.Sink();
  test::RunningServer server(options);
  auto client = server.Client();
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    test::RawAnswer a =
        test::SendRaw(server.port(), test::UploadRequest(kIdentity, "C:\\d.hml", c.document));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(test::PluginSeesError(a.body));
    EXPECT_EQ(AnswerText(a.body), c.text);
    const std::string id = test::StatusFields(a.body).at(0);
    const std::string query = "?user_info=" + kIdentity;

    // The warnings as the job keeps them, the route serves them and the log has them.
    JobWarnings stored = server.store().Warnings(std::stoll(id)).value();
    ASSERT_EQ(stored.size(), c.warnings.size());
    const auto logged = log.Warnings(id);
    ASSERT_EQ(logged.size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(stored.warnings[i].equation, c.warnings[i].equation) << i;
      EXPECT_EQ(stored.warnings[i].message, c.warnings[i].message) << i;
      EXPECT_EQ(logged[i].first, c.warnings[i].equation) << i;
      EXPECT_EQ(logged[i].second, c.warnings[i].message) << i;
    }
    EXPECT_EQ(server.store().Job(std::stoll(id))->warnings, static_cast<int>(c.warnings.size()));
    auto route = client.Get("/jobs/" + id + "/warnings" + query);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->status, 200);
    EXPECT_EQ(route->body, WarningsJson(stored) + "\n");
    for (const auto& w : c.warnings)
      if (w.equation == 0)
        EXPECT_NE(route->body.find("{\"equation\":0,\"script\":\"\",\"tex\":\"\",\"message\":" +
                                   JsonString(w.message) + "}"),
                  std::string::npos)
            << route->body;

    for (const auto& p : c.pictures) {
      auto got = client.Get("/jobs/" + id + "/pictures/" + p.name + query);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 200) << p.name << ": " << got->body;
      EXPECT_EQ(got->get_header_value("Content-Type"), p.mediaType) << p.name;
      EXPECT_TRUE(got->body == p.bytes)
          << p.name << ": " << got->body.size() << " bytes served, " << p.bytes.size() << " meant";
    }
    for (const auto& name : c.absent) {
      auto got = client.Get("/jobs/" + id + "/pictures/" + name + query);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 404) << name;
      EXPECT_NE(got->body.find("the job has no picture " + name), std::string::npos) << got->body;
    }
  }
}

// A document whose XML is broken is still refused, naming the place in
// both languages so that it can be found in a line of 60 KB.
TEST(DamagedDocuments, BrokenStructureIsRefusedWithItsPlace) {
  test::RunningServer server;
  const std::string filler(60000, 'x');
  struct Refusal {
    const char* what;
    std::string document;
    std::string korean, english;  // the details in each language
  } refusals[] = {
      {"a tag mismatch on a long line",
       Document{"", "<P><TEXT><CHAR>" + filler + "</CHAR><CHAR>끝</TEXT></P>", ""}.Text(),
       "2행 60142열에서 여는 태그와 닫는 태그가 맞지 않습니다. 그 부근: "
       "\".../CHAR><CHAR>끝</TEXT></P></SECTION></BODY...\". ",
       "Opening and ending tag mismatch: CHAR line 2 and TEXT at line 2, column 60142, near "
       "\".../CHAR><CHAR>끝</TEXT></P></SECTION></BODY...\""},
      // Cut in the middle of a character, as a cut-off Korean document is.
      {"cut short", Document{"", P(Char("끝까지")), ""}.Text().substr(0, 160),
       "2행 121열에서 문서가 끝나기 전에 잘려 있습니다(닫히지 않은 요소가 있습니다). 그 부근: "
       "\"...TION><P><TEXT><CHAR>\xEF\xBF\xBD\". ",
       "the file ends before its elements are closed: it is cut short (Extra content at the end "
       "of the document) at line 2, column 121, near \"...TION><P><TEXT><CHAR>\xEF\xBF\xBD\""},
      // Still a fault of the markup when it stands in a tag.
      {"a control in a tag name", Document{"", "<P\x08><TEXT><CHAR>x</CHAR></TEXT></P>", ""}.Text(),
       "2행 108열에서 XML 문법에 맞지 않는 곳이 있습니다. 그 부근: "
       "\"...AD><BODY><SECTION><P[U+0008]><TEXT><CHAR>x</CHA...\". ",
       "error parsing attribute name at line 2, column 108, near "
       "\"...AD><BODY><SECTION><P[U+0008]><TEXT><CHAR>x</CHA...\""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    test::RawAnswer a =
        test::SendRaw(server.port(), test::UploadRequest(kIdentity, "C:\\d.hml", r.document));
    EXPECT_EQ(a.status, 422);
    const std::string english = "the file is not well-formed XML: " + r.english;
    EXPECT_EQ(a.body, "error[HML 문서가 손상되었거나 중간에 잘려 있어 읽을 수 없습니다. " +
                          r.korean + "원본 문서를 HML 형식으로 다시 저장한 뒤 변환해 주세요. (" +
                          english + ")]");
    EXPECT_EQ(server.store().Rejections().value().back().reason, english);
  }
}

// The text in another encoding (ASCII controls pass as they are).
std::string Recoded(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
  std::string out(utf8.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* o = out.data();
  size_t inLeft = utf8.size(), outLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<size_t>(-1)) << to;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// The controls in every encoding a document comes in, and in the places
// where a reference is no reference (CDATA sections, comments): the same
// answer and warnings as in UTF-8, the document's own text left alone.
TEST(DamagedDocuments, ControlsInEveryEncodingAndPlace) {
  const std::string body = "<HWPML><HEAD/><BODY><SECTION>" + P(Char("한\x08글")) +
                           P(Equation("a &#8;over b")) + "</SECTION></BODY></HWPML>";
  const std::string text = "한글\r" + Eq("a over b") + "\r";
  const std::vector<Warned> warned = Join(
      {On(0, DocumentNote::ControlsInParagraph,
          {1, Where(DocumentNote::WhereBody), "U+0008", 1, "한[U+0008]글"})},
      Join({On(1, DocumentNote::ControlsInScript,
               {"U+0008", 1, NoteTexts(DocumentNote::AtScriptCharacter, {3, "a [U+0008]over b"})})},
           TranslatorWarnings(1, "a over b")));
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  struct {
    const char* what;
    std::string document, text;
    std::vector<Warned> warnings;
  } cases[] = {
      {"UTF-16 LE with a BOM", "\xFF\xFE" + Recoded(declared + body, "UTF-16LE"), text, warned},
      {"UTF-16 BE with a BOM", "\xFE\xFF" + Recoded(declared + body, "UTF-16BE"), text, warned},
      {"UTF-16 LE, nothing declared", "\xFF\xFE" + Recoded(body, "UTF-16LE"), text, warned},
      {"UTF-16 BE without a BOM", Recoded("<?xml version=\"1.0\"?>" + body, "UTF-16BE"), text,
       warned},
      {"UTF-32 BE", Recoded("<?xml version=\"1.0\"?>" + body, "UTF-32BE"), text, warned},
      {"EUC-KR", "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>" + test::ToCp949(body), text, warned},
      {"UTF-8 with a BOM", "\xEF\xBB\xBF" + body, text, warned},
      // In a CDATA section "&#8;" is text, and a raw control is still one.
      {"CDATA sections",
       "<HWPML><BODY><SECTION><P><TEXT><CHAR><![CDATA[a&#8;b\x08"
       "c]]></CHAR></TEXT></P>"
       "</SECTION></BODY></HWPML>",
       "a&#8;bc\r",
       {On(0, DocumentNote::ControlsInParagraph,
           {1, Where(DocumentNote::WhereBody), "U+0008", 1, "a&#8;b[U+0008]c"})}},
      {"CDATA sections, EUC-KR",
       "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>" +
           test::ToCp949("<HWPML><BODY><SECTION><P><TEXT><CHAR><![CDATA[가&#8;나\x08다]]></CHAR>"
                         "</TEXT></P></SECTION></BODY></HWPML>"),
       "가&#8;나다\r",
       {On(0, DocumentNote::ControlsInParagraph,
           {1, Where(DocumentNote::WhereBody), "U+0008", 1, "가&#8;나[U+0008]다"})}},
      // Comments and declarations hold no document text: nothing to warn of.
      {"comments",
       "<?xml version=\"1.0\"?><!-- \x01 &#1; --><HWPML><BODY><SECTION>" +
           P(Char("a<!-- \x02 -->b\x03")) + "</SECTION></BODY></HWPML>",
       "ab\r",
       {On(0, DocumentNote::ControlsInParagraph,
           {1, Where(DocumentNote::WhereBody), "U+0003", 1, "ab[U+0003]"})}},
      // Noncharacters the document itself holds stay its text.
      {"the document's own noncharacters",
       "<HWPML><BODY><SECTION>" + P(Char("\xEF\xB7\x98|&#xFDD9;|\x08")) +
           "</SECTION></BODY></HWPML>",
       "\xEF\xB7\x98|\xEF\xB7\x99|\r",
       {On(0, DocumentNote::ControlsInParagraph,
           {1, Where(DocumentNote::WhereBody), "U+0008", 1,
            "\xEF\xB7\x98|\xEF\xB7\x99|[U+0008]"})}},
      // Ids and formats lose them without a word: nothing of the text is lost.
      {"attributes",
       "<HWPML><BODY><SECTION><P ParaShape=\"&#8;0\"><TEXT><CHAR>x</CHAR></TEXT></P>"
       "</SECTION></BODY></HWPML>",
       "x\r",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ConvertHml(c.document);
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_EQ(r->text, c.text);
    ASSERT_EQ(r->warnings.size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(r->warnings[i].equation, c.warnings[i].equation) << i;
      EXPECT_EQ(r->warnings[i].message, c.warnings[i].message) << i;
    }
  }
}

// The place of a fault reads the same whatever the encoding, and a
// control before it on its line moves nothing.
TEST(DamagedDocuments, RefusalPlaceWhateverTheEncoding) {
  const std::string body =
      "<HWPML><BODY><SECTION><P><TEXT><CHAR>끝가&#8;나\x08다&#xFDD0;</TEXT>"
      "</P></SECTION></BODY></HWPML>";
  const std::string excerpt = "\"...8;나[U+0008]다&#xFDD0;</TEXT></P></SECTION></BODY...\"";
  const std::string declared = "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>";
  struct {
    const char* what;
    std::string document;
    int column;  // the declaration is on the line in EUC-KR
  } cases[] = {
      {"UTF-8", body, 62},
      {"UTF-16 LE", "\xFF\xFE" + Recoded(body, "UTF-16LE"), 62},
      {"UTF-16 BE", "\xFE\xFF" + Recoded(body, "UTF-16BE"), 62},
      {"EUC-KR", declared + test::ToCp949(body), 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ConvertHml(c.document);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(RefusalOf(r), Refusal::NotWellFormed);
    const std::string column = std::to_string(c.column);
    EXPECT_NE(r.error().reason.find("at line 1, column " + column + ", near " + excerpt),
              std::string::npos)
        << r.error().reason;
    EXPECT_EQ(
        r.error().korean,
        "1행 " + column + "열에서 여는 태그와 닫는 태그가 맞지 않습니다. 그 부근: " + excerpt);
  }
}

// A control in a picture's base64 text costs nothing of the picture.
TEST(DamagedDocuments, ControlsInPictureDataAreDroppedFromIt) {
  std::string data = test::Base64(Png());
  data.insert(40, "\x08");
  data.insert(10, "&#1;");
  auto r = ConvertHml(Document{Item("png"), P(Picture()),
                               "<BINDATA Encoding=\"Base64\" Id=\"1\">" + data + "</BINDATA>"}
                          .Text());
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r->text, "[그림 1: 1.png]\r");
  ASSERT_EQ(r->pictures.size(), 1u);
  EXPECT_TRUE(r->pictures[0].bytes == Png());
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].message,
            WarningLine(DocumentNote::ControlsInPictureData, {1, "U+0001, U+0008", 2}));
}

// The exam's shape: hundreds of equations in a long line, one with a control.
TEST(DamagedDocuments, OneControlAmongManyEquations) {
  std::string body;
  for (int i = 1; i <= 554; ++i)
    body += P(Char(std::to_string(i) + ". ") +
              Equation(i == 300 ? "sqrt {x^2 +\x08"
                                  "eta}"
                                : "x_" + std::to_string(i) + " over 2"));
  auto r = ConvertHml(Document{"", body, ""}.Text());
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r->equations, 554);
  EXPECT_EQ(r->equationList[299].script, "sqrt {x^2 +eta}");
  ASSERT_FALSE(r->warnings.empty());
  EXPECT_EQ(r->warnings[0].equation, 300);
  EXPECT_EQ(
      r->warnings[0].message,
      WarningLine(DocumentNote::ControlsInScript,
                  {"U+0008", 1,
                   NoteTexts(DocumentNote::AtScriptCharacter, {12, "sqrt {x^2 +[U+0008]eta}"})}));
}

// An IMAGE with no PICTURE by it is a picture of its own; a zlib stream
// that would inflate past the document's budget is no picture.
TEST(DamagedDocuments, ImagesAloneAndStreamsTooLarge) {
  auto alone = ConvertHml(Document{
      Item("jpg"), P(Char("앞 ") + "<IMAGE BinItem=\"1\"/>" + Char(" 뒤")), Data(Jpeg(), false)}
                              .Text());
  ASSERT_TRUE(alone.ok()) << alone.error().reason;
  EXPECT_EQ(alone->text, "앞 [그림 1: 1.jpg] 뒤\r");
  ASSERT_EQ(alone->pictures.size(), 1u);
  EXPECT_TRUE(alone->pictures[0].bytes == Jpeg());
  EXPECT_TRUE(alone->warnings.empty());

  // 65 MB of zeros in some 64 KB: past the budget of a small document (64 MB).
  const std::string bomb = Deflated(std::string(65u << 20, '\0'), false);
  auto r = ConvertHml(Document{Item("png"), P(Picture()), Data(bomb, true)}.Text());
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r->text, "[그림 1]\r");
  EXPECT_TRUE(r->pictures.empty());
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].message,
            WarningLine(DocumentNote::PictureUnusable,
                        {1, 1, NoteTexts(DocumentNote::DataInflatesTooMuch, {"64"})}));
}

// The catalog: each note in Korean the code page shows and in English,
// both with the same places for the document's numbers and excerpts; only
// the English adds a technical detail (libxml2's, the decoder's, zlib's).
TEST(DamagedDocuments, EveryNoteSaysTheSameInBothLanguages) {
  const auto& all = AllDocumentNotes();
  ASSERT_EQ(all.size(), static_cast<size_t>(DocumentNote::XmlSyntax) + 1);
  auto places = [](const std::string& text) {
    std::set<char> found;
    for (size_t i = 0; i + 2 < text.size(); ++i)
      if (text[i] == '{' && text[i + 2] == '}') found.insert(text[i + 1]);
    return found;
  };
  const std::map<DocumentNote, std::set<char>> technical = {
      {DocumentNote::DataDoesNotInflate, {'1'}}, {DocumentNote::PictureNotBase64, {'3'}},
      {DocumentNote::PictureUnreadable, {'3'}},
      {DocumentNote::XmlTagMismatch, {'1'}},     {DocumentNote::XmlCutShort, {'1'}},
      {DocumentNote::XmlBadCharacter, {'1'}},    {DocumentNote::XmlBadEncoding, {'1'}},
      {DocumentNote::XmlSyntax, {'1'}}};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], static_cast<DocumentNote>(i)) << "each note once, in the enum's order";
    // Unfilled, to see the places; filled, to see the texts.
    Bilingual raw = NoteTexts(all[i], {"{1}", "{2}", "{3}", "{4}", "{5}"});
    Bilingual t = NoteTexts(all[i], {"7", "8", "9", "10", "11"});
    SCOPED_TRACE(t.korean + " / " + t.english);
    EXPECT_TRUE(HasHangul(t.korean));
    EXPECT_FALSE(HasHangul(t.english.substr(0, t.english.find("[그림"))));
    EXPECT_NO_THROW(test::ToCp949(t.korean));
    EXPECT_EQ(t.korean.find('{'), std::string::npos);
    std::set<char> korean = places(raw.korean), english = places(raw.english);
    for (char k : korean) EXPECT_TRUE(english.count(k)) << "{" << k << "} in the Korean alone";
    auto extra = technical.find(all[i]);
    std::set<char> only;
    for (char e : english)
      if (!korean.count(e)) only.insert(e);
    EXPECT_EQ(only, extra == technical.end() ? std::set<char>{} : extra->second);
    if (all[i] <= DocumentNote::MoreOnDocument) EXPECT_EQ(t.korean.back(), '.') << "a sentence";
  }
  // An argument is put in once, not read as a template itself.
  EXPECT_EQ(NoteTexts(DocumentNote::PictureNoImage, {"{1}"}).english.find("picture {1} has"), 0u);
}

// A picture whose data cannot be decoded still refuses the document, and
// says which picture and why in both languages.
TEST(DamagedDocuments, UndecodablePictureIsRefusedNamingIt) {
  test::RunningServer server;
  const std::string doc = Document{Item("png"), P(Picture()),
                                   "<BINDATA Encoding=\"Base64\" Id=\"1\">iVBO%w0K</BINDATA>"}
                              .Text();
  test::RawAnswer a =
      test::SendRaw(server.port(), test::UploadRequest(kIdentity, "C:\\d.hml", doc));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(
      a.body,
      "error[문서에 든 그림의 데이터를 읽을 수 없어 변환하지 않습니다. 그림 1(바이너리 데이터 "
      "1)의 데이터가 올바른 Base64가 아닙니다. 원본 문서를 HML 형식으로 다시 저장해 "
      "주세요. (a picture of the file cannot be kept: picture 1 (binary data 1): its data "
      "is not valid base64: '%' at character 5 is not base64)]");
}

}  // namespace
}  // namespace kelvo::server
