#include "XmlCharacters.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "CodeUnits.h"
#include "Text.h"
#include "text/Utf8.h"

namespace kelvo::server {
namespace {

constexpr char32_t kMarkerBase = 0xFDD0;
constexpr char32_t kEscape = kMarkerBase + '\t';
constexpr char32_t kFiller = kMarkerBase + '\n';
constexpr size_t kLongestReference = 16;  // "&#x" and more digits than any value needs

bool InMarkerBlock(char32_t c) { return c >= kMarkerBase && c <= kMarkerBase + 0x1F; }

template <size_t Width, bool BigEndian>
using Units = CodeUnits<Width, BigEndian>;

template <size_t Width, bool BigEndian>
void PutUnit(std::string& out, char32_t u) {
  char b[Width];
  for (size_t k = 0; k < Width; ++k) {
    size_t shift = 8 * (BigEndian ? Width - 1 - k : k);
    b[k] = static_cast<char>((u >> shift) & 0xFF);
  }
  out.append(b, Width);
}

// "&#8;", "&#x08;": the value and the length in units of the reference
// that starts at i, when one does.
struct Reference {
  char32_t value;
  size_t length;
};
template <size_t Width, bool BigEndian>
std::optional<Reference> ReferenceAt(const Units<Width, BigEndian>& u, size_t i) {
  if (i + 3 >= u.size() || u[i] != '&' || u[i + 1] != '#') return std::nullopt;
  size_t k = i + 2;
  bool hex = u[k] == 'x';
  if (hex) ++k;
  size_t digits = k;
  char32_t value = 0;
  for (; k < u.size() && k - i < kLongestReference; ++k) {
    char32_t c = u[k];
    int d = c >= '0' && c <= '9'          ? static_cast<int>(c - '0')
            : hex && c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10)
            : hex && c >= 'A' && c <= 'F' ? static_cast<int>(c - 'A' + 10)
                                          : -1;
    if (d < 0) break;
    value = std::min<char32_t>(value * (hex ? 16 : 10) + d, 0x110000);
  }
  if (k == digits || k >= u.size() || u[k] != ';') return std::nullopt;
  return Reference{value, k + 1 - i};
}

// The first byte in [p, end) that the feed looks at: a forbidden control,
// "&", and with `noncharacters` the lead byte of U+F000 to U+FFFF (the
// marker block among them). Sixteen bytes at a time where the processor
// has SSE2 (every x86-64 does).
const char* NextOfInterest(const char* p, const char* end, bool noncharacters) {
  auto interesting = [&](unsigned char c) {
    return (c < 0x20 && IsForbiddenControl(c)) || c == '&' || (noncharacters && c == 0xEF);
  };
#ifdef __SSE2__
  const __m128i controls = _mm_set1_epi8(0x1F), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'),
                cr = _mm_set1_epi8('\r'), amp = _mm_set1_epi8('&'),
                ef = _mm_set1_epi8(static_cast<char>(noncharacters ? 0xEF : '&'));
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, controls), v);
    __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                   _mm_cmpeq_epi8(v, cr));
    __m128i hit = _mm_or_si128(_mm_andnot_si128(allowed, low),
                               _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, ef)));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && !interesting(static_cast<unsigned char>(*p))) ++p;
  return p;
}

std::string Upper(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-' && c != '_') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// Byte-wide encodings libxml2 reads whose markup and controls are the
// ASCII bytes (no escape sequences: the ISO-2022 family uses ESC, SO, SI).
bool AsciiCompatible(const std::string& upper) {
  static const char* const kPrefixes[] = {
      "EUC", "ISO8859", "LATIN",    "WINDOWS125", "CP125",  "CP949", "CP932",   "CP936", "CP950",
      "UHC", "KSC5601", "SHIFTJIS", "SJIS",       "GB2312", "GBK",   "GB18030", "BIG5",  "KOI8"};
  for (const char* p : kPrefixes)
    if (upper.compare(0, std::strlen(p), p) == 0) return true;
  return false;
}

}  // namespace

std::string DeclaredEncoding(std::string_view d) {
  if (d.substr(0, 5) != "<?xml") return "";
  size_t end = d.find("?>");
  if (end == std::string_view::npos || end > 1024) return "";
  std::string_view decl = d.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  at = decl.find_first_of("\"'", at);
  if (at == std::string_view::npos) return "";
  size_t close = decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) return "";
  return std::string(decl.substr(at + 1, close - at - 1));
}

