#include "AttributeScan.h"

#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kelvo::server {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The document as code units of one width and byte order (fixed at
// compile time: the scan looks at every unit).
template <size_t Width, bool BigEndian>
struct Units {
  std::string_view bytes;

  size_t size() const { return bytes.size() / Width; }
  char32_t operator[](size_t i) const {
    char32_t u = 0;
    for (size_t k = 0; k < Width; ++k) {
      size_t b = BigEndian ? k : Width - 1 - k;
      u = (u << 8) | static_cast<unsigned char>(bytes[i * Width + b]);
    }
    return u;
  }
};

template <size_t Width, bool BigEndian>
class Scanner {
 public:
  Scanner(std::string_view bytes, size_t limit) : u_{bytes}, n_(u_.size()), limit_(limit) {}

  std::optional<CrowdedElement> Run() {
    for (size_t i = 0; i < n_;) {
      size_t open = Find('<', i);
      line_ += Lines(i, open);
      if (open == n_) break;
      size_t line = line_;
      i = Markup(open);
      if (i == kNone) return CrowdedElement{line};
    }
    return std::nullopt;
  }

 private:
  // The first unit c from i on, or the end.
  size_t Find(char32_t c, size_t i) const {
    if constexpr (Width == 1) {
      size_t at = u_.bytes.find(static_cast<char>(c), i);
      return at == std::string_view::npos ? n_ : at;
    } else {
      while (i < n_ && u_[i] != c) ++i;
      return i;
    }
  }

  size_t Lines(size_t from, size_t to) const {
    size_t lines = 0;
    for (size_t i = from; i < to; ++i) lines += u_[i] == '\n';
    return lines;
  }

  bool StartsWith(size_t i, std::string_view ascii) const {
    if (i + ascii.size() > n_) return false;
    for (size_t k = 0; k < ascii.size(); ++k)
      if (u_[i + k] != static_cast<unsigned char>(ascii[k])) return false;
    return true;
  }

  // The index just past `ascii` found from i on (the end when absent),
  // counting the lines passed.
  size_t After(size_t i, std::string_view ascii) {
    for (;;) {
      size_t at = Find(static_cast<unsigned char>(ascii[0]), i);
      line_ += Lines(i, at);
      if (at == n_) return n_;
      if (StartsWith(at, ascii)) return at + ascii.size();
      i = at + 1;
    }
  }

  // Passes the markup that starts at i; kNone for a crowded start tag.
  size_t Markup(size_t i) {
    if (StartsWith(i, "<!--")) return After(i + 4, "-->");
    if (StartsWith(i, "<![CDATA[")) return After(i + 9, "]]>");
    if (StartsWith(i, "<?")) return After(i + 2, "?>");
    if (StartsWith(i, "<!")) return Declaration(i + 2);
    if (StartsWith(i, "</")) return After(i + 2, ">");
    return StartTag(i + 1);
  }

  // A document type declaration, its internal subset included: its markup
  // declarations hold quoted literals, comments and instructions.
  size_t Declaration(size_t i) {
    int depth = 0;
    while (i < n_) {
      char32_t c = u_[i];
      if (c == '>' && depth == 0) return i + 1;
      if (c == '"' || c == '\'')
        i = After(i + 1, c == '"' ? "\"" : "'");
      else if (StartsWith(i, "<!--"))
        i = After(i + 4, "-->");
      else if (StartsWith(i, "<?"))
        i = After(i + 2, "?>");
      else {
        if (c == '[') ++depth;
        if (c == ']' && depth > 0) --depth;
        if (c == '\n') ++line_;
        ++i;
      }
    }
    return n_;
  }

  // Counts the "=" outside quoted values: one per attribute. A "<" inside
  // the tag is an error the parser will report; the scan goes on from it.
  size_t StartTag(size_t i) {
    size_t attributes = 0;
    while (i < n_) {
      char32_t c = u_[i];
      if (c == '>') return i + 1;
      if (c == '<') return i;
      if (c == '"' || c == '\'') {
        i = After(i + 1, c == '"' ? "\"" : "'");
        continue;
      }
      if (c == '=' && ++attributes > limit_) return kNone;
      if (c == '\n') ++line_;
      ++i;
    }
    return n_;
  }

  Units<Width, BigEndian> u_;
  size_t n_;
  size_t limit_;
  size_t line_ = 1;
};

