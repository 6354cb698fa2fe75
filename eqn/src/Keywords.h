// The keyword table of the equation script language.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::eqn {

enum class KwKind {
  Symbol,     // ordinary symbol: Greek, cdots, inf, partial, ...
  Relation,   // relation or binary operator: le, times, in, ->, ...
  Function,   // set roman: sin, log, ...
  LimitFunc,  // roman with limits below: lim, max, min, ...
  BigOp,      // sum, prod, union: limits above and below
  Integral,   // int, oint, ...: limits at the side
  Accent,     // bar, vec, hat, ...: one argument
  Sqrt,       // sqrt x
  Root,       // root n of x
  Of,         // the "of" of root
  Over,       // a over b
  Atop,       // a atop b
  Choose,     // n choose k
  Binom,      // binom n k (tex: \binom), and the typed-in \frac a b
  Brace,      // overbrace a n, underbrace a n; tex is "command|script mark"
  Sup,        // sup, ^ spelled out
  Sub,        // sub, _ spelled out
  LSup,       // left superscript
  LSub,       // left subscript
  From,       // limit below a big operator
  To,         // limit above a big operator
  Left,
  Right,
  Matrix,  // matrix, pmatrix, cases, pile, eqalign, ...
  FontRoman,
  FontItalic,
  FontBold,
  Box,
  Bigg,
  Prime,
  Degree,
  Not,
  Delim,     // a delimiter name usable after left/right: vert, langle, ...
  Rel,       // rel ARROW above below: text over and under a relation
  BuildRel,  // buildrel ARROW above
  Color,     // COLOR {r,g,b} body: the body alone, as the preamble has no colours
};

struct Keyword {
  const char* name;
  bool exact_case;  // false: matched case-insensitively
  KwKind kind;
  const char* tex;  // the TeX for symbols; the environment or accent name otherwise
};

// The keyword spelled exactly `word` (case rules applied), or nullptr.
const Keyword* FindKeyword(std::string_view word);

// Length of the longest keyword that `run` (ASCII letters) starts with, 0 if none.
size_t LongestKeywordPrefix(std::string_view run, const Keyword** found);

// The keyword a LaTeX command typed into a script stands for (`\frac`,
// `\sqrt`, `\alpha`, `\times`, ...): a keyword spelled as the command, or
// one whose TeX is that command. nullptr for a command the translator does
// not write.
const Keyword* FindTexCommand(std::string_view name);

}  // namespace kelvo::eqn