std::string CodePointName(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

std::optional<CharacterLayout> LayoutOf(std::string_view d) {
  auto starts = [&](std::string_view p) { return d.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  CharacterLayout l;
  // What libxml2 tells from the first four bytes: a byte-order mark, or
  // "<" or "<?" in wide units.
  if (starts("\0\0\xFE\xFF"sv) || starts("\0\0\0<"sv)) return CharacterLayout{4, true, false, ""};
  if (starts("\xFF\xFE\0\0"sv) || starts("<\0\0\0"sv)) return CharacterLayout{4, false, false, ""};
  if (starts("\xFE\xFF"sv) || starts("\0<\0?"sv)) return CharacterLayout{2, true, false, ""};
  if (starts("\xFF\xFE"sv) || starts("<\0?\0"sv)) return CharacterLayout{2, false, false, ""};
  if (starts("\x4C\x6F\xA7\x94"sv)) return std::nullopt;  // EBCDIC
  if (starts("\xEF\xBB\xBF"sv)) return l;
  l.encoding = DeclaredEncoding(d);
  std::string upper = Upper(l.encoding);
  if (upper.empty() || upper == "UTF8" || upper == "USASCII" || upper == "ASCII") return l;
  if (!AsciiCompatible(upper)) return std::nullopt;
  l.legacy = true;
  return l;
}

namespace {

template <size_t Width, bool BigEndian>
bool ScanUnits(std::string_view d) {
  Units<Width, BigEndian> u{d};
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c < 0x20 && IsForbiddenControl(c)) return true;
    if (c == '&')
      if (auto r = ReferenceAt(u, i); r && IsForbiddenControl(r->value)) return true;
  }
  return false;
}

}  // namespace

bool HoldsForbiddenControl(std::string_view d, const CharacterLayout& layout) {
  if (layout.width == 2) return layout.bigEndian ? ScanUnits<2, true>(d) : ScanUnits<2, false>(d);
  if (layout.width == 4) return layout.bigEndian ? ScanUnits<4, true>(d) : ScanUnits<4, false>(d);
  Units<1, false> u{d};
  const char* begin = d.data();
  const char* end = begin + d.size();
  for (const char* p = NextOfInterest(begin, end, false); p < end;
       p = NextOfInterest(p + 1, end, false)) {
    if (*p != '&') return true;
    if (auto r = ReferenceAt(u, p - begin); r && IsForbiddenControl(r->value)) return true;
  }
  return false;
}

std::optional<CharacterFeed> CharacterFeed::For(std::string_view document) {
  auto layout = LayoutOf(document);
  if (!layout || !HoldsForbiddenControl(document, *layout)) return std::nullopt;
  return CharacterFeed(document, std::move(*layout));
}

int CharacterFeed::Read(void* self, char* buffer, int len) {
  return len <= 0 ? 0 : static_cast<CharacterFeed*>(self)->Fill(buffer, static_cast<size_t>(len));
}

// Comments, CDATA sections and instructions from where the last look
// stopped up to `unit`: every "<" outside them starts markup, and none of
// their closing marks holds what the feed stops at ("&" or a control).
template <size_t Width, bool BigEndian>
CharacterFeed::Context CharacterFeed::ContextAt(size_t unit) {
  Units<Width, BigEndian> u{doc_};
  while (contextAt_ < unit) {
    if (context_ == Context::Content) {
      size_t open = contextAt_;
      while (open < unit && u[open] != '<') ++open;
      if (open == unit) {
        contextAt_ = unit;
        break;
      }
      if (u.StartsWith(open, "<!--"))
        context_ = Context::Comment, contextAt_ = open + 4;
      else if (u.StartsWith(open, "<![CDATA["))
        context_ = Context::CData, contextAt_ = open + 9;
      else if (u.StartsWith(open, "<?"))
        context_ = Context::Instruction, contextAt_ = open + 2;
      else
        contextAt_ = open + 1;
      continue;
    }
    std::string_view close = context_ == Context::Comment ? "-->"
                             : context_ == Context::CData ? "]]>"
                                                          : "?>";
    size_t at = u.Find(contextAt_, close);
    if (at >= unit) {
      contextAt_ = unit;
      break;
    }
    context_ = Context::Content;
    contextAt_ = at + close.size();
  }
  return context_;
}

