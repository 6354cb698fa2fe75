// The check before TeX (render/TexCheck.h) and the locks behind it: the
// chain's programs without specials and in folders of their own, and the
// EPS and SVG checks (render/OutputCheck.h). Real TeX, dvips, dvisvgm and
// Ghostscript throughout.
#include "render/TexCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "text/Json.h"
#include "render/OutputCheck.h"
#include "TestSupport.h"
#include "Unchecked.h"
#include "eqn/Translate.h"
#include "render/Folder.h"
#include "render/Preview.h"

namespace kelvo::render::test {

using text::Json;
using text::ParseJson;
namespace {

// A folder the attacks aim at (OUTSIDE) and the TMPDIR the programs would
// fall back to (TMP); both must stay empty.
struct Canary {
  // Declared first because the two paths below are built from it and members are initialised in
  // this order. It is also destroyed last, after the destructor's body has put TMPDIR back.
  TempDir dir{""};
  std::string outside = dir.path() + "/outside", tmp = dir.path() + "/tmp";
  // Copied into a string, because the pointer from getenv need not survive the setenv below. An
  // unset TMPDIR and an empty one both become "", and the destructor unsets the variable for
  // either.
  std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  Canary() {
    fs::create_directories(outside);
    fs::create_directories(tmp);
    // Changes the environment of the whole test process, which the programs started later inherit.
    // A Canary therefore has to exist before the first program of its test runs.
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~Canary() {
    if (old_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
  // Lists folders as well as files, at any depth. Where a test also makes tmp the renderer's
  // temp_parent, a run folder left behind shows up here just as a stray file would.
  std::vector<std::string> Written() const {
    std::vector<std::string> found;
    for (const auto& folder : {outside, tmp})
      for (const auto& e : fs::recursive_directory_iterator(folder)) found.push_back(e.path());
    return found;
  }
};

// The tests compare this with "" instead of asking whether the list is empty, so that a failure
// prints the paths that were written.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// The field what only labels the trace of a failure. kind and detail are compared exactly with the
// refusal, so a row fails when its math is refused for another reason than the one it stands for.
struct Attack {
  const char* what;
  std::string math;
  CheckKind kind;
  std::string detail;
};

// TeX from a hostile store or answer, each aimed at OUTSIDE.
std::vector<Attack> Attacks(const std::string& outside) {
  // If PostScript ran this, it would create the file ps in OUTSIDE and close it again, which
  // leaves something for Canary::Written to find.
  const std::string ps = "{ps: (" + outside + "/ps) (w) file closefile}";
  using K = CheckKind;
  // Where a row holds several things to refuse, its detail names the first from the left:
  // \immediate before \write18, \newwrite before \openout, the $ before the \special after it. The
  // last row shows how length is counted: the detail is two more than the bytes of the math
  // itself.
  return {
      {"a ps: special writing a file", "a\\special" + ps + "b", K::Command, "\\special"},
      {"dvisvgm:raw putting a script into the SVG",
       "\\special{dvisvgm:raw <script>alert(1)</script>}x", K::Command, "\\special"},
      {"dvisvgm:img referring to a file", "\\special{dvisvgm:img 72 72 /etc/passwd}x", K::Command,
       "\\special"},
      {"^^5c spelling a backslash", "^^5cspecial" + ps + "x", K::Notation, "^^"},
      {"^^ inside a command's name", "\\te^^78t{a}", K::Notation, "^^"},
      {"\\catcode making | an escape", "\\catcode`\\|=0 |special" + ps, K::Command, "\\catcode"},
      {"\\write18", "\\immediate\\write18{touch " + outside + "/shell}x", K::Command,
       "\\immediate"},
      {"\\write", "\\write18{touch " + outside + "/shell}x", K::Command, "\\write"},
      {"\\input", "\\input{/etc/passwd}", K::Command, "\\input"},
      {"\\openout", "\\newwrite\\f\\openout\\f=" + outside + "/out", K::Command, "\\newwrite"},
      {"\\read", "\\read16 to\\x", K::Command, "\\read"},
      {"\\csname", "\\csname special\\endcsname" + ps, K::Command, "\\csname"},
      {"\\def", "\\def\\x{\\special}\\x" + ps, K::Command, "\\def"},
      {"\\uppercase", "\\uppercase{\\x}", K::Command, "\\uppercase"},
      {"\\string", "\\string\\special", K::Command, "\\string"},
      {"\\makeatletter", "\\makeatletter\\@@input{/etc/passwd}", K::Command, "\\makeatletter"},
      {"an unknown control sequence", "\\undefinedword x", K::Command, "\\undefinedword"},
      {"a file written by an environment",
       "\\begin{filecontents}{" + outside + "/fc}x\\end{filecontents}", K::Environment,
       "\\begin{filecontents}"},
      {"the document ended", "x\\end{document}", K::Environment, "\\end{document}"},
      {"an environment named by no group", "\\begin x", K::Environment, "\\begin"},
      {"a $ leaving math mode", "x$\\special" + ps + "$", K::Character, "$"},
      {"an active form feed", "x\fy", K::Character, "U+000C"},
      {"a backslash before a byte of UTF-8", "\\\xEA\xB0\x80", K::Command, "\\U+00EA"},
      {"a backslash at the end", "x\\", K::Command, "\\"},
      {"a line longer than TeX's buffer", std::string(kMaxMathBytes, 'x'), K::TooLong,
       std::to_string(kMaxMathBytes + 2)},
  };
}

// CheckMath only reads its text and starts no program, so a fixed path can stand for OUTSIDE here
// and no Canary is needed. The first half takes the table of refusals, the second half math that
// has to pass.
TEST(CheckMath, RefusesWhatReachesFilesOrIsNoEquationsTeX) {
  for (const auto& a : Attacks("/tmp/x")) {
    SCOPED_TRACE(a.what);
    auto r = CheckMath(a.math);
    // A value means refused and an empty result means taken. It is an ASSERT because the lines
    // below look inside r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, a.kind);
    EXPECT_EQ(r->detail, a.detail);
    // Korean first, the English reason in parentheses, one line.
    EXPECT_EQ(r->text.find('\n'), std::string::npos);
    // Hangul syllables, U+AC00 to U+D7A3, begin with the bytes EA to ED in UTF-8, so an ASCII
    // first letter fails here. Without the cast a signed char would be negative and fail for
    // Korean too.
    EXPECT_GE(static_cast<unsigned char>(r->text[0]), 0xEA) << r->text;
    EXPECT_NE(r->text.find(" (" + r->english + ")"), std::string::npos) << r->text;
  }
  // Forms close to refused ones: a space between \begin and its group, a command inside \text,
  // \right with a dot for no delimiter, and control symbols, the escaped space among them. The
  // message may look inside the result because it is only built when the expectation fails, that
  // is when there is a refusal.
  for (const char* fine : {"\\frac{1}{2}", "\\begin{pmatrix} 1 & 0 \\\\ 0 & 1 \\end{pmatrix}",
                           "\\begin {cases} x \\end {cases}", "\\text{가\\ensuremath{\\cdot}}",
                           "\\left\\{ x \\right.", "a\\,b\\;c\\!d\\ e", "x^{2}_{i}~y"})
    EXPECT_FALSE(CheckMath(fine)) << fine << ": " << CheckMath(fine)->text;
  // The other side of the table's last row: two bytes are added to the length, so kMaxMathBytes -
  // 2 just fits, while kMaxMathBytes is refused.
  EXPECT_FALSE(CheckMath(std::string(kMaxMathBytes - 2, 'x')));  // the longest taken
}

// Through the renderer, every format asked: each attack is refused by the
// check (not TeX) and nothing of it is made or written; the equation
// beside them renders.
TEST(CheckMath, RefusedAttacksGiveNoOutputAndWriteNothing) {
  Canary canary;
  auto attacks = Attacks(canary.outside);
  // The plain equation takes index 0, so attack i is answered in out[i + 1]. That it renders shows
  // TeX and the other programs work here, and that the refusals do not come from a broken setup.
  std::vector<std::string> math = {"x"};
  for (const auto& a : attacks) math.push_back(a.math);
  Options o;
  o.formats = kEps | kPdf | kSvg;
  // Puts the renderer's own working folders under tmp, so Written also reports any of them that
  // outlive the call.
  o.temp_parent = canary.tmp;
  auto out = RenderEquations(math, o);
  ASSERT_TRUE(out[0].ok()) << Why(out[0]);
  for (size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE(attacks[i].what);
    const Rendered& r = out[i + 1];
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
    // Gets the check's verdict back out of the general error. Comparing its kind with the row's
    // tells a refusal by the expected rule from a refusal by a later stage, such as the Output
    // kind of the EPS check.
    auto check = CheckOf(r.error());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->kind, attacks[i].kind);
    EXPECT_EQ(ErrorText(r.error()), check->text);
  }
  EXPECT_EQ(Joined(canary.Written()), "");
}

// The command (what ./kelvo render runs) with no TeX on its PATH: the
// attacks are refused all the same, so the check needs no TeX and comes
// first; the one equation that needs TeX is the one not rendered.
TEST(CheckMath, TheFolderCommandRefusesBeforeAnyProgramRuns) {
  Documents d;
  Canary canary;
  auto attacks = Attacks(canary.outside);
  // Attack i becomes source i + 1, because number 0 is kept for the plain equation below. Each is
  // wrapped in $ signs, as a source holds it.
  for (size_t i = 0; i < attacks.size(); ++i)
    d.Source("eqn-1_" + std::to_string(i + 1), "$" + attacks[i].math + "$");
  d.Source("eqn-1_0", "$x$");
  // An empty folder as the whole PATH: latex, dvips and the rest cannot be found in it. The
  // command itself is still found because it is given by its path.
  std::string no_tex = canary.dir.path() + "/bin";
  fs::create_directories(no_tex);
  auto r = Tool({"env", "PATH=" + no_tex, KELVO_RENDER_EXE, d.dir.path()}, d.dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.output;  // the folder was processed, with refusals
  auto record = ParseJson(ReadFile(d.after + "/equations.json").value_or(""));
  ASSERT_TRUE(record) << record.error().reason;
  for (size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE(attacks[i].what);
    const Json* e = record->Find("eqn-1_" + std::to_string(i + 1) + ".eps");
    ASSERT_TRUE(e && e->Find("error"));
    // The record has to hold the very text MakeRefusal builds from kind and detail, so the folder
    // command and the check give the user the same words.
    EXPECT_EQ(*e->Find("error")->String(), MakeRefusal(attacks[i].kind, attacks[i].detail).text);
    EXPECT_FALSE(e->Find("source_hash")->String()->empty());  // refused for good, not retried
    EXPECT_FALSE(fs::exists(d.after + "/eqn-1_" + std::to_string(i + 1) + ".eps"));
  }
  const Json* x = record->Find("eqn-1_0.eps");
  ASSERT_TRUE(x && x->Find("error"));
  // The plain equation passes the check and so gets as far as starting latex. This shows that the
  // programs really were out of reach while the others were refused.
  EXPECT_NE(x->Find("error")->String()->find("could not start latex"), std::string::npos);
  EXPECT_NE(r.output.find("eqn-1_1.tex: refused: "), std::string::npos) << r.output;
  EXPECT_EQ(Joined(canary.Written()), "");
}

// The preview reads each source again: one changed into an attack after
// the folder rendered stays as text.
TEST(CheckMath, ThePreviewChecksTheSourceItReadsAgain) {
  Documents d;
  Canary canary;
  d.Source("eqn-2_1", "$x$");
  d.Source("eqn-2_2", "$y$");
  FolderOptions fo;
  // Both sources are harmless at this point, so the report handed to MakePreview below lists both
  // equations as they were before the second one changed.
  auto report = RenderFolder(d.dir.path(), fo);
  ASSERT_TRUE(report) << report.error().reason;
  // Overwrites the source after the report was made. The report knows nothing of it, so only a
  // check of the text as MakePreview reads it can catch the change.
  d.Source("eqn-2_2", "$\\special{ps: (" + canary.outside + "/ps) (w) file}y$");
  WriteFile(d.dir.path() + "/story.txt", "<<eqn-2_1.eps>> and <<eqn-2_2.eps>>\r");
  std::vector<std::string> said;
  // Filled by position: story, documents folder, PDF to write. All three are strings, so a changed
  // order would still compile.
  PreviewRequest req{d.dir.path() + "/story.txt", d.dir.path(), d.dir.path() + "/preview.pdf", {}};
  req.render.temp_parent = canary.tmp;
  auto made = MakePreview(req, *report, [&](const std::string& l) { said.push_back(l); });
  // One refused equation does not fail the preview; it is made with the others typeset.
  ASSERT_TRUE(made) << made.error().reason;
  EXPECT_EQ(made->equations, 1u);
  // Exactly one line is expected: a second would mean the unchanged equation was complained about
  // too. It is an ASSERT because said[0] is read next.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("<<eqn-2_2.eps>> stays as text: "), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("\\special is not among"), std::string::npos) << said[0];
  EXPECT_EQ(Joined(canary.Written()), "");
}

// Behind the check: specials that would get through anyway. dvips then
// adds its procset for specials, and an EPS carrying it, or PostScript of
// its own, is refused before Ghostscript or anyone sees it.
TEST(OutputCheck, SpecialsBehindTheCheckReachNothing) {
  Canary canary;
  Options o;
  o.formats = kEps | kPdf | kSvg;
  o.temp_parent = canary.tmp;
  const std::string target = canary.outside + "/ps";
  // Two specials carry PostScript, in the ps: and the quote form, and two are meant for dvisvgm.
  // The last equation has none, to show that the batch goes on past the refused ones.
  auto out = RenderWithoutCheck({"a\\special{ps: (" + target + ") (w) file closefile}b",
                                 "\\special{\" (" + target + ") (w) file closefile}c",
                                 "\\special{dvisvgm:raw <script>alert(1)</script>}x",
                                 "\\special{dvisvgm:img 72 72 /etc/passwd}y", "z"},
                                o);
  // All four give the same detail, the dvisvgm ones included: any special makes dvips add
  // special.pro, whoever it is meant for. Refusing the EPS refuses the equation in every format,
  // so no SVG of it comes out either.
  for (size_t i : {0, 1, 2, 3}) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(out[i].ok());
    EXPECT_EQ(out[i].error().kind, ErrorKind::Refused);
    auto check = CheckOf(out[i].error());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->kind, CheckKind::Output);
    EXPECT_EQ(check->detail, "procset special.pro");
  }
  EXPECT_TRUE(out[4].ok()) << Why(out[4]);
  EXPECT_EQ(Joined(canary.Written()), "");
}

// dvisvgm as the chain runs it takes no special: neither the script nor
// the file reference reaches the SVG, as they do without --no-specials.
TEST(OutputCheck, DvisvgmAsTheChainRunsItTakesNoSpecial) {
  TempDir work("");
  // Written by hand because the renderer would refuse this math. The name job is not free:
  // DvisvgmArgs reads job.dvi and writes out/s<page>.svg, which makes the single page here
  // out/s1.svg.
  std::string job(eqn::kTexPreamble);
  job +=
      "\\pagestyle{empty}\\begin{document}\n"
      "$\\special{dvisvgm:raw <script>alert(1)</script>}x"
      "\\special{dvisvgm:img 72 72 /etc/passwd}$\n\\end{document}\n";
  WriteFile(work.path() + "/job.tex", job);
  ASSERT_EQ(RunLatex(work.path(), "job", std::chrono::seconds(60)).run.exit_code, 0);
  fs::create_directories(work.path() + "/out");
  auto argv = DvisvgmArgs();
  ASSERT_EQ(Tool(argv, work.path()).exit_code, 0);
  std::string svg = ReadFile(work.path() + "/out/s1.svg").value_or("");
  // Asked first because a missing file reads as "", and the two searches below would pass on that
  // without proving anything.
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("passwd"), std::string::npos);
  EXPECT_EQ(SvgProblem(svg), "");
  // The flag has to be in the list, since erasing at end() is undefined. The second run overwrites
  // out/s1.svg.
  argv.erase(std::find(argv.begin(), argv.end(), "--no-specials"));
  ASSERT_EQ(Tool(argv, work.path()).exit_code, 0);
  svg = ReadFile(work.path() + "/out/s1.svg").value_or("");
  EXPECT_NE(svg.find("<script"), std::string::npos);  // what the flag keeps out
  // With the flag gone SvgProblem still objects to the SVG, so the flag and the check each stop
  // this input by themselves.
  EXPECT_NE(SvgProblem(svg), "");
}

// Ghostscript as the chain runs it: -dSAFER lets PostScript write into the
// temporary folder, and that is the run's own, not the machine's.
TEST(OutputCheck, GhostscriptWritesNowhereButItsOwnFolder) {
  Canary canary;
  TempDir run(canary.tmp);
  // Builds a PostScript program that creates the file at PATH and writes one x into it, so whether
  // the file exists tells whether the write was allowed.
  auto writer = [](const std::string& path) {
    return "%!PS\n(" + path + ") (w) file dup (x) writestring closefile\n";
  };
  WriteFile(run.path() + "/outside.ps", writer(canary.outside + "/gs"));
  WriteFile(run.path() + "/own.ps", writer(run.path() + "/own"));
  // The nullpage device draws nothing, as only the file access matters. The exit codes are not
  // looked at, because the first program is expected to fail; the files tested below give the
  // answer.
  for (const char* ps : {"outside.ps", "own.ps"})
    Tool({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=nullpage", ps}, run.path());
  // Both halves are needed: without own.ps succeeding, a Ghostscript that failed to start would
  // pass this line as well.
  EXPECT_FALSE(fs::exists(canary.outside + "/gs"));
  EXPECT_TRUE(fs::exists(run.path() + "/own"));  // the folder it is given: its TMPDIR
}

// A real EPS and SVG of the chain, then each with one thing added.
TEST(OutputCheck, TakesTheChainsOwnOutputAndNothingAdded) {
  Options o;
  o.formats = kEps | kSvg;
  auto r = RenderEquations({"\\frac{1}{2}\\text{가}"}, o).at(0);
  ASSERT_TRUE(r.ok()) << Why(r);
  // The untouched output has to pass first; otherwise a problem found below could not be put down
  // to the piece that was added.
  ASSERT_EQ(EpsProblem(r->eps), "");
  ASSERT_EQ(SvgProblem(r->svg), "");
  // Returns a copy of S with WHAT put in front of the first BEFORE, or "" when BEFORE does not
  // occur. The loops below assert that no case is empty, so a change in what dvips or dvisvgm
  // writes shows as a failure and not as a case that tests nothing.
  auto inserted = [](std::string s, const std::string& before, const std::string& what) {
    size_t at = s.find(before);
    return at == std::string::npos ? "" : s.insert(at, what);
  };
  struct Case {
    std::string eps;
    const char* problem;
  };
  // The text searched for picks the part of the EPS: "eop end" lies in a page, texps.pro among the
  // procsets, "currentfile eexec" in a font, %%EOF closes the trailer. Some problems depend on the
  // part, hence "in a page" and "in the trailer" in the expected words. The last row is a whole
  // file of its own and no insertion.
  const std::vector<Case> eps = {
      {inserted(r->eps, "eop end", "(/tmp/x) (w) file "), "PostScript file"},
      {inserted(r->eps, "eop end", "/x {1} def "), "PostScript /x in a page"},
      {inserted(r->eps, "eop end", "(x) cvx exec "), "PostScript cvx"},
      {inserted(r->eps, "eop end", "<< /OutputFile (/tmp/x) >> setpagedevice "),
       "PostScript /OutputFile in a page"},
      {inserted(r->eps, "%%BeginProcSet: texps.pro",
                "%%BeginProcSet: special.pro 0 0\n%%EndProcSet\n"),
       "procset special.pro"},
      {inserted(r->eps, "%%BeginProcSet: texps.pro",
                "%%BeginProcSet: 8r.enc 0 0\n(%pipe%id) (r) file\n%%EndProcSet\n"),
       "PostScript device (%pipe%id)"},
      {inserted(r->eps, "currentfile eexec", "(/etc/passwd) deletefile "), "PostScript deletefile"},
      {inserted(r->eps, "%%EOF", "(/tmp/x) run\n"), "PostScript in the trailer"},
      {"%!PS-Adobe-3.0\n(x) print\n", "no EPS header"},
  };
  for (const auto& c : eps) {
    ASSERT_FALSE(c.eps.empty()) << c.problem;
    EXPECT_EQ(EpsProblem(c.eps), c.problem);
  }
  // Two rows begin or end like something harmless: an href with #a at its end that still names a
  // file, and a fill whose first url is local and whose second is not. They need the check to
  // judge the whole attribute value. The declaration goes before the root element, the others just
  // inside its end.
  const std::vector<std::pair<std::string, const char*>> svg = {
      {inserted(r->svg, "</svg>", "<script>alert(1)</script>"), "SVG element <script>"},
      {inserted(r->svg, "</svg>", "<image xlink:href='/etc/passwd'/>"), "SVG element <image>"},
      {inserted(r->svg, "</svg>", "<g onload='alert(1)'/>"), "SVG attribute onload"},
      {inserted(r->svg, "</svg>", "<use xlink:href='file:///etc/passwd#a'/>"),
       "SVG attribute xlink:href"},
      {inserted(r->svg, "</svg>", "<rect style='fill:url(http://x/)'/>"), "SVG attribute style"},
      {inserted(r->svg, "</svg>", "<rect fill='url(#a) url(http://x/)'/>"), "SVG attribute fill"},
      {inserted(r->svg, "<svg", "<!DOCTYPE svg [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"),
       "SVG declaration <!"},
  };
  for (const auto& [text, problem] : svg) {
    ASSERT_FALSE(text.empty()) << problem;
    EXPECT_EQ(SvgProblem(text), problem);
  }
}

// The trailer runs the end hook and nothing else, however it is spaced.
TEST(OutputCheck, TakesTheEndHookAloneInTheTrailer) {
  auto r = RenderEquations({"x"}).at(0);
  ASSERT_TRUE(r.ok()) << Why(r);
  // Keeps everything up to and including the line break before the last %%Trailer, so each row
  // supplies the whole trailer. Were there no such line, npos + 1 would wrap to 0 and body would
  // be empty, and the rows that expect no problem would fail.
  const std::string body = r->eps.substr(0, r->eps.rfind("\n%%Trailer") + 1);
  // The first two rows hold the same tokens with other spacing and a comment, and pass. Each of
  // the others is one step away: a token too many, the if missing, a slash added or dropped, a
  // similar name, more code after the hook, or no code at all.
  const std::vector<std::pair<std::string, const char*>> trailers = {
      {"userdict /end-hook known{end-hook}if\n", ""},
      {"userdict\n/end-hook known { end-hook } if % the hook\n", ""},
      {"userdict /end-hook known{end-hook}if end-hook\n", "PostScript in the trailer"},
      {"userdict /end-hook known{end-hook}\n", "PostScript in the trailer"},
      {"userdict /end-hook known{/end-hook}if\n", "PostScript in the trailer"},
      {"userdict end-hook known{end-hook}if\n", "PostScript in the trailer"},
      {"userdict /end-hook known{end-hooks}if\n", "PostScript in the trailer"},
      {"userdict /end-hook known{end-hook}if (x) print\n", "PostScript in the trailer"},
      {"\n", "PostScript in the trailer"},
  };
  for (const auto& [trailer, problem] : trailers)
    EXPECT_EQ(EpsProblem(body + "%%Trailer\n" + trailer + "%%EOF\n"), problem) << trailer;
}

// TeX with a line buffer smaller than the check's limit (texmf.cnf's
// buf_size set so): TeX stops at the equation, which is refused as too
// long in words of our own, and the one after it renders.
TEST(CheckMath, ALineTeXsBufferCannotTakeIsRefusedInOurWords) {
  // TeX's configuration lookup lets an environment variable override texmf.cnf, and latex inherits
  // this one from the test. It is unset before the first ASSERT, as an ASSERT that fails leaves
  // the function and would pass the small buffer on to later tests.
  setenv("buf_size", "20000", 1);
  // 30000 bytes lie between the two limits: over the buffer set above, yet short enough for
  // CheckMath to let them through to TeX.
  auto out = RenderEquations({std::string(30000, 'x'), "y"});
  unsetenv("buf_size");
  ASSERT_FALSE(out[0].ok());
  EXPECT_EQ(out[0].error().kind, ErrorKind::Refused);
  auto check = CheckOf(out[0].error());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kind, CheckKind::TooLong);
  // 30000 and the same two bytes CheckMath adds, so the number reads alike whether the check or
  // TeX stopped the equation.
  EXPECT_EQ(check->detail, "30002");
  EXPECT_EQ(Why(out[0]).find('/'), std::string::npos) << Why(out[0]);  // no log paths
  EXPECT_TRUE(out[1].ok()) << Why(out[1]);
}

// Every command taken is defined with the translator's preamble (so the
// list names nothing TeX would not know), every environment too.
TEST(AllowedCommands, AreAllDefinedUnderThePreamble) {
  TempDir work("");
  std::vector<std::string> names;
  std::string job(eqn::kTexPreamble);
  job += "\\begin{document}\n";
  // Notes the name and returns the rest of the TeX conditional. Defined names take the empty first
  // branch and print nothing; the third name, if undefined, logs "UNDEFINED 2", its index in
  // names.
  auto undefined_says = [&](const std::string& name) {  // by number: a name may be "%"
    names.push_back(name);
    return "\\else\\typeout{UNDEFINED " + std::to_string(names.size() - 1) + "}\\fi\n";
  };
  // No space is needed after the name, as the backslash of \else ends it. This also works for
  // control symbols, which are a single character.
  for (auto name : AllowedCommands())
    job += "\\ifdefined\\" + std::string(name) + undefined_says("\\" + std::string(name));
  // \begin{x} runs the command \x, so an environment exists when a command of its name does.
  // \ifcsname asks this without defining the name, which \csname would do.
  for (auto env : AllowedEnvironments())
    job += "\\ifcsname " + std::string(env) + "\\endcsname" + undefined_says(std::string(env));
  // The marker comes last, so finding it in the log proves that TeX got through every test. A job
  // that stopped early would otherwise look like one with nothing undefined.
  job += "\\typeout{ALL CHECKED}\\end{document}\n";
  WriteFile(work.path() + "/defined.tex", job);
  auto r = RunLatex(work.path(), "defined", std::chrono::seconds(60));
  EXPECT_NE(r.log.find("ALL CHECKED"), std::string::npos) << r.log.substr(r.log.size() - 2000);
  std::regex undefined("UNDEFINED ([0-9]+)");
  // Each number in the log leads back to its name. ADD_FAILURE does not stop the loop, so one run
  // reports all undefined names.
  for (std::sregex_iterator it(r.log.begin(), r.log.end(), undefined), end; it != end; ++it)
    ADD_FAILURE() << "not defined: " << names.at(std::stoul((*it)[1]));
  // Keeps the test from passing on an empty or badly cut list, for which the job above would have
  // nothing to say.
  EXPECT_GT(AllowedCommands().size(), 400u);
}

// ---- Whatever the translator writes passes the check ----

std::string Utf8(char32_t cp) {
  // Encodes one code point without checking it; callers leave out surrogates. U+AC00 takes the
  // three-byte branch: 0xE0 | 0xA is EA, the middle six bits 0x30 give B0, the last six are 0 and
  // give 80.
  std::string s;
  if (cp < 0x80) return s += static_cast<char>(cp), s;
  if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  // The last six bits, common to all forms longer than one byte.
  return s += static_cast<char>(0x80 | (cp & 0x3F)), s;
}

// The string literals of a C++ source (escapes resolved, adjacent ones apart).
std::vector<std::string> Literals(const std::string& src) {
  // A small scanner rather than a search for quotes: comments and character literals are passed
  // over first, because a quote mark inside one would make it take code for text from there on.
  std::vector<std::string> out;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i);
      if (i == std::string::npos) break;
      // Leaves i on the closing slash, which the loop's own step then passes.
      ++i;
    } else if (c == '\'') {
      // Jumps over the character itself, so that a quoted quote mark is not taken for the end.
      // From the opening mark, two steps suffice for a plain character and three for an escaped
      // one; longer escapes are walked by the loop below.
      i += src[i + 1] == '\\' ? 3 : 2;
      while (i < src.size() && src[i] != '\'') ++i;
    } else if (c == '"') {
      std::string lit;
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] != '\\') {
          lit += src[i];
          continue;
        }
        char e = src[++i];
        if (e == 'n')
          lit += '\n';
        else if (e == 't')
          lit += '\t';
        else if (e == 'r')
          lit += '\r';
        else if (e == 'x') {
          size_t used = 0;
          // Reads up to two hex digits as one byte. used is the number of digits taken, so i ends
          // on the last of them and the loop goes on behind it.
          lit += static_cast<char>(std::stoi(src.substr(i + 1, 2), &used, 16));
          i += used;
        } else if (e == 'u' || e == 'U') {
          size_t n = e == 'u' ? 4 : 8;
          lit += Utf8(static_cast<char32_t>(std::stoul(src.substr(i + 1, n), nullptr, 16)));
          i += n;
        } else if (e >= '0' && e <= '7') {
          lit += static_cast<char>(e - '0');
        } else {
          // What is left stands for itself, such as an escaped quote or backslash.
          lit += e;
        }
      }
      out.push_back(std::move(lit));
    }
  }
  return out;
}

