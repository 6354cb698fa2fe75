/*
 * Checks the font handling around dvips in three steps: ResidentMap strips font downloads from map
 * lines, FontBlocks cuts a PostScript file into one block per font, and WithFonts puts the blocks
 * a page needs into that page. Most of it works on short handwritten PostScript. The last two
 * tests look for the same results in the EPS files that RenderEquations returns.
 */
#include "Fonts.h"

#include <gtest/gtest.h>

#include <regex>

#include "render/Render.h"

namespace kelvo::render::test {
namespace {

TEST(ResidentMap, DropsFontDownloadsAndKeepsEncodings) {
  struct Case {
    const char* line;
    const char* resident;
  };
  // A download goes whether it is written with "<" or "<<", with a space before the name, in
  // capitals or without an extension. Encodings stay, as "<8r.enc" and "<[cp.encoding" show, and
  // so does a line that starts with "%".
  const std::vector<Case> cases = {
      {"cmr10 CMR10 <cmr10.pfb", "cmr10 CMR10"},
      {"umjo05 Umj05 \" .167 SlantFont \" <umj05.pfb", "umjo05 Umj05 \" .167 SlantFont \""},
      {"pplr8r URWPalladioL-Roma \"TeXBase1Encoding ReEncodeFont\" <8r.enc <uplr8a.pfb",
       "pplr8r URWPalladioL-Roma \"TeXBase1Encoding ReEncodeFont\" <8r.enc"},
      {"x X \" E ReEncodeFont \" <[cp.encoding <<x.pfa", "x X \" E ReEncodeFont \" <[cp.encoding"},
      {"y Y < y.PFB", "y Y"},
      {"z Z \"<68> pop\" <z", "z Z \"<68> pop\""},  // a "<" inside PostScript code is no download
      {"% cmr10 CMR10 <cmr10.pfb", "% cmr10 CMR10 <cmr10.pfb"},
      {"ptmr8r Times-Roman", "ptmr8r Times-Roman"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResidentMap(std::string(c.line) + "\n"), std::string(c.resident) + "\n");
}

// A page as dvips writes it with its fonts resident, and a file whose
// prolog carries their subsets.
const std::string kPage =
    "%!PS-Adobe-2.0 EPSF-2.0\n%%BoundingBox: 71 709 86 721\n%%EndComments\n"
    "%%BeginProcSet: tex.pro 0 0\n/TeXDict 300 dict def\n%%EndProcSet\n"
    "%%BeginProcSet: texps.pro 0 0\n/rf{}def\n%%EndProcSet\n"
    "TeXDict begin 1 2 3 4 5 6 7 (job.dvi)\n@start /Fa 255[52{}1 58.1154 /CMSY7 rf /Fb 40[{}1 "
    "83.022\n"
    "/CMR10\nrf end\n%%EndProlog\n%%BeginSetup\n%%EndSetup\nTeXDict begin 1 0 bop Fa(x)Fb(2)p eop "
    "end\n%%EOF\n";
// CMMI10 is here although kPage never sets it up, and CMR10 comes before CMSY7, the reverse of
// their order in the page.
const std::string kFonts =
    "%!PS-Adobe-2.0\n%%EndProcSet\n%%BeginFont: CMR10\n%!PS-AdobeFont-1.0: CMR10\ncmr\n%%EndFont \n"
    "%%BeginFont: CMSY7\ncmsy\n%%EndFont \n%%BeginFont: CMMI10\ncmmi\n%%EndFont \nTeXDict begin\n";

TEST(WithFonts, PutsTheSubsetsOfTheFontsThePageSetsUpAfterItsProcsets) {
  auto blocks = FontBlocks(kFonts);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks["CMSY7"], "%%BeginFont: CMSY7\ncmsy\n%%EndFont \n");
  auto page = WithFonts(kPage, blocks);
  ASSERT_TRUE(page);
  std::string procsets_end = "%%EndProcSet\n", setup = "TeXDict begin 1 2";
  // The page has two procsets, so the search runs backwards from the end of the prolog to find the
  // last one.
  size_t fonts_at = page->rfind(procsets_end, page->find("%%EndProlog")) + procsets_end.size();
  // The blocks follow the page's own order, CMSY7 and then CMR10, which is neither the order in
  // kFonts nor that of the names.
  EXPECT_EQ(page->substr(fonts_at, page->find(setup) - fonts_at),
            blocks["CMSY7"] + blocks["CMR10"]);
  EXPECT_EQ(page->find("cmmi"), std::string::npos);  // a font the page does not use stays out
  // The sizes add up exactly, so nothing else was added to the page or lost from it.
  EXPECT_EQ(page->size(), kPage.size() + blocks["CMSY7"].size() + blocks["CMR10"].size());
}

TEST(WithFonts, RefusesAPageWhoseFontHasNoSubsetOrThatIsNoDvipsPage) {
  auto blocks = FontBlocks(kFonts);
  blocks.erase("CMR10");
  // One missing subset refuses the whole page, even though the block for CMSY7 is there.
  EXPECT_FALSE(WithFonts(kPage, blocks));
  EXPECT_FALSE(WithFonts("%!PS\nshowpage\n", FontBlocks(kFonts)));
}

TEST(WithFonts, LeavesAFontThePageCarriesAlready) {
  std::string page = kPage;
  page.insert(page.find("TeXDict begin 1 2"), "%%BeginFont: CMR10\nown\n%%EndFont \n");
  auto blocks = FontBlocks(kFonts);
  auto with = WithFonts(page, blocks);
  ASSERT_TRUE(with);
  // Only CMSY7 is added; a second CMR10 block would make the page longer than this.
  EXPECT_EQ(with->size(), page.size() + blocks["CMSY7"].size());
}

TEST(RenderEquations, EachEpsCarriesEachOfItsFontsOnce) {
  auto out = RenderEquations({"\\frac{1}{2}", "x_{i}+\\text{가}", "x_{i}"});
  std::regex begin("%%BeginFont: (\\S+)");
  for (const auto& r : out) {
    ASSERT_TRUE(r.ok) << r.error;
    std::map<std::string, int> count;
    for (std::sregex_iterator it(r.eps.begin(), r.eps.end(), begin), end; it != end; ++it)
      ++count[(*it)[1]];
    // Without any font the loop below would check nothing and pass.
    EXPECT_FALSE(count.empty());
    for (const auto& [font, n] : count) EXPECT_EQ(n, 1) << font;
  }
  EXPECT_EQ(out[2].eps.find("%%BeginFont: nanum"),
            std::string::npos);  // the Hangul font only where it is used
}

// One subset per font for the whole call, not one per EPS: dvips wrote the
// pages with the fonts resident, "-u +map" overriding the map it reads.
TEST(RenderEquations, TheEquationsOfACallShareOneSubsetOfEachFont) {
  auto out = RenderEquations({"a", "b"});
  ASSERT_TRUE(out[0].ok && out[1].ok);
  auto a = FontBlocks(out[0].eps), b = FontBlocks(out[1].eps);
  // Checked first because two missing blocks would compare equal below.
  ASSERT_EQ(a.count("CMMI10"), 1u);
  // The letters a and b are different glyphs of CMMI10, so subsets made for each EPS alone would
  // differ. Equal blocks mean that one subset holds both.
  EXPECT_EQ(a["CMMI10"], b["CMMI10"]);
}

}  // namespace
}  // namespace kelvo::render::test
