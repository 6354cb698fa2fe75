// First cut: token-level mapping with safe output; the full parser follows.
#include "eqn/Translate.h"

#include <cctype>
#include <map>

namespace kelvo::eqn {
namespace {

const std::map<std::string, std::string>& Words() {
  static const std::map<std::string, std::string> m = {
      {"times", "\\times"}, {"le", "\\le"}, {"leq", "\\le"}, {"ge", "\\ge"},
      {"geq", "\\ge"}, {"alpha", "\\alpha"}, {"beta", "\\beta"},
      {"cdots", "\\cdots"}, {"sim", "\\sim"}, {"circ", "\\circ"},
      {"left", "\\left"}, {"right", "\\right"}, {"over", "\\over"},
      {"sqrt", "\\sqrt"}, {"bar", "\\bar"}, {"sin", "\\sin"}, {"cos", "\\cos"},
  };
  return m;
}

}  // namespace

// Goes through the script once, left to right, and writes TeX as it goes. `depth` counts the
// braces open in the output: a "}" without a partner is dropped and missing ones are added at the
// end, so "a}" gives "a" and "{a" gives "{a}".
Translation Translate(std::string_view s) {
  Translation t;
  std::string& out = t.tex;
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (std::isalpha(c)) {
      size_t j = i;
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      std::string w(s.substr(i, j - i));
      std::string lw;
      for (char ch : w) lw += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto it = Words().find(lw);
      // The space ends the TeX command, so "alpha2" becomes "\alpha 2". Lookup ignores case; an
      // unknown word is copied with its own case.
      if (it != Words().end()) out += it->second + " ";
      else out += w;
      i = j;
    } else if (c >= 0x80) {
      size_t j = i;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
      // The whole run of non-ASCII bytes goes into one \text, which keeps multi-byte characters in
      // one piece.
      out += "\\text{" + std::string(s.substr(i, j - i)) + "}";
      i = j;
    } else {
      ++i;
      switch (c) {
        case '{': ++depth; out += '{'; break;
        case '}': if (depth > 0) { --depth; out += '}'; } break;
        case '~': out += "\\ "; break;
        case '`': out += "\\,"; break;
        case '#': out += "\\\\"; break;
        case '&': out += "&"; break;
        // Unescaped, "%" would start a TeX comment and "$" would switch math mode.
        case '%': case '$': out += '\\'; out += static_cast<char>(c); break;
        case '\\': out += "\\backslash "; break;
        case '"': break;
        default: out += static_cast<char>(c);
      }
    }
  }
  while (depth-- > 0) out += '}';
  return t;
}

std::string ToTex(std::string_view script) { return Translate(script).tex; }

}  // namespace kelvo::eqn
