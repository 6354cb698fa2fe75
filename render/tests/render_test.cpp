#include "render/Render.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "Fonts.h"
#include "TestSupport.h"

namespace kelvo::render::test {
namespace {

// Equations of the kinds the corpus holds: scripts, fractions, roots,
// brackets, sums, Hangul text, a matrix.
const std::vector<std::string> kMath = {
    "\\frac{1}{2}",
    "x_{i}^{2}+y",
    "\\sqrt{a+b}",
    "\\text{가나다}",
    "\\left( \\sum_{k=1}^{n} k \\right)",
    "\\mathrm{A}(g)\\text{의}\\:\\text{부분}\\:\\text{압력은}",
    "\\begin{pmatrix} 1 & 0 \\\\ 0 & 1 \\end{pmatrix}",
};

// The same math as a document of its own, compiled and cut to its box.
std::string Standalone(const std::string& math, const std::string& work) {
  // The empty page style keeps TeX's page number off the page; it would otherwise be drawn as an
  // extra glyph and widen the box.
  std::string doc(eqn::kTexPreamble);
  doc += "\\pagestyle{empty}\n\\begin{document}\n$" + math + "$\n\\end{document}\n";
  WriteFile(work + "/alone.tex", doc);
  auto latex = Tool({"latex", "-no-shell-escape", "-interaction=nonstopmode", "alone.tex"}, work);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_EQ(latex.exit_code, 0) << latex.output;
  auto dvips = Tool({"dvips", "-q", "-E", "-o", "alone.eps", "alone.dvi"}, work);
  EXPECT_EQ(dvips.exit_code, 0) << dvips.output;
  return work + "/alone.eps";
}

// Fonts an EPS from dvips uses ("/CMR10 rf") that it does not carry ("%%BeginFont: CMR10").
std::vector<std::string> FontsNotEmbedded(const std::string& eps) {
  // Embedded names are gathered first, then each use is looked up among them. A font used twice
  // without being embedded is listed twice.
  std::set<std::string> embedded;
  std::vector<std::string> missing;
  std::regex begin("%%BeginFont: (\\S+)"), used("/([A-Za-z0-9-]+) rf");
  for (std::sregex_iterator it(eps.begin(), eps.end(), begin), end; it != end; ++it)
    embedded.insert((*it)[1]);
  for (std::sregex_iterator it(eps.begin(), eps.end(), used), end; it != end; ++it)
    if (!embedded.count((*it)[1])) missing.push_back((*it)[1]);
  // dvips falls back to bitmap fonts when it has no outlines for a font, and those would pass the
  // name check above.
  if (eps.find("DVIPSBitmapFont") != std::string::npos) missing.push_back("a bitmap font");
  return missing;
}

// A dvips -i stream cut into its pages: only when it holds the pages asked
// for exactly, each from its header to its "%%EOF".
TEST(SplitPages, CutsAtEachPagesEndOrGivesNothing) {
  const std::string h = "%!PS-Adobe-2.0 EPSF-2.0\n", a = h + "a\n%%EOF\n", b = h + "(b)\n%%EOF\n";
  struct Case {
    std::string stream;
    size_t pages;
    std::vector<std::string> want;
  } cases[] = {
      {a, 1, {a}},
      {a + b + a, 3, {a, b, a}},
      {a + b, 3, {}},                                   // fewer than asked
      {a + b + a, 2, {}},                               // more
      {h + "(x\n%%EOF\n" + h + ")\n%%EOF\n", 1, {}},    // a page's text looking like a boundary
      {a + h + "b\n", 2, {}},                           // cut short
      {"", 1, {}},
      {"garbage\n%%EOF\n", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(SplitPages(c.stream, c.pages), c.want);
  }
}

// Without the comments that name the run (its date, its output name).
std::string WithoutRunComments(const std::string& page) {
  std::string out;
  for (const auto& line : SplitLines(page))
    if (line.rfind("%%CreationDate:", 0) != 0 && line.rfind("%DVIPSCommandLine:", 0) != 0 &&
        line.rfind("%+ ", 0) != 0)
      out += line + "\n";
  return out;
}

// The pages read from the FIFO are the files dvips writes, byte for byte
// (its date and output name aside), for a whole DVI and for ranges of it,
// and no name of it is left behind; a dvips that fails says so.
TEST(DvipsStream, GivesThePagesDvipsWritesAsFilesAndLeavesNoName) {
  TempDir work("");
  std::vector<std::string> math = kMath;
  for (int k = 1; k <= 300; ++k) math.push_back("x_{" + std::to_string(k) + "}");
  std::string doc(eqn::kTexPreamble);
  doc += "\\pagestyle{empty}\n\\begin{document}\n";
  for (const auto& m : math) doc += "$" + m + "$\\newpage\n";
  doc += "\\end{document}\n";
  WriteFile(work.path() + "/job.tex", doc);
  auto latex = Tool({"latex", "-no-shell-escape", "-interaction=nonstopmode", "job.tex"}, work.path());
  ASSERT_EQ(latex.exit_code, 0) << latex.output;
  const size_t n = math.size();
  fs::create_directories(work.path() + "/out/s");
  fs::create_directories(work.path() + "/out/f");
  for (auto [first, last] : std::vector<std::pair<size_t, size_t>>{{1, n}, {2, 2}, {3, n}}) {
    SCOPED_TRACE(std::to_string(first) + "-" + std::to_string(last));
    std::vector<std::optional<std::string>> pages(last - first + 1);
    std::string failure;
    ASSERT_TRUE(DvipsStream(work.path(), first, last, std::chrono::seconds(60), "s/r", {"-h", "-"},
                            pages, failure));
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(fs::is_empty(work.path() + "/out/s"));
    auto files = Tool({"dvips", "-R2", "-q", "-E", "-i", "-S", "1", "-h", "-", "-p",
                       "=" + std::to_string(first), "-l", "=" + std::to_string(last), "-o",
                       "out/f/r", "job.dvi"},
                      work.path());
    ASSERT_EQ(files.exit_code, 0) << files.output;
    for (size_t k = 0; k < pages.size(); ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "/out/f/r%03zu", k + 1);
      auto file = ReadFile(work.path() + name);
      ASSERT_TRUE(file && pages[k]) << k;
      EXPECT_NE(pages[k]->find("%%BoundingBox: "), std::string::npos);
      EXPECT_EQ(WithoutRunComments(*pages[k]), WithoutRunComments(*file)) << k;
    }
    fs::remove_all(work.path() + "/out/f");
    fs::create_directories(work.path() + "/out/f");
  }
  // A name that cannot be made: nothing is run, nothing of it is left.
  fs::create_directories(work.path() + "/out/t/r002");
  std::vector<std::optional<std::string>> none(3);
  std::string why;
  EXPECT_FALSE(DvipsStream(work.path(), 1, 3, std::chrono::seconds(60), "t/r", {}, none, why));
  EXPECT_EQ(why, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path() + "/out/t"), fs::directory_iterator()), 1);
  fs::remove(work.path() + "/job.dvi");
  std::vector<std::optional<std::string>> pages(1);
  std::string failure;
  EXPECT_TRUE(DvipsStream(work.path(), 1, 1, std::chrono::seconds(60), "s/r", {}, pages, failure));
  EXPECT_NE(failure.find("dvips failed"), std::string::npos) << failure;
  EXPECT_FALSE(pages[0]);
  EXPECT_TRUE(fs::is_empty(work.path() + "/out/s"));
}

