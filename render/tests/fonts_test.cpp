#include "Fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "TestSupport.h"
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
    ASSERT_TRUE(r.ok()) << Why(r);
    std::map<std::string, int> count;
    for (std::sregex_iterator it(r->eps.begin(), r->eps.end(), begin), end; it != end; ++it)
      ++count[(*it)[1]];
    EXPECT_FALSE(count.empty());
    for (const auto& [font, n] : count) EXPECT_EQ(n, 1) << font;
  }
  EXPECT_EQ(out[2]->eps.find("%%BeginFont: nanum"),
            std::string::npos);  // the Hangul font only where it is used
}

// The glyph names of each font an EPS carries, .notdef left out.
std::map<std::string, std::vector<std::string>> GlyphsByFont(const std::string& eps) {
  std::map<std::string, std::vector<std::string>> glyphs;
  for (const auto& [font, block] : FontBlocks(eps)) {
    auto names = GlyphsOf(block);
    EXPECT_FALSE(names.empty()) << font << " is no Type 1 font we can read";
    names.erase(std::remove(names.begin(), names.end(), ".notdef"), names.end());
    glyphs[font] = names;
  }
  return glyphs;
}

using Names = std::vector<std::string>;

// One subset per font for the whole call (dvips wrote the pages with the
// fonts resident, "-u +map" overriding the map it reads), and each EPS
// carries it cut to the glyphs it shows: the same font program up to its
// encrypted part and the same start of that, then its own glyphs.
TEST(RenderEquations, EachEpsCarriesTheCallsSubsetOfAFontCutToItsOwnGlyphs) {
  auto out = RenderEquations({"a", "b", "ab"});
  ASSERT_TRUE(out[0].ok() && out[1].ok() && out[2].ok());
  auto a = FontBlocks(out[0]->eps), b = FontBlocks(out[1]->eps);
  ASSERT_EQ(a.count("CMMI10"), 1u);
  ASSERT_EQ(b.count("CMMI10"), 1u);
  size_t clear = a["CMMI10"].find("currentfile eexec\n") + 18;
  EXPECT_EQ(a["CMMI10"].substr(0, clear + 64), b["CMMI10"].substr(0, clear + 64));
  EXPECT_NE(a["CMMI10"], b["CMMI10"]);
  EXPECT_EQ(GlyphsByFont(out[0]->eps)["CMMI10"], Names{"a"});
  EXPECT_EQ(GlyphsByFont(out[1]->eps)["CMMI10"], Names{"b"});
  EXPECT_EQ(GlyphsByFont(out[2]->eps)["CMMI10"], (Names{"a", "b"}));
}

// Pages of a call that show the same glyphs of a font share its subset's
// bytes (made once); the others, in between, keep their own.
TEST(RenderEquations, PagesShowingTheSameGlyphsCarryTheSameSubset) {
  const std::vector<std::string> math = {"a", "b", "a", "ab", "b", "a", "ab"};
  auto out = RenderEquations(math);
  std::map<std::string, std::string> by_math;
  std::set<std::string> distinct;
  for (size_t k = 0; k < math.size(); ++k) {
    ASSERT_TRUE(out[k].ok()) << Why(out[k]);
    std::string block = FontBlocks(out[k]->eps)["CMMI10"];
    ASSERT_FALSE(block.empty()) << math[k];
    auto [it, first] = by_math.emplace(math[k], block);
    if (!first) EXPECT_EQ(it->second, block) << math[k] << " at " << k;
    distinct.insert(block);
  }
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(GlyphsByFont(out[5]->eps)["CMMI10"], Names{"a"});
  EXPECT_EQ(GlyphsByFont(out[4]->eps)["CMMI10"], Names{"b"});
  EXPECT_EQ(GlyphsByFont(out[6]->eps)["CMMI10"], (Names{"a", "b"}));
}

// The OtherSubrs (flex and hint replacement, 5 kB of PostScript a font)
// only where a glyph calls them: CMMI10's "x" calls none, its "p" does.
TEST(RenderEquations, AFontCarriesItsOtherSubrsOnlyForTheGlyphsThatCallThem) {
  auto out = RenderEquations({"x", "p", "xp"});
  ASSERT_TRUE(out[0].ok() && out[1].ok() && out[2].ok());
  auto others = [](const Rendered& r) {
    std::string text = PrivatePartOf(FontBlocks(r->eps)["CMMI10"]);
    EXPECT_NE(text.find("/CharStrings"), std::string::npos);
    return text.find("/OtherSubrs") != std::string::npos;
  };
  EXPECT_FALSE(others(out[0]));
  EXPECT_TRUE(others(out[1]));
  EXPECT_TRUE(others(out[2]));
  EXPECT_LT(out[0]->eps.size() + 8000, out[1]->eps.size());
}