template <size_t Width, bool BigEndian>
std::optional<CrowdedElement> Scan(std::string_view document, size_t limit) {
  return Scanner<Width, BigEndian>(document, limit).Run();
}

}  // namespace

// The width and order as libxml2 detects them from the first bytes.
std::optional<CrowdedElement> FindCrowdedElement(std::string_view document, size_t limit) {
  auto starts = [&](std::string_view p) { return document.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  if (starts("\0\0\xFE\xFF"sv) || starts("\0\0\0<"sv)) return Scan<4, true>(document, limit);
  if (starts("\xFF\xFE\0\0"sv) || starts("<\0\0\0"sv)) return Scan<4, false>(document, limit);
  if (starts("\xFE\xFF"sv) || starts("\0<"sv)) return Scan<2, true>(document, limit);
  if (starts("\xFF\xFE"sv) || starts("<\0"sv)) return Scan<2, false>(document, limit);
  return Scan<1, false>(document, limit);
}

namespace {

// What ends a run of a start tag's characters.
constexpr auto kTagStop = [] {
  std::array<bool, 256> stop{};
  for (unsigned char c : {'>', '<', '"', '\'', '='}) stop[c] = true;
  return stop;
}();

// The first of those from p on, or end: sixteen bytes at a time where the
// processor has SSE2 (every x86-64 does).
const char* TagStop(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i gt = _mm_set1_epi8('>'), lt = _mm_set1_epi8('<'), dq = _mm_set1_epi8('"'),
                sq = _mm_set1_epi8('\''), eq = _mm_set1_epi8('=');
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, lt)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)),
                                            _mm_cmpeq_epi8(v, eq)));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && !kTagStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

bool StartTagCounter::Add(std::string_view piece) {
  const char* p = piece.data();
  const char* end = p + piece.size();
  while (p < end && !crowded_) {
    switch (state_) {
      case State::Text: {
        const void* lt = std::memchr(p, '<', end - p);
        if (!lt) return false;
        p = static_cast<const char*>(lt) + 1;
        state_ = State::Open;
        continue;
      }
      case State::Open:
        if (*p == '!') {
          state_ = State::Bang;
        } else if (*p == '?') {
          state_ = State::Instruction;
          run_ = 0;
        } else if (*p == '/') {
          state_ = State::EndTag;
        } else {
          state_ = State::Tag;
          attributes_ = 0;
          continue;  // the tag's first character is the tag's
        }
        break;
      case State::Bang:
        state_ = *p == '-' ? State::BangDash : *p == '[' ? State::CData : State::Declaration;
        run_ = 0;
        if (state_ == State::Declaration) continue;
        break;
      case State::BangDash:
        state_ = *p == '-' ? State::Comment : State::Declaration;
        run_ = 0;
        if (state_ == State::Declaration) continue;
        break;
      case State::Comment:
      case State::CData: {
        char close = state_ == State::Comment ? '-' : ']';
        if (*p == '>' && run_ >= 2) state_ = State::Text;
        run_ = *p == close ? run_ + 1 : 0;
        break;
      }
      case State::Instruction:
        if (*p == '>' && run_ > 0) state_ = State::Text;
        run_ = *p == '?';
        break;
      case State::Declaration:
        // Its internal subset's brackets; a document type is refused anyway.
        if (*p == '[') ++run_;
        if (*p == ']' && run_ > 0) --run_;
        if (*p == '>' && run_ == 0) state_ = State::Text;
        break;
      case State::EndTag:
        if (*p == '>') state_ = State::Text;
        break;
      case State::Tag:
        // Names and blanks pass at once: the parts are mostly start tags.
        p = TagStop(p, end);
        if (p == end) return false;
        if (*p == '>') {
          state_ = State::Text;
        } else if (*p == '<') {
          state_ = State::Open;  // an error the parser will report
        } else if (*p == '"' || *p == '\'') {
          quote_ = *p;
          state_ = State::Value;
        } else if (*p == '=' && ++attributes_ > limit_) {
          crowded_ = true;
        }
        break;
      case State::Value: {
        const void* q = std::memchr(p, quote_, end - p);
        if (!q) return false;
        p = static_cast<const char*>(q) + 1;
        state_ = State::Tag;
        continue;
      }
    }
    ++p;
  }
  return crowded_;
}

}  // namespace kelvo::server