// From in_: how many bytes go to libxml2 as they are (at most `room`,
// whole units), then what stands for the unit that stopped them.
template <size_t Width, bool BigEndian>
size_t CharacterFeed::Next(size_t room, std::string& replacement) {
  Units<Width, BigEndian> u{doc_};
  const size_t first = in_ / Width;
  const size_t limit = std::min(u.size(), first + std::max<size_t>(room / Width, 1));
  size_t i = first;
  if constexpr (Width == 1) {
    const char* p = doc_.data();
    i = NextOfInterest(p + first, p + limit, !layout_.legacy) - p;
  } else {
    for (; i < limit; ++i) {
      char32_t c = u[i];
      if ((c < 0x20 && IsForbiddenControl(c)) || c == '&' || InMarkerBlock(c)) break;
    }
  }
  if (i == limit) return (i - first) * Width;

  const bool bytes = Width == 1;
  auto marker = [&](char32_t c) {
    if (bytes && layout_.legacy) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(c));
      replacement += buf;
    } else if (bytes) {
      text::AppendUtf8(replacement, c);
    } else {
      PutUnit<Width, BigEndian>(replacement, c);
    }
  };
  auto copy = [&](size_t units) { replacement.append(doc_.substr(i * Width, units * Width)); };
  size_t consumed = 1;
  bool escaped = false;
  char32_t c = u[i];
  if (c == '&') {
    auto r = ReferenceAt(u, i);
    bool forbidden = r && IsForbiddenControl(r->value);
    bool own = r && InMarkerBlock(r->value);
    if ((forbidden || own) && ContextAt<Width, BigEndian>(i) == Context::Content) {
      consumed = r->length;
      if (forbidden) {
        marker(kMarkerBase + r->value);
        // Fillers keep libxml2's column where the reference's end was.
        if (!layout_.legacy)
          for (size_t k = 1; k < r->length; ++k) marker(kFiller);
      } else {
        marker(kEscape);
        copy(consumed);
        escaped = true;
      }
    } else {
      if (r) consumed = r->length;
      copy(consumed);
    }
  } else if (c < 0x20) {
    if (!bytes || !layout_.legacy) {
      marker(kMarkerBase + c);
    } else {
      // A reference is no reference in a CDATA section: the section is
      // closed around it. Comments and instructions are no document text.
      switch (ContextAt<Width, BigEndian>(i)) {
        case Context::Content:
          marker(kMarkerBase + c);
          break;
        case Context::CData:
          replacement += "]]>";
          marker(kMarkerBase + c);
          replacement += "<![CDATA[";
          break;
        case Context::Comment:
        case Context::Instruction:
          break;
      }
    }
  } else if (bytes) {
    // 0xEF: U+FDD0 to U+FDEF are EF B7 90 to EF B7 AF.
    bool own = i + 2 < u.size() && u[i + 1] == 0xB7 && u[i + 2] >= 0x90 && u[i + 2] <= 0xAF;
    if (own) {
      consumed = 3;
      marker(kEscape);
      escaped = true;
    }
    copy(consumed);
  } else {
    marker(kEscape);
    copy(1);
    escaped = true;
  }
  // What libxml2 counts otherwise than the document, for the columns it
  // reports: in legacy encodings what was written (references, ASCII), in
  // the others the mark before a noncharacter of the document's own.
  if (bytes && layout_.legacy) {
    if (replacement.size() != consumed) edits_.push_back({i, consumed, replacement.size()});
  } else if (escaped) {
    size_t in = c == '&' ? consumed : 1;
    edits_.push_back({i * Width, in, in + 1});
  }
  in_ = (i + consumed) * Width;
  return (i - first) * Width;
}

int CharacterFeed::Fill(char* out, size_t room) {
  size_t n = 0;
  for (;;) {
    if (pendingAt_ < pending_.size()) {
      size_t k = std::min(room - n, pending_.size() - pendingAt_);
      std::memcpy(out + n, pending_.data() + pendingAt_, k);
      n += k;
      pendingAt_ += k;
      if (pendingAt_ < pending_.size()) return static_cast<int>(n);
      pending_.clear();
      pendingAt_ = 0;
    }
    if (n == room || in_ >= doc_.size()) return static_cast<int>(n);
    const size_t from = in_, avail = room - n;
    std::string replacement;
    size_t clean;
    const int w = layout_.width;
    if (w == 2)
      clean = layout_.bigEndian ? Next<2, true>(avail, replacement)
                                : Next<2, false>(avail, replacement);
    else if (w == 4)
      clean = layout_.bigEndian ? Next<4, true>(avail, replacement)
                                : Next<4, false>(avail, replacement);
    else
      clean = Next<1, false>(avail, replacement);
    if (replacement.empty() && in_ == from) in_ = from + clean;  // a clean run alone
    if (clean <= avail) {
      std::memcpy(out + n, doc_.data() + from, clean);
      n += clean;
    } else {
      pending_.append(doc_.data() + from, clean);
    }
    pending_ += replacement;
    // A cut unit at the document's end goes as it is; libxml2 reports it.
    if (clean == 0 && replacement.empty() && in_ == from) {
      pending_.append(doc_.substr(in_));
      in_ = doc_.size();
    }
  }
}