// A batch's Hangul subsets hold every syllable of the batch, tens of
// kilobytes of subroutines each: a page carries its own syllables and the
// subroutines they call.
TEST(RenderEquations, AHangulEquationCarriesItsOwnSyllablesAlone) {
  auto out = RenderEquations({"\\text{가}", "\\text{가나다라마바사아자차카타파하}"});
  ASSERT_TRUE(out[0].ok() && out[1].ok());
  auto syllables = [](const std::string& eps) {
    size_t n = 0;
    for (const auto& [font, names] : GlyphsByFont(eps))
      n += font.rfind("nanum", 0) == 0 ? names.size() : 0;
    return n;
  };
  EXPECT_EQ(syllables(out[0]->eps), 1u);
  EXPECT_EQ(syllables(out[1]->eps), 14u);
  EXPECT_LT(out[0]->eps.size(), 40000u) << "more than its syllable's subroutines";
}

// dvips names in %%DocumentFonts every font of the pages it was given.
TEST(RenderEquations, EachEpsNamesItsOwnFontsAndNoOthers) {
  auto out = RenderEquations({"a", "\\text{가}+\\frac{1}{2}", "a"});
  auto listed = [](const std::string& eps) {
    std::string names;
    std::smatch m;
    std::regex line("\n%%(DocumentFonts:|\\+)([^\n]*)");
    for (auto it = eps.cbegin(); std::regex_search(it, eps.cend(), m, line); it = m[0].second) {
      if (m[0].first - eps.cbegin() > static_cast<long>(eps.find("%%EndComments"))) break;
      names += m[2].str();
    }
    return names;
  };
  ASSERT_TRUE(out[0].ok() && out[1].ok());
  EXPECT_EQ(listed(out[0]->eps), " CMMI10");
  std::string second = listed(out[1]->eps);
  for (const auto& [font, block] : FontBlocks(out[1]->eps))
    EXPECT_NE(second.find(" " + font), std::string::npos) << font;
  EXPECT_EQ(second.find("CMMI10"), std::string::npos);
}

// A page written without procsets (dvips -h -) gets the batch file's, then its fonts.
TEST(BatchFonts, GivesAPageWithoutProcsetsTheBatchsAndNoMore) {
  const std::string procsets =
      "%%BeginProcSet: tex.pro 0 0\n/TeXDict 300 dict def\n%%EndProcSet\n"
      "%%BeginProcSet: texps.pro 0 0\n/rf{}def\n%%EndProcSet\n";
  const std::string batch = "%!PS-Adobe-2.0\n%%EndComments\n" + procsets +
                            kFonts.substr(kFonts.find("%%BeginFont")) + "%%EndProlog\n";
  BatchFonts fonts(batch);
  EXPECT_TRUE(fonts.ProcSetsKnown());
  const std::string head =
      "%!PS-Adobe-2.0 EPSF-2.0\n%%BoundingBox: 71 709 86 721\n"
      "%%DocumentFonts: CMR10 CMSY7 CMMI10\n%%EndComments\n%DVIPSSource: x\n";
  std::string bare = kPage;
  bare.erase(bare.find("%%BeginProcSet"), procsets.size());
  bare.replace(0, bare.find("%%EndComments\n") + 14, head);
  auto page = fonts.Embed(bare);
  ASSERT_TRUE(page);
  auto blocks = FontBlocks(kFonts);
  std::string own_head = head;
  own_head.replace(own_head.find("CMR10 CMSY7 CMMI10"), 18, "CMSY7 CMR10");
  EXPECT_EQ(*page, own_head + procsets + blocks["CMSY7"] + blocks["CMR10"] +
                       bare.substr(bare.find("TeXDict begin 1 2")));

  // A page that sets up no font needs tex.pro alone, and names no font.
  std::string plain = head +
                      "TeXDict begin 1 2 3 4 5 6 7 (job.dvi)\n@start end\n%%EndProlog\n"
                      "TeXDict begin 1 0 bop 0 0 a 10 2 v eop end\n%%Trailer\n%%EOF\n";
  auto no_fonts = fonts.Embed(plain);
  ASSERT_TRUE(no_fonts);
  EXPECT_EQ(no_fonts->find("texps.pro"), std::string::npos);
  EXPECT_EQ(no_fonts->find("%%DocumentFonts"), std::string::npos);
  EXPECT_NE(no_fonts->find(procsets.substr(0, procsets.find("%%BeginProcSet: texps"))),
            std::string::npos);

  // Another procset in the batch (a font encoding) may be one a page needs.
  std::string encoded = batch;
  encoded.insert(encoded.find("%%BeginFont"),
                 "%%BeginProcSet: 8r.enc 0 0\n/E[]def\n%%EndProcSet\n");
  EXPECT_FALSE(BatchFonts(encoded).ProcSetsKnown());
}

}  // namespace
}  // namespace kelvo::render::test
