/*
 * Typesets small stories with their equations through RenderFolder and MakePreview, then reads the
 * finished PDF back with pdftotext, so the checks judge what stands on the page. Equation sources
 * go into a Documents folder first, RenderFolder gives a report on that folder, and MakePreview
 * takes the report with a request naming the story and, where a table is meant, a structure file.
 * Two views of the page serve the checks: layout text for wording and lines, word boxes for
 * positions in points. The last test expects a refusal and no PDF.
 */
#include "render/Preview.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "TestSupport.h"

namespace kelvo::render::test {
namespace {

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one byte after each hit, so overlapping hits count too: "aa" is found twice
  // in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The story as the plug-in inserts it: the status line, paragraphs ended by
// CR, a row of cells split by tabs, placeholders where equations stood.
const std::string kStory =
    "ok/exam//20261218\r\n"
    "1. 다음 식 <<eqn-2026121814251_1.eps>> 의 값을 구하시오. 50% & {x}\r"
    "\r"
    "가\t<<eqn-2026121814251_2.eps>>\t나머지\r"
    "다\t라\r"
    "끝 <<eqn-2026121814251_3.eps>> <<eqn-2026121814251_9.eps>> a << b >> c\r";

TEST(Preview, HoldsTheStoryTextAndEachEquationWhereItsPlaceholderStood) {
  // The sources must be in the folder before RenderFolder runs, since its report is what
  // MakePreview is given below.
  Documents d;
  d.Source("eqn-2026121814251_1", "$\\frac{1}{2}$");
  d.Source("eqn-2026121814251_2", "$x_{i}$");
  d.Source("eqn-2026121814251_3", "$\\sqrt{2}$");  // _9 has no source: stays as text
  std::vector<std::string> said;
  auto say = [&](const std::string& l) { said.push_back(l); };
  FolderOptions fo;
  auto report = RenderFolder(d.dir.path(), fo);
  ASSERT_TRUE(report) << report.error().reason;
  WriteFile(d.dir.path() + "/story.txt", kStory);
  PreviewRequest req{
      d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/out/preview.pdf", {}};
  auto made = MakePreview(req, *report, say);
  ASSERT_TRUE(made) << made.error().reason;
  // The story holds four placeholders, _1, _2, _3 and _9, and only the first three have a source.
  EXPECT_EQ(made->equations, 3u);
  EXPECT_EQ(made->png, d.dir.path() + "/out/preview-1.png");
  // A PNG file opens with the byte 0x89 and then the letters PNG, hence the start at 1.
  EXPECT_EQ(ReadFile(made->png).value_or("").substr(1, 3), "PNG");

  // The "-" makes pdftotext write to standard output, which Tool hands back as output.
  auto text = Tool({"pdftotext", "-layout", made->pdf, "-"}, d.dir.path()).output;
  for (const char* piece : {"ok/exam//20261218", "다음 식", "의 값을 구하시오. 50% & {x}", "나머지",
                            "라", "끝", "a << b >> c"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << " not in:\n" << text;
  EXPECT_EQ(Count(text, "<<eqn-"), 1u) << text;  // only the one without a source
  // Only the number of messages is checked, not their wording.
  EXPECT_EQ(said.size(), 1u);
  // Each typeset equation is a named destination "kelvo-eqn-N" of the PDF.
  auto dests = Tool({"pdfinfo", "-dests", made->pdf}, d.dir.path()).output;
  EXPECT_EQ(Count(dests, "\"kelvo-eqn-"), 3u) << dests;
}

// Where a line of text starts in pdftotext's layout, in characters.
size_t Column(const std::string& layout, const std::string& piece) {
  size_t at = layout.find(piece);
  if (at == std::string::npos) return std::string::npos;
  size_t line = layout.rfind('\n', at);
  std::string before = layout.substr(line == std::string::npos ? 0 : line + 1, at - line - 1);
  size_t chars = 0;
  for (unsigned char c : before) chars += (c & 0xC0) != 0x80;
  return chars;
}

// The line of pdftotext's layout that holds piece, counted from 0.
size_t LineOf(const std::string& layout, const std::string& piece) {
  // The newlines before the piece give its line: none for the first line, so 0. A piece that is
  // not there gives npos.
  size_t at = layout.find(piece);
  return at == std::string::npos ? std::string::npos : Count(layout.substr(0, at), "\n");
}

// A word of the PDF where pdftotext -bbox finds it, in PostScript points.
struct Word {
  // Taken from the XML as it stands, so a "<" in a word would still read "&lt;" here.
  std::string text;
  // Left, top, right and bottom edges; y grows down the page, so a lower line has the larger y0.
  double x0, y0, x1, y1;
};

std::vector<Word> Words(const std::string& pdf, const std::string& cwd) {
  std::string xml = Tool({"pdftotext", "-bbox", pdf, "-"}, cwd).output;
  std::vector<Word> words;
  // Groups 1 to 4 are the edges in the order of Word's fields and group 5 is the text, which Word
  // holds first. Being static, the pattern is compiled once.
  static const std::regex kWord(
      "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
  for (std::sregex_iterator it(xml.begin(), xml.end(), kWord), end; it != end; ++it)
    words.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]),
                     std::stod((*it)[4])});
  return words;
}

// Matches a whole word exactly and gives the first one in reading order of the vector, or null.
// The pointer is into words, so that vector must outlive it, and callers assert it before use.
const Word* Find(const std::vector<Word>& words, const std::string& text) {
  for (const Word& w : words)
    if (w.text == text) return &w;
  return nullptr;
}

// CR ends a paragraph, LF alone breaks a line inside it (or inside a cell),
// and the ideographic space stays a blank.
TEST(Preview, KeepsLineBreaksInsideParagraphsAndCellsAndTheIdeographicSpace) {
  Documents d;
  FolderOptions fo;
  auto report = RenderFolder(d.dir.path(), fo);
  ASSERT_TRUE(report) << report.error().reason;
  // The literal is split before "Found" because a hex escape takes every hex digit that follows:
  // the F would become part of \x80.
  WriteFile(d.dir.path() + "/story.txt",
            "첫째 줄\n둘째 줄\r\n물건\t가격\r연필\t300원\n(낱개)\r404\xE3\x80\x80"
            "Found\r");
  // One letter for each paragraph: p for the two lines joined by LF, r for 물건 and 가격, r for 연필
  // with its two-line cell, p for 404. The CR LF after the first paragraph counts as one end, or
  // the letters would not line up.
  WriteFile(d.dir.path() + "/kinds.txt", "prrp");  // the job's structure: two table rows
  PreviewRequest req{d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/preview.pdf", {},
                     d.dir.path() + "/kinds.txt"};
  auto made = MakePreview(req, *report, {});
  ASSERT_TRUE(made) << made.error().reason;
  auto text = Tool({"pdftotext", "-layout", made->pdf, "-"}, d.dir.path()).output;
  EXPECT_NE(text.find("첫째 줄"), std::string::npos) << text;
  // Had the LF become a blank, both halves would stand on one line with a space between.
  EXPECT_EQ(text.find("첫째 줄 둘째"), std::string::npos) << text;
  auto words = Words(made->pdf, d.dir.path());
  ASSERT_TRUE(Find(words, "(낱개)") && Find(words, "300원")) << text;
  EXPECT_NEAR(Find(words, "(낱개)")->x0, Find(words, "300원")->x0, 0.5) << text;  // in its cell
  EXPECT_EQ(LineOf(text, "300원"), LineOf(text, "연필")) << text;  // a cell's first line on its row
  EXPECT_EQ(text.find("404Found"), std::string::npos) << text;
  EXPECT_NE(text.find("Found"), std::string::npos) << text;
}

// Stories a proofreader compares with the source: each is typeset and read
// back word by word; nothing may stand outside the page's text area.
TEST(Preview, SetsEachParagraphAsTheSourceDoesAndKeepsItOnThePage) {
  // 20 mm is about 56.69 points, so each side leaves roughly 0.7 points of slack.
  const double kLeft = 56.0, kRight = 595.28 - 56.0;  // A4 with 20 mm margins, some slack
  std::string long_line, long_sum = "a_{1}";
  // Gives a_{1}+a_{2} and so on to a_{60}, too wide for one line. Bare, it can break after a plus;
  // inside \left( and \right) TeX allows no break, and two cases below rest on that difference.
  for (int i = 2; i <= 60; ++i) long_sum += "+a_{" + std::to_string(i) + "}";
  struct Case {
    const char* name;
    // With kinds empty no structure file is written and the request keeps its default structure.
    std::string story, kinds;
    std::vector<std::pair<std::string, std::string>> sources;  // name, "$math$"
    // An ASSERT in here leaves only this function, so the cases after it still run.
    std::function<void(const std::vector<Word>&, const std::string& text, const PreviewMade&)> check;
  };
  std::vector<Case> cases = {
      {"an equation first keeps its paragraph on its line",
       "first\r<<eqn-1_1.eps>> after\r", "", {{"eqn-1_1", "$c^{2} < 4ab$"}},
       [](const std::vector<Word>& w, const std::string& text, const PreviewMade&) {
         ASSERT_TRUE(Find(w, "after") && Find(w, "first")) << text;
         EXPECT_LT(Find(w, "after")->y0, Find(w, "first")->y1 + 14) << text;  // the next line, not two
         EXPECT_NE(text.find("after"), std::string::npos);
         EXPECT_EQ(text.find("\nafter"), std::string::npos) << "after stands alone:\n" << text;
       }},
      {"tab-aligned paragraphs that are no table stay two lines",
       [] {
         // The repeats make the first paragraph run over several lines, so the second must start
         // below all that text and not beside it.
         std::string question = "1.\t첫째 문제";
         for (int i = 0; i < 30; ++i) question += " 다음 식의 값을 구하시오";
         return question + "\r2.\t둘째 문제\r";
       }(),
       "", {},
       [](const std::vector<Word>& w, const std::string& text, const PreviewMade&) {
         ASSERT_TRUE(Find(w, "첫째") && Find(w, "둘째")) << text;
         EXPECT_GT(Find(w, "둘째")->y0, Find(w, "첫째")->y1 - 1) << text;
         EXPECT_NE(text.find("1."), std::string::npos);
         EXPECT_NE(text.find("2."), std::string::npos);
       }},
      {"a two-row table stays a table",
       "이름\t값\r가나다라마바\t1\r", "rr", {},
       [](const std::vector<Word>& w, const std::string& text, const PreviewMade&) {
         ASSERT_TRUE(Find(w, "값") && Find(w, "1")) << text;
         // The first cells differ in width, two characters against six, so the second cells line
         // up only if both rows share their column widths.
         EXPECT_NEAR(Find(w, "값")->x0, Find(w, "1")->x0, 0.5) << text;  // one column
       }},
      {"forty equations side by side break between them",
       [] {
         std::string story = "식:";
         // No blank stands between the placeholders, so a line can end only between two equations.
         // The margin check in the loop below catches a row that runs off the page.
         for (int i = 1; i <= 40; ++i) story += "<<eqn-2_" + std::to_string(i) + ".eps>>";
         return story + " 끝\r";
       }(),
       "",
       [] {
         std::vector<std::pair<std::string, std::string>> v;
         // The i is a letter of the math, not the loop's number: all forty sources hold the same
         // equation under different names.
         for (int i = 1; i <= 40; ++i) v.push_back({"eqn-2_" + std::to_string(i), "$x^{2}-3i^{2}$"});
         return v;
       }(),
       [](const std::vector<Word>& w, const std::string& text, const PreviewMade& made) {
         EXPECT_EQ(made.equations, 40u);
         EXPECT_NE(text.find("끝"), std::string::npos) << text;
       }},
      {"one long sum breaks after its operators",
       "합 <<eqn-3_1.eps>> 끝\r", "", {{"eqn-3_1", "$" + long_sum + "=0$"}},
       [](const std::vector<Word>&, const std::string& text, const PreviewMade& made) {
         // A note would mean the sum was scaled, as in the next case, instead of broken.
         EXPECT_TRUE(made.notes.empty());
         EXPECT_NE(text.find("끝"), std::string::npos) << text;
       }},
      {"an equation wider than the line that cannot break is scaled and said",
       "<<eqn-4_1.eps>>\r", "",
       {{"eqn-4_1", "$\\left(" + long_sum + "\\right)$"}},
       [](const std::vector<Word>&, const std::string&, const PreviewMade& made) {
         ASSERT_EQ(made.notes.size(), 1u);
         EXPECT_NE(made.notes[0].find("eqn-4_1.eps"), std::string::npos) << made.notes[0];
         EXPECT_NE(made.notes[0].find("scaled"), std::string::npos) << made.notes[0];
       }},
      {"an equation touching a number gets a thin space",
       "값은 5<<eqn-5_1.eps>>이다\r", "", {{"eqn-5_1", "$x$"}},
       [](const std::vector<Word>& w, const std::string& text, const PreviewMade&) {
         EXPECT_EQ(text.find("5x"), std::string::npos) << text;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's sources and structure file out of the next.
    Documents d;
    for (const auto& [name, math] : c.sources) d.Source(name, math);
    FolderOptions fo;
    auto report = RenderFolder(d.dir.path(), fo);
    // Unlike an ASSERT inside check, this one ends the whole test and the remaining cases are not
    // run.
    ASSERT_TRUE(report) << report.error().reason;
    WriteFile(d.dir.path() + "/story.txt", c.story);
    PreviewRequest req{d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/preview.pdf", {}};
    if (!c.kinds.empty()) {
      WriteFile(d.dir.path() + "/kinds.txt", c.kinds);
      req.structure = d.dir.path() + "/kinds.txt";
    }
    auto made = MakePreview(req, *report, {});
    ASSERT_TRUE(made) << made.error().reason;
    auto words = Words(made->pdf, d.dir.path());
    auto text = Tool({"pdftotext", "-layout", made->pdf, "-"}, d.dir.path()).output;
    // Without words the margin loop would check nothing and pass.
    ASSERT_FALSE(words.empty());
    for (const Word& w : words) {
      EXPECT_GE(w.x0, kLeft) << w.text << "\n" << text;
      EXPECT_LE(w.x1, kRight) << w.text << "\n" << text;
    }
    c.check(words, text, *made);
  }
}

TEST(Preview, AStoryThatIsNotUtf8IsRefusedClearly) {
  Documents d;
  // In CP949 the first syllable is the bytes B0 A1, and B0 cannot begin a character in UTF-8.
  WriteFile(d.dir.path() + "/story.txt", ToCp949("가나다"));
  // An empty report is enough, as the story itself is what must be refused.
  FolderReport empty;
  PreviewRequest req{d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/preview.pdf", {}};
  auto made = MakePreview(req, empty, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::Refused);
  EXPECT_NE(made.error().reason.find("not UTF-8"), std::string::npos) << made.error().reason;
  EXPECT_FALSE(fs::exists(d.dir.path() + "/preview.pdf"));
}

}  // namespace
}  // namespace kelvo::render::test
