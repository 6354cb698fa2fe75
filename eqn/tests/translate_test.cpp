/*
 * Pins down the TeX that equation scripts are turned into and the warnings given on the way. The
 * table tests compare the result of ToTex with exact strings, while the tests of repairs, warning
 * limits and deep nesting call Translate, which returns the warnings beside the TeX. Where exact
 * output would be impractical to list, as for random or badly broken scripts, StructureError
 * judges the TeX by its braces, \left pairs and environments, and Depth measures how far it nests.
 * ExtensionB and Hex work as a pair: one makes runs of distinct characters that each earn a
 * warning, the other spells the details those warnings must carry.
 */
#include "eqn/Translate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text/Utf8.h"

namespace kelvo::eqn {
// A failure names a kind by its English.
void PrintTo(WarningKind kind, std::ostream* os) { *os << MakeWarning(kind, "{}").english; }
}  // namespace kelvo::eqn

namespace {

using kelvo::eqn::AllWarningKinds;
using kelvo::text::AppendUtf8;
using kelvo::eqn::MakeWarning;
using kelvo::eqn::ToTex;
using kelvo::eqn::Translate;
using kelvo::eqn::Translation;
using kelvo::eqn::Warning;
using kelvo::eqn::WarningKind;

// One row of a table: a script and the exact TeX expected for it. Both are C strings, so a script
// holding a zero byte would be cut short there.
struct Case {
  const char* script;
  const char* tex;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The failure's location
// is this helper, not the row, so the script is printed to tell which row failed.
void ExpectTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(ToTex(c.script), c.tex) << "script: " << c.script;
}

// Searches the whole stack, not just its top, so an & inside a braced group still counts as inside
// the environment around that group. The "env:" prefix keeps an environment apart from the entries
// "{" and "left".
bool InEnv(const std::vector<std::string>& stack) {
  for (const auto& s : stack)
    if (s.rfind("env:", 0) == 0) return true;
  return false;
}

// Gives an empty string for well-formed TeX, otherwise a message on the first problem met. One
// stack holds all three sorts of opener, so they must close in exact reverse order:
// "{\left(x}\right)" fails at the }, because "left" is on top there.
std::string StructureError(const std::string& tex) {
  std::vector<std::string> stack;  // "{", "left", or an environment name
  for (size_t i = 0; i < tex.size(); ++i) {
    char c = tex[i];
    // Only a bare $ gets this far: the character after a backslash is stepped over below when it
    // is no letter, so \$ would pass.
    if (c == '$') return "holds a $";
    if (c == '\\') {
      // j stops one past the command's last letter. For "\left(" the word is "left" and j is at
      // the bracket; for "\{" no letter follows and the word is empty.
      size_t j = i + 1;
      while (j < tex.size() && std::isalpha(static_cast<unsigned char>(tex[j]))) ++j;
      std::string word = tex.substr(i + 1, j - i - 1);
      if (word.empty()) {
        // A double backslash is a row break, which has a meaning only inside an environment. It is
        // tested here because both characters are skipped together just below.
        if (i + 1 < tex.size() && tex[i + 1] == '\\' && !InEnv(stack))
          return "\\\\ outside an environment";
        i += 1;  // control symbol: \{ \} \\ \, ...
        continue;
      }
      // The delimiter itself is not consumed. In "\left\{" the "\{" comes round next as a control
      // symbol, so it never reaches the brace count.
      if (word == "left") stack.push_back("left");
      if (word == "right") {
        // The match must be on top of the stack. A "{" opened after \left and still open makes
        // this fail, just as TeX refuses a \right inside an unfinished group.
        if (stack.empty() || stack.back() != "left")
          return "\\right without \\left at " + std::to_string(i);
        stack.pop_back();
      }
      if (word == "begin" || word == "end") {
        // The name must follow at once in braces, as in "\begin{matrix}", where j is at the "{"
        // and close at the "}".
        size_t close = tex.find('}', j);
        if (j >= tex.size() || tex[j] != '{' || close == std::string::npos) return "bad \\" + word;
        std::string env = tex.substr(j + 1, close - j - 1);
        if (word == "begin")
          stack.push_back("env:" + env);
        else if (stack.empty() || stack.back() != "env:" + env)
          return "\\end{" + env + "} unmatched";
        else
          stack.pop_back();
        // Jumping to the closing brace keeps the braces around the name off the stack. An array's
        // column argument comes after it and is scanned as ordinary balanced braces.
        i = close;
        continue;
      }
      // The loop's own ++i then lands on j, the first character after the command, which may be a
      // brace that has to be counted.
      i = j - 1;
      continue;
    }
    if (c == '{') stack.push_back("{");
    if (c == '}') {
      // A } may close only a "{", never a \left or an environment that was opened later and is
      // still open.
      if (stack.empty() || stack.back() != "{") return "} unmatched at " + std::to_string(i);
      stack.pop_back();
    }
    // An escaped \& was already skipped as a control symbol, so this is a column separator.
    if (c == '&' && !InEnv(stack)) return "& outside an environment";
  }
  // Reports the innermost opener left over, which is the one opened last among those still
  // waiting.
  if (!stack.empty()) return "unclosed " + stack.back();
  return "";
}

// "over" takes just the one item on each side, scripts included: "a+b over c" divides only b,
// while "x^2 over 2" takes the whole power. A chain groups from the left, so "a over b over c"
// puts a over b in the numerator. A missing side becomes empty braces, because \frac needs both
// arguments.
TEST(Translate, FractionsAndStacks) {
  ExpectTable({
      {"a over b", "\\frac{a}{b}"},
      {"{1} over {4} x+2", "\\frac{1}{4}x+2"},
      {"a+b over c", "a+\\frac{b}{c}"},
      {"x^2 over 2", "\\frac{x^{2}}{2}"},
      {"1 over x^2", "\\frac{1}{x^{2}}"},
      {"a over b over c", "\\frac{\\frac{a}{b}}{c}"},
      {"a atop b", "\\genfrac{}{}{0pt}{}{a}{b}"},
      {"n choose k", "\\binom{n}{k}"},
      {"binom n k", "\\binom{n}{k}"},
      {"over 2", "\\frac{}{2}"},
      {"x over", "\\frac{x}{}"},
  });
}

// TeX rejects a second superscript on one base, so "x^2^3" closes the first power in a group and
// raises that group. A prime counts as a superscript too: "x^2'" needs the same group.
TEST(Translate, ScriptsAndBigOperators) {
  // Blanks before a script do not detach it from its base. After a prime the superscript is
  // written before the subscript, "f'^{2}_{1}", since TeX merges a ^ into the prime only when it
  // follows directly; with the subscript between them it would be a double superscript. Sums get
  // \limits and integrals do not, and a script with no base gets an empty one.
  ExpectTable({
      {"x^2", "x^{2}"},
      {"x sup 2 sub 1", "x_{1}^{2}"},
      {"x_{i}^{n}", "x_{i}^{n}"},
      {"x  ^{2} +ax  ^{2}", "x^{2}+ax^{2}"},
      {"x^2^3", "{x^{2}{}}^{3}"},
      {"bar z^1^2", "{\\bar{z}^{1}{}}^{2}"},
      {"{bar z^1}^2", "{\\bar{z}^{1}{}}^{2}"},
      {"f'(x)", "f'(x)"},
      {"f prime", "f'"},
      {"x^2'", "{x^{2}{}}'"},
      {"f' sub 1 sup 2", "f'^{2}_{1}"},
      {"30 deg", "30^{\\circ}"},
      {"C lsub n lsup 2", "{}_{n}^{2}C"},
      {"sum from {k=1} to n a_k", "\\sum\\limits_{k=1}^{n}a_{k}"},
      {"sum_{k=1}^n", "\\sum\\limits_{k=1}^{n}"},
      {"prod from i", "\\prod\\limits_{i}"},
      {"int from 0 to 3 f(x)dx", "\\int_{0}^{3}f(x)dx"},
      {"oint dint tint", "\\oint\\iint\\iiint"},
      {"lim_{x->0}", "\\lim\\limits_{x\\rightarrow0}"},
      {"lim from {n->inf}", "\\lim\\limits_{n\\rightarrow\\infty}"},
      {"Lim from x", "\\operatorname*{Lim}\\limits_{x}"},
      {"union from i A_i", "\\bigcup\\limits_{i}A_{i}"},
      {"A smallunion B smallinter C", "A\\cup B\\cap C"},
      {"smallsum from k a_k + b", "\\mathop{\\textstyle\\sum}\\nolimits_{k}a_{k}+b"},
      {"^2", "{}^{2}"},
      {"x^", "x^{}"},
  });
}

// The drawing of these two signs is not compared. The test asks only that the sign starts as a
// \mathop with a \mathchoice, that \nolimits sets the "from" part beside it, and that the whole is
// well formed.
TEST(Translate, SurfaceAndVolumeIntegralsTakeSideScripts) {
  for (const char* op : {"odint", "otint"}) {
    std::string tex = ToTex(std::string(op) + " from S f");
    EXPECT_EQ(tex.rfind("\\mathop{\\mathchoice{", 0), 0u) << tex;
    EXPECT_NE(tex.find("}\\nolimits_{S}f"), std::string::npos) << tex;
    EXPECT_EQ(StructureError(tex), "") << tex;
  }
}

// An index can be given by "root", by a digit glued to "root", or as a superscript standing before
// "sqrt". An index such as "a]" needs extra braces around it, or its own ] would end the optional
// argument of \sqrt. A plain index such as n or \alpha goes in without them.
TEST(Translate, Roots) {
  ExpectTable({
      {"sqrt x", "\\sqrt{x}"},
      {"sqrt {x+1}", "\\sqrt{x+1}"},
      {"sqrt4", "\\sqrt{4}"},
      {"root n of x", "\\sqrt[n]{x}"},
      {"root3 of {x+1}", "\\sqrt[3]{x+1}"},
      {"root 3 x", "\\sqrt[3]{x}"},
      {"^3 sqrt x", "\\sqrt[3]{x}"},
      {"y= ^3 sqrt x", "y=\\sqrt[3]{x}"},
      {"root {a]} of x", "\\sqrt[{{a]}}]{x}"},
      {"root alpha of x", "\\sqrt[\\alpha]{x}"},
      {"matrix{root {pile{a # b}} of x}",
       "\\begin{matrix}\\sqrt[{{\\begin{array}{@{}c@{}}a \\\\ b\\end{array}}}]{x}\\end{matrix}"},
  });
}

// A matched pair is wrapped in braces so that a later script applies to the whole of it, as in the
// last row. A "left" that is never closed gets the empty delimiter "\right.", and a "right" with
// no partner leaves its bracket behind as a plain symbol. "left <" must become \langle, not a
// less-than sign.
TEST(Translate, Brackets) {
  ExpectTable({
      {"LEFT ( x RIGHT )", "{\\left(x\\right)}"},
      {"left { x right .", "{\\left\\{x\\right.}"},
      {"LEFT | `x-a` RIGHT |", "{\\left|\\:x-a\\:\\right|}"},
      {"left [ a right ]", "{\\left[a\\right]}"},
      {"left < a right >", "{\\left\\langle a\\right\\rangle}"},
      {"left || v right ||", "{\\left\\|v\\right\\|}"},
      {"left lceil x right rceil", "{\\left\\lceil x\\right\\rceil}"},
      {"left ( x", "{\\left(x\\right.}"},
      {"x right )", "x)"},
      {"x right }", "x\\}"},
      {"LEFT `5 RIGHT }", "{\\left.\\:5\\right\\}}"},
      {"left ⌈ x right ⌉ left ⟨ y right ⟩ left ‖ z right ‖",
       "{\\left\\lceil x\\right\\rceil}{\\left\\langle y\\right\\rangle}{\\left\\|z\\right\\|}"},
      {"bigg ( x bigg )", "\\bigg(x\\bigg)"},
      {"f LEFT ( x RIGHT ) = LEFT ( x-a RIGHT )  ^{2}",
       "f{\\left(x\\right)}={\\left(x-a\\right)}^{2}"},
  });
}

// A row starting with "[" gets "{}" before it, because the row break would otherwise read "[b]" as
// its optional spacing. The cases environment has two columns, so a third cell is joined to the
// second with \quad. Outside any construct, # alone gives gathered, and & together with # gives
// aligned.
TEST(Translate, MatricesCasesPiles) {
  ExpectTable({
      {"matrix{a & b # c & d}", "\\begin{matrix}a & b \\\\ c & d\\end{matrix}"},
      {"pmatrix{1 & 0 # 0 & 1}", "\\begin{pmatrix}1 & 0 \\\\ 0 & 1\\end{pmatrix}"},
      {"bmatrix{a}", "\\begin{bmatrix}a\\end{bmatrix}"},
      {"dmatrix{a&b#c&d}", "\\begin{vmatrix}a & b \\\\ c & d\\end{vmatrix}"},
      {"cases{1 & x>0 # 0 & x<=0}", "\\begin{cases}1 & x>0 \\\\ 0 & x\\le0\\end{cases}"},
      {"cases{a & b & c}", "\\begin{cases}a & b\\quad c\\end{cases}"},
      {"pile{a # b}", "\\begin{array}{@{}c@{}}a \\\\ b\\end{array}"},
      {"lpile{a # bb}", "\\begin{array}{@{}l@{}}a \\\\ bb\\end{array}"},
      {"rpile{a # bb}", "\\begin{array}{@{}r@{}}a \\\\ bb\\end{array}"},
      {"eqalign{x &= 1 # y &= 2}", "\\begin{aligned}x & =1 \\\\ y & =2\\end{aligned}"},
      {"matrix{a # [b]}", "\\begin{matrix}a \\\\ {}[b]\\end{matrix}"},
      {"a # b", "\\begin{gathered}a \\\\ b\\end{gathered}"},
      {"a &= b # &= c", "\\begin{aligned}a & =b \\\\  & =c\\end{aligned}"},
      {"cases{x & left( x<1 # y & 1}",
       "\\begin{cases}x & {\\left(x<1\\right.} \\\\ y & 1\\end{cases}"},
  });
}

// One symbol gets the narrow accent and several get the stretching one: "hat x" is \hat, "hat
// {xy}" is \widehat. A font word holds until its group ends, so "rm{ab} c" still sets c upright
// while "{rm ab} c" does not.
TEST(Translate, AccentsAndFonts) {
  ExpectTable({
      {"bar z", "\\bar{z}"},
      {"bar {AB}", "\\overline{AB}"},
      {"vec a", "\\vec{a}"},
      {"vec {AB}", "\\overrightarrow{AB}"},
      {"hat x", "\\hat{x}"},
      {"hat {xy}", "\\widehat{xy}"},
      {"tilde x dot x ddot x", "\\tilde{x}\\dot{x}\\ddot{x}"},
      {"acute a grave a check a", "\\acute{a}\\grave{a}\\check{a}"},
      {"dyad {AB}", "\\overleftrightarrow{AB}"},
      {"under x", "\\underline{x}"},
      {"a overline {AB}", "a\\overline{AB}"},
      {"arch {AB}", "\\overset{\\frown}{AB}"},
      {"rm A it B", "\\mathrm{A}B"},
      {"rm{ab} c", "\\mathrm{ab}\\mathrm{c}"},
      {"{rm ab} c", "\\mathrm{ab}c"},
      {"bold x", "\\boldsymbol{x}"},
      {"rm bold x", "\\mathbf{x}"},
      {"bold alpha", "\\boldsymbol{\\alpha}"},
      {"sin x + cos x + log x + ln x", "\\sin x+\\cos x+\\log x+\\ln x"},
      {"SIN x", "\\operatorname{SIN}x"},
      {"max from {x} f", "\\max\\limits_{x}f"},
  });
}

// Blanks only separate words and leave no space behind; ~ and ` are the marks that do. "x<-1" must
// stay a comparison with minus one, although "b <- c" is an arrow. Inside quotes, characters
// special to TeX are escaped, and the dollar sign is written as a command in text and in maths
// alike, so no bare $ comes out.
TEST(Translate, SpacingTextAndSymbols) {
  ExpectTable({
      {"a~b`c", "a~b\\:c"},
      {"a   b", "ab"},
      {"\"speed of light\"", "\\text{speed of light}"},
      {"\"50% & $5_{x}\"", "\\text{50\\% \\& \\textdollar{}5\\_\\{x\\}}"},
      {"\"open", "\\text{open}"},
      {"a le b ge c != d == e", "a\\le b\\ge c\\ne d\\equiv e"},
      {"a <= b >= c", "a\\le b\\ge c"},
      {"a -> b <- c <-> d => e", "a\\rightarrow b\\leftarrow c\\leftrightarrow d\\Rightarrow e"},
      {"x<-1", "x<-1"},
      {"a in A notin B subset C", "a\\in A\\notin B\\subset C"},
      {"a times b div c +- d -+ e", "a\\times b\\div c\\pm d\\mp e"},
      {"1 cdots n, inf, partial", "1\\cdots n,\\infty,\\partial"},
      {"larrow rarrow LARROW RARROW", "\\leftarrow\\rightarrow\\Leftarrow\\Rightarrow"},
      {"box{~~a~~}", "\\boxed{~~a~~}"},
      {"not in", "\\not\\in"},
      {"A rel -> {f} {g} B", "A\\mathrel{\\overset{f}{\\underset{g}{\\rightarrow}}}B"},
      {"A buildrel = {def} B", "A\\mathrel{\\overset{def}{=}}B"},
      {"100$ 50%", "100\\mathdollar50\\%"},
      {"a\\b", "a\\backslash b"},
      // The server breaks the plug-in's markers in the whole answer (Text.h).
      {"error[1] + \"error[2]\"", "error[1]+\\text{error[2]}"},
      {"\"404 Not Found\"", "\\text{404 Not Found}"},
  });
}

// Capital alpha looks like a Latin A and standard TeX has no command for it, so it comes out as an
// upright A. A name counts in lower case, capitalised or all capitals; the mixed "aLPHA" stays
// plain letters.
TEST(Translate, Greek) {
  ExpectTable({
      {"alpha beta gamma", "\\alpha\\beta\\gamma"},
      {"Gamma GAMMA", "\\Gamma\\Gamma"},
      {"Alpha ALPHA", "\\mathrm{A}\\mathrm{A}"},
      {"pi r^2", "\\pi r^{2}"},
      {"omega Omega", "\\omega\\Omega"},
      {"aLPHA", "aLPHA"},
  });
}

// What real files hold: glued keywords, case variants, broken braces, text.
TEST(Translate, MessyScripts) {
  // Some byte strings are split into adjacent literals because a hex escape takes every hex digit
  // after it: "\x85b" would be read as one escape, not as a byte and the letter b. Invisible
  // characters vanish outside quotes, a bad byte shows as "?", and an empty or blank script gives
  // "{}" rather than nothing.
  ExpectTable({
      {"rmA(itg)", "\\mathrm{A}(g)"},
      {"barz", "\\bar{z}"},
      {"baralpha", "\\bar{\\alpha}"},
      {"betabeta", "\\beta\\beta"},
      {"rmbarHI`  ^{2}", "\\overline{\\mathrm{HI}}^{2}\\:"},
      {"rmOAB", "\\mathrm{OAB}"},
      {"a timesm", "a\\times m"},
      {"root3 of x", "\\sqrt[3]{x}"},
      {"11 over20", "\\frac{11}{20}"},
      {"sinx cosx", "\\sin x\\cos x"},
      {"LEFT ( x RIGHT ) TIMES 2 LEQ 3", "{\\left(x\\right)}\\times2\\le3"},
      {"Left ( x Right )", "{\\left(x\\right)}"},
      {"ABCD-EFGH", "ABCD-EFGH"},
      {"g{circ{f RIGHT )", "g\\circ f)"},
      {"LEFT ( g{circ{f RIGHT ) LEFT ( 7 RIGHT )", "{\\left(g\\circ f\\right)}{\\left(7\\right)}"},
      {"3le{x{le6", "3\\le x\\le6"},
      {"a}b", "ab"},
      {"{{x", "x"},
      {"{x^2", "x^{2}"},
      {"{x}^2", "x^{2}"},
      {"{x+1}^2", "{x+1}^{2}"},
      {"X= LEFT { x`left vert `a{le{x{le1 RIGHT }",
       "X={\\left\\{x\\:{\\left|\\:a\\le x\\le1\\right\\}}\\right.}"},
      {"rmA(itg)의`부분`압력은", "\\mathrm{A}(g)\\text{의}\\:\\text{부분}\\:\\text{압력은}"},
      {"box{~~㈎~~}", "\\boxed{~~\\text{㈎}~~}"},
      {"x≤y×2", "x\\le y\\times2"},
      {"a≒b", "a\\fallingdotseq b"},
      {"30°", "30^{\\circ}"},
      {"f′", "f'"},
      {"\xEF\xBB\xBFx", "x"},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xAE"
       "d\xC2\xAD"
       "e\xE3\x80\x80"
       "f",
       "abcdef"},
      {"\xEF\xBF\xBE", "\\text{?}"},
      {"\"a\xE2\x80\x8B"
       "b\xEF\xBF\xBE"
       "c\xFF"
       "d\"",
       "\\text{a b?c?d}"},
      {"INC + rmINC", "INC+\\mathrm{INC}"},
      {"a\xFF"
       "b",
       "a\\text{?}b"},
      {"\xF0\x9F\x98\x80", "\\text{U+1F600}"},
      {"\"\xF0\x9F\x98\x80 ok\"", "\\text{U+1F600 ok}"},
      {"", "{}"},
      {"   ", "{}"},
      {"hello world", "helloworld"},
  });
}

