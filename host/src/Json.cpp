/*
 * Turns JSON text into a tree of Value objects and writes strings back as quoted JSON. Parse runs
 * a recursive-descent Parser over the text in one forward pass: ParseValue looks at the next
 * character and hands over to the object, array, string or number routine, and the object and
 * array routines call ParseValue again for what they contain. These routines share one read
 * position and one error slot, so a false return travels straight up and the first failure is the
 * one reported. Quote works on its own and needs no parser state.
 */
#include "Json.h"

#include <cstdlib>

namespace host {
namespace json {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : s(text) {}

  bool Run(Value& out, std::string& error) {
    SkipSpace();
    if (!ParseValue(out, 0)) return Report(error);
    SkipSpace();
    if (pos < s.size()) {
      Fail("unexpected text after the document");
      return Report(error);
    }
    return true;
  }

 private:
  // A reference, so the text must outlive the parser.
  const std::string& s;
  size_t pos = 0;
  // Rises only in SkipSpace. That is enough because a raw newline inside a string is refused as a
  // control character.
  int line = 1;
  size_t lineStart = 0;
  // Empty until something fails, which is how Fail recognizes the first failure.
  std::string why;
  int whyLine = 0, whyColumn = 0;

  // Counts bytes from 1, so a three-byte UTF-8 character moves the column by three.
  int Column() const { return static_cast<int>(pos - lineStart) + 1; }
  // Records the position along with the message, and returns false so that a caller can fail in
  // one statement.
  bool Fail(const std::string& message) {
    if (why.empty()) {
      why = message;
      whyLine = line;
      whyColumn = Column();
    }
    return false;
  }
  bool Report(std::string& error) {
    error =
        "line " + std::to_string(whyLine) + ", column " + std::to_string(whyColumn) + ": " + why;
    return false;
  }
  void SkipSpace() {
    while (pos < s.size()) {
      char c = s[pos];
      if (c == '\n') {
        ++pos;
        ++line;
        lineStart = pos;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos;
      } else {
        break;
      }
    }
  }
  // Moves on only when the whole word matches. Near the end of the text compare sees fewer
  // characters, so "tru" is just unequal. What follows the word is not checked here: "truex"
  // leaves the x for the caller, which rejects it.
  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s.compare(pos, n, word) != 0) return false;
    pos += n;
    return true;
  }

  bool ParseValue(Value& v, int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so a value
    // inside 64 containers still passes and one level more fails.
    if (depth > 64) return Fail("nested too deeply");
    v.line = line;
    v.column = Column();
    if (pos >= s.size()) return Fail("unexpected end of the document");
    char c = s[pos];
    if (c == '{') return ParseObject(v, depth);
    if (c == '[') return ParseArray(v, depth);
    if (c == '"') {
      v.kind = Value::kString;
      return ParseString(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
    if (Literal("true")) {
      v.kind = Value::kBool;
      v.boolean = true;
      return true;
    }
    if (Literal("false")) {
      v.kind = Value::kBool;
      // The flag keeps its default of false, and null below needs nothing set, because callers
      // pass a fresh Value.
      return true;
    }
    if (Literal("null")) return true;
    return Fail(std::string("unexpected character '") + c + "'");
  }

  bool ParseObject(Value& v, int depth) {
    v.kind = Value::kObject;
    ++pos;
    SkipSpace();
    // An object may close here only when it is empty. After a comma the loop insists on another
    // name, so {"a":1,} is refused.
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos >= s.size() || s[pos] != '"') return Fail("expected a member name in quotes");
      std::string key;
      if (!ParseString(key)) return false;
      // Searches the members read so far, so the cost grows with the square of their number. The
      // position reported is just after the closing quote of the second name.
      if (v.Find(key)) return Fail("member \"" + key + "\" appears twice");
      SkipSpace();
      if (pos >= s.size() || s[pos] != ':') return Fail("expected ':' after the member name");
      ++pos;
      SkipSpace();
      Value member;
      if (!ParseValue(member, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (pos < s.size() && s[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < s.size() && s[pos] == '}') {
        ++pos;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool ParseArray(Value& v, int depth) {
    v.kind = Value::kArray;
    ++pos;
    SkipSpace();
    // Only an empty array closes here. In [1,] the loop calls ParseValue on the bracket, which
    // fails as an unexpected character.
    if (pos < s.size() && s[pos] == ']') {
      ++pos;
      return true;
    }
    for (;;) {
      SkipSpace();
      Value item;
      if (!ParseValue(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (pos < s.size() && s[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < s.size() && s[pos] == ']') {
        ++pos;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  // Checks the shape by hand and leaves only the conversion to strtod. Each digits() call must
  // consume at least one digit, so "1." and "1e" fail, while -1.5e3 passes and becomes -1500.
  bool ParseNumber(Value& v) {
    size_t begin = pos;
    if (s[pos] == '-') ++pos;
    auto digits = [&] {
      size_t from = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      return pos > from;
    };
    if (!digits()) return Fail("bad number");
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      if (!digits()) return Fail("bad number");
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      if (!digits()) return Fail("bad number");
    }
    v.kind = Value::kNumber;
    v.number = std::strtod(s.substr(begin, pos - begin).c_str(), nullptr);
    return true;
  }

  // The lead byte carries the top bits and each following byte six more. U+00E9 becomes 0xC0 | 3
  // and 0x80 | 0x29, that is C3 A9. Surrogates are refused before this is called.
  static void PutUtf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Each digit pushes the earlier ones up four bits, so 00e9 gives 0xE9. A bad digit has already
  // been stepped over when the failure is recorded.
  bool Hex4(unsigned& out) {
    if (pos + 4 > s.size()) return Fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s[pos++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= c - '0';
      else if (c >= 'a' && c <= 'f')
        out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        out |= c - 'A' + 10;
      else
        return Fail("bad \\u escape");
    }
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos;  // the opening quote
    out.clear();
    while (pos < s.size()) {
      // Unsigned, because as a negative char a byte of a multi-byte character would fall under the
      // control character test below.
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20)
        return Fail("control character in a string (write it as an escape such as \\r)");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos;
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unclosed string.
      if (++pos >= s.size()) break;
      char e = s[pos++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(cp)) return false;
          // A high surrogate means nothing alone; the low half must follow at once as a second
          // escape.
          if (cp >= 0xD800 && cp < 0xDC00) {
            unsigned low = 0;
            if (s.compare(pos, 2, "\\u") != 0) return Fail("lone surrogate in \\u escape");
            pos += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return Fail("lone surrogate in \\u escape");
            // Ten bits come from each half. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return Fail("lone surrogate in \\u escape");
          }
          PutUtf8(cp, out);
          break;
        }
        default:
          return Fail(std::string("unknown escape \\") + e);
      }
    }
    return Fail("string not closed");
  }
};

}  // namespace

bool Parse(const std::string& text, Value& out, std::string& error) {
  // Filled apart from the caller's value, so out is untouched when parsing fails.
  Value v;
  Parser p(text);
  if (!p.Run(v, error)) return false;
  out = std::move(v);
  return true;
}

namespace {

// Writes the low 16 bits, highest digit first: 0x1F ends in 001f.
void AppendHex4(std::string& out, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(v >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t need;
  // These limits apply to the second byte only; later ones may be 80 to BF. E0 and F0 raise the
  // lower limit to keep out overlong forms, ED lowers the upper one to keep out surrogates, and F4
  // lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF)
    need = 1;
  else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
    need = 2;
  else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3)
    need = 3;
  else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else
    return 0;
  // i + need is the index of the last byte, so a sequence cut off by the end of the text is not
  // valid.
  if (i + need >= s.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return need + 1;
}

}  // namespace

void Quote(const std::string& text, std::string& out) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        // Only one byte is skipped, so the next one gets its own check. A text ending in the cut
        // sequence E2 82 yields two replacement characters.
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          AppendHex4(out, c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace json
}  // namespace host
