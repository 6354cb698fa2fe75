// The notes the translator makes on an equation, in one catalog: for each
// kind the Korean the layout artist reads (what the equation has that was
// repaired or cannot be shown, and what to check) and the English the
// operator's log has always had.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::eqn {

enum class WarningKind {
  // Braces, brackets and quotes the script leaves open or unmatched
  BraceNotClosed,        // a { still open at the end of the script
  BraceClosedAtRight,    // a { still open at the "right" of its "left"
  BraceNotClosedInCell,  // a { or "left" still open at a matrix's & or #
  StrayBrace,            // a } without {
  RightWithoutLeft,
  LeftWithoutRight,
  BiggWithoutBracket,
  QuoteNotClosed,
  // Nesting past what TeX takes
  ScriptsTooDeep,
  FractionsTooDeep,
  ConstructsTooDeep,
  // Characters; the detail is the code point, "U+1F600"
  NotUtf8,
  PrivateUseBracket,
  PrivateUseCharacter,
  CharacterNotSet,
  // LaTeX typed into the script; the detail is the commands, "\frac, \sqrt"
  TexCommands,
  // A script that looks damaged on its way into the document
  ControlCharacters,        // the detail is the codes, "U+0008"
  CommandWithoutBackslash,  // LaTeX names whose backslash was lost; the detail is "ext{, ar{"
  ToInLimit,                // "to" inside the subscript of lim
  // More warnings than are listed; the detail is how many more. The last of
  // an equation's listed warnings, or of a document's.
  MoreOnEquation,
  MoreInDocument,
};

struct Warning {
  WarningKind kind = WarningKind::BraceNotClosed;
  std::string detail;   // what fills "{}" of the kind's texts; empty for most kinds
  std::string text;     // the Korean, then the English in parentheses; one line
  std::string english;  // the English alone
};

// A catalog's text with detail in the place of its "{}" (the server's
// messages are filled the same way).
std::string FillDetail(std::string_view text, std::string_view detail);

// The warning of a kind, `detail` in the place of "{}" in its texts.
Warning MakeWarning(WarningKind kind, std::string_view detail = {});

// Every kind of the catalog, in order.
const std::vector<WarningKind>& AllWarningKinds();

}  // namespace kelvo::eqn