TEST(RenderEquations, EachEpsDrawsTheGlyphsOfTheSourceSetOnItsOwn) {
  TempDir work("");
  auto out = RenderEquations(kMath);
  ASSERT_EQ(out.size(), kMath.size());
  for (size_t i = 0; i < kMath.size(); ++i) {
    SCOPED_TRACE(kMath[i]);
    ASSERT_TRUE(out[i].ok()) << Why(out[i]);
    EXPECT_TRUE(FontsNotEmbedded(out[i]->eps).empty()) << FontsNotEmbedded(out[i]->eps)[0];
    WriteFile(work.path() + "/ours.eps", out[i]->eps);
    auto ours = Glyphs(Draw(work.path() + "/ours.eps", work.path()));
    auto alone = Glyphs(Draw(Standalone(kMath[i], work.path()), work.path()));
    EXPECT_GT(ours.size(), 0u);
    ExpectSameGlyphs(ours, alone, kMath[i]);
  }
}

// Where NAME is found on PATH; empty when it is not.
std::string OnPath(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find(':', at), path.size());
    std::string candidate = path.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Without kpsewhich the renderer cannot find the font map to make the fonts
// resident: dvips then embeds each page's fonts itself, and the EPS are the
// same to the eye.
TEST(RenderEquations, WithoutTheFontMapDvipsEmbedsEachPagesFontsAndTheGlyphsAreTheSame) {
  TempDir work(""), bin("");
  for (const char* tool : {"latex", "dvips"}) {
    std::string found = OnPath(tool);
    ASSERT_FALSE(found.empty()) << tool;
    fs::create_symlink(found, bin.path() + "/" + tool);
  }
  const std::vector<std::string> math(kMath.begin(), kMath.begin() + 4);
  std::string path = std::getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);
  auto out = RenderEquations(math);
  setenv("PATH", path.c_str(), 1);
  for (size_t i = 0; i < math.size(); ++i) {
    SCOPED_TRACE(math[i]);
    ASSERT_TRUE(out[i].ok()) << Why(out[i]);
    EXPECT_EQ(out[i]->eps.find("resident.map"), std::string::npos);  // dvips' command line
    EXPECT_TRUE(FontsNotEmbedded(out[i]->eps).empty()) << FontsNotEmbedded(out[i]->eps)[0];
    WriteFile(work.path() + "/ours.eps", out[i]->eps);
    ExpectSameGlyphs(Glyphs(Draw(work.path() + "/ours.eps", work.path())),
                     Glyphs(Draw(Standalone(math[i], work.path()), work.path())), math[i]);
  }
}

