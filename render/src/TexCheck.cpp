/*
 * Decides from its text alone whether an equation's math may go to TeX, and words the refusal when
 * it may not. CheckMath first tests the whole string for its length and for ^^, then walks it once
 * from left to right, looking up each control sequence in AllowedCommands and each \begin or \end
 * name in AllowedEnvironments. The first thing not taken ends the walk and goes through
 * MakeRefusal, which fills the kind's text from the catalog. Both lists are built at first use,
 * sorted for binary search and shared from then on; nothing else is kept between calls.
 */
#include "render/TexCheck.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "eqn/Warnings.h"

namespace kelvo::render {
namespace {

// What the translator writes: its keyword table, its math characters, its
// pictures and constructs (render/tests/check_test.cpp reads the
// translator's sources and runs it to keep this true). Control symbols are
// their character: "\\" is \\, "{" is \{.
constexpr std::string_view kTranslator[] = {
    "\"", "#", "%", "&", "'", ":", "\\", "_", "{", "|", "}", "Bumpeq", "Cap", "Cup", "Delta",
    "Downarrow", "Finv", "Game", "Gamma", "Im", "Lambda", "Large", "Leftarrow", "Leftrightarrow",
    "Lleftarrow", "Longleftarrow", "Longleftrightarrow", "Longrightarrow", "Lsh", "Omega", "Phi",
    "Pi", "Psi", "Re", "Rightarrow", "Rrightarrow", "Rsh", "Sigma", "Subset", "Supset", "Theta",
    "Uparrow", "Updownarrow", "Upsilon", "Vdash", "Vvdash", "Xi", "acute", "aleph", "alpha",
    "amalg", "angle", "approx", "approxeq", "arccos", "arcsin", "arctan", "arg", "ast", "asymp",
    "backepsilon", "backprime", "backsim", "backsimeq", "backslash", "bar", "barwedge", "because",
    "begin", "beta", "beth", "between", "bigcap", "bigcirc", "bigcup", "bigg", "bigodot",
    "bigoplus", "bigotimes", "bigsqcup", "biguplus", "bigvee", "bigwedge", "binom", "blacklozenge",
    "blacksquare", "blacktriangle", "blacktriangledown", "blacktriangleleft", "blacktriangleright",
    "bmod", "boldsymbol", "bot", "bowtie", "boxdot", "boxed", "boxminus", "boxplus", "boxtimes",
    "bullet", "bumpeq", "cap", "cdot", "cdots", "check", "checkmark", "chi", "circ", "circeq",
    "circle", "circlearrowleft", "circlearrowright", "circledast", "circledcirc", "circleddash",
    "complement", "cong", "coprod", "copyright", "cos", "cosh", "cot", "coth", "csc", "cup",
    "curlyeqprec", "curlyeqsucc", "curlyvee", "curlywedge", "curvearrowleft", "curvearrowright",
    "dagger", "daleth", "dashv", "ddagger", "ddot", "ddots", "deg", "delta", "det", "dfrac",
    "diagdown", "diagup", "diamond", "diamondsuit", "digamma", "dim", "div", "divideontimes", "dot",
    "doteq", "doteqdot", "dotplus", "doublebarwedge", "downarrow", "downdownarrows",
    "downharpoonleft", "downharpoonright", "ell", "emptyset", "end", "ensuremath", "epsilon",
    "eqcirc", "eqsim", "eqslantgtr", "eqslantless", "equiv", "eta", "eth", "exists", "exp",
    "fallingdotseq", "forall", "frac", "frown", "gamma", "gcd", "ge", "genfrac", "geqq", "geqslant",
    "gg", "ggg", "gimel", "gnapprox", "gneq", "gneqq", "gnsim", "grave", "gtrapprox", "gtrdot",
    "gtreqless", "gtreqqless", "gtrless", "gtrsim", "hat", "hbar", "hbox", "hom", "hookleftarrow",
    "hookrightarrow", "huge", "iff", "iiint", "iint", "imath", "implies", "in", "inf", "infty",
    "int", "intercal", "iota", "jmath", "kappa", "ker", "lambda", "langle", "large", "lceil",
    "ldots", "le", "left", "leftarrow", "leftarrowtail", "leftharpoondown", "leftharpoonup",
    "leftleftarrows", "leftrightarrow", "leftrightarrows", "leftrightharpoons",
    "leftrightsquigarrow", "leftthreetimes", "leqq", "leqslant", "lessapprox", "lessdot",
    "lesseqgtr", "lesseqqgtr", "lessgtr", "lesssim", "lfloor", "lg", "lim", "liminf", "limits",
    "limsup", "ll", "llcorner", "lll", "ln", "lnapprox", "lneq", "lneqq", "lnot", "lnsim", "log",
    "longleftarrow", "longleftrightarrow", "longmapsto", "longrightarrow", "looparrowleft",
    "looparrowright", "lozenge", "lrcorner", "ltimes", "maltese", "mapsto", "mathbb", "mathbf",
    "mathbin", "mathcal", "mathchoice", "mathdollar", "mathfrak", "mathop", "mathord", "mathrel",
    "mathring", "mathrm", "max", "measuredangle", "mho", "mid", "min", "mkern", "models", "mp",
    "mu", "multimap", "nLeftarrow", "nLeftrightarrow", "nRightarrow", "nVDash", "nVdash", "nabla",
    "ncong", "ne", "nearrow", "neg", "nexists", "ngeq", "ngtr", "ni", "nleftarrow",
    "nleftrightarrow", "nleq", "nless", "nmid", "nolimits", "not", "notin", "nparallel", "nprec",
    "nrightarrow", "nsim", "nsubseteq", "nsucc", "nsupseteq", "ntriangleleft", "ntrianglelefteq",
    "ntriangleright", "ntrianglerighteq", "nu", "nvDash", "nvdash", "nwarrow", "odot", "oint",
    "omega", "ominus", "operatorname", "oplus", "oslash", "otimes", "overbrace",
    "overleftrightarrow", "overline", "overrightarrow", "overset", "parallel", "partial", "perp",
    "phi", "pi", "pitchfork", "pm", "prec", "precapprox", "preccurlyeq", "preceq", "precnapprox",
    "precneqq", "precnsim", "precsim", "prod", "propto", "psi", "put", "qbezier", "quad", "rangle",
    "rceil", "rfloor", "rho", "right", "rightarrow", "rightarrowtail", "rightharpoondown",
    "rightharpoonup", "rightleftarrows", "rightleftharpoons", "rightrightarrows", "rightsquigarrow",
    "rightthreetimes", "risingdotseq", "rtimes", "searrow", "sec", "setlength", "setminus", "sigma",
    "sim", "simeq", "sin", "sinh", "smile", "sphericalangle", "sqcap", "sqcup", "sqrt", "sqsubset",
    "sqsubseteq", "sqsupset", "sqsupseteq", "square", "star", "subset", "subseteq", "subseteqq",
    "subsetneq", "subsetneqq", "succ", "succapprox", "succcurlyeq", "succeq", "succnapprox",
    "succneqq", "succnsim", "succsim", "sum", "sup", "supset", "supseteq", "supseteqq", "supsetneq",
    "supsetneqq", "surd", "swarrow", "tan", "tanh", "tau", "text", "textasciicircum",
    "textasciitilde", "textbackslash", "textbar", "textdollar", "textgreater", "textless",
    "textpertenthousand", "textstyle", "tfrac", "therefore", "theta", "tilde", "times", "to", "top",
    "triangle", "triangledown", "triangleleft", "trianglelefteq", "triangleq", "triangleright",
    "trianglerighteq", "twoheadleftarrow", "twoheadrightarrow", "ulcorner", "underbrace",
    "underline", "underset", "unitlength", "uparrow", "updownarrow", "upharpoonleft",
    "upharpoonright", "uplus", "upsilon", "upuparrows", "urcorner", "vDash", "varepsilon",
    "varkappa", "varnothing", "varphi", "varpi", "varrho", "varsigma", "vartheta", "vartriangle",
    "vartriangleleft", "vartriangleright", "vcenter", "vdash", "vdots", "vec", "vee", "veebar",
    "wedge", "widehat", "widetilde", "wp", "wr", "xi", "zeta",
    // The text accents of its accented letters, and the dotless i and j under them.
    "`", "^", "~", "=", ".", "H", "c", "d", "r", "u", "v", "i", "j"};

// Standard math the translator does not write but TeX typed by hand uses:
// spacing, sizes, styles, fonts, fractions, accents, dots and delimiters of
// LaTeX, amsmath and amssymb. None reads or writes a file, defines a macro
// or changes a category code.
constexpr std::string_view kStandardMath[] = {",",
                                              ";",
                                              "!",
                                              " ",
                                              "$",
                                              "qquad",
                                              "big",
                                              "Big",
                                              "Bigg",
                                              "bigl",
                                              "bigr",
                                              "Bigl",
                                              "Bigr",
                                              "biggl",
                                              "biggr",
                                              "Biggl",
                                              "Biggr",
                                              "middle",
                                              "displaystyle",
                                              "scriptstyle",
                                              "scriptscriptstyle",
                                              "mathit",
                                              "mathsf",
                                              "mathtt",
                                              "mathnormal",
                                              "textrm",
                                              "textbf",
                                              "textit",
                                              "cfrac",
                                              "dbinom",
                                              "tbinom",
                                              "breve",
                                              "dddot",
                                              "overleftarrow",
                                              "underleftarrow",
                                              "underrightarrow",
                                              "underleftrightarrow",
                                              "xleftarrow",
                                              "xrightarrow",
                                              "gets",
                                              "dots",
                                              "dotsb",
                                              "dotsc",
                                              "prime",
                                              "lvert",
                                              "rvert",
                                              "lVert",
                                              "rVert",
                                              "lbrace",
                                              "rbrace",
                                              "vert",
                                              "Vert",
                                              "colon",
                                              "pmod",
                                              "pod",
                                              "substack",
                                              "stackrel",
                                              "hline",
                                              "leq",
                                              "geq",
                                              "neq",
                                              "varGamma",
                                              "varDelta",
                                              "varTheta",
                                              "varLambda",
                                              "varXi",
                                              "varPi",
                                              "varSigma",
                                              "varUpsilon",
                                              "varPhi",
                                              "varPsi",
                                              "varOmega",
                                              "Pr",
                                              "injlim",
                                              "projlim"};

// The environments of the translator's matrices, piles and pictures, and of amsmath's inline math.
constexpr std::string_view kEnvironments[] = {
    "Bmatrix",  "Vmatrix", "aligned", "alignedat", "array",       "bmatrix", "cases",
    "gathered", "matrix",  "picture", "pmatrix",   "smallmatrix", "split",   "vmatrix"};

// The order is by bytes, capitals before small letters, and is the one Has searches in. The views
// are not copies of the text: they point at the string literals of the tables above, which last as
// long as the program.
std::vector<std::string_view> SortedUnique(std::vector<std::string_view> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// SORTED must come from SortedUnique, since a binary search over an unsorted list misses names
// that are there. The whole name must match, with case: "Gamma" and "gamma" are separate entries,
// and "gam" is neither.
bool Has(const std::vector<std::string_view>& sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

// ASCII only and independent of the locale, to match the characters TeX joins into a control word
// by default. Digits and "@" are not among them, so "\alpha2" is the command "alpha" and then a
// plain 2. Were this wider than TeX's own rule, the name looked up would not be the one TeX runs.
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Makes a byte that cannot be printed readable in a message: 0x07 gives "U+0007". It takes an
// unsigned char because a negative char would be widened to a long hexadecimal number.
std::string CodePoint(unsigned char c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", c);
  return buf;
}

// The two wordings of one kind of refusal. "{}" marks where the detail goes; the notation entry
// has none, as its text already names what was found. A new CheckKind needs an entry in the
// catalog below, or MakeRefusal words it as a refused command.
struct Texts {
  CheckKind kind;
  const char* korean;
  const char* english;
};

// The Korean for whoever opens the equation; the English for the log.
constexpr Texts kCatalog[] = {
    {CheckKind::Command,
     "수식의 TeX에 수식 그림에 쓰지 않는 명령 {} 이(가) 있어 TeX로 조판하지 않았습니다. 원본 "
     "수식을 확인하세요.",
     "{} is not among the control sequences equations are made of; TeX was not run"},
    {CheckKind::Environment,
     "수식의 TeX에 수식 그림에 쓰지 않는 환경 {} 이(가) 있어 TeX로 조판하지 않았습니다. 원본 "
     "수식을 확인하세요.",
     "{} is not among the environments equations are made of; TeX was not run"},
    {CheckKind::Notation,
     "수식의 TeX에 문자를 번호로 적는 ^^ 표기가 있어 TeX로 조판하지 않았습니다. 원본 수식을 "
     "확인하세요.",
     "the ^^ notation (a character by its code) is not taken; TeX was not run"},
    {CheckKind::Character,
     "수식의 TeX에 쓸 수 없는 문자 {} 이(가) 있어 TeX로 조판하지 않았습니다. 원본 수식을 "
     "확인하세요.",
     "the character {} is not taken inside an equation; TeX was not run"},
    {CheckKind::TooLong,
     "수식이 너무 길어({}바이트) TeX가 한 줄로 읽을 수 없습니다. 원본 문서에서 수식을 나누어 "
     "주세요.",
     "the equation is too long for TeX's line buffer: {} bytes"},
    {CheckKind::Output,
     "수식 그림에 파일이나 장치에 닿는 내용({})이 들어 있어 내보내지 않았습니다. 원본 수식을 "
     "확인하세요.",
     "the rendering holds {}, which reaches files or devices; it was not kept"},
};

}  // namespace

const std::vector<std::string_view>& AllowedCommands() {
  // Built by the first caller and never changed, so the reference stays valid and later calls cost
  // nothing; C++ lets only one thread run the initializer. A name may stand in both tables, since
  // SortedUnique drops the second. A command added to either table is allowed from the next build
  // on, with no other place to edit.
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v(std::begin(kTranslator), std::end(kTranslator));
    v.insert(v.end(), std::begin(kStandardMath), std::end(kStandardMath));
    return SortedUnique(std::move(v));
  }();
  return all;
}

const std::vector<std::string_view>& AllowedEnvironments() {
  // The braces hold two pointers, which select the vector's constructor from a range, not a list
  // of two names.
  static const std::vector<std::string_view> all =
      SortedUnique({std::begin(kEnvironments), std::end(kEnvironments)});
  return all;
}

CheckRefusal MakeRefusal(CheckKind kind, std::string_view detail) {
  // Starts at the first entry so that T is never null. A kind with no entry keeps its own value in
  // the refusal but borrows the command wording.
  const Texts* t = &kCatalog[0];
  for (const auto& e : kCatalog)
    if (e.kind == kind) t = &e;
  CheckRefusal r;
  r.kind = kind;
  r.detail = detail;
  // English comes first because the text shown to the reader ends with it in parentheses.
  r.english = eqn::FillDetail(t->english, detail);
  r.text = eqn::FillDetail(t->korean, detail) + " (" + r.english + ")";
  return r;
}

// Returns nothing when the math may be typeset, else the first reason against it. Since the tests
// run in order, an overlong string is reported as too long whatever it holds, and a "^^" anywhere
// comes before a bad command that stands earlier. Only the form is judged: unbalanced braces, or a
// command used wrongly, are left for TeX to report.
std::optional<CheckRefusal> CheckMath(std::string_view math) {
  if (math.size() + 2 > kMaxMathBytes)  // with its two $
    return MakeRefusal(CheckKind::TooLong, std::to_string(math.size() + 2));
  // ^^ first and everywhere: TeX reads ^^5c as a backslash even inside a
  // control sequence's name, so no later step could see what it spells.
  if (math.find("^^") != std::string_view::npos) return MakeRefusal(CheckKind::Notation, "^^");
  const auto& commands = AllowedCommands();
  const auto& environments = AllowedEnvironments();
  for (size_t i = 0; i < math.size(); ++i) {
    // Unsigned, so that the bytes of UTF-8 text count as 0x80 and above. As a signed char they
    // would be negative and fall under the control character test below.
    unsigned char c = math[i];
    // MathLine puts the math between two "$", so a bare one inside would end the math early and
    // leave the rest as text. "\$" does not get here: the step over a control sequence takes its
    // "$" along.
    if (c == '$') return MakeRefusal(CheckKind::Character, "$");
    // Tab and the line ends are ordinary blanks in math, and MathLine makes spaces of the line
    // ends.
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
      return MakeRefusal(CheckKind::Character, CodePoint(c));
    if (c != '\\') continue;
    // A backslash at the very end would join the "$" that MathLine adds into "\$", and the math
    // would never close.
    if (i + 1 == math.size()) return MakeRefusal(CheckKind::Command, "\\");
    // As TeX reads it, a name is either a run of letters or exactly one other character. In
    // "\\alpha" the name is the second backslash, and "alpha" after it is plain letters, not a
    // command.
    size_t start = i + 1, end = start + 1;
    if (Letter(math[start]))
      while (end < math.size() && Letter(math[end])) ++end;
    std::string_view name = math.substr(start, end - start);
    unsigned char first = name[0];
    // The range test also picks the wording: a control byte or a byte of a UTF-8 character is
    // shown by its number, so a backslash before a tab reads "\U+0009". A printable name is shown
    // as it was typed.
    if (first < 0x20 || first >= 0x7F || !Has(commands, name))
      return MakeRefusal(CheckKind::Command, first < 0x20 || first >= 0x7F
                                                 ? "\\" + CodePoint(first)
                                                 : "\\" + std::string(name));
    i = end - 1;
    if (name != "begin" && name != "end") continue;
    // The environment's name, as TeX takes the argument: blanks, then a group.
    size_t open = end;
    while (open < math.size() &&
           std::string_view(" \t\r\n").find(math[open]) != std::string_view::npos)
      ++open;
    // A star counts as part of the name so that a refusal can show "align*" whole. With
    // "\begin{matrix}", OPEN is 6 and CLOSE stops at 13, which leaves the six letters between.
    // When the math ends before any brace, CLOSE lies past the end, and the size tests here and
    // below keep it from being read.
    size_t close = open + 1;
    while (close < math.size() && (Letter(math[close]) || math[close] == '*')) ++close;
    bool named =
        open < math.size() && math[open] == '{' && close < math.size() && math[close] == '}';
    // The name is cut out only when both braces are there: substr throws if its start is past the
    // end, as it would be for a "\begin" that ends the math.
    std::string_view env = named ? math.substr(open + 1, close - open - 1) : std::string_view();
    // Anything but letters and stars between the braces is refused too, so a name built by a
    // command or padded with blanks does not pass. The message then shows just "\begin" or "\end",
    // as there is no whole name to quote.
    if (!named || !Has(environments, env))
      return MakeRefusal(
          CheckKind::Environment,
          "\\" + std::string(name) + (named ? "{" + std::string(env) + "}" : std::string()));
    // On the closing brace, so the walk goes on after it. What follows, such as the "{cc}" of an
    // array, is checked like the rest of the math.
    i = close;
  }
  return std::nullopt;
}

}  // namespace kelvo::render
