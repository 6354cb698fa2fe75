/*
 * Maps single Unicode characters to the TeX that draws them, mostly by looking them up in fixed
 * tables. FindMathChar covers named symbols, MathAlphanumeric the styled letters and digits,
 * AccentedLetter the precomposed Latin letters, and ScriptCharacter the raised and lowered
 * characters, while KeepsAsIs tells whether a character can stand in the output unchanged.
 * MathAlphanumeric finds style and letter by arithmetic on the code point and goes back to
 * FindMathChar for Greek. A character that a lookup does not cover gives nullptr, an empty string
 * or false. The lookups can be called in any order; the only state is two tables built on first
 * use and constant afterwards.
 */
#include "Symbols.h"

#include <algorithm>
#include <iconv.h>
#include <vector>

namespace kelvo::eqn {
namespace {

// Shapes amssymb lacks, drawn in LaTeX's own picture mode (no package):
// straight strokes are \qbezier with the control point midway.
#define KELVO_PICTURE(size, origin, body) \
  "\\mathord{\\setlength{\\unitlength}{.1em}\\begin{picture}" size origin body "\\end{picture}}"
// A macro and not a constant, because KELVO_PICTURE joins its parts as adjacent string literals.
// The strokes run from (0,7) down to (0,0) and on to (7,0), each with its control point halfway,
// such as (0,3.5), which keeps the curve straight.
#define KELVO_RIGHT_ANGLE "\\qbezier(0,7)(0,3.5)(0,0)\\qbezier(0,0)(3.5,0)(7,0)"

}  // namespace

// Shapes referred to by keywords too.
extern const char kBenzeneTex[] =
    KELVO_PICTURE("(10,10)", "(-5,-4)",
                  "\\qbezier(0,5)(2.17,3.75)(4.33,2.5)\\qbezier(4.33,2.5)(4.33,0)(4.33,-2.5)"
                  "\\qbezier(4.33,-2.5)(2.17,-3.75)(0,-5)\\qbezier(0,-5)(-2.17,-3.75)(-4.33,-2.5)"
                  "\\qbezier(-4.33,-2.5)(-4.33,0)(-4.33,2.5)\\qbezier(-4.33,2.5)(-2.17,3.75)(0,5)"
                  "\\put(0,0){\\circle{6}}");
// The outline is closed: left wall, two roof slopes meeting at (0,5), right wall, floor. Each
// stroke starts where the last one ended, so moving a corner means changing two strokes and both
// their midpoints. The origin (-5,-4) puts the floor on the lower edge of the box. The extern
// gives external linkage, which a const at namespace scope does not have by default.
extern const char kHouseTex[] = KELVO_PICTURE(
    "(10,10)", "(-5,-4)",
    "\\qbezier(-4,-4)(-4,-1.5)(-4,1)\\qbezier(-4,1)(-2,3)(0,5)\\qbezier(0,5)(2,3)(4,1)"
    "\\qbezier(4,1)(4,-1.5)(4,-4)\\qbezier(4,-4)(0,-4)(-4,-4)");
// The arc is the one real curve among these strokes: from (0,4) to (4,0) with its control point at
// (4,4), it bulges away from the corner and passes through (3,3).
extern const char kRightAngleArcTex[] =
    KELVO_PICTURE("(9,8)", "(-1,-1)", KELVO_RIGHT_ANGLE "\\qbezier(0,4)(4,4)(4,0)");
// A unit is .1em, so the box is .9em wide and .8em high. With the origin at (-1,-1) it spans x
// from -1 to 8 and y from -1 to 7, leaving one unit free to the left, to the right and below the
// strokes.
extern const char kRightAngleTex[] = KELVO_PICTURE("(9,8)", "(-1,-1)", KELVO_RIGHT_ANGLE);
// The corners are (0,0), (7,0) and (7,7), so the right angle sits at the lower right and the last
// stroke is the slanted side back to the start.
extern const char kRightTriangleTex[] = KELVO_PICTURE(
    "(9,8)", "(-1,-1)",
    "\\qbezier(0,0)(3.5,0)(7,0)\\qbezier(7,0)(7,3.5)(7,7)\\qbezier(7,7)(3.5,3.5)(0,0)");

namespace {

// These two fill the last column of kMathChars. S also takes what is neither relation nor binary
// operator but still no plain letter, such as \sum, \int and \langle.
constexpr bool R = true;   // relation or binary operator
constexpr bool S = false;  // ordinary symbol

// Rows are grouped by topic and need not be sorted, since FindMathChar sorts pointers to them.
// Each code point must appear once, as the sort does not fix which of two equal rows is found.
// Several code points may share one TeX string, as U+00B5 and U+03BC share \mu. The script digits
// carry an empty base, as in {}^{4}, so that they do not become a second superscript on the atom
// before them, which TeX rejects. Text-only commands are wrapped in \text because the strings are
// meant for math mode.
const MathChar kMathChars[] = {
    // Latin-1, Greek and punctuation.
    {0x00D7, "\\times", R},
    {0x00F7, "\\div", R},
    {0x00B1, "\\pm", R},
    {0x00B7, "\\cdot", R},
    {0x00F0, "\\eth", S},
    {0x00B5, "\\mu", S},
    {0x00AC, "\\neg", S},
    {0x00A9, "\\text{\\copyright}", S},
    {0x03B1, "\\alpha", S},
    {0x03B2, "\\beta", S},
    {0x03B3, "\\gamma", S},
    {0x03B4, "\\delta", S},
    {0x03B5, "\\epsilon", S},
    {0x03B6, "\\zeta", S},
    {0x03B7, "\\eta", S},
    {0x03B8, "\\theta", S},
    {0x03B9, "\\iota", S},
    {0x03BA, "\\kappa", S},
    {0x03BB, "\\lambda", S},
    {0x03BC, "\\mu", S},
    {0x03BD, "\\nu", S},
    {0x03BE, "\\xi", S},
    {0x03C0, "\\pi", S},
    {0x03C1, "\\rho", S},
    {0x03C2, "\\varsigma", S},
    {0x03C3, "\\sigma", S},
    {0x03C4, "\\tau", S},
    {0x03C5, "\\upsilon", S},
    {0x03C6, "\\phi", S},
    {0x03C7, "\\chi", S},
    {0x03C8, "\\psi", S},
    {0x03C9, "\\omega", S},
    {0x0393, "\\Gamma", S},
    {0x0394, "\\Delta", S},
    {0x0398, "\\Theta", S},
    {0x039B, "\\Lambda", S},
    {0x039E, "\\Xi", S},
    {0x03A0, "\\Pi", S},
    {0x03A3, "\\Sigma", S},
    {0x03A5, "\\Upsilon", S},
    {0x03A6, "\\Phi", S},
    {0x03A8, "\\Psi", S},
    {0x03A9, "\\Omega", S},
    {0x03D1, "\\vartheta", S},
    {0x03D5, "\\phi", S},
    {0x03D6, "\\varpi", S},
    {0x03DD, "\\digamma", S},
    {0x03F0, "\\varkappa", S},
    {0x03F1, "\\varrho", S},
    {0x03F5, "\\epsilon", S},
    {0x03F6, "\\backepsilon", S},
    {0x2010, "-", S},
    {0x2011, "-", S},
    {0x2012, "-", S},
    {0x2013, "\\text{--}", S},
    {0x2014, "\\text{---}", S},
    {0x2016, "\\|", S},
    {0x2022, "\\bullet", R},
    {0x2026, "\\ldots", S},
    {0x2035, "\\backprime", S},
    {0x203C, "!!", S},
    {0x2044, "/", S},
    {0x2031, "\\text{\\textpertenthousand}", S},
    // Letterlike symbols.
    {0x2102, "\\mathbb{C}", S},
    {0x2107, "\\mathrm{E}", S},
    {0x210B, "\\mathcal{H}", S},
    {0x210C, "\\mathfrak{H}", S},
    {0x210D, "\\mathbb{H}", S},
    {0x210E, "h", S},
    {0x210F, "\\hbar", S},
    {0x2110, "\\mathcal{I}", S},
    {0x2111, "\\Im", S},
    {0x2112, "\\mathcal{L}", S},
    {0x2113, "\\ell", S},
    {0x2115, "\\mathbb{N}", S},
    {0x2118, "\\wp", S},
    {0x2119, "\\mathbb{P}", S},
    {0x211A, "\\mathbb{Q}", S},
    {0x211B, "\\mathcal{R}", S},
    {0x211C, "\\Re", S},
    {0x211D, "\\mathbb{R}", S},
    {0x2124, "\\mathbb{Z}", S},
    {0x2127, "\\mho", S},
    {0x2128, "\\mathfrak{Z}", S},
    {0x212C, "\\mathcal{B}", S},
    {0x212D, "\\mathfrak{C}", S},
    {0x2130, "\\mathcal{E}", S},
    {0x2131, "\\mathcal{F}", S},
    {0x2132, "\\Finv", S},
    {0x2133, "\\mathcal{M}", S},
    {0x2135, "\\aleph", S},
    {0x2136, "\\beth", S},
    {0x2137, "\\gimel", S},
    {0x2138, "\\daleth", S},
    {0x2141, "\\Game", S},
    // Arrows.
    {0x2190, "\\leftarrow", R},
    {0x2191, "\\uparrow", R},
    {0x2192, "\\rightarrow", R},
    {0x2193, "\\downarrow", R},
    {0x2194, "\\leftrightarrow", R},
    {0x2195, "\\updownarrow", R},
    {0x2196, "\\nwarrow", R},
    {0x2197, "\\nearrow", R},
    {0x2198, "\\searrow", R},
    {0x2199, "\\swarrow", R},
    {0x219A, "\\nleftarrow", R},
    {0x219B, "\\nrightarrow", R},
    {0x219E, "\\twoheadleftarrow", R},
    {0x21A0, "\\twoheadrightarrow", R},
    {0x21A2, "\\leftarrowtail", R},
    {0x21A3, "\\rightarrowtail", R},
    {0x21A6, "\\mapsto", R},
    {0x21A9, "\\hookleftarrow", R},
    {0x21AA, "\\hookrightarrow", R},
    {0x21AB, "\\looparrowleft", R},
    {0x21AC, "\\looparrowright", R},
    {0x21AD, "\\leftrightsquigarrow", R},
    {0x21AE, "\\nleftrightarrow", R},
    {0x21B0, "\\Lsh", R},
    {0x21B1, "\\Rsh", R},
    {0x21B6, "\\curvearrowleft", R},
    {0x21B7, "\\curvearrowright", R},
    {0x21BA, "\\circlearrowleft", R},
    {0x21BB, "\\circlearrowright", R},
    {0x21BC, "\\leftharpoonup", R},
    {0x21BD, "\\leftharpoondown", R},
    {0x21BE, "\\upharpoonright", R},
    {0x21BF, "\\upharpoonleft", R},
    {0x21C0, "\\rightharpoonup", R},
    {0x21C1, "\\rightharpoondown", R},
    {0x21C2, "\\downharpoonright", R},
    {0x21C3, "\\downharpoonleft", R},
    {0x21C4, "\\rightleftarrows", R},
    {0x21C6, "\\leftrightarrows", R},
    {0x21C7, "\\leftleftarrows", R},
    {0x21C8, "\\upuparrows", R},
    {0x21C9, "\\rightrightarrows", R},
    {0x21CA, "\\downdownarrows", R},
    {0x21CB, "\\leftrightharpoons", R},
    {0x21CC, "\\rightleftharpoons", R},
    {0x21CD, "\\nLeftarrow", R},
    {0x21CE, "\\nLeftrightarrow", R},
    {0x21CF, "\\nRightarrow", R},
    {0x21D0, "\\Leftarrow", R},
    {0x21D1, "\\Uparrow", R},
    {0x21D2, "\\Rightarrow", R},
    {0x21D3, "\\Downarrow", R},
    {0x21D4, "\\Leftrightarrow", R},
    {0x21D5, "\\Updownarrow", R},
    {0x21DA, "\\Lleftarrow", R},
    {0x21DB, "\\Rrightarrow", R},
    {0x21DD, "\\rightsquigarrow", R},
    // Mathematical operators.
    {0x2200, "\\forall", S},
    {0x2201, "\\complement", S},
    {0x2202, "\\partial", S},
    {0x2203, "\\exists", S},
    {0x2204, "\\nexists", S},
    {0x2205, "\\emptyset", S},
    {0x2206, "\\Delta", S},
    {0x2207, "\\nabla", S},
    {0x2208, "\\in", R},
    {0x2209, "\\notin", R},
    {0x220A, "\\in", R},
    {0x220B, "\\ni", R},
    {0x220C, "\\not\\ni", R},
    {0x220D, "\\ni", R},
    {0x220F, "\\prod", S},
    {0x2210, "\\coprod", S},
    {0x2211, "\\sum", S},
    {0x2212, "-", R},
    {0x2213, "\\mp", R},
    {0x2214, "\\dotplus", R},
    {0x2215, "/", S},
    {0x2216, "\\setminus", R},
    {0x2217, "\\ast", R},
    {0x2218, "\\circ", R},
    {0x2219, "\\bullet", R},
    {0x221A, "\\surd", S},
    {0x221B, "\\sqrt[3]{}", S},
    {0x221C, "\\sqrt[4]{}", S},
    {0x221D, "\\propto", R},
    {0x221E, "\\infty", S},
    {0x221F, kRightAngleTex, S},
    {0x2220, "\\angle", S},
    {0x2221, "\\measuredangle", S},
    {0x2222, "\\sphericalangle", S},
    {0x2223, "\\mid", R},
    {0x2224, "\\nmid", R},
    {0x2225, "\\parallel", R},
    {0x2226, "\\nparallel", R},
    {0x2227, "\\wedge", R},
    {0x2228, "\\vee", R},
    {0x2229, "\\cap", R},
    {0x222A, "\\cup", R},
    {0x222B, "\\int", S},
    {0x222C, "\\iint", S},
    {0x222D, "\\iiint", S},
    {0x222E, "\\oint", S},
    {0x2234, "\\therefore", R},
    {0x2235, "\\because", R},
    {0x2236, "\\mathrel{:}", R},
    {0x2237, "\\mathrel{::}", R},
    {0x2238, "\\mathbin{\\dot{-}}", R},
    {0x223C, "\\sim", R},
    {0x223D, "\\backsim", R},
    {0x2240, "\\wr", R},
    {0x2241, "\\nsim", R},
    {0x2242, "\\eqsim", R},
    {0x2243, "\\simeq", R},
    {0x2244, "\\not\\simeq", R},
    {0x2245, "\\cong", R},
    {0x2247, "\\ncong", R},
    {0x2248, "\\approx", R},
    {0x2249, "\\not\\approx", R},
    {0x224A, "\\approxeq", R},
    {0x224D, "\\asymp", R},
    {0x224E, "\\Bumpeq", R},
    {0x224F, "\\bumpeq", R},
    {0x2250, "\\doteq", R},
    {0x2251, "\\doteqdot", R},
    {0x2252, "\\fallingdotseq", R},
    {0x2253, "\\risingdotseq", R},
    {0x2254, "\\mathrel{:=}", R},
    {0x2255, "\\mathrel{=:}", R},
    {0x2256, "\\eqcirc", R},
    {0x2257, "\\circeq", R},
    {0x225C, "\\triangleq", R},
    {0x2260, "\\ne", R},
    {0x2261, "\\equiv", R},
    {0x2262, "\\not\\equiv", R},
    {0x2264, "\\le", R},
    {0x2265, "\\ge", R},
    {0x2266, "\\leqq", R},
    {0x2267, "\\geqq", R},
    {0x2268, "\\lneqq", R},
    {0x2269, "\\gneqq", R},
    {0x226A, "\\ll", R},
    {0x226B, "\\gg", R},
    {0x226C, "\\between", R},
    {0x226D, "\\not\\asymp", R},
    {0x226E, "\\nless", R},
    {0x226F, "\\ngtr", R},
    {0x2270, "\\nleq", R},
    {0x2271, "\\ngeq", R},
    {0x2272, "\\lesssim", R},
    {0x2273, "\\gtrsim", R},
    {0x2276, "\\lessgtr", R},
    {0x2277, "\\gtrless", R},
    {0x227A, "\\prec", R},
    {0x227B, "\\succ", R},
    {0x227C, "\\preccurlyeq", R},
    {0x227D, "\\succcurlyeq", R},
    {0x227E, "\\precsim", R},
    {0x227F, "\\succsim", R},
    {0x2280, "\\nprec", R},
    {0x2281, "\\nsucc", R},
    {0x2282, "\\subset", R},
    {0x2283, "\\supset", R},
    {0x2284, "\\not\\subset", R},
    {0x2285, "\\not\\supset", R},
    {0x2286, "\\subseteq", R},
    {0x2287, "\\supseteq", R},
    {0x2288, "\\nsubseteq", R},
    {0x2289, "\\nsupseteq", R},
    {0x228A, "\\subsetneq", R},
    {0x228B, "\\supsetneq", R},
    {0x228E, "\\uplus", R},
    {0x228F, "\\sqsubset", R},
    {0x2290, "\\sqsupset", R},
    {0x2291, "\\sqsubseteq", R},
    {0x2292, "\\sqsupseteq", R},
    {0x2293, "\\sqcap", R},
    {0x2294, "\\sqcup", R},
    {0x2295, "\\oplus", R},
    {0x2296, "\\ominus", R},
    {0x2297, "\\otimes", R},
    {0x2298, "\\oslash", R},
    {0x2299, "\\odot", R},
    {0x229A, "\\circledcirc", R},
    {0x229B, "\\circledast", R},
    {0x229D, "\\circleddash", R},
    {0x229E, "\\boxplus", R},
    {0x229F, "\\boxminus", R},
    {0x22A0, "\\boxtimes", R},
    {0x22A1, "\\boxdot", R},
    {0x22A2, "\\vdash", R},
    {0x22A3, "\\dashv", R},
    {0x22A4, "\\top", S},
    {0x22A5, "\\perp", R},
    {0x22A7, "\\models", R},
    {0x22A8, "\\vDash", R},
    {0x22A9, "\\Vdash", R},
    {0x22AA, "\\Vvdash", R},
    {0x22AC, "\\nvdash", R},
    {0x22AD, "\\nvDash", R},
    {0x22AE, "\\nVdash", R},
    {0x22AF, "\\nVDash", R},
    {0x22B2, "\\vartriangleleft", R},
    {0x22B3, "\\vartriangleright", R},
    {0x22B4, "\\trianglelefteq", R},
    {0x22B5, "\\trianglerighteq", R},
    {0x22B8, "\\multimap", R},
    {0x22BA, "\\intercal", R},
    {0x22BB, "\\veebar", R},
    {0x22BC, "\\barwedge", R},
    {0x22BE, kRightAngleArcTex, S},
    {0x22BF, kRightTriangleTex, S},
    {0x22C0, "\\bigwedge", S},
    {0x22C1, "\\bigvee", S},
    {0x22C2, "\\bigcap", S},
    {0x22C3, "\\bigcup", S},
    {0x22C4, "\\diamond", R},
    {0x22C5, "\\cdot", R},
    {0x22C6, "\\star", R},
    {0x22C7, "\\divideontimes", R},
    {0x22C8, "\\bowtie", R},
    {0x22C9, "\\ltimes", R},
    {0x22CA, "\\rtimes", R},
    {0x22CB, "\\leftthreetimes", R},
    {0x22CC, "\\rightthreetimes", R},
    {0x22CD, "\\backsimeq", R},
    {0x22CE, "\\curlyvee", R},
    {0x22CF, "\\curlywedge", R},
    {0x22D0, "\\Subset", R},
    {0x22D1, "\\Supset", R},
    {0x22D2, "\\Cap", R},
    {0x22D3, "\\Cup", R},
    {0x22D4, "\\pitchfork", R},
    {0x22D6, "\\lessdot", R},
    {0x22D7, "\\gtrdot", R},
    {0x22D8, "\\lll", R},
    {0x22D9, "\\ggg", R},
    {0x22DA, "\\lesseqgtr", R},
    {0x22DB, "\\gtreqless", R},
    {0x22DE, "\\curlyeqprec", R},
    {0x22DF, "\\curlyeqsucc", R},
    {0x22E6, "\\lnsim", R},
    {0x22E7, "\\gnsim", R},
    {0x22E8, "\\precnsim", R},
    {0x22E9, "\\succnsim", R},
    {0x22EA, "\\ntriangleleft", R},
    {0x22EB, "\\ntriangleright", R},
    {0x22EC, "\\ntrianglelefteq", R},
    {0x22ED, "\\ntrianglerighteq", R},
    {0x22EE, "\\vdots", S},
    {0x22EF, "\\cdots", S},
    {0x22F1, "\\ddots", S},
    // Technical, geometric and other symbols.
    {0x2300, "\\varnothing", S},
    {0x2302, kHouseTex, S},
    {0x2305, "\\barwedge", R},
    {0x2306, "\\doublebarwedge", R},
    {0x2308, "\\lceil", S},
    {0x2309, "\\rceil", S},
    {0x230A, "\\lfloor", S},
    {0x230B, "\\rfloor", S},
    {0x231C, "\\ulcorner", S},
    {0x231D, "\\urcorner", S},
    {0x231E, "\\llcorner", S},
    {0x231F, "\\lrcorner", S},
    {0x2322, "\\frown", R},
    {0x2323, "\\smile", R},
    {0x2329, "\\langle", S},
    {0x232A, "\\rangle", S},
    {0x232C, kBenzeneTex, S},
    {0x2571, "\\diagup", S},
    {0x2572, "\\diagdown", S},
    {0x25AA, "\\blacksquare", S},
    {0x25B3, "\\triangle", S},
    {0x25B4, "\\blacktriangle", S},
    {0x25B5, "\\vartriangle", S},
    {0x25B8, "\\blacktriangleright", S},
    {0x25B9, "\\triangleright", R},
    {0x25BE, "\\blacktriangledown", S},
    {0x25BF, "\\triangledown", S},
    {0x25C2, "\\blacktriangleleft", S},
    {0x25C3, "\\triangleleft", R},
    {0x25CA, "\\lozenge", S},
    {0x25EF, "\\bigcirc", S},
    {0x25FB, "\\square", S},
    {0x25FC, "\\blacksquare", S},
    {0x2662, "\\diamondsuit", S},
    {0x2666, "\\blacklozenge", S},
    {0x2713, "\\checkmark", S},
    {0x2720, "\\maltese", S},
    {0x27E8, "\\langle", S},
    {0x27E9, "\\rangle", S},
    {0x27F5, "\\longleftarrow", R},
    {0x27F6, "\\longrightarrow", R},
    {0x27F7, "\\longleftrightarrow", R},
    {0x27F8, "\\Longleftarrow", R},
    {0x27F9, "\\Longrightarrow", R},
    {0x27FA, "\\Longleftrightarrow", R},
    {0x27FC, "\\longmapsto", R},
    {0x2A00, "\\bigodot", S},
    {0x2A01, "\\bigoplus", S},
    {0x2A02, "\\bigotimes", S},
    {0x2A04, "\\biguplus", S},
    {0x2A06, "\\bigsqcup", S},
    {0x2A3F, "\\amalg", R},
    {0x2A7D, "\\leqslant", R},
    {0x2A7E, "\\geqslant", R},
    {0x2A85, "\\lessapprox", R},
    {0x2A86, "\\gtrapprox", R},
    {0x2A87, "\\lneq", R},
    {0x2A88, "\\gneq", R},
    {0x2A89, "\\lnapprox", R},
    {0x2A8A, "\\gnapprox", R},
    {0x2A8B, "\\lesseqqgtr", R},
    {0x2A8C, "\\gtreqqless", R},
    {0x2A95, "\\eqslantless", R},
    {0x2A96, "\\eqslantgtr", R},
    {0x2AAF, "\\preceq", R},
    {0x2AB0, "\\succeq", R},
    {0x2AB5, "\\precneqq", R},
    {0x2AB6, "\\succneqq", R},
    {0x2AB7, "\\precapprox", R},
    {0x2AB8, "\\succapprox", R},
    {0x2AB9, "\\precnapprox", R},
    {0x2ABA, "\\succnapprox", R},
    {0x2AC5, "\\subseteqq", R},
    {0x2AC6, "\\supseteqq", R},
    {0x2ACB, "\\subsetneqq", R},
    {0x2ACC, "\\supsetneqq", R},
    // Superscript and subscript digits.
    {0x2070, "{}^{0}", S},
    {0x2074, "{}^{4}", S},
    {0x2075, "{}^{5}", S},
    {0x2076, "{}^{6}", S},
    {0x2077, "{}^{7}", S},
    {0x2078, "{}^{8}", S},
    {0x2079, "{}^{9}", S},
    {0x207A, "{}^{+}", S},
    {0x207B, "{}^{-}", S},
    {0x2080, "{}_{0}", S},
    {0x2081, "{}_{1}", S},
    {0x2082, "{}_{2}", S},
    {0x2083, "{}_{3}", S},
    {0x2084, "{}_{4}", S},
    {0x2085, "{}_{5}", S},
    {0x2086, "{}_{6}", S},
    {0x2087, "{}_{7}", S},
    {0x2088, "{}_{8}", S},
    {0x2089, "{}_{9}", S},
};

// The base is stored as the plain letter even for i and j; AccentedLetter changes those to the
// dotless forms.
struct Accented {
  char32_t cp;
  char accent;  // the character after the backslash of the text accent
  char base;
};
// The accents are LaTeX's: r is a ring, c a cedilla, u a breve, v a caron, H a double acute, = a
// macron and . a dot above. So {0x0151, 'H', 'o'} becomes \H{o}. The search is linear, so new rows
// may go anywhere.
const Accented kAccented[] = {
    {0x00C0, '`', 'A'},  {0x00C1, '\'', 'A'}, {0x00C2, '^', 'A'},  {0x00C3, '~', 'A'},
    {0x00C4, '"', 'A'},  {0x00C5, 'r', 'A'},  {0x00C7, 'c', 'C'},  {0x00C8, '`', 'E'},
    {0x00C9, '\'', 'E'}, {0x00CA, '^', 'E'},  {0x00CB, '"', 'E'},  {0x00CC, '`', 'I'},
    {0x00CD, '\'', 'I'}, {0x00CE, '^', 'I'},  {0x00CF, '"', 'I'},  {0x00D1, '~', 'N'},
    {0x00D2, '`', 'O'},  {0x00D3, '\'', 'O'}, {0x00D4, '^', 'O'},  {0x00D5, '~', 'O'},
    {0x00D6, '"', 'O'},  {0x00D9, '`', 'U'},  {0x00DA, '\'', 'U'}, {0x00DB, '^', 'U'},
    {0x00DC, '"', 'U'},  {0x00DD, '\'', 'Y'}, {0x00E0, '`', 'a'},  {0x00E1, '\'', 'a'},
    {0x00E2, '^', 'a'},  {0x00E3, '~', 'a'},  {0x00E4, '"', 'a'},  {0x00E5, 'r', 'a'},
    {0x00E7, 'c', 'c'},  {0x00E8, '`', 'e'},  {0x00E9, '\'', 'e'}, {0x00EA, '^', 'e'},
    {0x00EB, '"', 'e'},  {0x00EC, '`', 'i'},  {0x00ED, '\'', 'i'}, {0x00EE, '^', 'i'},
    {0x00EF, '"', 'i'},  {0x00F1, '~', 'n'},  {0x00F2, '`', 'o'},  {0x00F3, '\'', 'o'},
    {0x00F4, '^', 'o'},  {0x00F5, '~', 'o'},  {0x00F6, '"', 'o'},  {0x00F9, '`', 'u'},
    {0x00FA, '\'', 'u'}, {0x00FB, '^', 'u'},  {0x00FC, '"', 'u'},  {0x00FD, '\'', 'y'},
    {0x00FF, '"', 'y'},  {0x0100, '=', 'A'},  {0x0101, '=', 'a'},  {0x0102, 'u', 'A'},
    {0x0103, 'u', 'a'},  {0x0106, '\'', 'C'}, {0x0107, '\'', 'c'}, {0x0108, '^', 'C'},
    {0x0109, '^', 'c'},  {0x010A, '.', 'C'},  {0x010B, '.', 'c'},  {0x010C, 'v', 'C'},
    {0x010D, 'v', 'c'},  {0x010E, 'v', 'D'},  {0x010F, 'v', 'd'},  {0x0112, '=', 'E'},
    {0x0113, '=', 'e'},  {0x0114, 'u', 'E'},  {0x0115, 'u', 'e'},  {0x0116, '.', 'E'},
    {0x0117, '.', 'e'},  {0x011A, 'v', 'E'},  {0x011B, 'v', 'e'},  {0x011C, '^', 'G'},
    {0x011D, '^', 'g'},  {0x011E, 'u', 'G'},  {0x011F, 'u', 'g'},  {0x0120, '.', 'G'},
    {0x0121, '.', 'g'},  {0x0122, 'c', 'G'},  {0x0123, 'c', 'g'},  {0x0124, '^', 'H'},
    {0x0125, '^', 'h'},  {0x0128, '~', 'I'},  {0x0129, '~', 'i'},  {0x012A, '=', 'I'},
    {0x012B, '=', 'i'},  {0x012C, 'u', 'I'},  {0x012D, 'u', 'i'},  {0x0130, '.', 'I'},
    {0x0134, '^', 'J'},  {0x0135, '^', 'j'},  {0x0136, 'c', 'K'},  {0x0137, 'c', 'k'},
    {0x0139, '\'', 'L'}, {0x013A, '\'', 'l'}, {0x013B, 'c', 'L'},  {0x013C, 'c', 'l'},
    {0x013D, 'v', 'L'},  {0x013E, 'v', 'l'},  {0x0143, '\'', 'N'}, {0x0144, '\'', 'n'},
    {0x0145, 'c', 'N'},  {0x0146, 'c', 'n'},  {0x0147, 'v', 'N'},  {0x0148, 'v', 'n'},
    {0x014C, '=', 'O'},  {0x014D, '=', 'o'},  {0x014E, 'u', 'O'},  {0x014F, 'u', 'o'},
    {0x0150, 'H', 'O'},  {0x0151, 'H', 'o'},  {0x0154, '\'', 'R'}, {0x0155, '\'', 'r'},
    {0x0156, 'c', 'R'},  {0x0157, 'c', 'r'},  {0x0158, 'v', 'R'},  {0x0159, 'v', 'r'},
    {0x015A, '\'', 'S'}, {0x015B, '\'', 's'}, {0x015C, '^', 'S'},  {0x015D, '^', 's'},
    {0x015E, 'c', 'S'},  {0x015F, 'c', 's'},  {0x0160, 'v', 'S'},  {0x0161, 'v', 's'},
    {0x0162, 'c', 'T'},  {0x0163, 'c', 't'},  {0x0164, 'v', 'T'},  {0x0165, 'v', 't'},
    {0x0168, '~', 'U'},  {0x0169, '~', 'u'},  {0x016A, '=', 'U'},  {0x016B, '=', 'u'},
    {0x016C, 'u', 'U'},  {0x016D, 'u', 'u'},  {0x016E, 'r', 'U'},  {0x016F, 'r', 'u'},
    {0x0170, 'H', 'U'},  {0x0171, 'H', 'u'},  {0x0174, '^', 'W'},  {0x0175, '^', 'w'},
    {0x0176, '^', 'Y'},  {0x0177, '^', 'y'},  {0x0178, '"', 'Y'},  {0x0179, '\'', 'Z'},
    {0x017A, '\'', 'z'}, {0x017B, '.', 'Z'},  {0x017C, '.', 'z'},  {0x017D, 'v', 'Z'},
    {0x017E, 'v', 'z'},  {0x01CD, 'v', 'A'},  {0x01CE, 'v', 'a'},  {0x01CF, 'v', 'I'},
    {0x01D0, 'v', 'i'},  {0x01D1, 'v', 'O'},  {0x01D2, 'v', 'o'},  {0x01D3, 'v', 'U'},
    {0x01D4, 'v', 'u'},  {0x01E6, 'v', 'G'},  {0x01E7, 'v', 'g'},  {0x01E8, 'v', 'K'},
    {0x01E9, 'v', 'k'},  {0x01F0, 'v', 'j'},  {0x01F4, '\'', 'G'}, {0x01F5, '\'', 'g'},
    {0x01F8, '`', 'N'},  {0x01F9, '`', 'n'},  {0x021E, 'v', 'H'},  {0x021F, 'v', 'h'},
    {0x0226, '.', 'A'},  {0x0227, '.', 'a'},  {0x0228, 'c', 'E'},  {0x0229, 'c', 'e'},
    {0x022E, '.', 'O'},  {0x022F, '.', 'o'},  {0x0232, '=', 'Y'},  {0x0233, '=', 'y'},
};

// Characters of CP949 that kotex's fonts or LaTeX's Latin text encoding
// cannot set (found by compiling every CP949 symbol).
bool FontLacks(char32_t cp) {
  // This overrides a yes from the CP949 table, so only characters that CP949 holds have any effect
  // here. A character listed here may still have TeX elsewhere: U+00F0 is \eth in kMathChars.
  switch (cp) {
    case 0x00D0:
    case 0x00DE:
    case 0x00F0:
    case 0x00FE:
    case 0x0111:
    case 0x014A:
    case 0x014B:
    case 0x02DB:
    case 0x3164:
      return true;
    default:
      return false;
  }
}

// The Basic Multilingual Plane's code points that CP949 holds.
std::vector<bool> Cp949Table() {
  // One bit for each code point from 0 to 0xFFFF, so a code point is its own index. ASCII stays
  // false because the loop starts at 0x80.
  std::vector<bool> in(0x10000, false);
  // The target encoding comes first and the source second. Naming the byte order in UTF-32LE fixes
  // the layout of src and avoids any question of a byte-order mark.
  iconv_t cd = iconv_open("CP949", "UTF-32LE");
  // Without a converter the table stays all false, and KeepsAsIs then answers false for every
  // character for the rest of the run. The failure is not reported.
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  for (char32_t cp = 0x80; cp < 0x10000; ++cp) {
    // Surrogates are not characters on their own. Private-use code points have no agreed shape, so
    // they stay false even if the converter has a mapping for them.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF)) continue;
    // The bytes are written out low byte first, whatever the machine's own order: U+AC00 becomes
    // 00 AC 00 00. The upper two can be fixed at zero because the loop stays below 0x10000.
    unsigned char src[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8), 0,
                            0};
    // CP949 needs at most two bytes for a character, so a failed conversion means the character is
    // missing from the encoding and not that the buffer was too small.
    char dst[8];
    char* ip = reinterpret_cast<char*>(src);
    char* op = dst;
    // iconv moves the pointers and lowers both counts as it works, so all four must be set afresh
    // for each character.
    size_t il = sizeof src, ol = sizeof dst;
    // Only the error value (size_t)-1 means no. Other results count irreversible conversions, with
    // zero the usual success, so a test for nonzero would be the wrong way round.
    in[cp] = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    // Passing null buffers puts the converter back in its initial state, so a rejected character
    // cannot affect the answer for the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return in;
}

}  // namespace

// The returned pointer refers to a row of kMathChars and stays valid for the whole run, so callers
// may keep it and must not free it.
const MathChar* FindMathChar(char32_t cp) {
  // Built on the first call and then only read. C++ runs the initializer of a local static once,
  // even when several threads arrive together.
  static const std::vector<const MathChar*> sorted = [] {
    std::vector<const MathChar*> v;
    for (const MathChar& m : kMathChars) v.push_back(&m);
    // The binary search below needs ascending code points, and the table is not in that order:
    // U+00F0 comes before U+00B5, and U+2070 follows U+2ACC.
    std::sort(v.begin(), v.end(),
              [](const MathChar* a, const MathChar* b) { return a->cp < b->cp; });
    return v;
  }();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), cp,
                             [](const MathChar* m, char32_t c) { return m->cp < c; });
  // lower_bound stops at the first row not below cp, which may be a larger code point or the end,
  // so both cases are ruled out before the row is returned.
  return it != sorted.end() && (*it)->cp == cp ? *it : nullptr;
}

