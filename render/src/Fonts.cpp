#include "Fonts.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

namespace kelvo::render {
namespace {

// Only S is lowered, so TAIL must be given in lower case: "8R.ENC" matches ".enc".
bool EndsWith(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i])
      return false;
  return true;
}

bool Space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }

// One map line without its font downloads. As dvips reads it, "<[" names an
// encoding, "<" a file ending in .enc too, and any other "<" or "<<" a font.
std::string ResidentLine(const std::string& line) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    bool starts = i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1]));
    if (line[i] == '"') quoted = !quoted;
    if (quoted || line[i] != '<' || !starts) {
      out += line[i++];
      continue;
    }
    size_t name = i + 1;
    if (name < line.size() && (line[name] == '<' || line[name] == '[')) ++name;
    while (name < line.size() && line[name] == ' ') ++name;
    size_t end = line.find_first_of(" \t", name);
    if (end == std::string::npos) end = line.size();
    std::string file = line.substr(name, end - name);
    bool encoding =
        line.compare(i, 2, "<[") == 0 || (line.compare(i, 2, "<<") != 0 && EndsWith(file, ".enc"));
    if (encoding) out += line.substr(i, end - i);
    i = end;
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// What a page's prolog says of one font it sets up: "/Fa 157[29 36 97[{}2
// 58.1154 /CMMI7 rf" gives, from code 255 down, a count of codes unused
// before "[" and a width for each code used; then the PostScript the font
// is changed by ("{.167 SlantFont}"), the count of codes used, the size and
// the font's name.
struct FontUse {
  std::string name;
  std::vector<int> codes;  // the codes the page shows
  bool known = false;      // the codes are those of the font's own encoding
};

// The fonts a prolog sets up, in order, each once.
std::vector<FontUse> SetUpFonts(std::string_view prolog) {
  std::vector<FontUse> fonts;
  std::set<std::string, std::less<>> seen;
  // Tokens: a literal (/NAME), "[", a procedure ({...}, its text), or a word.
  enum Kind { Literal, Open, Proc, Word };
  std::vector<std::pair<Kind, std::string_view>> tokens;
  tokens.reserve(prolog.size() / 3);
  for (size_t i = 0; i < prolog.size();) {
    char c = prolog[i];
    if (Space(c)) {
      ++i;
    } else if (c == '[') {
      tokens.push_back({Open, prolog.substr(i++, 1)});
    } else if (c == '{') {
      size_t j = i + 1;
      for (int depth = 1; j < prolog.size() && depth; ++j)
        depth += prolog[j] == '{' ? 1 : prolog[j] == '}' ? -1 : 0;
      tokens.push_back({Proc, prolog.substr(i + 1, j - i - 2)});
      i = j;
    } else {
      size_t j = i + (c == '/');
      while (j < prolog.size() && !Space(prolog[j]) &&
             std::string_view("[]{}/").find(prolog[j]) == std::string_view::npos)
        ++j;
      if (j == i) ++j;
      tokens.push_back(
          {c == '/' ? Literal : Word, prolog.substr(c == '/' ? i + 1 : i, j - i - (c == '/'))});
      i = j;
    }
  }
  // Read in place (a prolog's metrics are hundreds of numbers), saturating as strtol does.
  auto number = [](std::string_view t, long& n) {
    if (t.empty()) return false;
    for (size_t k = 0; k < t.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(t[k])) && !(t[k] == '-' && k == 0)) return false;
    const bool minus = t[0] == '-';
    unsigned long v = 0, most = minus ? 0UL - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
    for (size_t k = minus; k < t.size(); ++k) {
      unsigned d = static_cast<unsigned>(t[k] - '0');
      v = v > (most - d) / 10 ? most : v * 10 + d;
    }
    n = minus ? (v == most ? LONG_MIN : -static_cast<long>(v)) : static_cast<long>(v);
    return true;
  };
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].first != Word || tokens[i].second != "rf" || tokens[i - 1].first != Literal)
      continue;
    FontUse use;
    use.name = tokens[i - 1].second;
    // Back to the font's own name (the literal before its metrics), then forward.
    size_t start = i - 1;
    while (start > 0 && tokens[start - 1].first != Literal) --start;
    if (start > 0 && i >= 5 && tokens[i - 4].first == Proc) {
      long code = 255, n = 0, count = 0;
      bool fine = tokens[i - 4].second.find("ReEncodeFont") == std::string_view::npos &&
                  number(tokens[i - 3].second, count);
      for (size_t k = start; fine && k < i - 4; ++k) {
        if (!number(tokens[k].second, n) || n < 0) {
          fine = false;
        } else if (k + 1 < i - 4 && tokens[k + 1].first == Open) {
          code -= n, ++k;
        } else {
          use.codes.push_back(static_cast<int>(code--));
        }
      }
      use.known = fine && code == -1 && count == static_cast<long>(use.codes.size());
    }
    if (seen.insert(use.name).second) fonts.push_back(std::move(use));
  }
  return fonts;
}