std::string WithoutMarkers(std::string_view utf8) {
  std::string out;
  SplitAtMarkers(
      utf8, [&](std::string_view piece) { out += piece; }, [](char32_t) {});
  return out;
}

DocumentPlace PlaceIn(std::string_view d, int line, int column,
                      const std::vector<FeedEdit>& edits) {
  DocumentPlace place{line, column, "", false};
  auto layout = LayoutOf(d);
  if (!layout || line < 1) return place;
  const size_t w = static_cast<size_t>(layout->width);
  auto unitAt = [&](size_t i) { return UnitAt(d, i, w, layout->bigEndian); };
  const size_t units = d.size() / w;
  size_t start = 0;
  for (int l = 1; l < line && start < units; ++l) {
    while (start < units && unitAt(start) != '\n') ++start;
    if (start < units) ++start;
  }
  size_t end = start;
  while (end < units && unitAt(end) != '\n') ++end;
  std::string_view bytes = d.substr(start * w, (end - start) * w);
  std::string encoding = w == 2           ? (layout->bigEndian ? "UTF-16BE" : "UTF-16LE")
                         : w == 4         ? (layout->bigEndian ? "UTF-32BE" : "UTF-32LE")
                         : layout->legacy ? layout->encoding
                                          : "UTF-8";
  auto decoded = [&](std::string_view part) {
    auto read = DecodeFromCodePage(part, encoding);
    if (!read) read = DecodeFromCodePage(part, "UTF-8");  // a name iconv does not know
    std::string text = std::move(read).value();
    // libxml2 does not count the byte-order mark.
    if (part.data() == d.data() && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return text;
  };
  auto characters = [](std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::string text = decoded(bytes);
  if (!text.empty() && text.back() == '\r') text.pop_back();

  // libxml2's column in the document's characters: the edits before it on
  // this line taken back.
  const long fed = std::max(column, 1) - 1;
  long wanted = fed, shift = 0, before = 0;
  size_t counted = start * w;  // the line's characters are counted up to here
  for (const auto& e : edits) {
    if (e.offset < start * w || e.offset >= end * w) continue;
    // An edit stands at a character's start (a control, "&", a marker).
    before += static_cast<long>(characters(decoded(d.substr(counted, e.offset - counted))));
    counted = e.offset;
    const long outStart = before + shift;
    if (fed < outStart) break;
    if (fed < outStart + static_cast<long>(e.out)) {
      shift = fed - before;  // within what the edit wrote: its start
      break;
    }
    shift += static_cast<long>(e.out) - static_cast<long>(e.in);
  }
  wanted = std::max(0L, fed - shift);
  place.column = static_cast<int>(wanted) + 1;

  // Character starts of the line, the end included.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  const size_t chars = starts.size();
  starts.push_back(text.size());
  const size_t at = std::min(chars, static_cast<size_t>(wanted));
  // At the end when only blanks follow, or the bytes of a character cut in two.
  place.atEnd = end == units;
  for (size_t k = at; k < chars && place.atEnd; ++k) {
    std::string_view ch(text.data() + starts[k], starts[k + 1] - starts[k]);
    place.atEnd = ch == "\xEF\xBF\xBD" || ch == " " || ch == "\t" || ch == "\r";
  }
  constexpr size_t kAround = 20;
  const size_t from = at > kAround ? at - kAround : 0;
  const size_t to = std::min(chars, at + kAround);
  std::string excerpt = from > 0 ? "..." : "";
  for (size_t k = from; k < to; ++k) {
    std::string_view ch(text.data() + starts[k], starts[k + 1] - starts[k]);
    unsigned char c = static_cast<unsigned char>(ch[0]);
    if (c == '\t' || c == '\r')
      excerpt += ' ';
    else if (c < 0x20 || c == 0x7F)
      excerpt += "[" + CodePointName(c) + "]";
    else
      excerpt += ch;
  }
  if (to < chars) excerpt += "...";
  place.excerpt = std::move(excerpt);
  return place;
}

}  // namespace kelvo::server