// N equations x_{k} over at most JOBS dvips processes: each equation gets
// its own page back, its subscript's digits and no others.
void ExpectEachItsOwnSubscript(int n, unsigned jobs) {
  const char* digit[] = {"zero", "one", "two",   "three", "four",
                         "five", "six", "seven", "eight", "nine"};
  std::vector<std::string> math;
  for (int k = 1; k <= n; ++k) math.push_back("x_{" + std::to_string(k) + "}");
  Options o;
  o.jobs = jobs;
  auto out = RenderEquations(math, o);
  for (int k = 1; k <= n; ++k) {
    const Rendered& r = out[k - 1];
    ASSERT_TRUE(r.ok()) << k << ": " << Why(r);
    std::set<std::string> want{".notdef"}, got;
    for (char c : std::to_string(k)) want.insert(digit[c - '0']);
    auto blocks = FontBlocks(r->eps);
    for (const auto& g : GlyphsOf(blocks["CMR7"])) got.insert(g);
    EXPECT_EQ(got, want) << "x_{" << k << "}";
  }
}

// The pages of a call are shared out to several dvips runs.
TEST(RenderEquations, EquationsSharedOutToSeveralDvipsRunsEachGetTheirOwnPage) {
  ExpectEachItsOwnSubscript(150, 4);
}

// More pages than a range holds: ranges taken in turn by one process.
TEST(RenderEquations, RangesBeyondTheProcessesAreTakenInTurn) {
  ExpectEachItsOwnSubscript(2600, 1);
}