namespace {

// The math alphanumeric block's styles, in the order of its 52-letter runs.
const char* const kLatinStyles[] = {
    "\\mathbf{",             // bold
    "",                      // italic: math letters are italic already
    "\\boldsymbol{",         // bold italic
    "\\mathcal{",            // script (capitals; small letters fall back to italic)
    "\\boldsymbol{\\mathcal{",  // bold script
    "\\mathfrak{",           // fraktur
    "\\mathbb{",             // double-struck (capitals; small letters fall back to bold)
    "\\boldsymbol{\\mathfrak{",  // bold fraktur
    "\\mathsf{",             // sans-serif
    "\\boldsymbol{\\mathsf{",  // sans-serif bold
    "\\mathsf{",             // sans-serif italic
    "\\boldsymbol{\\mathsf{",  // sans-serif bold italic
    "\\mathtt{",             // monospace
};
// The Greek runs (58 each: 25 capitals, nabla, 25 small letters, partial and
// six symbol forms) and the digit runs (10 each).
const char* const kGreekStyles[] = {"\\boldsymbol{", "\\mathit{", "\\boldsymbol{",
                                    "\\boldsymbol{", "\\boldsymbol{"};
// Indexed by run: bold, double-struck, sans-serif, sans-serif bold, monospace. Double-struck
// digits fall back to bold because \mathbb draws capitals only.
const char* const kDigitStyles[] = {"\\mathbf{", "\\mathbf{", "\\mathsf{",
                                    "\\boldsymbol{\\mathsf{", "\\mathtt{"};
// Capital Greek letters that are Latin in shape.
const char kGreekLatin[] = "AB??EZH?IK?MN?O?P??T??X??";

// Closes as many braces as the style opens, so nested styles need no special handling:
// "\boldsymbol{\mathsf{" with body A gives \boldsymbol{\mathsf{A}}. An empty style returns the
// body unchanged. Only the braces of the style are counted, so the body must be balanced by
// itself.
std::string Styled(const char* style, const std::string& body) {
  std::string out = style;
  out += body;
  for (const char* p = style; *p; ++p)
    if (*p == '{') out += '}';
  return out;
}

// The unstyled TeX for position k of a Greek run. The caller must keep k within 0 to 57, since it
// indexes kGreekLatin and kTail without a check.
std::string GreekTex(int k) {
  static const char32_t kCapitals = 0x0391, kSmall = 0x03B1;
  static const char32_t kTail[] = {0x2202, 0x03F5, 0x03D1, 0x03F0, 0x03D5, 0x03F1, 0x03D6};
  char32_t base;
  if (k < 25) {
    // U+03A2, which plain addition would give for position 17, is unassigned in Unicode. From
    // position 18 the addition is right again: 0x0391 + 18 is U+03A3, capital sigma.
    base = k == 17 ? 0x0398 : kCapitals + k;  // the 18th is the capital theta symbol
    if (const MathChar* m = FindMathChar(base)) return m->tex;
    // Reached only for capitals without a row in kMathChars, such as Alpha. Every ? in kGreekLatin
    // stands at a position that has a row, so removing a Greek capital from kMathChars would let a
    // ? through to the output.
    return std::string(1, kGreekLatin[k]);
  }
  if (k == 25) return "\\nabla";
  // Positions 26 to 50 are the small letters, final sigma included, and 51 to 57 the seven entries
  // of kTail. Position 26 gives U+03B1 and position 50 gives U+03C9.
  if (k < 51) base = kSmall + (k - 26);
  else base = kTail[k - 51];
  if (const MathChar* m = FindMathChar(base)) return m->tex;
  // Small omicron has no TeX command and looks like a Latin o. An empty result would mean a row is
  // missing from kMathChars, and MathAlphanumeric passes it on as no translation.
  return base == 0x03BF ? "o" : "";
}

}  // namespace

