// The language's less common half, and every TeX of it set by the real
// LaTeX with the translator's preamble: no error, no glyph missing.
#include "eqn/Translate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NativeTest.h"

namespace {

using kelvo::eqn::ToTex;
using kelvo::eqn::Translate;

// An expected TeX without the closing dots must match in full.
struct Case {
  const char* script;
  const char* tex;  // ending in "..." : the TeX starts so
};

// AllCases reads these rows too, so a script added here must also give TeX that LaTeX compiles and
// that fits CP949. The comma rows fix what counts as digit grouping: 1,000 and 12,345,678 get {,},
// while f(1,2), 1,0000 and 1234,567 keep a plain comma. The bytes EE 81 8D in the last row are
// U+E04D, a private-use character.
const std::vector<Case> kKeywords = {
    {"p LOR q LAND r XOR s", "p\\vee q\\wedge r\\veebar s"},
    {"A SUPERSET B UPLUS C ODIV D DSUM E", "A\\supset B\\uplus C\\oslash D\\dotplus E"},
    {"a ISO b image c REIMAGE d", "a\\Bumpeq b\\fallingdotseq c\\risingdotseq d"},
    {"A HOOKLEFT B HOOKRIGHT C", "A\\hookleftarrow B\\hookrightarrow C"},
    {"l PVER m", "l\\parallel m"},
    {"MSANGLE A + SANGLE B", "\\measuredangle A+\\sphericalangle B"},
    {"BOT TOP", "\\bot\\top"},
    {"LAPLACE {f}", "\\mathcal{L}f"},
    {"100 FAHRENHEIT", "100{}^{\\circ}\\mathrm{F}"},
    {"LSLANT RSLANT", "\\diagup\\diagdown"},
    {"SMCOPROD from i A", "\\mathop{\\textstyle\\coprod}\\nolimits_{i}A"},
    {"BIGOMINUS from i A",
     "\\mathop{\\mathchoice{\\vcenter{\\hbox{\\huge\\ensuremath{\\ominus}}}}..."},
    {"BIGODIV from i A",
     "\\mathop{\\mathchoice{\\vcenter{\\hbox{\\huge\\ensuremath{\\oslash}}}}..."},
    {"BIGSQCAP from i A",
     "\\mathop{\\mathchoice{\\vcenter{\\hbox{\\huge\\ensuremath{\\sqcap}}}}..."},
    {"ATT HUND THOU", "\\text{※}\\text{‰}\\text{\\textpertenthousand}"},
    {"a IDENTICAL b", "a\\mathrel{::}b"},
    {"RTANGLE", "\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}(9,8)(-1,-1)..."},
    {"BASE",
     "\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}(10,10)(-5,-4)\\qbezier(-4,-4)..."},
    {"BENZENE",
     "\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}(10,10)(-5,-4)\\qbezier(0,5)..."},
    {"bold BENZENE", "\\boldsymbol{\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}..."},
    {"matrix{BASE & RTANGLE # BENZENE & ATT}", "\\begin{matrix}\\mathord{\\setlength..."},
    {"left ( BENZENE right )^2", "{\\left(\\mathord{\\setlength..."},
    {"{bold THOU} + ATT^2", "\\boldsymbol{\\text{\\textpertenthousand}}+\\text{※}^{2}"},
    // In small letters they stay words.
    {"land base", "landbase"},
    {"overbrace {a+b} {n}", "\\overbrace{a+b}^{n}"},
    {"underbrace {1+2+3} {3} + 1", "\\underbrace{1+2+3}_{3}+1"},
    {"overbrace x", "\\overbrace{x}"},
    {"a <<< b >>> c << d", "a\\lll b\\ggg c\\ll d"},
    {"2 ^3sqrt{x}", "2\\sqrt[3]{x}"},
    {"y=x^2 ^3sqrt 8", "y=x^{2}\\sqrt[3]{8}"},
    {"x^2 sqrt y", "x^{2}\\sqrt{y}"},
    {"p -> sim q", "p\\rightarrow{\\sim}q"},
    {"sim p", "{\\sim}p"},
    {"( sim p LOR q )", "({\\sim}p\\vee q)"},
    {"a sim b", "a\\sim b"},
    {"1,000 + 12,345,678 + 1,000.5", "1{,}000+12{,}345{,}678+1{,}000.5"},
    {"f(1,2) + 1,0000 + 1234,567", "f(1,2)+1,0000+1234,567"},
    {"\\frac{|z|}{z} - \\bar{z}", "\\frac{|z|}{z}-\\bar{z}"},
    {"\\sqrt{3", "\\sqrt{3}"},
    {"\\sqrt[3]{x} + \\frac12", "\\sqrt[3]{x}+\\frac{1}{2}"},
    {"\\left( \\alpha \\right) \\times \\Gamma \\le \\infty",
     "{\\left(\\alpha\\right)}\\times\\Gamma\\le\\infty"},
    {"x \\to 0, \\sup A", "x\\to0,\\sup A"},
    {"\\unknown", "\\backslash unknown"},
    {"LEFT \xEE\x81\x8D x RIGHT \xEE\x81\x8D", "{\\left|x\\right|}"},
};

// Symbols the fonts lack, in math and in quoted text.
const std::vector<Case> kSymbols = {
    {"a≃b∣c", "a\\simeq b\\mid c"},
    {"A⊖B⊘C⊊D⊋E", "A\\ominus B\\oslash C\\subsetneq D\\supsetneq E"},
    {"⌈x⌉+⌊y⌋", "\\lceil x\\rceil+\\lfloor y\\rfloor"},
    {"∟", "\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}(9,8)(-1,-1)..."},
    {"⊿ABC", "\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}(9,8)(-1,-1)..."},
    {"a∶b∷c", "a\\mathrel{:}b\\mathrel{::}c"},
    {"℘∕♦", "\\wp/\\blacklozenge"},
    {"x⋘y⋙z", "x\\lll y\\ggg z"},
    {"f″+g‴", "f''+g'''"},
    {"\"a ⋯ b\"", "\\text{a \\ensuremath{\\cdots} b}"},
    {"\"café Ångström\"", "\\text{caf\\'{e} \\r{A}ngstr\\\"{o}m}"},
    {"\"ï\"", "\\text{\\\"{\\i}}"},
    {"\"⌬ ∟\"", "\\text{\\ensuremath{\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}..."},
    {"bold ⊿ + x_⌬", "\\boldsymbol{\\mathord{\\setlength..."},
};

// Uses EXPECT, so one wrong row does not hide the rows after it.
void ExpectTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string want = c.tex, got = ToTex(c.script);
    // The size test keeps size() - 3 from wrapping below zero on a short expectation. For a row
    // ending in dots, the dots are cut and only that many leading characters of the result are
    // compared; a result shorter than the prefix still fails.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
      EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3))
          << "script: " << c.script;
    else
      EXPECT_EQ(got, want) << "script: " << c.script;
  }
}

