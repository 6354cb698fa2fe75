/*
 * Finds the Keyword for a word of an equation script or for a LaTeX command typed into one; the
 * Keyword tells the construct's kind and the TeX to write. The spellings sit in static tables,
 * which Index turns into hash maps on the first lookup: exact spellings, lower-cased spellings and
 * TeX command names. FindKeyword takes a whole word, LongestKeywordPrefix cuts a keyword off the
 * front of a run by trying ever shorter prefixes with FindKeyword, and FindTexCommand uses the TeX
 * map alone. The pointers handed out lead into the tables or into Index, so callers own nothing.
 */
#include "Keywords.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo::eqn {

// Drawn in picture mode (Symbols.cpp).
extern const char kBenzeneTex[];
// The length of these arrays is not known here, so the table can only refer to their start. They
// must end in a null character, since Index reads them as text when it looks for command names.
extern const char kHouseTex[];
extern const char kRightAngleArcTex[];

namespace {

using K = KwKind;

// A sign amssymb has only in text size, set larger in display and text style.
#define KELVO_LARGE(sign)                                                                         \
  "\\mathop{\\mathchoice{\\vcenter{\\hbox{\\huge\\ensuremath{" sign                               \
  "}}}}"                                                                                          \
  "{\\vcenter{\\hbox{\\Large\\ensuremath{" sign "}}}}{\\vcenter{\\hbox{\\large\\ensuremath{" sign \
  "}}}}{" sign "}}"
// Values for a Keyword's exact_case, so that a table row says which map it goes to. With kExact
// only the spelling given matches; with kAny every mix of cases does, so "over", "Over" and "OVER"
// are one keyword.
constexpr bool kExact = true;
constexpr bool kAny = false;

// Keywords whose case carries meaning (Greek, arrows, lim/Lim) are exact;
// the rest match in any case, as real scripts write LEFT, TIMES, LEQ.
const Keyword kTable[] = {
    // Structure.
    {"over", kAny, K::Over, ""},
    {"atop", kAny, K::Atop, ""},
    {"choose", kAny, K::Choose, ""},
    {"binom", kAny, K::Binom, "\\binom"},
    {"overbrace", kAny, K::Brace, "\\overbrace|^"},
    {"underbrace", kAny, K::Brace, "\\underbrace|_"},
    {"sqrt", kAny, K::Sqrt, ""},
    {"root", kAny, K::Root, ""},
    {"of", kAny, K::Of, ""},
    {"sup", kAny, K::Sup, ""},
    {"sub", kAny, K::Sub, ""},
    {"lsup", kAny, K::LSup, ""},
    {"lsub", kAny, K::LSub, ""},
    {"from", kAny, K::From, ""},
    {"to", kAny, K::To, ""},
    {"left", kAny, K::Left, ""},
    {"right", kAny, K::Right, ""},
    {"rm", kAny, K::FontRoman, ""},
    {"it", kAny, K::FontItalic, ""},
    {"bold", kAny, K::FontBold, ""},
    {"color", kAny, K::Color, ""},
    {"box", kAny, K::Box, ""},
    {"bigg", kAny, K::Bigg, ""},
    {"prime", kAny, K::Prime, ""},
    {"deg", kAny, K::Degree, ""},
    {"not", kAny, K::Not, ""},
    {"rel", kAny, K::Rel, ""},
    {"buildrel", kAny, K::BuildRel, ""},

    // Matrices and piles; tex is the environment.
    {"matrix", kAny, K::Matrix, "matrix"},
    {"pmatrix", kAny, K::Matrix, "pmatrix"},
    {"bmatrix", kAny, K::Matrix, "bmatrix"},
    {"dmatrix", kAny, K::Matrix, "vmatrix"},
    {"cases", kAny, K::Matrix, "cases"},
    {"pile", kAny, K::Matrix, "c"},
    {"lpile", kAny, K::Matrix, "l"},
    {"rpile", kAny, K::Matrix, "r"},
    {"eqalign", kAny, K::Matrix, "aligned"},

    // Accents; tex is "narrow|wide".
    {"acute", kAny, K::Accent, "\\acute|\\acute"},
    {"grave", kAny, K::Accent, "\\grave|\\grave"},
    {"dot", kAny, K::Accent, "\\dot|\\dot"},
    {"ddot", kAny, K::Accent, "\\ddot|\\ddot"},
    {"hat", kAny, K::Accent, "\\hat|\\widehat"},
    {"check", kAny, K::Accent, "\\check|\\check"},
    {"bar", kAny, K::Accent, "\\bar|\\overline"},
    {"vec", kAny, K::Accent, "\\vec|\\overrightarrow"},
    {"dyad", kAny, K::Accent, "\\overleftrightarrow|\\overleftrightarrow"},
    {"under", kAny, K::Accent, "\\underline|\\underline"},
    // Not the script's own, but "over" and "under" must not take them apart.
    {"overline", kAny, K::Accent, "\\overline|\\overline"},
    {"underline", kAny, K::Accent, "\\underline|\\underline"},
    {"arch", kAny, K::Accent, "\\overset{\\frown}|\\overset{\\frown}"},
    {"tilde", kAny, K::Accent, "\\tilde|\\widetilde"},

    // Big operators and integrals.
    {"sum", kAny, K::BigOp, "\\sum"},
    {"prod", kAny, K::BigOp, "\\prod"},
    {"coprod", kAny, K::BigOp, "\\coprod"},
    {"union", kAny, K::BigOp, "\\bigcup"},
    {"inter", kAny, K::BigOp, "\\bigcap"},
    {"bigodot", kAny, K::BigOp, "\\bigodot"},
    {"bigoplus", kAny, K::BigOp, "\\bigoplus"},
    {"bigotimes", kAny, K::BigOp, "\\bigotimes"},
    {"bigsqcup", kAny, K::BigOp, "\\bigsqcup"},
    {"biguplus", kAny, K::BigOp, "\\biguplus"},
    {"bigvee", kAny, K::BigOp, "\\bigvee"},
    {"bigwedge", kAny, K::BigOp, "\\bigwedge"},
    {"int", kAny, K::Integral, "\\int"},
    {"oint", kAny, K::Integral, "\\oint"},
    {"dint", kAny, K::Integral, "\\iint"},
    {"tint", kAny, K::Integral, "\\iiint"},
    // No surface and volume integral signs in amssymb: a circle over \iint, \iiint.
    {"odint", kAny, K::Integral,
     "\\mathop{\\mathchoice{\\iint\\mkern-27.5mu\\bigcirc\\mkern8mu}{\\iint\\mkern-"
     "21mu\\bigcirc\\mkern3mu}"
     "{\\iint\\mkern-21mu\\bigcirc\\mkern3mu}{\\iint\\mkern-21mu\\bigcirc\\mkern3mu}}\\nolimits"},
    {"otint", kAny, K::Integral,
     "\\mathop{\\mathchoice{\\iiint\\mkern-31mu\\bigcirc\\mkern9mu}{\\iiint\\mkern-"
     "24mu\\bigcirc\\mkern4mu}"
     "{\\iiint\\mkern-24mu\\bigcirc\\mkern4mu}{\\iiint\\mkern-24mu\\bigcirc\\mkern4mu}}\\nolimits"},
    {"smallsum", kAny, K::Integral, "\\mathop{\\textstyle\\sum}\\nolimits"},
    {"smallprod", kAny, K::Integral, "\\mathop{\\textstyle\\prod}\\nolimits"},
    {"smallcoprod", kAny, K::Integral, "\\mathop{\\textstyle\\coprod}\\nolimits"},
    {"SMCOPROD", kExact, K::Integral, "\\mathop{\\textstyle\\coprod}\\nolimits"},
    // No large forms in amssymb: the sign set large, by style.
    {"BIGOMINUS", kExact, K::BigOp, KELVO_LARGE("\\ominus")},
    {"BIGODIV", kExact, K::BigOp, KELVO_LARGE("\\oslash")},
    {"BIGSQCAP", kExact, K::BigOp, KELVO_LARGE("\\sqcap")},
    {"smallunion", kAny, K::Relation, "\\cup"},
    {"smallinter", kAny, K::Relation, "\\cap"},

    // Functions set roman.
    {"sin", kAny, K::Function, "\\sin"},
    {"cos", kAny, K::Function, "\\cos"},
    {"tan", kAny, K::Function, "\\tan"},
    {"cot", kAny, K::Function, "\\cot"},
    {"sec", kAny, K::Function, "\\sec"},
    {"csc", kAny, K::Function, "\\csc"},
    {"arcsin", kAny, K::Function, "\\arcsin"},
    {"arccos", kAny, K::Function, "\\arccos"},
    {"arctan", kAny, K::Function, "\\arctan"},
    {"sinh", kAny, K::Function, "\\sinh"},
    {"cosh", kAny, K::Function, "\\cosh"},
    {"tanh", kAny, K::Function, "\\tanh"},
    {"coth", kAny, K::Function, "\\coth"},
    {"log", kAny, K::Function, "\\log"},
    {"ln", kAny, K::Function, "\\ln"},
    {"lg", kAny, K::Function, "\\lg"},
    {"exp", kAny, K::Function, "\\exp"},
    {"det", kAny, K::Function, "\\det"},
    {"arg", kAny, K::Function, "\\arg"},
    {"dim", kAny, K::Function, "\\dim"},
    {"ker", kAny, K::Function, "\\ker"},
    {"hom", kAny, K::Function, "\\hom"},
    {"gcd", kAny, K::Function, "\\gcd"},
    {"lcm", kAny, K::Function, "\\operatorname{lcm}"},
    {"mod", kAny, K::Relation, "\\bmod"},
    {"lim", kExact, K::LimitFunc, "\\lim"},
    {"LIM", kExact, K::LimitFunc, "\\lim"},
    {"Lim", kExact, K::LimitFunc, "\\operatorname*{Lim}"},
    {"max", kAny, K::LimitFunc, "\\max"},
    {"min", kAny, K::LimitFunc, "\\min"},
    {"liminf", kAny, K::LimitFunc, "\\liminf"},
    {"limsup", kAny, K::LimitFunc, "\\limsup"},

    // Relations and binary operators.
    {"le", kAny, K::Relation, "\\le"},
    {"leq", kAny, K::Relation, "\\le"},
    {"ge", kAny, K::Relation, "\\ge"},
    {"geq", kAny, K::Relation, "\\ge"},
    {"neq", kAny, K::Relation, "\\ne"},
    {"approx", kAny, K::Relation, "\\approx"},
    {"lll", kAny, K::Relation, "\\lll"},
    {"ggg", kAny, K::Relation, "\\ggg"},
    {"sim", kAny, K::Relation, "\\sim"},
    {"simeq", kAny, K::Relation, "\\simeq"},
    {"cong", kAny, K::Relation, "\\cong"},
    {"equiv", kAny, K::Relation, "\\equiv"},
    {"propto", kAny, K::Relation, "\\propto"},
    {"asymp", kAny, K::Relation, "\\asymp"},
    {"doteq", kAny, K::Relation, "\\doteq"},
    {"in", kAny, K::Relation, "\\in"},
    {"notin", kAny, K::Relation, "\\notin"},
    {"owns", kAny, K::Relation, "\\ni"},
    {"subset", kAny, K::Relation, "\\subset"},
    {"supset", kAny, K::Relation, "\\supset"},
    {"subseteq", kAny, K::Relation, "\\subseteq"},
    {"supseteq", kAny, K::Relation, "\\supseteq"},
    {"nsubset", kAny, K::Relation, "\\not\\subset"},
    {"nsupset", kAny, K::Relation, "\\not\\supset"},
    {"sqsubset", kAny, K::Relation, "\\sqsubset"},
    {"sqsupset", kAny, K::Relation, "\\sqsupset"},
    {"sqsubseteq", kAny, K::Relation, "\\sqsubseteq"},
    {"sqsupseteq", kAny, K::Relation, "\\sqsupseteq"},
    {"perp", kAny, K::Relation, "\\perp"},
    {"parallel", kAny, K::Relation, "\\parallel"},
    {"vdash", kAny, K::Relation, "\\vdash"},
    {"dashv", kAny, K::Relation, "\\dashv"},
    {"models", kAny, K::Relation, "\\models"},
    {"prec", kAny, K::Relation, "\\prec"},
    {"succ", kAny, K::Relation, "\\succ"},
    {"times", kAny, K::Relation, "\\times"},
    {"div", kAny, K::Relation, "\\div"},
    {"cdot", kAny, K::Relation, "\\cdot"},
    {"circ", kAny, K::Relation, "\\circ"},
    {"bullet", kAny, K::Relation, "\\bullet"},
    {"ast", kAny, K::Relation, "\\ast"},
    {"star", kAny, K::Relation, "\\star"},
    {"cup", kAny, K::Relation, "\\cup"},
    {"cap", kAny, K::Relation, "\\cap"},
    {"sqcup", kAny, K::Relation, "\\sqcup"},
    {"sqcap", kAny, K::Relation, "\\sqcap"},
    {"vee", kAny, K::Relation, "\\vee"},
    {"wedge", kAny, K::Relation, "\\wedge"},
    {"oplus", kAny, K::Relation, "\\oplus"},
    {"ominus", kAny, K::Relation, "\\ominus"},
    {"otimes", kAny, K::Relation, "\\otimes"},
    {"odot", kAny, K::Relation, "\\odot"},
    {"oslash", kAny, K::Relation, "\\oslash"},
    {"setminus", kAny, K::Relation, "\\setminus"},
    {"dagger", kAny, K::Relation, "\\dagger"},
    {"ddagger", kAny, K::Relation, "\\ddagger"},
    {"therefore", kAny, K::Relation, "\\therefore"},
    {"because", kAny, K::Relation, "\\because"},
    // Capitals only: in small letters they begin ordinary words (land, top, base).
    {"LOR", kExact, K::Relation, "\\vee"},
    {"LAND", kExact, K::Relation, "\\wedge"},
    {"XOR", kExact, K::Relation, "\\veebar"},
    {"SUPERSET", kExact, K::Relation, "\\supset"},
    {"UPLUS", kExact, K::Relation, "\\uplus"},
    {"ODIV", kExact, K::Relation, "\\oslash"},
    {"DSUM", kExact, K::Relation, "\\dotplus"},
    {"ISO", kExact, K::Relation, "\\Bumpeq"},
    {"image", kExact, K::Relation, "\\fallingdotseq"},
    {"IMAGE", kExact, K::Relation, "\\fallingdotseq"},
    {"REIMAGE", kExact, K::Relation, "\\risingdotseq"},
    {"HOOKLEFT", kExact, K::Relation, "\\hookleftarrow"},
    {"HOOKRIGHT", kExact, K::Relation, "\\hookrightarrow"},
    {"PVER", kExact, K::Relation, "\\parallel"},
    {"IDENTICAL", kExact, K::Relation, "\\mathrel{::}"},
    {"lnot", kAny, K::Symbol, "\\lnot"},
    {"neg", kAny, K::Symbol, "\\neg"},

    // Arrows: lower case is the single arrow, upper case the double one.
    {"larrow", kExact, K::Relation, "\\leftarrow"},
    {"rarrow", kExact, K::Relation, "\\rightarrow"},
    {"lrarrow", kExact, K::Relation, "\\leftrightarrow"},
    {"uparrow", kExact, K::Relation, "\\uparrow"},
    {"downarrow", kExact, K::Relation, "\\downarrow"},
    {"udarrow", kExact, K::Relation, "\\updownarrow"},
    {"LARROW", kExact, K::Relation, "\\Leftarrow"},
    {"RARROW", kExact, K::Relation, "\\Rightarrow"},
    {"LRARROW", kExact, K::Relation, "\\Leftrightarrow"},
    {"UPARROW", kExact, K::Relation, "\\Uparrow"},
    {"DOWNARROW", kExact, K::Relation, "\\Downarrow"},
    {"UDARROW", kExact, K::Relation, "\\Updownarrow"},
    {"Larrow", kExact, K::Relation, "\\Leftarrow"},
    {"Rarrow", kExact, K::Relation, "\\Rightarrow"},
    {"Lrarrow", kExact, K::Relation, "\\Leftrightarrow"},
    {"leftarrow", kExact, K::Relation, "\\leftarrow"},
    {"rightarrow", kExact, K::Relation, "\\rightarrow"},
    {"leftrightarrow", kExact, K::Relation, "\\leftrightarrow"},
    {"Leftarrow", kExact, K::Relation, "\\Leftarrow"},
    {"Rightarrow", kExact, K::Relation, "\\Rightarrow"},
    {"Leftrightarrow", kExact, K::Relation, "\\Leftrightarrow"},
    {"nwarrow", kAny, K::Relation, "\\nwarrow"},
    {"nearrow", kAny, K::Relation, "\\nearrow"},
    {"swarrow", kAny, K::Relation, "\\swarrow"},
    {"searrow", kAny, K::Relation, "\\searrow"},
    {"mapsto", kAny, K::Relation, "\\mapsto"},
    {"iff", kAny, K::Relation, "\\iff"},
    {"implies", kAny, K::Relation, "\\implies"},

    // Symbols.
    {"inf", kAny, K::Symbol, "\\infty"},
    {"infty", kAny, K::Symbol, "\\infty"},
    {"infinity", kAny, K::Symbol, "\\infty"},
    {"partial", kAny, K::Symbol, "\\partial"},
    {"nabla", kAny, K::Symbol, "\\nabla"},
    {"cdots", kAny, K::Symbol, "\\cdots"},
    {"ldots", kAny, K::Symbol, "\\ldots"},
    {"vdots", kAny, K::Symbol, "\\vdots"},
    {"ddots", kAny, K::Symbol, "\\ddots"},
    {"dots", kAny, K::Symbol, "\\ldots"},
    {"forall", kAny, K::Symbol, "\\forall"},
    {"exist", kAny, K::Symbol, "\\exists"},
    {"exists", kAny, K::Symbol, "\\exists"},
    {"emptyset", kAny, K::Symbol, "\\emptyset"},
    {"angle", kAny, K::Symbol, "\\angle"},
    {"triangle", kAny, K::Symbol, "\\triangle"},
    {"hbar", kAny, K::Symbol, "\\hbar"},
    {"ell", kAny, K::Symbol, "\\ell"},
    {"wp", kAny, K::Symbol, "\\wp"},
    {"aleph", kAny, K::Symbol, "\\aleph"},
    {"imath", kAny, K::Symbol, "\\imath"},
    {"jmath", kAny, K::Symbol, "\\jmath"},
    {"angstrom", kAny, K::Symbol, "\\mathring{\\mathrm{A}}"},
    {"ohm", kAny, K::Symbol, "\\Omega"},
    {"mho", kAny, K::Symbol, "\\mho"},
    {"Re", kExact, K::Symbol, "\\Re"},
    {"Im", kExact, K::Symbol, "\\Im"},
    {"diamond", kAny, K::Symbol, "\\diamond"},
    {"bigcirc", kAny, K::Symbol, "\\bigcirc"},
    {"square", kAny, K::Symbol, "\\square"},
    {"blacksquare", kAny, K::Symbol, "\\blacksquare"},
    {"centigrade", kAny, K::Symbol, "{}^{\\circ}\\mathrm{C}"},
    {"FAHRENHEIT", kExact, K::Symbol, "{}^{\\circ}\\mathrm{F}"},
    {"MSANGLE", kExact, K::Symbol, "\\measuredangle"},
    {"SANGLE", kExact, K::Symbol, "\\sphericalangle"},
    {"BOT", kExact, K::Symbol, "\\bot"},
    {"TOP", kExact, K::Symbol, "\\top"},
    {"LAPLACE", kExact, K::Symbol, "\\mathcal{L}"},
    {"LSLANT", kExact, K::Symbol, "\\diagup"},
    {"RSLANT", kExact, K::Symbol, "\\diagdown"},
    {"ATT", kExact, K::Symbol, "\\text{\u203B}"},
    {"HUND", kExact, K::Symbol, "\\text{\u2030}"},
    {"THOU", kExact, K::Symbol, "\\text{\\textpertenthousand}"},
    {"RTANGLE", kExact, K::Symbol, kRightAngleArcTex},
    {"BASE", kExact, K::Symbol, kHouseTex},
    {"BENZENE", kExact, K::Symbol, kBenzeneTex},

    // Delimiter names, also usable as plain symbols.
    {"vert", kAny, K::Delim, "|"},
    {"Vert", kExact, K::Delim, "\\|"},
    {"VERT", kExact, K::Delim, "\\|"},
    {"dline", kAny, K::Delim, "\\|"},
    {"langle", kAny, K::Delim, "\\langle"},
    {"rangle", kAny, K::Delim, "\\rangle"},
    {"lceil", kAny, K::Delim, "\\lceil"},
    {"rceil", kAny, K::Delim, "\\rceil"},
    {"lfloor", kAny, K::Delim, "\\lfloor"},
    {"rfloor", kAny, K::Delim, "\\rfloor"},
    {"lbrace", kAny, K::Delim, "\\{"},
    {"rbrace", kAny, K::Delim, "\\}"},
    {"lbrack", kAny, K::Delim, "["},
    {"rbrack", kAny, K::Delim, "]"},
};

// Greek: lower case, capitalised and upper case spellings.
struct Greek {
  // The small-letter spelling, from which Index derives the other two: "alpha" also gives "Alpha"
  // and "ALPHA". A spelling such as "aLPHA" matches none of them.
  const char* name;
  const char* lower;
  // Written for both the capitalised and the all-capitals spelling, so "Gamma" and "GAMMA" both
  // give \Gamma.
  const char* upper;
};
// TeX has commands only for the Greek capitals that look unlike Latin letters, so the others are
// written as upright Latin ones: "Alpha" becomes \mathrm{A}. Small omicron is a plain "o" for the
// same reason. The 24 rows make 72 keywords.
const Greek kGreek[] = {
    {"alpha", "\\alpha", "\\mathrm{A}"},
    {"beta", "\\beta", "\\mathrm{B}"},
    {"gamma", "\\gamma", "\\Gamma"},
    {"delta", "\\delta", "\\Delta"},
    {"epsilon", "\\epsilon", "\\mathrm{E}"},
    {"zeta", "\\zeta", "\\mathrm{Z}"},
    {"eta", "\\eta", "\\mathrm{H}"},
    {"theta", "\\theta", "\\Theta"},
    {"iota", "\\iota", "\\mathrm{I}"},
    {"kappa", "\\kappa", "\\mathrm{K}"},
    {"lambda", "\\lambda", "\\Lambda"},
    {"mu", "\\mu", "\\mathrm{M}"},
    {"nu", "\\nu", "\\mathrm{N}"},
    {"xi", "\\xi", "\\Xi"},
    {"omicron", "o", "\\mathrm{O}"},
    {"pi", "\\pi", "\\Pi"},
    {"rho", "\\rho", "\\mathrm{P}"},
    {"sigma", "\\sigma", "\\Sigma"},
    {"tau", "\\tau", "\\mathrm{T}"},
    {"upsilon", "\\upsilon", "\\Upsilon"},
    {"phi", "\\phi", "\\Phi"},
    {"chi", "\\chi", "\\mathrm{X}"},
    {"psi", "\\psi", "\\Psi"},
    {"omega", "\\omega", "\\Omega"},
};
// The variants have only their small-letter spelling, so they are kept out of kGreek, which would
// give each of them two capital forms as well.
const Keyword kGreekVariants[] = {
    {"vartheta", kExact, K::Symbol, "\\vartheta"},
    {"varphi", kExact, K::Symbol, "\\varphi"},
    {"varepsilon", kExact, K::Symbol, "\\varepsilon"},
    {"varpi", kExact, K::Symbol, "\\varpi"},
    {"varrho", kExact, K::Symbol, "\\varrho"},
    {"varsigma", kExact, K::Symbol, "\\varsigma"},
};

// LaTeX commands with no keyword of their own that generators type into scripts.
const Keyword kTexOnly[] = {
    {"frac", kExact, K::Binom, "\\frac"},
    {"dfrac", kExact, K::Binom, "\\dfrac"},
    {"tfrac", kExact, K::Binom, "\\tfrac"},
    {"pm", kExact, K::Relation, "\\pm"},
    {"mp", kExact, K::Relation, "\\mp"},
    {"overline", kExact, K::Accent, "\\overline|\\overline"},
    {"widehat", kExact, K::Accent, "\\widehat|\\widehat"},
    {"overrightarrow", kExact, K::Accent, "\\overrightarrow|\\overrightarrow"},
    // Where TeX means otherwise than the script's keyword of that name.
    {"to", kExact, K::Relation, "\\to"},
    {"sup", kExact, K::LimitFunc, "\\sup"},
    {"inf", kExact, K::LimitFunc, "\\inf"},
    {"deg", kExact, K::Function, "\\deg"},
};

// True for a backslash followed by letters alone, the form that can be looked up by command name:
// \frac passes. An empty tex, a lone backslash, \| and anything with braces or a second command,
// such as \mathrm{A} or \not\subset, do not.
bool IsControlWord(std::string_view tex) {
  if (tex.size() < 2 || tex[0] != '\\') return false;
  // The cast matters wherever char is signed: a UTF-8 byte above 127 would be negative, and
  // std::isalpha is undefined for such values.
  for (char c : tex.substr(1))
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

// The row or column of a letter in Index::starts: 'a' and 'A' give 0, 'z' and 'Z' give 25. Digits,
// punctuation and the bytes of non-ASCII characters give -1, which a caller must test before using
// it as an index.
int LetterIndex(char c) {
  int l = std::tolower(static_cast<unsigned char>(c));
  return l >= 'a' && l <= 'z' ? l - 'a' : -1;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// The lookup maps over the tables. Their keys are string_views and their values plain pointers, so
// whatever they refer to must stay where it is: the static tables do, and the deques below do as
// long as the Index is neither copied nor moved. After the constructor nothing changes any more.
struct Index {
  std::unordered_map<std::string_view, const Keyword*> exact;  // exact spelling
  std::unordered_map<std::string_view, const Keyword*> any;    // lower-cased spelling
  // A deque, because push_back leaves its elements in place. In a vector that grows, a short
  // string's characters would move with the string object and the views used as keys in `any`
  // would dangle.
  std::deque<std::string> lowered;                             // keys of `any`
  std::deque<Keyword> greek;      // owns Greek entries (deque: entries never move)
  // A deque for the same reason as `lowered`: the entries in `greek` keep c_str() pointers into
  // these strings.
  std::deque<std::string> names;  // their spellings
  std::unordered_map<std::string_view, const Keyword*> by_tex;  // "frac" for \frac
  // The length of the longest script keyword, 14 with "leftrightarrow". It bounds the prefixes
  // worth trying. The names in kTexOnly are not counted, since they never go through Add.
  size_t longest = 0;
  // A quick filter, not an answer: exact keywords are entered here without regard to case, so a
  // pair may be set and the lookup still fail. A pair that is not set proves that no keyword fits.
  bool starts[26][26] = {};  // a keyword starts with these two letters, any case

  Index() {
    for (const Greek& g : kGreek) {
      std::string cap = g.name;
      cap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cap[0])));
      std::string up = Upper(g.name);
      names.push_back(g.name);
      // The name must point into `names`, not at the local cap or up, which are gone after this
      // turn of the loop. The spelling is therefore pushed first and its stored copy taken with
      // back().
      greek.push_back({names.back().c_str(), kExact, K::Symbol, g.lower});
      names.push_back(cap);
      greek.push_back({names.back().c_str(), kExact, K::Symbol, g.upper});
      names.push_back(up);
      greek.push_back({names.back().c_str(), kExact, K::Symbol, g.upper});
    }
    // Add keeps the first entry of a spelling, so if two tables held the same one in the same map,
    // the earlier loop here would win.
    for (const Keyword& k : greek) Add(k);
    for (const Keyword& k : kGreekVariants) Add(k);
    for (const Keyword& k : kTable) Add(k);
    // Must run before the AddTex loops, because emplace leaves an existing key alone. That way \to
    // is the arrow, \sup and \inf are limit functions and \deg is a function, although the
    // script's own "to", "sup", "inf" and "deg" mean something else. These rows skip Add, so a
    // bare "frac" in a script is no keyword.
    for (const Keyword& k : kTexOnly) by_tex.emplace(k.name, &k);
    // Greek goes ahead of kTable so that \Omega leads to the letter and not to "ohm", which writes
    // the same command.
    for (const Keyword& k : greek) AddTex(k);
    for (const Keyword& k : kGreekVariants) AddTex(k);
    for (const Keyword& k : kTable) AddTex(k);
  }