// The translator's sources and tests: KELVO_EQN_DIR/src/*.cpp, tests/*.cpp.
std::vector<fs::path> TranslatorFiles(const std::string& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(KELVO_EQN_DIR) / folder))
    if (e.path().extension() == ".cpp") files.push_back(e.path());
  // A directory is listed in no fixed order; sorting keeps the order of the files the same from
  // run to run and machine to machine.
  std::sort(files.begin(), files.end());
  return files;
}

// Each control sequence a literal of the translator's sources spells: what
// it can write, including what no script of the tests reaches.
TEST(CheckMath, TakesEveryControlSequenceTheTranslatorsSourcesSpell) {
  // binary_search below needs this list sorted in the order of std::string's comparison; out of
  // order, it could miss names that are there.
  const auto& allowed = AllowedCommands();
  std::set<std::string> spelled;
  for (const auto& file : TranslatorFiles("src"))
    for (const auto& lit : Literals(ReadFile(file).value_or("")))
      for (size_t at = lit.find('\\'); at != std::string::npos && at + 1 < lit.size();
           at = lit.find('\\', at + 1)) {
        // Follows TeX's rule for names: a backslash takes a run of letters, or else exactly one
        // other character. So "\\frac{" gives frac, and "\\," gives a comma.
        size_t end = at + 2;
        if (std::isalpha(static_cast<unsigned char>(lit[at + 1])))
          while (end < lit.size() && std::isalpha(static_cast<unsigned char>(lit[end]))) ++end;
        spelled.insert(lit.substr(at + 1, end - at - 1));
        // Moves to the second character, from where the next search starts. Otherwise the second
        // backslash of a pair would count as the start of another control sequence.
        if (end - at == 2) at = end - 1;  // "\\\\" is one control symbol
      }
  // A file that cannot be read counts as "", and no files at all would leave nothing to check. The
  // lower bound makes both show as a failure.
  EXPECT_GT(spelled.size(), 300u);
  for (const auto& name : spelled)
    EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), name)) << "\\" << name;
}

