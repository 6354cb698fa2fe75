#include "Lexer.h"

#include "text/Utf8.h"

namespace kelvo::eqn {

using text::DecodeUtf8;

namespace {

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Longest first, so that <-> wins over <- and <=> over <=.
using namespace std::string_view_literals;
constexpr std::string_view kMultiSymbols[] = {"<<<"sv, ">>>"sv, "<=>"sv, "<->"sv, "..."sv, "->"sv,
                                              "<-"sv,  "=>"sv,  "<="sv,  ">="sv,  "!="sv,  "=="sv,
                                              "+-"sv,  "-+"sv,  "<<"sv,  ">>"sv};

}  // namespace

// Blanks, controls and format characters that show nothing: C1 controls,
// no-break and ideographic spaces, zero-width characters, line and paragraph
// separators, direction marks, the byte-order mark.
bool IsInvisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0x3000 ||
         cp == 0xFEFF;
}

namespace {

// A run of letters: keywords are peeled off its front ("rmbarHI" is rm, bar, HI).
// A run in capitals only is a keyword as a whole (LEFT, TIMES) or letters,
// never split, so that point and segment names like "INC" or "ABC" stay.
void LexLetters(std::string_view run, bool glued, std::vector<Token>& out) {
  // The rest of the run is in capitals only once past its last small letter.
  size_t after_lower = 0;
  for (size_t i = 0; i < run.size(); ++i)
    if (!(run[i] >= 'A' && run[i] <= 'Z')) after_lower = i + 1;
  size_t pos = 0;
  while (pos < run.size()) {
    std::string_view rest = run.substr(pos);
    Token t;
    t.glued = glued || pos > 0;
    const Keyword* kw = nullptr;
    size_t n = 0;
    if (rest.size() >= 2 && pos >= after_lower) {
      kw = FindKeyword(rest);
      n = kw ? rest.size() : 0;
    } else {
      n = LongestKeywordPrefix(rest, &kw);
    }
    if (n == 0) {
      t.type = Tok::Word;
      t.text = rest;
      out.push_back(std::move(t));
      return;
    }
    t.type = Tok::Keyword;
    t.kw = kw;
    t.text = rest.substr(0, n);
    out.push_back(std::move(t));
    pos += n;
  }
}

// "1,000,000": groups of three digits after a first group of one to three
// are one number; "f(1,2)" and "1,0000" are not.
size_t DigitGroups(std::string_view s, size_t start, size_t end) {
  if (end - start > 3) return end;
  size_t j = end;
  while (j + 3 < s.size() && s[j] == ',' && IsDigit(s[j + 1]) && IsDigit(s[j + 2]) &&
         IsDigit(s[j + 3]) && (j + 4 == s.size() || !IsDigit(s[j + 4])))
    j += 4;
  return j;
}

// "\frac": a LaTeX command the translator knows, typed into the script.
// Returns the length taken, 0 when s[i] starts none.
size_t LexTexCommand(std::string_view s, size_t i, bool glued, std::vector<Token>& out) {
  size_t j = i + 1;
  while (j < s.size() && IsLetter(s[j])) ++j;
  if (j == i + 1) return 0;
  const Keyword* kw = FindTexCommand(s.substr(i + 1, j - i - 1));
  if (!kw) return 0;
  Token t;
  t.type = Tok::Keyword;
  t.kw = kw;
  t.text = s.substr(i + 1, j - i - 1);
  t.glued = glued;
  t.tex_command = true;
  out.push_back(std::move(t));
  return j - i;
}

}  // namespace

std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  out.reserve(s.size() / 2 + 2);
  bool glued = false;
  size_t i = 0;
  auto push = [&](Tok type, std::string_view text) {
    Token t;
    t.type = type;
    t.text = text;
    t.glued = glued;
    out.push_back(std::move(t));
  };
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c <= 0x20 || c == 0x7F) {  // blanks, line ends and stray control characters
      ++i;
      glued = false;
      continue;
    }
    if (IsLetter(c)) {
      size_t j = i;
      while (j < s.size() && IsLetter(s[j])) ++j;
      LexLetters(s.substr(i, j - i), glued, out);
      i = j;
    } else if (IsDigit(c)) {
      size_t j = i;
      while (j < s.size() && IsDigit(s[j])) ++j;
      j = DigitGroups(s, i, j);
      if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
        ++j;
        while (j < s.size() && IsDigit(s[j])) ++j;
      }
      push(Tok::Number, s.substr(i, j - i));
      i = j;
    } else if (c >= 0x80) {
      Token t;
      t.type = Tok::Char;
      t.glued = glued;
      size_t len = DecodeUtf8(s, i, &t.cp);
      if (len == 0) {
        t.cp = 0xFFFD;
        t.invalid = true;
        len = 1;
      } else if ((t.cp & 0xFFFE) == 0xFFFE) {
        t.cp = 0xFFFD;  // a noncharacter: as bad as a broken byte
        t.invalid = true;
      } else if (IsInvisible(t.cp)) {
        i += len;  // separates like a blank
        glued = false;
        continue;
      }
      t.text = s.substr(i, len);
      out.push_back(std::move(t));
      i += len;
    } else if (size_t n = c == '\\' ? LexTexCommand(s, i, glued, out) : 0) {
      i += n;
    } else if (c == '"') {
      size_t j = s.find('"', i + 1);
      Token t;
      t.type = Tok::Quote;
      t.glued = glued;
      t.unterminated = j == std::string_view::npos;
      if (t.unterminated) j = s.size();
      t.text = s.substr(i + 1, j - i - 1);
      out.push_back(std::move(t));
      i = j < s.size() ? j + 1 : j;
    } else {
      Tok type = Tok::Symbol;
      switch (c) {
        case '{':
          type = Tok::LBrace;
          break;
        case '}':
          type = Tok::RBrace;
          break;
        case '~':
        case '`':
          type = Tok::Space;
          break;
        case '#':
          type = Tok::Break;
          break;
        case '&':
          type = Tok::Align;
          break;
        case '^':
          type = Tok::Caret;
          break;
        case '_':
          type = Tok::Under;
          break;
        case '\'':
          type = Tok::Prime;
          break;
        default:
          break;
      }
      size_t len = 1;
      if (type == Tok::Symbol &&
          std::string_view("<>-=!+.").find(static_cast<char>(c)) != std::string_view::npos) {
        for (std::string_view ms : kMultiSymbols) {
          if (s.substr(i, ms.size()) != ms) continue;
          // "x<-1" is x < -1, not an arrow.
          if (ms == "<-" && i + 2 < s.size() && (IsDigit(s[i + 2]) || s[i + 2] == '.')) continue;
          len = ms.size();
          break;
        }
      }
      push(type, s.substr(i, len));
      i += len;
    }
    glued = true;
  }
  Token end;
  end.type = Tok::End;
  end.glued = glued;
  out.push_back(end);
  return out;
}

}  // namespace kelvo::eqn