constexpr uint16_t kEexecKey = 55665, kCharKey = 4330;

// The bytes of font subsets a batch keeps to reuse, all its fonts together.
constexpr size_t kMostCached = 12u << 20;

// Type 1 encryption (eexec and charstrings): each byte of text is mixed
// with the key, the key then with the byte of cipher.
void Encrypt(std::string_view plain, uint16_t& r, std::string& out) {
  for (unsigned char p : plain) {
    unsigned char c = p ^ (r >> 8);
    r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
    out += static_cast<char>(c);
  }
}

std::string Decrypt(std::string_view cipher, uint16_t r) {
  std::string out;
  out.reserve(cipher.size());
  for (unsigned char c : cipher) {
    out += static_cast<char>(c ^ (r >> 8));
    r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
  }
  return out;
}

// Hex in lines of 64 digits, as dvips writes the eexec part; COLUMN carries
// the digits of the current line from one call to the next.
void Hex(std::string_view bytes, bool upper, size_t& column, std::string& out) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
    if ((column += 2) == 64) out += '\n', column = 0;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// One font subset of the batch, read once: its clear text, the cipher of
// the start of its private part (the same for every page: its keys and the
// standard OtherSubrs, or its keys alone for pages whose glyphs call no
// OtherSubr), and its subroutines and glyphs, from which a page's subset is
// made: only the glyphs the page shows and the subroutines they call (the
// others left out of the Subrs array, whose numbers stay).
class Type1Subset {
 public:
  // CACHED: the bytes of subsets the batch's fonts may keep between them
  // (none when null).
  explicit Type1Subset(std::string block, std::atomic<size_t>* cached = nullptr)
      : block_(std::move(block)), cached_(cached) {
    cut_ = Read();
  }

  const std::string& Whole() const { return block_; }
  bool CanCut() const { return cut_; }

  const std::string* Name(int code) const {
    auto it = encoding_.find(code);
    return it == encoding_.end() ? nullptr : &it->second;
  }

  const std::vector<std::string>& GlyphNames() const { return glyph_order_; }
  const std::string& PrivatePart() const { return text_; }

