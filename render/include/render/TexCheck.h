// The check every equation passes before TeX sees it. TeX from the store or
// from a server's answer may have been written by anyone, and TeX, dvips,
// dvisvgm and Ghostscript can all be made to read and write files by what
// they are given; the renderer therefore takes only the TeX its equations
// are made of: the control sequences the translator writes and those of
// standard math (one list, AllowedCommands), the environments of its
// matrices and pictures, and no ^^ notation, $, or control character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::render {

// TeX reads each equation as one line into a buffer of 200,000 bytes
// (texmf.cnf's buf_size); an equation keeps to half of it, which leaves
// the other half to the line of the page the preview sets it in.
inline constexpr size_t kMaxMathBytes = 100000;

// From 1: the kind is a rendering error's code, where 0 is TeX's own refusal.
enum class CheckKind {
  Command = 1,  // a control sequence not in the list (detail: "\special")
  Environment,  // \begin or \end of another environment (detail: "\begin{filecontents}")
  Notation,     // ^^ (a character by its code, which can spell any control sequence)
  Character,    // $ or a control character (detail: "$", "U+000C")
  TooLong,      // longer than TeX reads as a line (detail: the bytes, "240004")
  Output,  // what dvips or dvisvgm wrote reaches files or runs code (detail: "PostScript file")
};

// Why an equation was not typeset, or its output not kept.
struct CheckRefusal {
  CheckKind kind = CheckKind::Command;
  std::string detail;   // what fills "{}" of the kind's texts
  std::string text;     // the Korean, then the English in parentheses; one line
  std::string english;  // the English alone
};

// The refusal of a kind, `detail` in the place of "{}" in its texts.
CheckRefusal MakeRefusal(CheckKind kind, std::string_view detail);

// Nothing when TeX may be given the math (UTF-8, without the surrounding $);
// else why not. Cheap: one pass over the bytes, no process.
std::optional<CheckRefusal> CheckMath(std::string_view math);

// The control sequences taken ("frac", "\\" for \\, "," for \,) and the
// environments of \begin and \end, sorted.
const std::vector<std::string_view>& AllowedCommands();
const std::vector<std::string_view>& AllowedEnvironments();

}  // namespace kelvo::render