TEST(Language, KeywordsAndConstructs) { ExpectTable(kKeywords); }
TEST(Language, SymbolsTheFontsLack) { ExpectTable(kSymbols); }

// Each script needs exactly one repair. The expected words are a piece of the English half, with
// the detail already filled in, so this also checks that the translator passes the right detail.
TEST(Language, RepairsAreReportedOnOneLine) {
  struct {
    const char* script;
    const char* says;
  } cases[] = {
      {"LEFT \xEE\x81\x8D x RIGHT |", "U+E04D after left/right was read as |"},
      {"\\frac{a}{b}", "LaTeX typed into the script (\\frac)"},
      {"\"\xF0\xA0\x80\x80\"", "U+20000 cannot be set"},
      {"\xEE\x80\x80", "U+E000 is private-use"},
  };
  for (const auto& c : cases) {
    auto t = Translate(c.script);
    // ASSERT, because the lines below index the first warning, and on an empty list that would be
    // undefined.
    ASSERT_EQ(t.warnings.size(), 1u) << c.script;
    EXPECT_NE(t.warnings[0].text.find(c.says), std::string::npos) << t.warnings[0].text;
    EXPECT_EQ(t.warnings[0].text.find('\n'), std::string::npos);
  }
  // The other direction: ordinary input, with a grouped number and a root index among it, must
  // raise no warning.
  EXPECT_TRUE(Translate("p LOR q -> sim r + 1,000 + ^3sqrt 8").warnings.empty());
}

// Code points of the blocks of math symbols, arrows, shapes, Greek and punctuation.
std::vector<char32_t> MathBlockCodePoints() {
  std::vector<char32_t> cps;
  // Both ends of a range are included. The ranges do not overlap, so no character is tried twice,
  // and none goes below 0x80, which Utf8 relies on. They also take in unassigned code points, for
  // which the translator must still give TeX that compiles.
  const std::pair<char32_t, char32_t> blocks[] = {
      {0x0370, 0x03FF}, {0x2000, 0x206F}, {0x2070, 0x209F}, {0x2100, 0x214F},
      {0x2190, 0x23FF}, {0x2500, 0x27FF}, {0x2900, 0x2BFF}, {0x00A0, 0x00BF},
      {0x1D400, 0x1D7FF},  // mathematical alphanumerics
  };
  for (auto [from, to] : blocks)
    for (char32_t cp = from; cp <= to; ++cp) cps.push_back(cp);
  return cps;
}