  // The block with the glyphs NAMES (and .notdef), appended to OUT; a name
  // the subset lacks is left out. A glyph made of others (seac, which names
  // them by the standard encoding) takes the whole block.
  void Cut(const std::vector<std::string>& names, std::string& out) const {
    std::vector<bool> glyphs(glyph_list_.size(), false), subrs(subrs_.size(), false);
    for (size_t s = 0; s < subrs_.size() && s < 4; ++s)
      subrs[s] = true;  // flex and hint replacement
    bool all_subrs = false, others = false, whole = false;
    auto take = [&](const std::string& name) {
      auto it = glyphs_.find(name);
      if (it == glyphs_.end()) return;
      glyphs[it->second] = true;
      const Glyph& g = glyph_list_[it->second];
      all_subrs |= g.any_subr;
      others |= g.others;
      whole |= g.composite;
      for (size_t s : g.subrs) subrs[s] = true;
    };
    take(".notdef");
    for (const auto& n : names) take(n);
    if (whole) {
      out += block_;
      return;
    }
    // Many pages of a batch show the same glyphs of a font: each distinct
    // subset is ciphered once and its bytes reused, up to a bound.
    std::string key;
    if (cached_) {
      key.assign(glyphs.size(), '\0');
      for (size_t g = 0; g < glyphs.size(); ++g) key[g] = glyphs[g];
      std::lock_guard<std::mutex> lock(cache_mutex_);
      if (auto it = cache_.find(key); it != cache_.end()) {
        out += it->second;
        return;
      }
    }
    const size_t from = out.size();
    std::string plain = subrs_head_;
    for (size_t s = 0; s < subrs_.size(); ++s)
      if (all_subrs || subrs[s]) plain.append(text_, subrs_[s].first, subrs_[s].second);
    plain += middle_;
    for (size_t g = 0; g < glyphs.size(); ++g)
      if (glyphs[g]) plain.append(text_, glyph_list_[g].at, glyph_list_[g].size);
    plain += end_;
    const Started& start = starts_[others ? 0 : 1];
    out.reserve(out.size() + clear_.size() + start.hex.size() + plain.size() * 2 +
                plain.size() / 32 + tail_.size() + 2);
    out += clear_;
    out += start.hex;
    // Ciphered on from where the shared start left the key, and written as hex at once.
    const char* digits = upper_ ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t at = out.size(), column = start.column;
    out.resize(at + plain.size() * 2 + plain.size() / 32 + 2);
    char* o = &out[at];
    uint16_t r = start.key;
    for (unsigned char p : plain) {
      unsigned char c = p ^ (r >> 8);
      r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
      *o++ = digits[c >> 4];
      *o++ = digits[c & 15];
      if ((column += 2) == 64) *o++ = '\n', column = 0;
    }
    if (column) *o++ = '\n';
    out.resize(o - out.data());
    out += tail_;
    if (!cached_) return;
    const size_t bytes = out.size() - from + key.size();
    size_t had = cached_->fetch_add(bytes);
    if (had + bytes > kMostCached) {
      cached_->fetch_sub(bytes);
      return;
    }
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (!cache_.emplace(std::move(key), out.substr(from)).second) cached_->fetch_sub(bytes);
  }

 private:
  struct Glyph {
    size_t at = 0, size = 0;    // its line in text_
    std::vector<size_t> subrs;  // the subroutines it calls, and those they call
    bool any_subr = false;      // a call whose number it computes: keep them all
    bool others = true;         // calls an OtherSubr (flex, hint replacement)
    bool composite = false;     // made of two other glyphs (seac)
  };

  struct Walk {
    std::vector<long> stack, ps;  // the charstring's operands, the PostScript stack's
    std::set<size_t> found;       // the subroutines called
    bool others = false, composite = false;
    size_t budget = 200000;  // steps, for a charstring that loops through its subroutines
  };