std::string Repeat(const std::string& unit, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += unit;
  return r;
}

// Characters the fonts lack, each its own warning: count of them from
// U+20000 + first, one a blank apart.
std::string ExtensionB(int first, int count) {
  std::string s;
  for (int i = first; i < first + count; ++i) {
    // Each of these code points takes four bytes in UTF-8, five with its blank, so 21 of them make
    // a script of 105 bytes.
    AppendUtf8(s, 0x20000 + static_cast<char32_t>(i));
    // The blank after the last character too lets two such runs be joined without touching.
    s += ' ';
  }
  return s;
}

std::string Hex(int cp) {
  char buf[16];
  // Pads to four digits at least and grows beyond that: 8 gives "U+0008" and 0x1F600 gives
  // "U+1F600". This must match the details in the warnings letter for letter.
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

// What a script's warnings are: their kinds and details, in the order made.
using Said = std::vector<std::pair<WarningKind, std::string>>;
// Leaves out the wording, which follows from kind and detail, so a table row needs to state just
// those two. Order is kept and therefore checked.
Said SaidOf(const std::vector<Warning>& warnings) {
  Said said;
  for (const Warning& w : warnings) said.emplace_back(w.kind, w.detail);
  return said;
}

// Each script must give exactly the listed warnings in that order, so an extra one fails as surely
// as a missing one. Harmless scripts are listed with no warnings to catch false alarms. One slip
// can earn several: in the row with an open quote, the text swallows the closing brace, so the
// brace is reported as well, and the TeX commands come last.
TEST(Translate, RepairsAreReportedByKind) {
  using K = WarningKind;
  const struct {
    std::string script;
    Said said;
  } cases[] = {
      {"x^2+1", {}},
      {"p LOR q -> sim r + 1,000 + ^3sqrt 8", {}},
      {"{x", {{K::BraceNotClosed, ""}}},
      {"matrix{a & b", {{K::BraceNotClosed, ""}}},
      {"left ( { a right )", {{K::BraceClosedAtRight, ""}}},
      {"matrix{ left ( a & b }", {{K::BraceNotClosedInCell, ""}, {K::LeftWithoutRight, ""}}},
      {"x}", {{K::StrayBrace, ""}}},
      {"x right )", {{K::RightWithoutLeft, ""}}},
      {"x over right )", {{K::RightWithoutLeft, ""}}},
      {"left ( x", {{K::LeftWithoutRight, ""}}},
      {"bigg x", {{K::BiggWithoutBracket, ""}}},
      {"\"open", {{K::QuoteNotClosed, ""}}},
      {"x" + Repeat("^2", 40), {{K::ScriptsTooDeep, ""}}},
      {Repeat("a over ", 40) + "b", {{K::FractionsTooDeep, ""}}},
      {Repeat("sqrt ", 50) + "x", {{K::ConstructsTooDeep, ""}}},
      {"a\xFF", {{K::NotUtf8, ""}}},
      {"\"a\xFF\"", {{K::NotUtf8, ""}}},
      {"LEFT \xEE\x81\x8D x RIGHT |", {{K::PrivateUseBracket, "U+E04D"}}},
      {"\xEE\x80\x80", {{K::PrivateUseCharacter, "U+E000"}}},
      {"\xF0\x9F\x98\x80", {{K::CharacterNotSet, "U+1F600"}}},
      {"\"\xF0\xA0\x80\x80\"", {{K::CharacterNotSet, "U+20000"}}},
      {"\\frac{a}{b}", {{K::TexCommands, "\\frac"}}},
      {"\\frac12 + \\sqrt x + \\alpha \\beta \\gamma \\frac",
       {{K::TexCommands, "\\frac, \\sqrt, \\alpha, \\beta, ..."}}},
      // The same repair made again is said once; another code point is another warning.
      {"x } } } right ) right ]", {{K::StrayBrace, ""}, {K::RightWithoutLeft, ""}}},
      {"\xF0\x9F\x98\x80 \xF0\x9F\x98\x81 \xF0\x9F\x98\x80",
       {{K::CharacterNotSet, "U+1F600"}, {K::CharacterNotSet, "U+1F601"}}},
      {"{\\frac 1 2 \"a }",
       {{K::QuoteNotClosed, ""}, {K::BraceNotClosed, ""}, {K::TexCommands, "\\frac"}}},
      // Scripts damaged before they reached the document.
      {"a\bb + c\x01\x7F + d\te", {{K::ControlCharacters, "U+0008, U+0001, U+007F"}}},
      {"x+y\r\n\tz", {}},
      {"ext{Re} + ar{eta} + egin{cases} + mathbb{R} + frac{1}{2}",
       {{K::CommandWithoutBackslash, "ext{, ar{, egin{, mathbb{, ..."}}},
      {"bar{x} + sqrt{2} + text + ext", {}},
      {"\\text{a}", {}},  // the backslash is there: not a damaged name
      {"lim _{x to 0} f(x)", {{K::ToInLimit, ""}}},
      {"lim _{x -> 0} f(x) + sum _{i=1} to {n}", {}},
      {ExtensionB(0, 21), [] {
         // Twenty entries are the most a list holds. With 21 distinct characters, 19 keep their
         // own entry and the twentieth becomes the summary, which counts the other 2.
         Said said;
         for (int i = 0; i < 19; ++i) said.emplace_back(K::CharacterNotSet, Hex(0x20000 + i));
         said.emplace_back(K::MoreOnEquation, "2");
         return said;
       }()},
  };
  // The document's bound is the server's, tested there.
  std::set<WarningKind> reached = {K::MoreInDocument};
  for (const auto& c : cases) {
    Translation t = Translate(c.script);
    EXPECT_EQ(SaidOf(t.warnings), c.said) << "script: " << c.script.substr(0, 60);
    for (const Warning& w : t.warnings) {
      // The text must be the catalog's own wording for this kind and detail, not something put
      // together elsewhere.
      EXPECT_EQ(w.text, MakeWarning(w.kind, w.detail).text);
      reached.insert(w.kind);
    }
  }
  // Comparing sizes is enough, as the set drops repeats. A kind newly added to the catalog fails
  // here until some row above produces it.
  EXPECT_EQ(reached.size(), AllWarningKinds().size()) << "a kind no script reaches";
}

// However many distinct warnings a script earns, it lists kMaxWarnings at
// most, the last then counting the rest; the TeX still sets every character.
TEST(Translate, AnEquationListsAtMostItsBoundOfWarnings) {
  const struct {
    std::string script;
    // Counts the summary entry as well, when there is one.
    size_t listed;
    // The number of distinct warnings without an entry of their own, zero when all fit. Making
    // room for the summary displaces one more: 21 warnings leave 2 out, not 1.
    int omitted;
  } cases[] = {
      {ExtensionB(0, 19), 19, 0},
      {ExtensionB(0, 20), 20, 0},
      {ExtensionB(0, 21), 20, 2},
      // The same characters again add nothing; the TeX commands' warning, made last, is counted.
      {ExtensionB(0, 20) + ExtensionB(0, 20) + "\\frac12", 20, 2},
      {ExtensionB(0, 30000), 20, 30000 - 19},
  };
  for (const auto& c : cases) {
    // The cut at 40 bytes falls after eight whole characters with their blanks, so the trace never
    // shows half a character.
    SCOPED_TRACE(c.script.substr(0, 40) + " (" + std::to_string(c.script.size()) + " bytes)");
    Translation t = Translate(c.script);
    // ASSERT, because back() below must not be called on an empty list.
    ASSERT_EQ(t.warnings.size(), c.listed);
    EXPECT_EQ(t.omitted, c.omitted);
    const Warning& last = t.warnings.back();
    if (c.omitted) {
      EXPECT_EQ(last.kind, WarningKind::MoreOnEquation);
      EXPECT_EQ(last.detail, std::to_string(c.omitted));
    } else {
      EXPECT_EQ(last.kind, WarningKind::CharacterNotSet);
    }
    // The last entry is left out since it may be the summary. The others must be the earliest
    // characters in script order, with no gaps.
    for (size_t i = 0; i + 1 < t.warnings.size(); ++i)
      EXPECT_EQ(t.warnings[i].detail, Hex(0x20000 + static_cast<int>(i)));
    // A character without a warning of its own still appears in the TeX as its code.
    EXPECT_NE(t.tex.find("U+20000"), std::string::npos);
  }
  // The last of the 30000 is U+20000 plus 29999, which is 0x752F in hex, hence U+2752F. It lies
  // far past the last listed warning and must still be written.
  EXPECT_NE(Translate(ExtensionB(0, 30000)).tex.find("U+2752F"), std::string::npos);
}

// Readings for scripts that other programs wrote.
TEST(Translate, ReadsWhatGeneratorsWrite) {
  // After "=", a comma, an opening bracket or at the start there is no base to the left, so a
  // script there belongs to what follows, on an empty base. After a letter it stays with that
  // letter even across a blank. Neighbouring superscript characters join into one script, so the
  // two after "10" give 10^{10}. The double-struck small a falls back to bold, as \mathbb has
  // capitals only.
  ExpectTable({
      // Left scripts after an operator, a relation, a comma or an opening bracket.
      {"P(X=k) = _{n} C _{k}", "P(X=k)={}_{n}C_{k}"},
      {"_{n} P _{r}", "{}_{n}P_{r}"},
      {"a, _{5} C _{2}", "a,{}_{5}C_{2}"},
      {"( _{n} C _{k} )", "({}_{n}C_{k})"},
      {"x _{1} + y _{2}", "x_{1}+y_{2}"},
      {"x^2 = y^2", "x^{2}=y^{2}"},
      // Colour needs a package the preamble does not load: the content stays.
      {"COLOR {255,0,0} {x+y}", "x+y"},
      {"a + color {0,0,255} {b over c}", "a+\\frac{b}{c}"},
      // Characters with an obvious math form.
      {"\xC2\xB5 m", "\\mu m"},
      {"\xC2\xAC p", "\\neg p"},
      {"\xC2\xA9", "\\text{\\copyright}"},
      {"\xF0\x9D\x90\x80 \xF0\x9D\x90\x9A", "\\mathbf{A}\\mathbf{a}"},
      {"\xF0\x9D\x94\xB8 \xF0\x9D\x95\x92", "\\mathbb{A}\\mathbf{a}"},
      {"\xF0\x9D\x92\x9C", "\\mathcal{A}"},
      {"\xF0\x9D\x94\x84", "\\mathfrak{A}"},
      {"\xF0\x9D\x91\x8E", "a"},
      {"\xF0\x9D\x9B\x82", "\\boldsymbol{\\alpha}"},
      {"\xF0\x9D\x9F\x8E", "\\mathbf{0}"},
      {"\xF0\x9D\x9A\xA4", "\\imath"},
      // Superscript and subscript characters are scripts.
      {"x\xC2\xB2 + y\xC2\xB3", "x^{2}+y^{3}"},
      {"10\xC2\xB9\xE2\x81\xB0", "10^{10}"},
      {"a\xE2\x82\x81 + a\xE2\x82\x99", "a_{1}+a_{n}"},
      {"x\xE2\x81\xBB\xC2\xB9", "x^{-1}"},
      {"= \xC2\xB2", "={}^{2}"},
  });
}

// Structural check of TeX: braces balance (escaped ones aside), \left and
// \right pair up inside every group, \begin and \end nest, and no "$".
TEST(Translate, OutputIsWellFormedForTheCorpusShapes) {
  // Brackets, braces and cells that cross each other, where a repair could easily close things in
  // the wrong order. Only the structure is checked, so the exact repair may change without
  // breaking this test.
  for (const char* s : {
           "LEFT { y` LEFT  `5 LEQ  y LEQ  21 RIGHT } RIGHT .",
           "f LEFT ( x RIGHT ) = {cases{3x-8&~ LEFT ( x{le} {3} over {2} RIGHT )#x ^{2}}}",
           "LEFT ( f ^{-1} circ{f ^{-1} RIGHT ) LEFT ( 3 RIGHT ) =2",
           "matrix{ {a # b} & c }",
           "left ( { a right )",
           "{ left ( a } right )",
           "cases{ a{ & b # c}",
           "left ( cases{ a right ) }",
           "}}}{{{",
           "right right left left",
       }) {
    EXPECT_EQ(StructureError(ToTex(s)), "") << s << " -> " << ToTex(s);
  }
}

// Whatever the input, the output is well formed: random soups of the
// language's own pieces, deterministic seed.
TEST(Translate, RandomScriptsStayWellFormed) {
  // Braces and "[" are listed twice, which doubles their odds. The pieces mix openers without
  // closers, glued keywords, a lone quote, a bad byte and raw TeX commands.
  const std::vector<std::string> pieces = {"{",          "}",       "{",         "}",
                                           "left",       "right",   "LEFT",      "RIGHT",
                                           "(",          ")",       "|",         "[",
                                           "]",          "<",       ">",         ".",
                                           "&",          "#",       "^",         "_",
                                           "'",          "over",    "atop",      "choose",
                                           "sqrt",       "root",    "of",        "from",
                                           "to",         "sum",     "int",       "lim",
                                           "matrix",     "cases",   "pile",      "eqalign",
                                           "bar",        "vec",     "rm",        "it",
                                           "bold",       "x",       "12",        "alpha",
                                           "\"t",        "\"",      "~",         "`",
                                           "le",         "->",      "times",     "bigg",
                                           "box",        "binom",   "lsub",      "lsup",
                                           "not",        "deg",     "prime",     "\\",
                                           "$",          "%",       "의",        "\xFF",
                                           "barz",       "rmA",     "root3",     "over20",
                                           "pmatrix",    "dmatrix", "lpile",     "sub",
                                           "sup",        "rel",     "buildrel",  "overbrace",
                                           "underbrace", "BENZENE", "BIGOMINUS", "LOR",
                                           "sim",        "1,000",   "<<<",       "\\frac",
                                           "\\sqrt",     "[",       "\\left",    "\xEE\x81\x8D",
                                           "≃",          "⌬"};
  // The standard fixes the numbers this engine yields for a seed, and plain % is used instead of a
  // distribution, whose results may differ between libraries. A failing script therefore comes
  // back on every run, but adding or removing a piece changes which scripts are drawn.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 3000; ++round) {
    std::string script;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
      script += pieces[rng() % pieces.size()];
      // One time in three on average no blank follows, so pieces run together and words such as
      // "rmbar" arise.
      if (rng() % 3) script += ' ';
    }
    std::string tex = ToTex(script);
    // Stops at the first bad script, which is printed with its TeX so that it can be copied into a
    // table above.
    ASSERT_EQ(StructureError(tex), "") << "script: " << script << "\ntex: " << tex;
  }
}