// Scripts around a piece: alone, between items, with arguments, scripted,
// in a matrix, in brackets, in fonts, typed as LaTeX, quoted.
std::vector<std::string> Around(const std::string& piece) {
  // The last form leaves its brace open on purpose: the translator has to write TeX the check
  // takes for unfinished scripts too.
  return {piece,
          "{a} " + piece + " {b}",
          piece + " {x} {y}",
          piece + " from {i=1} to {n} x",
          "x^" + piece + " _" + piece,
          "matrix{" + piece + " & x # y & " + piece + "}",
          "cases{" + piece + " & x # y}",
          "left " + piece + " x right " + piece,
          "bold " + piece + " rm " + piece + " it " + piece,
          "\\" + piece + "{a}{b}",
          "\"" + piece + "\"",
          "sqrt " + piece + " root 3 of " + piece,
          "{" + piece};
}

TEST(CheckMath, TakesWhatTheTranslatorWritesForItsTablesAndTests) {
  // Every literal of its sources (its keyword and symbol tables) and of its
  // tests (their case tables, scripts and expected TeX alike), as scripts.
  std::set<std::string> pieces;
  // The set drops repeats, which matters as each piece becomes thirteen scripts. Empty literals
  // and those of 400 bytes or more are left out.
  for (const char* folder : {"src", "tests"})
    for (const auto& file : TranslatorFiles(folder))
      for (const auto& lit : Literals(ReadFile(file).value_or("")))
        if (!lit.empty() && lit.size() < 400) pieces.insert(lit);
  EXPECT_GT(pieces.size(), 1000u);
  size_t scripts = 0;
  for (const auto& piece : pieces)
    for (const auto& script : Around(piece)) {
      ++scripts;
      std::string tex = eqn::ToTex(script);
      auto r = CheckMath(tex);
      // A refusal here would be an equation the user typed correctly and gets no rendering for.
      // EXPECT lets the run go on, so that all failing scripts are listed together.
      EXPECT_FALSE(r) << "script: " << script << "\ntex: " << tex << "\n" << (r ? r->text : "");
    }
  std::cout << scripts << " scripts translated and checked\n";
}