  // The first keyword that writes a command is the one it stands for.
  void AddTex(const Keyword& k) {
    // The key is the command without its backslash: "larrow" writes \leftarrow and is entered as
    // "leftarrow". It is a view into the tex itself, so nothing is copied.
    if (IsControlWord(k.tex)) by_tex.emplace(std::string_view(k.tex).substr(1), &k);
    // Structures, matrices and accents have no single command as their tex: that of "sqrt" is
    // empty and that of "hat" is "\hat|\widehat". They can be found only under their own name.
    // Symbols, relations and functions are left out, as their script name need not be a TeX
    // command: "larrow" is none.
    if (k.kind != K::Symbol && k.kind != K::Relation && k.kind != K::Function)
      by_tex.emplace(k.name, &k);
  }

  // Enters one script keyword in the map its exact_case asks for, and widens the limits that the
  // searches rely on. The name must have at least two characters, because the second is read
  // without a check.
  void Add(const Keyword& k) {
    std::string_view name = k.name;
    longest = std::max(longest, name.size());
    if (int a = LetterIndex(name[0]), b = LetterIndex(name[1]); a >= 0 && b >= 0)
      starts[a][b] = true;
    if (k.exact_case) {
      exact.emplace(name, &k);
    } else {
      // The key is a lower-cased copy, since FindKeyword lowers the word before it looks in `any`.
      // A row with capitals in its name would otherwise never be found.
      lowered.push_back(Lower(name));
      any.emplace(lowered.back(), &k);
    }
  }
};