// Needs a code point from 0x80 up, since there is no branch for the one-byte form.
std::string Utf8(char32_t cp) {
  std::string s;
  // Two bytes: U+00B0 gives C2 here and B0 from the shared last step.
  if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp >= 0x10000) {
    // Four bytes: U+1D400 becomes F0 9D 90 80.
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    // Three bytes: U+2190 becomes E2 86 90.
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  // The lowest six bits form the last byte at every length, so this step stands outside the
  // branches.
  s += static_cast<char>(0x80 | (cp & 0x3F));
  return s;
}

// Every TeX of the tables, and every math block character alone.
std::vector<std::pair<std::string, std::string>> AllCases() {
  // Pairs each script with the TeX the translator really gives, not the expected one, which may be
  // only a prefix.
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto* table : {&kKeywords, &kSymbols})
    for (const Case& c : *table) all.emplace_back(c.script, ToTex(c.script));
  for (char32_t cp : MathBlockCodePoints()) {
    std::string s = Utf8(cp);
    all.emplace_back(s, ToTex(s));
    // Quoted as well, because quoted text ends up inside \text, where a symbol may need other TeX
    // than in math.
    all.emplace_back("\"" + s + "\"", ToTex("\"" + s + "\""));
  }
  return all;
}

// Only the TeX is checked; the scripts themselves may hold characters outside CP949.
TEST(Language, NoCharacterOutsideCp949InTheTex) {
  for (const auto& [script, tex] : AllCases())
    EXPECT_TRUE(kelvo::test::FitsCp949(tex)) << script << " -> " << tex;
}

// One LaTeX run: each case on a line of its own, inline and displayed, a
// \typeout before it so that the log names the case of each complaint.
TEST(Language, EveryTexCompilesWithNoGlyphMissing) {
  // Without latex the test fails at once instead of being skipped.
  ASSERT_EQ(std::system("command -v latex >/dev/null 2>&1"), 0)
      << "latex is missing: ./kelvo setup";
  kelvo::test::TempDir work("kelvo-eqn-lang");
  const std::filesystem::path& dir = work.path();
  // Kept in one vector for the whole test: the number written after CASE is an index into it, and
  // the log is matched back through that number.
  auto cases = AllCases();
  {
    // The inner block closes the stream, so the file is fully written before latex reads it.
    std::ofstream tex(dir / "cases.tex", std::ios::binary);
    tex << kelvo::eqn::kTexPreamble << "\\begin{document}\n";
    // Inline and displayed math use different styles, and constructs such as \mathchoice choose
    // their content by style, so either one can fail alone.
    for (size_t i = 0; i < cases.size(); ++i)
      tex << "\\typeout{CASE " << i << "}\n$" << cases[i].second << "$\n\\[" << cases[i].second
          << "\\]\n";
    tex << "\\typeout{CASE END}\n\\end{document}\n";
  }
  // In nonstopmode LaTeX goes on after an error instead of waiting for input, so one run can
  // gather the complaints of many cases.
  std::string cmd =
      "cd '" + dir.string() + "' && latex -interaction=nonstopmode cases.tex >/dev/null 2>&1";
  // Checked only at the end, so that the failures of single cases are reported first.
  int rc = std::system(cmd.c_str());
  std::string log = kelvo::test::ReadFile(dir / "cases.log");
  std::istringstream lines(log);
  std::string line;
  // Stays -1 until the first CASE line; complaints before that belong to no case and are not
  // recorded.
  long current = -1;
  bool ended = false;
  // emplace does not overwrite, so each case keeps its first complaint, and the errors that follow
  // from it are dropped.
  std::map<long, std::string> failed;
  while (std::getline(lines, line)) {
    // Must come before the prefix test: "CASE END" also starts with "CASE ", and strtol would read
    // END as 0 and set current back to case 0.
    if (line == "CASE END")
      ended = true;
    else if (line.rfind("CASE ", 0) == 0)
      current = std::strtol(line.c_str() + 5, nullptr, 10);
    else if ((line.rfind("! ", 0) == 0 || line.find("Missing character") != std::string::npos) &&
             current >= 0)
      failed.emplace(current, line);
  }
  // Reported before the ASSERT below, which would end the test and lose them.
  for (const auto& [i, why] : failed)
    ADD_FAILURE() << "script: " << cases[i].first << "\ntex: " << cases[i].second
                  << "\nLaTeX: " << why;
  // Without the end marker the cases after current were never set, so an empty failure list would
  // prove nothing.
  ASSERT_TRUE(ended) << "LaTeX stopped at case " << current << ": "
                     << (current >= 0 ? cases[current].second : std::string("(preamble)"));
  // Catches errors that no case was charged with, such as one in the preamble.
  EXPECT_EQ(rc, 0);
}

}  // namespace
