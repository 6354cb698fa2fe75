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

// cp can go into the TeX as it is: the plug-in writes each equation's TeX in
// CP949, and kotex's fonts draw every character CP949 holds but a few.
bool KeepsAsIs(char32_t cp);

// Text-mode TeX for an accented Latin letter outside CP949 (\'{e}), or "".
std::string AccentedLetter(char32_t cp);

}  // namespace kelvo::eqn