  // Follows the charstring CS (still encrypted) through the subroutines it
  // calls; false when a call's number cannot be told or the charstring is
  // not as expected.
  bool Calls(std::string_view cs, Walk& w, int depth) const {
    if (depth > 10) return false;
    std::vector<long>& stack = w.stack;
    std::vector<long>& ps = w.ps;
    std::string plain = len_iv_ < 0 ? std::string(cs) : Decrypt(cs, kCharKey);
    size_t i = len_iv_ < 0 ? 0 : static_cast<size_t>(len_iv_);
    constexpr long kUnknown = -1000000000L;
    auto pop = [&] {
      if (stack.empty()) return kUnknown;
      long v = stack.back();
      stack.pop_back();
      return v;
    };
    while (i < plain.size()) {
      if (!w.budget--) return false;
      unsigned v = static_cast<unsigned char>(plain[i++]);
      if (v >= 32) {
        long n;
        if (v <= 246) {
          n = static_cast<long>(v) - 139;
        } else if (v <= 254) {
          if (i >= plain.size()) return false;
          long w = static_cast<unsigned char>(plain[i++]);
          n = v <= 250 ? (static_cast<long>(v) - 247) * 256 + w + 108
                       : -(static_cast<long>(v) - 251) * 256 - w - 108;
        } else {
          if (i + 4 > plain.size()) return false;
          uint32_t u = 0;
          for (int k = 0; k < 4; ++k) u = (u << 8) | static_cast<unsigned char>(plain[i++]);
          n = static_cast<int32_t>(u);
        }
        stack.push_back(n);
        continue;
      }
      if (v == 10) {  // callsubr
        long s = pop();
        if (s < 0 || static_cast<size_t>(s) >= subrs_.size() || !subrs_[s].second) return false;
        w.found.insert(static_cast<size_t>(s));
        if (!Calls(SubrCharstring(s), w, depth + 1)) return false;
        continue;
      }
      if (v == 11) return true;  // return
      if (v == 14) return true;  // endchar
      if (v == 12) {
        if (i >= plain.size()) return false;
        unsigned e = static_cast<unsigned char>(plain[i++]);
        if (e == 6) {  // seac: two glyphs, named by the standard encoding
          w.composite = true;
          return true;
        }
        if (e == 16) {  // callothersubr: its arguments go to the PostScript stack
          w.others = true;
          long other = pop(), n = pop();
          (void)other;
          if (n < 0 || n > 32) return false;
          for (long k = 0; k < n; ++k) ps.push_back(pop());
          continue;
        }
        if (e == 17) {  // pop: back from the PostScript stack
          stack.push_back(ps.empty() ? kUnknown : ps.back());
          if (!ps.empty()) ps.pop_back();
          continue;
        }
        if (e == 12) {  // div
          long b = pop(), a = pop();
          stack.push_back(b && a != kUnknown && b != kUnknown ? a / b : kUnknown);
          continue;
        }
      }
      stack.clear();  // every other command takes all its operands
    }
    return true;
  }

  std::string_view SubrCharstring(size_t s) const {
    std::string_view line = std::string_view(text_).substr(subrs_[s].first, subrs_[s].second);
    return line.substr(subr_data_[s].first, subr_data_[s].second);
  }

  // "NAME LEN TOKEN " then LEN bytes, then the rest of the line; its data's
  // offset and size, and where the line ends; false when it is not so.
  static bool Entry(std::string_view t, size_t at, size_t& data, size_t& size, size_t& end) {
    size_t p = at;
    auto word = [&] {
      while (p < t.size() && t[p] == ' ') ++p;
      size_t s = p;
      while (p < t.size() && !Space(t[p])) ++p;
      return t.substr(s, p - s);
    };
    std::string_view len = word();
    if (len.empty() || len.size() > 9) return false;
    for (char c : len)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (word().empty() || p >= t.size() || t[p] != ' ') return false;
    data = p + 1, size = std::strtoul(std::string(len).c_str(), nullptr, 10);
    if (data + size > t.size()) return false;
    end = t.find('\n', data + size);
    if (end == std::string_view::npos) return false;
    ++end;
    return true;
  }

