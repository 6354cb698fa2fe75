// The kind of each paragraph of the answer, as the writer records it for
// the job's structure: one letter for each paragraph the plug-in inserts
// (CR ends one), checked against the answer's paragraphs one by one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AnswerWriter.h"
#include "DocumentConverter.h"
#include "HmlConverter.h"
#include "HwpxBuilder.h"
#include "Messages.h"
#include "Metrics.h"
#include "RealDocuments.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Translate.h"
#include "hwpx/HwpxConverter.h"

namespace kelvo::server {
namespace {

using test::Fixture;
using test::ReadFile;

std::string Eq(const char* script) { return "$1" + EquationTex(eqn::ToTex(script)) + "$1"; }

// The answer's paragraphs as the story holds them: each ended by CR, and
// text after the last CR one more.
std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1)
    out.push_back(text.substr(start, cr - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

struct Kinded {
  char kind;
  std::string paragraph;
};

void ExpectKinds(const Result<Conversion>& r, const std::vector<Kinded>& expected) {
  ASSERT_TRUE(r.ok()) << r.error().reason;
  auto paragraphs = Paragraphs(r->text);
  const std::string& kinds = r->structure;
  ASSERT_EQ(kinds.size(), paragraphs.size()) << kinds << "\n" << r->text;
  ASSERT_EQ(paragraphs.size(), expected.size()) << r->text;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(paragraphs[i], expected[i].paragraph) << "paragraph " << i + 1;
    EXPECT_EQ(kinds[i], expected[i].kind) << "paragraph " << i + 1 << ": " << paragraphs[i];
  }
}

// Numbering 1 ("^1."), shape 1 numbered with it, shape 0 plain.
const char* kHmlHead =
    "<HEAD><MAPPINGTABLE><NUMBERINGLIST Count=\"1\"><NUMBERING Id=\"1\" Start=\"0\">"
    "<PARAHEAD Level=\"1\" NumFormat=\"Digit\" Start=\"1\">^1.</PARAHEAD></NUMBERING>"
    "</NUMBERINGLIST><PARASHAPELIST Count=\"2\">"
    "<PARASHAPE HeadingType=\"None\" Id=\"0\" Level=\"0\"/>"
    "<PARASHAPE Heading=\"1\" HeadingType=\"Number\" Id=\"1\" Level=\"0\"/>"
    "</PARASHAPELIST></MAPPINGTABLE></HEAD>";

std::string HmlDocument(const std::string& paragraphs) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><HWPML Version=\"2.8\">") +
         kHmlHead + "<BODY><SECTION Id=\"0\">" + paragraphs + "</SECTION></BODY></HWPML>";
}

std::string HP(const std::string& content, int shape = 0) {
  return "<P ParaShape=\"" + std::to_string(shape) + "\"><TEXT>" + content + "</TEXT></P>";
}
std::string HC(const std::string& text) { return "<CHAR>" + text + "</CHAR>"; }
std::string HCell(const std::string& paragraphs) {
  return "<CELL><PARALIST>" + paragraphs + "</PARALIST></CELL>";
}
std::string HRow(const std::string& cells) { return "<ROW>" + cells + "</ROW>"; }
std::string HTable(const std::string& rows) { return "<TABLE>" + rows + "</TABLE>"; }

TEST(ParagraphKinds, BodyTableAndNotesOfTheFixture) {
  ExpectKinds(ConvertHml(ReadFile(Fixture("structure.hml"))),
              {
                  {'p', "1. 다음 값은?\t[3점]"},
                  {'p', "식 " + Eq("a over b") + "의 값\n둘째 줄"},
                  {'p', ""},
                  {'p', "표 앞"},
                  // Two rows, one paragraph each; a cell's two paragraphs stay in its row.
                  {'r', "가\t나\n" + Eq("x^2")},
                  {'r', "다 라\t"},
                  {'p', "그림: [그림 1: 1.png] 끝"},
                  {'p', "정답[미주 1]과 각주[각주 1]"},
                  {'n', "[미주 1] ③"},
                  {'n', "[각주 1] 출처"},
                  {'n', "둘째 문단"},
              });
}