// The block is cut into Latin letters, two dotless letters, Greek, two digammas and digits, tested
// in rising order. Each range check also keeps the run number inside its style table, so the
// bounds and the table lengths must change together.
std::string MathAlphanumeric(char32_t cp) {
  if (cp < 0x1D400 || cp > 0x1D7FF) return "";
  if (cp < 0x1D6A4) {
    // The run picks the style and k the letter, capitals first. U+1D41A is offset 26, so run 0 and
    // k 26, which gives \mathbf{a}. The last offset, 675, gives run 12, the final entry of
    // kLatinStyles.
    int run = static_cast<int>(cp - 0x1D400) / 52, k = static_cast<int>(cp - 0x1D400) % 52;
    char letter = static_cast<char>(k < 26 ? 'A' + k : 'a' + (k - 26));
    const char* style = kLatinStyles[run];
    // \mathcal and \mathbb draw capitals only.
    if (k >= 26 && (run == 3 || run == 4)) style = run == 3 ? "" : "\\boldsymbol{";
    // Run 6 is double-struck. Its small letters turn bold, which still sets them apart from plain
    // italic ones.
    if (k >= 26 && run == 6) style = "\\mathbf{";
    return Styled(style, std::string(1, letter));
  }
  if (cp == 0x1D6A4) return "\\imath";
  if (cp == 0x1D6A5) return "\\jmath";
  if (cp >= 0x1D6A8 && cp < 0x1D7CA) {
    // U+1D6FC is offset 84, so run 1 and k 26, small alpha in the italic run, which comes back as
    // plain \alpha. U+1D6A8 is offset 0 and gives \boldsymbol{A}.
    int run = static_cast<int>(cp - 0x1D6A8) / 58, k = static_cast<int>(cp - 0x1D6A8) % 58;
    std::string g = GreekTex(k);
    if (g.empty()) return "";
    // Small Greek letters are italic already; capitals need \mathit to lean.
    if (run == 1 && k > 25) return g;
    return Styled(kGreekStyles[run], g);
  }
  // Capital and small digamma share one command, so the difference in case is lost.
  if (cp == 0x1D7CA || cp == 0x1D7CB) return "\\boldsymbol{\\digamma}";
  if (cp >= 0x1D7CE) {
    // U+1D7D9 is offset 11, so run 1 and k 1, which gives \mathbf{1}. The five runs of ten end
    // exactly at U+1D7FF, the upper limit tested at the top.
    int run = static_cast<int>(cp - 0x1D7CE) / 10, k = static_cast<int>(cp - 0x1D7CE) % 10;
    return Styled(kDigitStyles[run], std::string(1, static_cast<char>('0' + k)));
  }
  // Left over are the unassigned gaps U+1D6A6, U+1D6A7, U+1D7CC and U+1D7CD.
  return "";
}