  bool Read() {
    // The clear text, to the hex after "currentfile eexec".
    static const std::string kEexec = "currentfile eexec";
    size_t eexec = block_.find(kEexec);
    if (eexec == std::string::npos) return false;
    size_t hex_at = eexec + kEexec.size();
    while (hex_at < block_.size() && Space(block_[hex_at])) ++hex_at;
    // The cipher: the hex up to the first line of zeros.
    size_t zeros = block_.find("\n" + std::string(64, '0'), hex_at);
    if (zeros == std::string::npos) return false;
    std::string cipher;
    int high = -1;
    for (size_t i = hex_at; i < zeros; ++i) {
      int d = HexDigit(block_[i]);
      if (d < 0) {
        if (Space(block_[i])) continue;
        return false;
      }
      if (std::isalpha(static_cast<unsigned char>(block_[i])))
        upper_ = std::isupper(static_cast<unsigned char>(block_[i]));
      if (high < 0) {
        high = d;
      } else {
        cipher += static_cast<char>(high * 16 + d);
        high = -1;
      }
    }
    if (high >= 0 || cipher.size() < 4) return false;
    clear_ = block_.substr(0, hex_at);
    tail_ = block_.substr(zeros + 1);
    text_ = Decrypt(cipher, kEexecKey);
    // The encoding: "dup CODE /NAME put".
    std::istringstream words(clear_.substr(0, eexec));
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    for (size_t k = 3; k < w.size(); ++k)
      if (w[k] == "put" && w[k - 3] == "dup" && w[k - 1].size() > 1 && w[k - 1][0] == '/' &&
          !w[k - 2].empty() && std::isdigit(static_cast<unsigned char>(w[k - 2][0])))
        encoding_[std::atoi(w[k - 2].c_str())] = w[k - 1].substr(1);
    if (encoding_.empty()) return false;
    // The private part: its start, the Subrs, the CharStrings, its end.
    std::string_view t = text_;
    size_t subrs = t.find("\n/Subrs ");
    if (subrs == std::string_view::npos) return false;
    ++subrs;
    if (size_t iv = t.find("/lenIV "); iv != std::string_view::npos && iv < subrs)
      len_iv_ = std::atoi(text_.c_str() + iv + 7);
    if (len_iv_ > 16) return false;
    size_t head_end = t.find('\n', subrs);
    if (head_end == std::string_view::npos) return false;
    subrs_head_ = text_.substr(subrs, head_end + 1 - subrs);
    long count = std::strtol(text_.c_str() + subrs + 7, nullptr, 10);
    if (count < 0 || count > 100000) return false;
    subrs_.assign(count, {0, 0});
    subr_data_.assign(count, {0, 0});
    size_t p = head_end + 1;
    while (t.compare(p, 4, "dup ") == 0) {
      char* after = nullptr;
      long n = std::strtol(text_.c_str() + p + 4, &after, 10);
      size_t data, size, end;
      if (n < 0 || n >= count || !Entry(t, after - text_.c_str(), data, size, end)) return false;
      subrs_[n] = {p, end - p};
      subr_data_[n] = {data - p, size};
      p = end;
    }
    size_t chars = t.find("/CharStrings ", p);
    if (chars == std::string_view::npos) return false;
    size_t chars_end = t.find('\n', chars);
    if (chars_end == std::string_view::npos) return false;
    middle_ = text_.substr(p, chars_end + 1 - p);
    p = chars_end + 1;
    while (p < t.size() && t[p] == '/') {
      size_t name_end = p + 1;
      while (name_end < t.size() && !Space(t[name_end])) ++name_end;
      size_t data, size, end;
      if (!Entry(t, name_end, data, size, end)) return false;
      Glyph g;
      g.at = p, g.size = end - p;
      Walk w;
      g.any_subr = !Calls(t.substr(data, size), w, 0);
      g.others = w.others || g.any_subr;
      g.composite = w.composite;
      g.subrs.assign(w.found.begin(), w.found.end());
      std::string name(t.substr(p + 1, name_end - p - 1));
      glyphs_[name] = glyph_list_.size();
      glyph_order_.push_back(name);
      glyph_list_.push_back(std::move(g));
      p = end;
    }
    // The end of the private part must be the font's own: "... closefile".
    size_t close = t.find("closefile", p);
    if (glyph_list_.empty() || close == std::string_view::npos || t.size() - close > 16)
      return false;
    end_ = text_.substr(p);
    // The start of the private part, ciphered once for every page; and
    // without the OtherSubrs (5 kB of PostScript, for flex and hint
    // replacement) for the pages whose glyphs call none.
    std::string_view start = std::string_view(text_).substr(0, subrs);
    starts_[0] = Start(start);
    starts_[1] = starts_[0];
    if (auto others = OtherSubrs(start))
      starts_[1] = Start(std::string(start.substr(0, others->first)) +
                         std::string(start.substr(others->second)));
    return true;
  }