// A line is written out as it goes; around that point it reads the same.
TEST(Translate, LongLinesReadLikeShortOnes) {
  auto repeat = [](const std::string& unit, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += unit;
    return r;
  };
  // The counts fall just below, on and just above 32 and 64, with 200 well beyond them.
  for (int n : {1, 31, 32, 33, 63, 64, 65, 200}) {
    // The script has to reach back over the ~ to the last a, while "over" finds only the space
    // before it and gets an empty numerator. For n = 2 the result is "a~a^{2}~\frac{}{b}". An a
    // written out too early could no longer take the script.
    EXPECT_EQ(ToTex(repeat("a ~", n) + " ^2 over b"), repeat("a~", n - 1) + "a^{2}~\\frac{}{b}")
        << n;
    // After a long run, "sim" must still be seen to follow "=", which puts it in braces, and
    // "over" must still take b alone.
    EXPECT_EQ(ToTex(repeat("a ", n) + "= sim b over c"), repeat("a", n) + "={\\sim}\\frac{b}{c}")
        << n;
    // However many spaces lie between, the script goes to x and the spaces move behind it.
    EXPECT_EQ(ToTex("x" + repeat("~", n) + "^2"), "x^{2}" + repeat("~", n)) << n;
  }
}

// Deepest nesting of braces, \left and \begin: TeX gives up at 255 levels.
int Depth(const std::string& tex) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < tex.size(); ++i) {
    // The next character must not be a letter, or \leftarrow would count as a level. Reading one
    // past the match is fine at the very end, where a std::string yields a zero character.
    if (tex.compare(i, 5, "\\left") == 0 && !std::isalpha(static_cast<unsigned char>(tex[i + 5])))
      ++depth;
    if (tex.compare(i, 6, "\\right") == 0 && !std::isalpha(static_cast<unsigned char>(tex[i + 6])))
      --depth;
    if (tex.compare(i, 6, "\\begin") == 0) ++depth;
    if (tex.compare(i, 4, "\\end") == 0) --depth;
    // Comes after the command checks, which need to see the backslash. Skipping the next character
    // keeps \{ and \} out of the count. A level opened by \left or \begin is recorded in deepest
    // on the next plain character.
    if (tex[i] == '\\') {
      ++i;
      continue;
    }
    if (tex[i] == '{') ++depth;
    if (tex[i] == '}') --depth;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

TEST(Translate, DeepNestingIsFlattenedNotFatal) {
  auto repeat = [](const std::string& unit, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += unit;
    return r;
  };
  // Every element is a std::string, which the braced list needs to have a single type. The
  // temporaries live until the loop ends.
  for (const std::string& script : {
           std::string(100000, '{') + "x",
           repeat("sqrt ", 10000) + "x",
           repeat("{a over ", 300) + "x",
           repeat("left ( ", 300) + "x" + repeat(" right )", 300),
           repeat("x^{", 300) + "x",
           repeat("matrix{", 200) + "a & b",
           repeat("a over ", 3000) + "b",
           "x" + repeat("^2", 3000),
           repeat("{a over left( sqrt {x^{bar y", 60),
       }) {
    kelvo::eqn::Translation t = Translate(script);
    EXPECT_EQ(StructureError(t.tex), "") << script.substr(0, 40);
    // Stays 55 levels under TeX's own limit, which leaves room for the groups an equation is set
    // inside.
    EXPECT_LE(Depth(t.tex), 200) << script.substr(0, 40);
    // Flattening must not be silent. The balanced rows, such as the paired left and right, have no
    // other slip to report, so their warning has to come from the depth itself.
    EXPECT_FALSE(t.warnings.empty()) << script.substr(0, 40);
  }
}

}  // namespace