// Each result is given as it is made, once, whatever becomes of it.
TEST(RenderEquations, GivesEachResultOnceAsItIsMade) {
  const std::vector<std::string> math = {"a+b", "\\frac{a", "\\undefinedword x", "\\sqrt{2}", "c"};
  std::mutex mutex;
  std::map<size_t, std::vector<Rendered>> given;
  RenderEquations(math, {}, [&](size_t i, Rendered&& r) {
    std::lock_guard<std::mutex> lock(mutex);
    given[i].push_back(std::move(r));
  });
  ASSERT_EQ(given.size(), math.size());
  for (size_t i = 0; i < math.size(); ++i) {
    SCOPED_TRACE(math[i]);
    ASSERT_EQ(given[i].size(), 1u);
    const Rendered& r = given[i][0];
    bool broken = i == 1 || i == 2;
    EXPECT_EQ(r.ok(), !broken) << Why(r);
    EXPECT_EQ(Refused(r), broken);
    if (r) EXPECT_FALSE(r->eps.empty());
  }
}

// Broken equations are typeset again alone, side by side, while the rest
// run together: each gets its own error, and the progress told never goes
// back.
TEST(RenderEquations, ManyBrokenOnesEachGetTheirOwnErrorAndProgressOnlyGoesOn) {
  std::vector<std::string> math;
  for (int k = 0; k < 40; ++k)
    math.push_back(k % 4 == 1   ? "\\frac{" + std::to_string(k)
                   : k % 4 == 3 ? std::to_string(k) + "}"
                                : "y_{" + std::to_string(k) + "}");
  std::vector<size_t> told;
  std::mutex mutex;
  Options o;
  o.progress = [&](size_t done, size_t total) {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(total, math.size());
    told.push_back(done);
  };
  auto out = RenderEquations(math, o);
  for (size_t k = 0; k < math.size(); ++k) {
    SCOPED_TRACE(math[k]);
    if (k % 4 == 1) {
      EXPECT_NE(Why(out[k]).find("File ended while scanning use of \\frac"), std::string::npos)
          << Why(out[k]);
    } else if (k % 4 == 3) {
      EXPECT_NE(Why(out[k]).find("Extra }"), std::string::npos) << Why(out[k]);
    } else {
      EXPECT_TRUE(out[k].ok()) << Why(out[k]);
    }
    EXPECT_EQ(Refused(out[k]), k % 2 == 1);
  }
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(told.back(), math.size());
}

TEST(RenderEquations, BoxIsTeXsForAFractionASubscriptAndALetter) {
  // TeX's measures of these in the Computer Modern fonts at 10pt.
  struct Case {
    const char* math;
    double height, depth;
  };
  const std::vector<Case> cases = {
      {"\\frac{1}{2}", 8.44843, 3.44841},
      {"x_{i}", 4.30554, 1.49998},
      {"x", 4.30554, 0},
  };
  std::vector<std::string> math;
  for (const auto& c : cases) math.push_back(c.math);
  auto out = RenderEquations(math);
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(out[i].ok()) << cases[i].math << ": " << Why(out[i]);
    EXPECT_NEAR(out[i]->box.height, cases[i].height, 1e-4) << cases[i].math;
    EXPECT_NEAR(out[i]->box.depth, cases[i].depth, 1e-4) << cases[i].math;
    EXPECT_GT(out[i]->box.width, 0) << cases[i].math;
  }
}

TEST(RenderEquations, GivesPdfAndSvgFromTheSameRun) {
  Options o;
  o.formats = kEps | kPdf | kSvg;
  std::vector<std::string> math = {"\\text{가}"};  // ten or more: page numbers of two digits
  for (int n = 1; n <= 10; ++n) math.push_back("a^{" + std::to_string(n) + "}");
  auto out = RenderEquations(math, o);
  for (size_t i = 0; i < out.size(); ++i) {
    const Rendered& r = out[i];
    ASSERT_TRUE(r.ok()) << math[i] << ": " << Why(r);
    EXPECT_EQ(r->eps.rfind("%!PS-Adobe", 0), 0u);
    EXPECT_EQ(r->pdf.rfind("%PDF-", 0), 0u);
    EXPECT_NE(r->svg.find("<svg"), std::string::npos);
    EXPECT_NE(r->svg.find("<path"), std::string::npos);  // glyphs as outlines, no fonts needed
  }
}

