// Equation script (the word processor's equation language) to TeX math.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "eqn/Warnings.h"

namespace kelvo::eqn {

// What a translation produced, with notes on anything it had to repair or
// cannot show (unbalanced braces, invalid UTF-8, characters the fonts lack, ...).
struct Translation {
  std::string tex;                // TeX math, UTF-8, no surrounding $
  std::vector<Warning> warnings;  // each kind once (per detail), empty when clean
  // Warnings made but not listed: past kMaxWarnings the last one listed is
  // a MoreOnEquation that counts them instead.
  int omitted = 0;
};

// The most warnings an equation lists, the one counting the rest included:
// a script of thousands of characters the fonts lack stays one screen of notes.
inline constexpr size_t kMaxWarnings = 20;

// The preamble the TeX is written for: math mode content, valid inline
// ($...$) and displayed (\[...\]), with amsmath, amssymb and kotex loaded.
// The TeX never holds a "$" (a dollar in the script becomes \mathdollar).
inline constexpr std::string_view kTexPreamble =
    "\\documentclass{article}\n"
    "\\usepackage{amsmath}\n"
    "\\usepackage{amssymb}\n"
    "\\usepackage{kotex}\n";

// Translates one equation script (UTF-8, XML escapes already resolved).
// Never throws on bad input: the result always compiles inside math mode
// with amsmath, amssymb and kotex loaded, and its braces balance.
Translation Translate(std::string_view script);

// Same as Translate(script).tex.
std::string ToTex(std::string_view script);

}  // namespace kelvo::eqn
