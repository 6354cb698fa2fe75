#include "AttributeScan.h"

#include <array>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "CodeUnits.h"

namespace kelvo::server {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

template <size_t Width, bool BigEndian>
using Units = CodeUnits<Width, BigEndian>;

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

// The scan passes every unit once and counts no lines on the way: a
// finding's line is counted from the start when there is one (they are rare).
template <size_t Width, bool BigEndian>
class Scanner {
 public:
  Scanner(std::string_view bytes, const ScanLimits& limits, std::vector<TextSpan>* texts,
          size_t minLength)
      : u_{bytes}, n_(u_.size()), limits_(limits), texts_(texts), minLength_(minLength) {}

  std::optional<ScanFinding> Run() {
    for (size_t i = 0; i < n_;) {
      size_t open = Find('<', i, n_);
      if (!TextRun(i, open)) return finding_;
      if (open == n_) break;
      i = Markup(open);
      if (finding_) return finding_;
    }
    return std::nullopt;
  }

 private:
  // The first unit c in [i, to), or `to`.
  size_t Find(char32_t c, size_t i, size_t to) const {
    if constexpr (Width == 1) {
      if (i >= to) return to;
      const void* at = std::memchr(u_.bytes.data() + i, static_cast<int>(c), to - i);
      return at ? static_cast<const char*>(at) - u_.bytes.data() : to;
    } else {
      while (i < to && u_[i] != c) ++i;
      return i;
    }
  }

  // The line (from 1) of unit `at`.
  size_t LineOf(size_t at) const {
    size_t lines = 1;
    if constexpr (Width == 1) {
      for (size_t i = Find('\n', 0, at); i < at; i = Find('\n', i + 1, at)) ++lines;
    } else {
      for (size_t i = 0; i < at; ++i) lines += u_[i] == '\n';
    }
    return lines;
  }

  bool StartsWith(size_t i, std::string_view ascii) const { return u_.StartsWith(i, ascii); }

  // The element name at i, followed by what ends a name in a tag.
  bool NameIs(size_t i, std::string_view name) const {
    if (!StartsWith(i, name)) return false;
    if (i + name.size() == n_) return true;
    char32_t next = u_[i + name.size()];
    return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '/' ||
           next == '>';
  }

  bool Found(ScanFinding::Kind kind, size_t at) {
    finding_ = ScanFinding{kind, LineOf(at)};
    return false;
  }

  // Text between markup: its length (a picture's data excepted) and each
  // reference's ";" close after its "&". The parser looks ahead for that
  // ";" through all it holds, again with each chunk it reads.
  bool TextRun(size_t from, size_t to) {
    if (!inBinData_ && to - from > limits_.construct) return Found(ScanFinding::Text, from);
    size_t amp = Find('&', from, to);
    // A picture's data as one text: kept if its end tag comes next.
    if (inBinData_ && from == binDataText_.offset && to - from >= minLength_ && amp == to)
      binDataText_.length = to - from;
    for (size_t at = amp; at < to; at = Find('&', at + 1, to)) {
      size_t window = at + limits_.reference < n_ ? at + limits_.reference : n_;
      if (Find(';', at + 1, window) == window) return Found(ScanFinding::Reference, at);
    }
    return true;
  }

  // The index just past `ascii` found from i on (the end when absent).
  size_t After(size_t i, std::string_view ascii) const {
    for (;;) {
      size_t at = Find(static_cast<unsigned char>(ascii[0]), i, n_);
      if (at == n_) return n_;
      if (StartsWith(at, ascii)) return at + ascii.size();
      i = at + 1;
    }
  }

  // Passes the markup that starts at i; kNone once something is over its limit.
  size_t Markup(size_t i) {
    ScanFinding::Kind kind;
    size_t end;
    bool opened = false;
    if (StartsWith(i, "<!--")) {
      kind = ScanFinding::Comment;
      end = After(i + 4, "-->");
    } else if (StartsWith(i, "<![CDATA[")) {
      kind = ScanFinding::Cdata;
      end = After(i + 9, "]]>");
    } else if (StartsWith(i, "<?")) {
      kind = ScanFinding::Instruction;
      end = After(i + 2, "?>");
    } else if (StartsWith(i, "<!")) {
      kind = ScanFinding::Declaration;
      end = Declaration(i + 2);
    } else if (StartsWith(i, "</")) {
      kind = ScanFinding::EndTag;
      if (NameIs(i + 2, "BINDATA")) {
        inBinData_ = false;
        if (texts_ && binDataText_.length && binDataText_.offset + binDataText_.length == i)
          texts_->push_back(binDataText_);
      }
      end = After(i + 2, ">");
    } else {
      kind = ScanFinding::StartTag;
      end = StartTag(i + 1, i);
      if (end == kNone) return kNone;
      // A picture's data follows; its end tag ends the exemption.
      if (NameIs(i + 1, "BINDATA") && !(end >= 2 && u_[end - 2] == '/')) {
        inBinData_ = true;
        opened = true;
      }
    }
    // The text a picture's data may be starts after its start tag, and
    // only its end tag may follow it.
    binDataText_ = {opened && Width == 1 && texts_ ? end : kNone, 0};
    if (end - i > limits_.construct) {
      Found(kind, i);
      return kNone;
    }
    return end;
  }

