#include "render/Preview.h"

#include <gtest/gtest.h>

#include <regex>

#include "TestSupport.h"

namespace kelvo::render::test {
namespace {

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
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
  Documents d;
  d.Source("eqn-2026121814251_1", "$\\frac{1}{2}$");
  d.Source("eqn-2026121814251_2", "$x_{i}$");
  d.Source("eqn-2026121814251_3", "$\\sqrt{2}$");  // _9 has no source: stays as text
  std::vector<std::string> said;
  auto say = [&](const std::string& l) { said.push_back(l); };
  FolderOptions fo;
  std::string why;
  auto report = RenderFolder(d.dir.path(), fo, why);
  ASSERT_TRUE(report) << why;
  WriteFile(d.dir.path() + "/story.txt", kStory);
  PreviewRequest req{
      d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/out/preview.pdf", {}};
  auto made = MakePreview(req, *report, say, why);
  ASSERT_TRUE(made) << why;
  EXPECT_EQ(made->equations, 3u);
  EXPECT_EQ(made->png, d.dir.path() + "/out/preview-1.png");
  EXPECT_EQ(ReadFile(made->png).value_or("").substr(1, 3), "PNG");

  auto text = Tool({"pdftotext", "-layout", made->pdf, "-"}, d.dir.path()).output;
  for (const char* piece : {"ok/exam//20261218", "다음 식", "의 값을 구하시오. 50% & {x}", "나머지",
                            "라", "끝", "a << b >> c"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << " not in:\n" << text;
  EXPECT_EQ(Count(text, "<<eqn-"), 1u) << text;  // only the one without a source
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
  size_t at = layout.find(piece);
  return at == std::string::npos ? std::string::npos : Count(layout.substr(0, at), "\n");
}

// CR ends a paragraph, LF alone breaks a line inside it (or inside a cell),
// and the ideographic space stays a blank.
TEST(Preview, KeepsLineBreaksInsideParagraphsAndCellsAndTheIdeographicSpace) {
  Documents d;
  FolderOptions fo;
  std::string why;
  auto report = RenderFolder(d.dir.path(), fo, why);
  ASSERT_TRUE(report) << why;
  WriteFile(d.dir.path() + "/story.txt",
            "첫째 줄\n둘째 줄\r\n물건\t가격\r연필\t300원\n(낱개)\r404\xE3\x80\x80"
            "Found\r");
  PreviewRequest req{d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/preview.pdf", {}};
  auto made = MakePreview(req, *report, {}, why);
  ASSERT_TRUE(made) << why;
  auto text = Tool({"pdftotext", "-layout", made->pdf, "-"}, d.dir.path()).output;
  EXPECT_NE(text.find("첫째 줄"), std::string::npos) << text;
  EXPECT_EQ(text.find("첫째 줄 둘째"), std::string::npos) << text;
  EXPECT_EQ(Column(text, "(낱개)"), Column(text, "300원")) << text;  // under it, in its cell
  EXPECT_EQ(LineOf(text, "300원"), LineOf(text, "연필")) << text;  // a cell's first line on its row
  EXPECT_EQ(text.find("404Found"), std::string::npos) << text;
  EXPECT_NE(text.find("Found"), std::string::npos) << text;
}

TEST(Preview, AStoryThatIsNotUtf8IsRefusedClearly) {
  Documents d;
  WriteFile(d.dir.path() + "/story.txt", ToCp949("가나다"));
  FolderReport empty;
  std::string why;
  PreviewRequest req{d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/preview.pdf", {}};
  EXPECT_FALSE(MakePreview(req, empty, {}, why));
  EXPECT_NE(why.find("not UTF-8"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(d.dir.path() + "/preview.pdf"));
}

}  // namespace
}  // namespace kelvo::render::test