  struct Started {
    std::string hex;  // the cipher of the start, in lines of 64 digits
    size_t column = 0;
    uint16_t key = 0;  // the key after it
  };

  Started Start(std::string_view plain) const {
    Started s;
    uint16_t r = kEexecKey;
    std::string cipher;
    Encrypt(plain, r, cipher);
    s.key = r;
    Hex(cipher, upper_, s.column, s.hex);
    return s;
  }

  // The "/OtherSubrs [...] ND" line(s) of the private part's start: an array
  // of procedures, with comments; nullopt when it is not found so.
  static std::optional<std::pair<size_t, size_t>> OtherSubrs(std::string_view t) {
    size_t at = t.find("\n/OtherSubrs");
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
    size_t i = at + 11;
    int depth = 0;
    bool opened = false;
    while (i < t.size()) {
      char c = t[i];
      if (c == '%') {
        i = t.find('\n', i);
        if (i == std::string_view::npos) return std::nullopt;
      } else if (c == '(') {
        int parens = 0;
        for (; i < t.size(); ++i) {
          if (t[i] == '\\')
            ++i;
          else if (t[i] == '(')
            ++parens;
          else if (t[i] == ')' && --parens == 0)
            break;
        }
      } else if (c == '[' || c == '{') {
        opened = true, ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth < 0) return std::nullopt;
        if (depth == 0 && c == ']') break;
      } else if (!opened && !Space(c)) {
        return std::nullopt;  // not an array written out
      }
      ++i;
    }
    if (i >= t.size()) return std::nullopt;
    size_t end = t.find('\n', i);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = t.substr(i + 1, end - i - 1);
    while (!rest.empty() && Space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && Space(rest.back())) rest.remove_suffix(1);
    if (rest != "ND" && rest != "|-" && rest != "noaccess def" && rest != "readonly def" &&
        rest != "executeonly def" && rest != "def")
      return std::nullopt;
    return std::make_pair(at, end + 1);
  }

  std::string block_;
  bool cut_ = false;
  std::string clear_, tail_;  // before the cipher's hex, from its zeros on
  std::string text_;          // the private part, decrypted
  std::unordered_map<int, std::string> encoding_;
  int len_iv_ = 4;
  bool upper_ = true;
  std::string subrs_head_, middle_, end_;
  std::vector<std::pair<size_t, size_t>> subrs_;      // each one's line in text_, by number
  std::vector<std::pair<size_t, size_t>> subr_data_;  // its charstring within its line
  std::unordered_map<std::string, size_t> glyphs_;
  std::vector<std::string> glyph_order_;
  std::vector<Glyph> glyph_list_;
  Started starts_[2];  // with the OtherSubrs, and without them
  // The subsets made, by the glyphs they hold (a byte each): most of a
  // batch's pages share a few hundred of them.
  std::atomic<size_t>* cached_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::string> cache_;
};

std::string ResidentMap(const std::string& map) {
  std::istringstream in(map);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Comment lines and empty ones are copied whole, as a "<" in them names no file.
    bool comment = line.empty() || std::string("%*#;").find(line[0]) != std::string::npos;
    out += (comment ? line : ResidentLine(line)) + "\n";
  }
  return out;
}