// Gives the plain character and its side, which lets a caller gather neighbours such as U+00B9 and
// U+2070 into one script, 10. Some of these, such as U+2074, also have a row in kMathChars with a
// script of their own, so the result depends on which lookup a caller tries first.
bool ScriptCharacter(char32_t cp, char* ascii, bool* superscript) {
  static const struct {
    char32_t cp;
    char ascii;
    bool sup;
  } kScripts[] = {
      {0x00B2, '2', true},  {0x00B3, '3', true},  {0x00B9, '1', true},  {0x2070, '0', true},
      {0x2071, 'i', true},  {0x2074, '4', true},  {0x2075, '5', true},  {0x2076, '6', true},
      {0x2077, '7', true},  {0x2078, '8', true},  {0x2079, '9', true},  {0x207A, '+', true},
      {0x207B, '-', true},  {0x207C, '=', true},  {0x207D, '(', true},  {0x207E, ')', true},
      {0x207F, 'n', true},  {0x2080, '0', false}, {0x2081, '1', false}, {0x2082, '2', false},
      {0x2083, '3', false}, {0x2084, '4', false}, {0x2085, '5', false}, {0x2086, '6', false},
      {0x2087, '7', false}, {0x2088, '8', false}, {0x2089, '9', false}, {0x208A, '+', false},
      {0x208B, '-', false}, {0x208C, '=', false}, {0x208D, '(', false}, {0x208E, ')', false},
      {0x2090, 'a', false}, {0x2091, 'e', false}, {0x2092, 'o', false}, {0x2093, 'x', false},
      {0x2095, 'h', false}, {0x2096, 'k', false}, {0x2097, 'l', false}, {0x2098, 'm', false},
      {0x2099, 'n', false}, {0x209A, 'p', false}, {0x209B, 's', false}, {0x209C, 't', false},
  };
  for (const auto& e : kScripts) {
    if (e.cp != cp) continue;
    *ascii = e.ascii;
    *superscript = e.sup;
    return true;
  }
  // Neither output has been written at this point, so callers must check the result before reading
  // them.
  return false;
}

