// Unicode characters in the TeX the translator writes: math symbols as
// commands, and what the plug-in's code page (CP949) can carry as it is.
#pragma once

#include <string>

namespace kelvo::eqn {

// A non-ASCII character that has a math-mode command.
struct MathChar {
  char32_t cp;
  const char* tex;
  bool relation;  // relation or binary operator
};

// The math command for cp (amsmath, amssymb, or drawn with LaTeX's picture
// mode), or nullptr.
const MathChar* FindMathChar(char32_t cp);

// The math of a letter or digit of the mathematical alphanumeric block
// (U+1D400-U+1D7FF): bold, script, fraktur, double-struck, sans-serif and
// monospace as the preamble's fonts draw them; "" outside the block.
std::string MathAlphanumeric(char32_t cp);

// A superscript or subscript digit, sign or letter (U+00B2, U+2070-U+209C):
// what it raises or lowers, and which; false for any other character.
bool ScriptCharacter(char32_t cp, char* ascii, bool* superscript);

// cp can go into the TeX as it is: the plug-in writes each equation's TeX in
// CP949, and kotex's fonts draw every character CP949 holds but a few.
bool KeepsAsIs(char32_t cp);

// Text-mode TeX for an accented Latin letter outside CP949 (\'{e}), or "".
std::string AccentedLetter(char32_t cp);

}  // namespace kelvo::eqn