// A block runs from its "%%BeginFont" to the newline after "%%EndFont", so blocks can be joined as
// they are. If a name comes twice, the later block wins; a block without an end stops the scan.
std::map<std::string, std::string> FontBlocks(const std::string& ps) {
  static const std::string kBegin = "\n%%BeginFont: ", kEnd = "\n%%EndFont";
  std::map<std::string, std::string> blocks;
  for (size_t at = ps.find(kBegin); at != std::string::npos; at = ps.find(kBegin, at + 1)) {
    size_t name = at + kBegin.size(), name_end = ps.find_first_of(" \r\n", name);
    size_t end = ps.find(kEnd, name);
    if (name_end == std::string::npos || end == std::string::npos) break;
    end = ps.find('\n', end + 1);
    if (end == std::string::npos) break;
    blocks[ps.substr(name, name_end - name)] = ps.substr(at + 1, end - at);
  }
  return blocks;
}

namespace {

// The "%%BeginProcSet: NAME" section of PS, with its line end; empty when none.
std::string ProcSet(const std::string& ps, const std::string& name, size_t end_of_prolog) {
  size_t at = ps.find("\n%%BeginProcSet: " + name + " ");
  if (at == std::string::npos || at > end_of_prolog) return {};
  size_t end = ps.find("\n%%EndProcSet", at + 1);
  if (end == std::string::npos) return {};
  end = ps.find('\n', end + 1);
  return end == std::string::npos ? std::string() : ps.substr(at + 1, end - at);
}

size_t Count(const std::string& s, const std::string& what, size_t end) {
  size_t n = 0;
  for (size_t at = s.find(what); at < end; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

BatchFonts::BatchFonts(const std::string& ps) : BatchFonts(FontBlocks(ps)) {
  size_t prolog_end = ps.find("\n%%EndProlog");
  tex_pro_ = ProcSet(ps, "tex.pro", prolog_end);
  texps_pro_ = ProcSet(ps, "texps.pro", prolog_end);
  size_t procsets = Count(ps, "\n%%BeginProcSet: ", prolog_end);
  known_procsets_ = !tex_pro_.empty() && procsets == (texps_pro_.empty() ? 1u : 2u);
}

BatchFonts::BatchFonts(const std::map<std::string, std::string>& blocks) {
  for (const auto& [name, block] : blocks)
    fonts_[name] = std::make_unique<Type1Subset>(block, &cached_);
}

BatchFonts::~BatchFonts() = default;

namespace {

// Where a page's prolog sets its fonts up: after its last procset or font,
// else after its comments; npos when it has no prolog.
size_t SetupStart(std::string_view page, size_t prolog_end) {
  // The last "\n%%End..." line before the prolog's end, found by its '%'s
  // (a search for the whole marker at every place is slow).
  size_t last = std::string_view::npos;
  for (size_t at = prolog_end; at > 0 && at != std::string_view::npos;) {
    at = page.rfind('%', at - 1);
    if (at == std::string_view::npos || at == 0) break;
    if (page[at - 1] == '\n' &&
        (page.compare(at, 12, "%%EndProcSet") == 0 || page.compare(at, 9, "%%EndFont") == 0)) {
      last = at - 1;
      break;
    }
  }
  if (last != std::string_view::npos) return page.find('\n', last + 1) + 1;
  size_t comments = page.find("\n%%EndComments");
  if (comments == std::string_view::npos || comments > prolog_end) return std::string_view::npos;
  size_t at = comments + 1;
  while (at < prolog_end && page[at] == '%') at = page.find('\n', at) + 1;
  return at;
}

}  // namespace

namespace {

// What the page's prolog sets up, and where: found once for the font list
// and the fonts put in.
struct Setup {
  size_t prolog_end = std::string::npos, at = std::string::npos;
  std::vector<FontUse> uses;
  bool found = false;  // the above are of the page returned
};

// The page with its own font list (WithOwnFontList), and its setup when
// that was found on the way.
std::string OwnFontList(std::string page, Setup& found) {
  size_t prolog_end = page.find("\n%%EndProlog");
  size_t comments_end = page.find("\n%%EndComments");
  size_t list = page.find("\n%%DocumentFonts:");
  if (prolog_end == std::string::npos || list == std::string::npos || list > comments_end)
    return page;
  size_t setup = SetupStart(page, prolog_end);
  if (setup == std::string::npos) return page;
  size_t list_end = page.find('\n', list + 1);
  while (list_end != std::string::npos && page.compare(list_end, 4, "\n%%+") == 0)
    list_end = page.find('\n', list_end + 1);
  if (list_end == std::string::npos) return page;
  std::string lines, line = "\n%%DocumentFonts:";
  auto uses = SetUpFonts(std::string_view(page).substr(setup, prolog_end - setup));
  for (const auto& f : uses) {
    if (line.size() + 1 + f.name.size() > 73 && line != "\n%%+") lines += line, line = "\n%%+";
    line += " " + f.name;
  }
  if (line != "\n%%DocumentFonts:") lines += line;  // none: no list, as dvips writes it
  // The list is among the comments, before the setup: what follows it moves as a whole.
  const size_t old_size = list_end - list;
  page.replace(list, old_size, lines);
  found.prolog_end = prolog_end - old_size + lines.size();
  found.at = setup - old_size + lines.size();
  found.uses = std::move(uses);
  found.found = true;
  return page;
}

}  // namespace

std::string WithOwnFontList(std::string page) {
  Setup unused;
  return OwnFontList(std::move(page), unused);
}

std::optional<std::string> BatchFonts::Embed(std::string_view original) const {
  Setup found;
  std::string page = OwnFontList(std::string(original), found);
  size_t prolog_end = found.found ? found.prolog_end : page.find("\n%%EndProlog");
  if (prolog_end == std::string::npos) return std::nullopt;
  size_t setup = found.found ? found.at : SetupStart(page, prolog_end);
  if (setup == std::string::npos) return std::nullopt;
  bool has_procsets = page.find("\n%%BeginProcSet: ") < prolog_end;
  size_t at =
      setup;  // where the procsets and fonts go: after the page's procsets, else its comments
  if (has_procsets) {
    at = page.find('\n', page.rfind("\n%%EndProcSet", prolog_end) + 1) + 1;
  } else if (tex_pro_.empty()) {
    return std::nullopt;
  }
  auto uses = found.found ? std::move(found.uses)
                          : SetUpFonts(std::string_view(page).substr(setup, prolog_end - setup));
  std::string out;
  out.reserve(page.size() + tex_pro_.size() + texps_pro_.size() + (16u << 10) * uses.size());
  out.append(page, 0, at);
  if (!has_procsets) out += tex_pro_ + (uses.empty() ? "" : texps_pro_);
  std::vector<std::string> names;
  for (const auto& use : uses) {
    if (page.find("\n%%BeginFont: " + use.name + "\n") < setup)
      continue;  // dvips embedded it after all
    auto font = fonts_.find(use.name);
    if (font == fonts_.end()) return std::nullopt;
    const Type1Subset& f = *font->second;
    bool cut = f.CanCut() && use.known;
    names.clear();
    for (size_t k = 0; cut && k < use.codes.size(); ++k) {
      const std::string* name = f.Name(use.codes[k]);
      if (name)
        names.push_back(*name);
      else
        cut = false;
    }
    if (cut)
      f.Cut(names, out);
    else
      out += f.Whole();
  }
  out.append(page, at);
  return out;
}

std::optional<std::string> WithFonts(const std::string& eps,
                                     const std::map<std::string, std::string>& blocks) {
  return BatchFonts(blocks).Embed(eps);
}

std::vector<std::string> GlyphsOf(const std::string& block) {
  Type1Subset f(block);
  return f.CanCut() ? f.GlyphNames() : std::vector<std::string>{};
}

std::string PrivatePartOf(const std::string& block) {
  Type1Subset f(block);
  return f.CanCut() ? f.PrivatePart() : std::string();
}

}  // namespace kelvo::render