// False for ASCII too, since the table starts at U+0080; callers have to deal with ASCII
// themselves.
bool KeepsAsIs(char32_t cp) {
  // The first call pays for nearly 57,000 conversions; later calls read one bit.
  static const std::vector<bool> cp949 = Cp949Table();
  // The range check has to come first, because the table ends at 0xFFFF and operator[] does not
  // check its index.
  return cp < 0x10000 && cp949[cp] && !FontLacks(cp);
}

// Produces text-mode accents, which do not work directly in math mode, so the result belongs
// inside text. U+00E9 gives \'{e}.
std::string AccentedLetter(char32_t cp) {
  for (const Accented& a : kAccented) {
    if (a.cp != cp) continue;
    // The dotless forms are the commands \i and \j, so a backslash before the letter is enough:
    // U+00ED becomes \'{\i}.
    std::string base(1, a.base);
    // An accent goes on the dotless i and j.
    if ((a.base == 'i' || a.base == 'j') && a.accent != 'c' && a.accent != 'd') base = "\\" + base;
    // The braces keep accents named by a letter apart from their base: without them \v and C would
    // be read as one command, \vC. The leading std::string makes the first + a string append; with
    // a bare literal it would add the character's value to a pointer.
    return std::string("\\") + a.accent + "{" + base + "}";
  }
  return "";
}

}  // namespace kelvo::eqn