  // A document type declaration, its internal subset included: its markup
  // declarations hold quoted literals, comments and instructions.
  size_t Declaration(size_t i) const {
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
        ++i;
      }
    }
    return n_;
  }

  // The next unit from i on that a start tag stops at: > < " ' =.
  size_t TagStopFrom(size_t i) const {
    if constexpr (Width == 1) {
      const char* p = u_.bytes.data();
      return TagStop(p + i, p + n_) - p;
    } else {
      while (i < n_) {
        char32_t c = u_[i];
        if (c == '>' || c == '<' || c == '"' || c == '\'' || c == '=') break;
        ++i;
      }
      return i;
    }
  }

  // Counts the "=" outside quoted values: one per attribute. A "<" inside
  // the tag is an error the parser will report; the scan goes on from it.
  size_t StartTag(size_t i, size_t start) {
    size_t attributes = 0;
    if constexpr (Width == 1) {
      bool inside = false, ended = false;
      i = StartTagBlocks(i, start, attributes, inside, ended);
      if (ended) return i == kNone || u_[i] == '<' ? i : i + 1;
      if (inside) i = After(i, "\"");
    }
    while ((i = TagStopFrom(i)) < n_) {
      char32_t c = u_[i];
      if (c == '>') return i + 1;
      if (c == '<') return i;
      if (c == '"' || c == '\'') {
        i = After(i + 1, c == '"' ? "\"" : "'");
        continue;
      }
      if (++attributes > limits_.attributes) {  // an "="
        Found(ScanFinding::Attributes, start);
        return kNone;
      }
      ++i;
    }
    return n_;
  }

  // The bytes of a start tag 64 at a time while none is an apostrophe:
  // the positions inside double-quoted values are the prefix XOR of the
  // quotes' mask. With `ended`, returns the tag's ">" or "<", or kNone when
  // over the limit; else where the bytes left (from an apostrophe's block,
  // the last 63) are for the loop above, `inside` saying whether that is
  // within a value.
  size_t StartTagBlocks(size_t i, size_t start, size_t& attributes, bool& inside, bool& ended) {
#ifdef __SSE2__
    const char* base = u_.bytes.data();
    uint64_t carry = 0;  // all ones while inside a value
    for (; n_ - i >= 64; i += 64) {
      uint64_t dq = 0, sq = 0, eq = 0, stop = 0;
      for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 16 * k));
        auto mask = [&](char c) {
          return static_cast<uint64_t>(
                     static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)))))
                 << (16 * k);
        };
        dq |= mask('"');
        sq |= mask('\'');
        eq |= mask('=');
        stop |= mask('>') | mask('<');
      }
      if (sq) break;
      uint64_t in = dq;
      for (int shift = 1; shift < 64; shift *= 2) in ^= in << shift;
      in ^= carry;
      stop &= ~in;
      eq &= ~in;
      if (stop) eq &= (stop & -stop) - 1;
      for (; eq; eq &= eq - 1) ++attributes;  // a few a block; no POPCNT in the baseline
      ended = attributes > limits_.attributes || stop;
      if (attributes > limits_.attributes) {
        Found(ScanFinding::Attributes, start);
        return kNone;
      }
      if (stop) return i + static_cast<size_t>(__builtin_ctzll(stop));
      carry = (in >> 63) ? ~uint64_t{0} : 0;
    }
    inside = carry != 0;
#else
    (void)start, (void)attributes, (void)inside, (void)ended;
#endif
    return i;
  }

  Units<Width, BigEndian> u_;
  size_t n_;
  ScanLimits limits_;
  bool inBinData_ = false;
  std::optional<ScanFinding> finding_;
  std::vector<TextSpan>* texts_;
  size_t minLength_;
  TextSpan binDataText_{kNone, 0};  // the text just after a BINDATA start tag
};

template <size_t Width, bool BigEndian>
std::optional<ScanFinding> Scan(std::string_view document, const ScanLimits& limits,
                                std::vector<TextSpan>* texts, size_t minLength) {
  return Scanner<Width, BigEndian>(document, limits, texts, minLength).Run();
}

}  // namespace

// The width and order as libxml2 detects them from the first bytes.
std::optional<ScanFinding> ScanDocument(std::string_view document, const ScanLimits& limits,
                                        std::vector<TextSpan>* texts, size_t minLength) {
  auto starts = [&](std::string_view p) { return document.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  if (starts("\0\0\xFE\xFF"sv) || starts("\0\0\0<"sv))
    return Scan<4, true>(document, limits, texts, minLength);
  if (starts("\xFF\xFE\0\0"sv) || starts("<\0\0\0"sv))
    return Scan<4, false>(document, limits, texts, minLength);
  if (starts("\xFE\xFF"sv) || starts("\0<"sv))
    return Scan<2, true>(document, limits, texts, minLength);
  if (starts("\xFF\xFE"sv) || starts("<\0"sv))
    return Scan<2, false>(document, limits, texts, minLength);
  return Scan<1, false>(document, limits, texts, minLength);
}

const char* ConstructName(ScanFinding::Kind kind) {
  switch (kind) {
    case ScanFinding::Attributes:
    case ScanFinding::StartTag:
      return "a start tag";
    case ScanFinding::EndTag:
      return "an end tag";
    case ScanFinding::Comment:
      return "a comment";
    case ScanFinding::Cdata:
      return "a CDATA section";
    case ScanFinding::Instruction:
      return "a processing instruction";
    case ScanFinding::Declaration:
      return "a declaration";
    case ScanFinding::Text:
      return "a text";
    case ScanFinding::Reference:
      return "a reference";
  }
  return "a construct";
}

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