const Index& TheIndex() {
  // Built on the first call; the language makes this initialization happen once even when several
  // threads arrive together. Later calls only read, so they need no lock.
  static const Index index;
  return index;
}

}  // namespace

// The keyword that is exactly this word, or nullptr. No part of the word is tried: "sinx" finds
// nothing here, while LongestKeywordPrefix takes "sin" from it.
const Keyword* FindKeyword(std::string_view word) {
  const Index& ix = TheIndex();
  if (word.size() < 2 || word.size() > ix.longest) return nullptr;
  // The exact spelling has to be tried first. "VERT" is the double bar \| in this map, but
  // lower-cased it would find "vert", the single bar. A word like "vERT" is in no exact row and
  // does end up there.
  auto e = ix.exact.find(word);
  if (e != ix.exact.end()) return e->second;
  // Lower-cased on the stack, because this runs for each prefix tried and a std::string every time
  // would be waste. The test below keeps the copy within the buffer should a keyword longer than
  // 64 characters be added.
  char buf[64];
  if (word.size() > sizeof buf) return nullptr;
  for (size_t i = 0; i < word.size(); ++i)
    buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  auto a = ix.any.find(std::string_view(buf, word.size()));
  if (a != ix.any.end()) return a->second;
  return nullptr;
}

// Returns the length of the longest keyword that run begins with and puts that keyword in *found;
// when there is none it returns 0 and *found is nullptr. "integral" gives 3 for "int", and "inter"
// gives 5, not the 3 of "int" or the 2 of "in". found itself must not be null.
size_t LongestKeywordPrefix(std::string_view run, const Keyword** found) {
  const Index& ix = TheIndex();
  *found = nullptr;
  if (run.size() < 2) return 0;
  int a = LetterIndex(run[0]), b = LetterIndex(run[1]);
  // "xy" ends here, as no keyword begins with those two letters, whereas "xi" goes on. Without
  // this look a word that is no keyword would cost up to 13 calls of FindKeyword, for the lengths
  // 14 down to 2.
  if (a < 0 || b < 0 || !ix.starts[a][b]) return 0;  // most words of a script: one look
  size_t n = std::min(run.size(), ix.longest);
  // From long to short, so the first hit is the longest. Case can change the outcome: "IMAGE"
  // matches whole, but "Image" has no entry of its own and shrinks until "Im" matches, with length
  // 2.
  for (; n >= 2; --n) {
    if (const Keyword* k = FindKeyword(run.substr(0, n))) {
      *found = k;
      return n;
    }
  }
  return 0;
}

// Takes the command's name without the backslash and with its case kept, as TeX tells \gamma from
// \Gamma. Gives nullptr for a name not in the map. The answer can differ from FindKeyword's: "to"
// is the arrow here and the upper limit's K::To there.
const Keyword* FindTexCommand(std::string_view name) {
  const auto& by_tex = TheIndex().by_tex;
  auto it = by_tex.find(name);
  return it == by_tex.end() ? nullptr : it->second;
}

}  // namespace kelvo::eqn