TEST(CheckMath, TakesWhatTheTranslatorWritesForEveryCharacter) {
  // Covers the first three planes, up to U+2FFFF, from U+0000 on; a std::string holds the zero
  // byte like any other.
  for (char32_t cp = 0; cp < 0x30000; ++cp) {
    // Surrogates, U+D800 to U+DFFF, are no characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string c = Utf8(cp);
    // The same character alone, in quoted text, between letters, and as a delimiter after left and
    // right.
    for (const auto& script : {c, "\"" + c + "\"", "x" + c + "y", "left " + c + " x right " + c}) {
      std::string tex = eqn::ToTex(script);
      auto r = CheckMath(tex);
      // Stops at the first refusal, as one fault in the translator could otherwise repeat for
      // thousands of characters.
      ASSERT_FALSE(r) << "U+" << std::hex << cp << " script: " << script << "\ntex: " << tex << "\n"
                      << r->text;
    }
  }
  // Bytes that are no UTF-8 at all.
  for (int b = 0x80; b < 0x100; ++b) {
    // Each byte from 0x80 to 0xFF stands by itself, once in math and once in quoted text, where it
    // begins or continues no valid sequence.
    std::string tex =
        eqn::ToTex(std::string("x") + static_cast<char>(b) + "\"" + static_cast<char>(b) + "\"");
    EXPECT_FALSE(CheckMath(tex)) << b << ": " << tex;
  }
}