TEST(ParagraphKinds, NumberedParagraphsRowsAndNotesInHml) {
  // A TAB of the text in a cell is a blank, as <TAB/> is there; a table in
  // a cell stays inside the outer row.
  std::string inner = HTable(HRow(HCell(HP(HC("안")))) + HRow(HCell(HP(HC("아래")))));
  std::string table =
      HTable(HRow(HCell(HP(HC("번호 칸"), 1)) + HCell(HP(HC("첫 문단")) + HP(HC("둘째 문단")))) +
             HRow(HCell(HP(HC("가\t나"))) + HCell(HP(inner))));
  std::string noteTable = HTable(HRow(HCell(HP(HC("주 칸"))) + HCell(HP(HC("옆 칸")))));
  std::string doc = HmlDocument(
      // A question: its number and TAB are the paragraph's, not a cell's.
      HP(HC("다음 중 옳은 것은?"), 1) + HP(HC("① 3<TAB/>② 5<TAB/>③ 7")) +
      HP(HC("표 앞") + table + HC("표 뒤")) +
      // A text box's paragraphs are lines of the paragraph around it.
      HP(HC("상자:") + "<RECTANGLE><DRAWTEXT><PARALIST>" + HP(HC("안 글")) +
         "</PARALIST></DRAWTEXT></RECTANGLE>") +
      HP(HC("본문") + "<FOOTNOTE><PARALIST>" + HP(HC("주 첫째")) + HP(noteTable) +
         "</PARALIST></FOOTNOTE>" + HC(" 끝")) +
      HP(HC("다음 문제"), 1));
  ExpectKinds(ConvertHml(doc), {
                                   {'p', "1.\t다음 중 옳은 것은?"},
                                   {'p', "① 3\t② 5\t③ 7"},
                                   {'p', "표 앞"},
                                   {'r', "2. 번호 칸\t첫 문단\n둘째 문단"},
                                   {'r', "가 나\t\n안\n아래\n"},
                                   {'p', "표 뒤"},
                                   {'p', "상자:\n안 글"},
                                   {'p', "본문[각주 1] 끝"},
                                   {'p', "3.\t다음 문제"},
                                   {'n', "[각주 1]주 첫째"},
                                   // A table of a note: its rows are rows there too.
                                   {'r', "주 칸\t옆 칸"},
                               });
}

TEST(ParagraphKinds, NumberedParagraphsRowsAndNotesInHwpx) {
  using namespace test::hwpxml;
  test::HwpxPackage p;
  p.header = Header(
      "<hh:numberings itemCnt=\"1\"><hh:numbering id=\"1\" start=\"0\">"
      "<hh:paraHead start=\"1\" level=\"1\" numFormat=\"DIGIT\">^1.</hh:paraHead>"
      "</hh:numbering></hh:numberings><hh:paraProperties itemCnt=\"2\">"
      "<hh:paraPr id=\"0\"><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hh:paraPr>"
      "<hh:paraPr id=\"1\"><hh:heading type=\"NUMBER\" idRef=\"1\" level=\"0\"/></hh:paraPr>"
      "</hh:paraProperties>");
  p.sections = {Section(P(T("첫 문제"), 1) + P(T("① 3<hp:tab/>② 5")) +
                        P(Table(Row(Cell(P(T("가"))) + Cell(P(T("나")) + P(T("다")))) +
                                Row(Cell(P(T("라"))) + Cell(P(T("마")))))) +
                        P(T("본문") + Note(true, 1, "미주 글")) + P(T("둘째 문제"), 1))};
  ExpectKinds(ConvertHwpx(test::MakeHwpx(p)), {
                                                  {'p', "1.\t첫 문제"},
                                                  {'p', "① 3\t② 5"},
                                                  {'r', "가\t나\n다"},
                                                  {'r', "라\t마"},
                                                  {'p', "본문[미주 1]"},
                                                  {'p', "2.\t둘째 문제"},
                                                  {'n', "[미주 1]미주 글"},
                                              });
}

// A document cut short leaves its last paragraph open: it is still a
// paragraph of its own before the notes, and text after the last CR is one.
TEST(ParagraphKinds, ParagraphsLeftOpenAreParagraphsStill) {
  AnswerWriter w;
  w.BeginParagraph(-1);
  w.Text("본문");
  w.BeginNote(AnswerWriter::Note::Footnote);
  w.BeginList();
  w.BeginParagraph(-1);
  w.Text("주");
  w.EndParagraph();
  w.EndList();
  w.EndNote();
  ExpectKinds(w.Finish(), {{'p', "본문[각주 1]"}, {'n', "[각주 1]주"}});

  AnswerWriter open;
  open.BeginParagraph(-1);
  open.Text("끝");
  open.EndParagraph();
  open.BeginParagraph(-1);
  open.Text("잘림");
  ExpectKinds(open.Finish(), {{'p', "끝"}, {'p', "잘림"}});
}

// Whatever the document, one letter for each paragraph the story will
// hold, and the notes' paragraphs after the body's.
TEST(ParagraphKinds, OneLetterForEveryParagraphOfRealDocuments) {
  std::vector<std::filesystem::path> documents = test::RealDocuments();
  for (const auto& e : std::filesystem::directory_iterator(KELVO_FIXTURES))
    if (e.path().extension() == ".hml") documents.push_back(e.path());
  if (std::filesystem::is_directory(KELVO_HWPX_CORPUS))
    for (const auto& e : std::filesystem::directory_iterator(KELVO_HWPX_CORPUS))
      if (e.path().extension() == ".hwpx") documents.push_back(e.path());
  int converted = 0, rows = 0;
  for (const auto& path : documents) {
    auto r = ConvertDocument(ReadFile(path));
    if (!r.ok()) continue;  // the fixtures of refusals
    ++converted;
    SCOPED_TRACE(path.string());
    const std::string& kinds = r->structure;
    auto paragraphs = Paragraphs(r->text);
    ASSERT_EQ(kinds.size(), paragraphs.size());
    EXPECT_EQ(kinds.find_first_not_of("prn"), std::string::npos) << kinds;
    size_t firstNote = kinds.find('n');
    if (r->notes == 0) {
      EXPECT_EQ(firstNote, std::string::npos);
      continue;
    }
    ASSERT_NE(firstNote, std::string::npos);
    EXPECT_EQ(kinds.find('p', firstNote), std::string::npos) << kinds;
    EXPECT_TRUE(paragraphs[firstNote].rfind("[각주 ", 0) == 0 ||
                paragraphs[firstNote].rfind("[미주 ", 0) == 0)
        << paragraphs[firstNote];
    for (char k : kinds) rows += k == 'r';
  }
  EXPECT_GE(converted, 10);
  EXPECT_GT(rows, 0);
}

