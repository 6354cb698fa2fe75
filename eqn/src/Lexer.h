// Splits an equation script into tokens; glued keywords come apart here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Keywords.h"

namespace kelvo::eqn {

enum class Tok {
  End,
  Word,     // ASCII letters that are no keyword
  Keyword,  // kw is set
  Number,   // digits, with a decimal point between digits and 1,000 groups
  Symbol,   // punctuation, or one of the multi-character operators (->, <=, +-, ...)
  LBrace,
  RBrace,
  Quote,  // "..." : text holds what is inside the quotes
  Space,  // text is "~" (normal space) or "`" (quarter space)
  Break,  // #
  Align,  // &
  Caret,  // ^
  Under,  // _
  Prime,  // '
  Char,   // one non-ASCII character; cp holds its code point
};

struct Token {
  Tok type = Tok::End;
  std::string_view text;        // the source spelling (UTF-8), a view into the script
  const Keyword* kw = nullptr;  // for Tok::Keyword
  char32_t cp = 0;              // for Tok::Char
  bool glued = false;           // no blank between this token and the previous one
  bool invalid = false;         // for Tok::Char: the bytes were not UTF-8
  bool unterminated = false;    // for Tok::Quote: the closing quote is missing
  bool tex_command = false;     // for Tok::Keyword: typed as a LaTeX command (\frac)
};

std::vector<Token> Lex(std::string_view script);

// Characters that show nothing and separate like a blank (controls, format
// characters, zero-width and no-break spaces).
bool IsInvisible(char32_t cp);

}  // namespace kelvo::eqn