// Random scripts of the language's pieces, broken ones included (a fixed
// seed; KELVO_CHECK_SOUP sets how many).
TEST(CheckMath, TakesWhatTheTranslatorWritesForScriptsOfItsPieces) {
  // Brackets and quote marks come singly, so most of the longer scripts are unbalanced. "$" and
  // "^^" are pieces as well: CheckMath refuses both when they arrive as they are, so the
  // translator has to write them in some other way.
  const std::vector<std::string> pieces = {"over",
                                           "atop",
                                           "choose",
                                           "sqrt",
                                           "root",
                                           "of",
                                           "sup",
                                           "sub",
                                           "^",
                                           "_",
                                           "lsup",
                                           "lsub",
                                           "from",
                                           "to",
                                           "left",
                                           "right",
                                           "(",
                                           ")",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           "|",
                                           "||",
                                           "<",
                                           ">",
                                           ".",
                                           "rm",
                                           "it",
                                           "bold",
                                           "box",
                                           "bigg",
                                           "prime",
                                           "'",
                                           "deg",
                                           "not",
                                           "rel",
                                           "buildrel",
                                           "matrix",
                                           "pmatrix",
                                           "bmatrix",
                                           "dmatrix",
                                           "cases",
                                           "pile",
                                           "lpile",
                                           "rpile",
                                           "eqalign",
                                           "&",
                                           "#",
                                           "\"",
                                           "~",
                                           "`",
                                           "hat",
                                           "bar",
                                           "vec",
                                           "dyad",
                                           "arch",
                                           "tilde",
                                           "overbrace",
                                           "underbrace",
                                           "sum",
                                           "int",
                                           "odint",
                                           "BIGOMINUS",
                                           "lim",
                                           "Lim",
                                           "lcm",
                                           "x",
                                           "y",
                                           "2",
                                           "1,000",
                                           "alpha",
                                           "ALPHA",
                                           "sim",
                                           "->",
                                           "<=>",
                                           "\\frac",
                                           "\\sqrt",
                                           "\\left",
                                           "\\unknown",
                                           "\\",
                                           "$",
                                           "%",
                                           "가",
                                           "≃",
                                           "⌬",
                                           "é",
                                           "\xEE\x81\x8D",
                                           "\xF0\x9F\x98\x80",
                                           "error[",
                                           "404 Not Found",
                                           "BENZENE",
                                           "RTANGLE",
                                           "LAPLACE",
                                           "THOU",
                                           "ATT",
                                           "{ }",
                                           "^^",
                                           "\t"};
  // The standard fixes the numbers mt19937 gives for a seed, but not how the distributions use
  // them, so the scripts repeat with the same library and may differ with another.
  std::mt19937 rng(20261218);
  const char* env = std::getenv("KELVO_CHECK_SOUP");
  // A value that is no number reads as 0, and then the loop below runs no script.
  int count = env ? std::atoi(env) : 20000;
  for (int n = 0; n < count; ++n) {
    std::string script;
    // The length, 1 to 24 pieces, is drawn once when the loop starts. A space follows a piece
    // about two times in three; otherwise it runs into the next, so that "over" and "x" also turn
    // up as "overx".
    for (int k = std::uniform_int_distribution<int>(1, 24)(rng); k > 0; --k)
      script += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)] +
                (rng() % 3 ? " " : "");
    std::string tex = eqn::ToTex(script);
    auto r = CheckMath(tex);
    // The message holds the whole script, so a failure can be tried again by itself, without the
    // seed or the scripts before it.
    ASSERT_FALSE(r) << "script: " << script << "\ntex: " << tex << "\n" << r->text;
  }
}

}  // namespace
}  // namespace kelvo::render::test