// GET /jobs/<id>/<route> with the identity in the query, and in the header
// too when one is given.
httplib::Result GetAs(test::RunningServer& server, const std::string& id, const std::string& route,
                      const std::string& identity, const std::string& header = {}) {
  httplib::Params query;
  if (!identity.empty()) query.emplace("user_info", identity);
  httplib::Headers headers;
  if (!header.empty()) headers.emplace("X-Kelvo-Identity", header);
  return server.Client().Get("/jobs/" + id + "/" + route, query, headers);
}

// The kinds served to the job's owner: the status line's first, then one
// for each paragraph of the answer the upload got.
TEST(ServeStructure, TheOwnerGetsALetterForEachParagraphOfTheAnswer) {
  test::RunningServer server;
  const std::string owner = "출판사::8";  // in code page 949 in the upload, UTF-8 in the query
  auto upload = test::SendRaw(
      server.port(),
      test::UploadRequest(test::ToCp949(owner), "s.hml", ReadFile(Fixture("structure.hml"))));
  ASSERT_EQ(upload.status, 200) << upload.body;
  std::string id = test::StatusFields(upload.body).at(0);
  auto got = GetAs(server, id, "structure", owner);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(got->body, "spppprrppnnn\n");
  // The status line ends with CR LF, the plug-in's paragraph like any other.
  EXPECT_EQ(Paragraphs(upload.body).size() + 1, got->body.size());

  // The header names the identity as the other owner routes take it.
  auto asciiUpload = test::SendRaw(
      server.port(), test::UploadRequest("M::8", "n.hml", HmlDocument(HP(HC("하나")))));
  std::string ascii = test::StatusFields(asciiUpload.body).at(0);
  auto byHeader = GetAs(server, ascii, "structure", "", "M::8");
  ASSERT_TRUE(byHeader);
  EXPECT_EQ(byHeader->status, 200) << byHeader->body;
  EXPECT_EQ(byHeader->body, "sp\n");
}

// Refused as the warnings are, word for word, and recorded under its path;
// a job kept without its kinds is said to have none.
TEST(ServeStructure, RefusedAsTheWarningsAre) {
  test::RunningServer server;
  int64_t job = server.store().AddJob("M::8", "a.hml", "a.hml", 1, 0, {}, {}, {}, "sp").value();
  std::string id = std::to_string(job);
  struct Case {
    const char* name;
    std::string job, identity, header;
    int status;
  } cases[] = {
      // As for a job that does not exist: nobody learns which ids do.
      {"another identity", id, "N::8", "", 404},
      {"another identity in the header", id, "M::8", "N::8", 404},
      {"no identity", id, "", "", 400},
      {"an unknown job", std::to_string(job + 1), "M::8", "", 404},
      {"a job number past any id", "99999999999999999999", "M::8", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The warnings asked for by the identity that counts: the header's, when given.
    auto warnings = GetAs(server, c.job, "warnings", c.header.empty() ? c.identity : c.header);
    auto structure = GetAs(server, c.job, "structure", c.identity, c.header);
    ASSERT_TRUE(warnings && structure);
    EXPECT_EQ(structure->status, c.status) << structure->body;
    EXPECT_EQ(structure->status, warnings->status);
    EXPECT_EQ(structure->body, warnings->body);
    EXPECT_EQ(structure->body.rfind("error[", 0), 0u) << structure->body;
    EXPECT_EQ(structure->body.find("sp"), std::string::npos) << "another's kinds leaked";
    EXPECT_EQ(server.store().Rejections().value().back().endpoint, "/jobs/" + c.job + "/structure");
  }
  int64_t old = server.store().AddJob("M::8", "b.hml", "b.hml", 1, 0).value();
  auto none = GetAs(server, std::to_string(old), "structure", "M::8");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, ErrorAnswer(MessageFor(Reason::NoStructure, std::to_string(old))));
  // Counted under the route's own pattern.
  EXPECT_EQ(RouteLabel("/jobs/" + id + "/structure"), "/jobs/{id}/structure");
}

}  // namespace
}  // namespace kelvo::server