TEST(RenderEquations, ABrokenOneIsRefusedAndTheOthersStillRender) {
  struct Case {
    const char* math;
    const char* error;  // a piece of the error, or null for one that renders
  };
  const std::vector<Case> cases = {
      {"a+b", nullptr},
      {"\\frac{a", "File ended while scanning use of \\frac"},
      {"c}+{d", "Extra }"},
      {"\\undefinedword x", "(\\undefinedword is not among the control sequences"},  // before TeX
      {"\\input{/etc/hostname}", "(\\input is not among"},
      {"\\sqrt{2}", nullptr},
  };
  std::vector<std::string> math;
  for (const auto& c : cases) math.push_back(c.math);
  auto out = RenderEquations(math);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].math);
    EXPECT_EQ(out[i].ok(), cases[i].error == nullptr) << Why(out[i]);
    EXPECT_EQ(Refused(out[i]), cases[i].error != nullptr);
    if (cases[i].error)
      EXPECT_NE(Why(out[i]).find(cases[i].error), std::string::npos) << Why(out[i]);
    if (!cases[i].error) EXPECT_FALSE(out[i]->eps.empty());
  }
}

// TeX kept busy past any time limit by commands the check lets through:
// \text sets its argument once per math style, so fourteen of them nested
// set the x 4^14 times (twelve take 90 s here).
std::string Endless() {
  std::string math = "x";
  for (int k = 0; k < 14; ++k) math = "\\text{\\ensuremath{" + math + "}}";
  return math;
}

TEST(RenderEquations, ALoopingSourceIsStoppedAtTheTimeLimitAndBlamedAlone) {
  Options o;
  o.time_limit = std::chrono::seconds(3);
  auto out = RenderEquations({"x", Endless(), "y"}, o);
  EXPECT_TRUE(out[0].ok()) << Why(out[0]);
  EXPECT_FALSE(out[1].ok());
  EXPECT_NE(Why(out[1]).find("Interruption"), std::string::npos) << Why(out[1]);
  EXPECT_FALSE(Refused(out[1]));  // the time limit, which another run may not meet
  EXPECT_TRUE(out[2].ok()) << Why(out[2]);
}

TEST(RenderEquations, CallsOnTwoThreadsAtOnceEachGetTheirOwn) {
  std::vector<Rendered> a, b;
  std::thread t1([&] { a = RenderEquations({"a", "\\frac{1}{3}"}); });
  std::thread t2([&] { b = RenderEquations({"b_{1}"}); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(a[0].ok() && a[1].ok() && b[0].ok());
  EXPECT_NEAR(b[0]->box.depth, 1.49998, 1e-4);
  EXPECT_NEAR(a[1]->box.depth, 3.44841, 1e-4);
}

TEST(RenderEquations, AFolderToWorkInThatCannotBeMadeFailsEachEquationAndRefusesNone) {
  TempDir work("");
  Options o;
  o.temp_parent = work.path() + "/missing";
  auto out = RenderEquations({"x", "\\special{x}"}, o);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_FALSE(out[0].ok());
  EXPECT_EQ(out[0].error().kind, ErrorKind::Unavailable);  // may pass another time
  EXPECT_NE(Why(out[0]).find("cannot make a temporary folder in " + o.temp_parent),
            std::string::npos)
      << Why(out[0]);
  EXPECT_TRUE(CheckOf(out[1].error()));  // the check needs no folder
}

TEST(RenderEquations, NoShellEscapeEvenWhenAsked) {
  TempDir work("");
  std::string marker = work.path() + "/escaped";
  // \write18 is TeX's way to run a shell command, and \immediate asks for it at once instead of
  // when the page is shipped out. The marker's path is absolute, so the file would turn up there
  // from any working directory.
  auto out = RenderEquations({"\\immediate\\write18{touch " + marker + "}x"});
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kelvo::render::test
