/*
 * Converts text between byte encodings and UTF-16 and carries out the string operations on a
 * UTF-16 buffer. Encoded bytes enter through AppendEncoded, which copies pure ASCII directly,
 * decodes UTF-8 with the decoder here and leaves other code pages to Windows; AppendUtf8 offers
 * the same decoder for input that arrives in chunks. Text leaves through EncodeWide. Counts and
 * positions are UTF-16 units, so a character above U+FFFF takes two. Translate swaps in the text
 * that the shared string tables show for the current content.
 */
#include "host/Strings.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "runtime/StringTables.h"

namespace {

constexpr UTF16TextChar kReplacement = 0xFFFD;

UINT CodePageOf(int32 encoding) {
  return encoding == PMString::kEncodingPlatform ? CP_ACP : static_cast<UINT>(encoding);
}

// Code pages in which ASCII text is its own bytes, so that pure ASCII can
// skip the conversion functions. The platform code page always is one on
// Windows.
bool AsciiCompatible(UINT codePage) {
  // A code page missing from this list still works; its text just takes the conversion functions
  // even when it is pure ASCII.
  return codePage == CP_ACP || codePage == CP_UTF8 || codePage == 949 || codePage == 1252 ||
         codePage == 932 || codePage == 936 || codePage == 950 || codePage == 437;
}

size_t AsciiPrefix(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// The well-formed lead bytes of UTF-8 (the Unicode standard's table of
// well-formed byte sequences): how many continuation bytes follow, and the
// range the first of them must fall in; the others are 80..BF.
struct LeadByte {
  unsigned char first, last;
  int need;
  unsigned char lo, hi;
};
constexpr LeadByte kLeadBytes[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

// The table's row for b, or null when b cannot start a sequence.
const LeadByte* LeadOf(unsigned char b) {
  for (const LeadByte& lead : kLeadBytes)
    if (b >= lead.first && b <= lead.last) return &lead;
  return nullptr;
}

// Decodes UTF-8 into out. Each maximal invalid subsequence becomes one
// U+FFFD, as the Unicode standard recommends. Returns the bytes consumed.
template <typename Text>
size_t DecodeUtf8(const unsigned char* s, size_t n, bool final, Text& out) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      size_t run = i + 1;
      while (run < n && s[run] < 0x80) ++run;
      size_t at = out.size();
      out.resize(at + (run - i));
      for (size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<UTF16TextChar>(s[k]);
      i = run;
      continue;
    }
    const LeadByte* lead = LeadOf(b);
    if (!lead) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    const int need = lead->need;
    const unsigned char lo = lead->lo, hi = lead->hi;
    // For two, three and four byte sequences the mask is 0x1F, 0x0F and 0x07. E2 82 AC starts with
    // 2, becomes 0x82 after the second byte and 0x20AC after the third.
    uint32 cp = b & (0x7F >> (need + 1));  // the lead's payload bits

    size_t j = i + 1;
    int got = 0;
    bool bad = false;
    while (got < need) {
      if (j >= n) break;
      unsigned char c = s[j];
      // Only the first continuation byte is held to the row's own range. E0 80 80 fails at its
      // second byte, since the row for E0 starts at A0; this keeps out overlong forms.
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) {
        bad = true;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
      ++j;
      ++got;
    }
    if (got < need) {
      // Returning i points at the lead byte, so the whole sequence is decoded again once its
      // missing bytes have arrived.
      if (!bad && !final) return i;  // an incomplete tail: the next chunk completes it
      out.push_back(kReplacement);
      // j stands on the byte that did not fit, not behind it, because that byte may itself start a
      // valid character. E2 41 thus gives U+FFFD followed by "A".
      i = j;
      continue;
    }
    // Values above U+FFFF become a surrogate pair. U+1F600 leaves 0xF600 after the subtraction,
    // whose upper part 0x3D gives D83D and lower part 0x200 gives DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<UTF16TextChar>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<UTF16TextChar>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<UTF16TextChar>(cp));
    }
    i = j;
  }
  return i;
}

std::string EncodeWide(const UTF16TextChar* text, size_t length, UINT codePage) {
  std::string bytes;
  if (length == 0) return bytes;
  size_t ascii = 0;
  while (ascii < length && text[ascii] < 0x80) ++ascii;
  if (ascii == length && AsciiCompatible(codePage)) {
    bytes.resize(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(text[i]);
    return bytes;
  }
  // The first call only measures and the second fills. Because the length is passed explicitly, no
  // terminating null is counted or written. If measuring fails, the result is an empty string.
  int n = WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return bytes;
  bytes.resize(static_cast<size_t>(n));
  WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), &bytes[0], n, nullptr, nullptr);
  return bytes;
}

}  // namespace

PMString::PMString(const char* text, TranslationArgument translation) {
  if (text) AppendEncoded(text, std::strlen(text), kEncodingPlatform, kMaxCount);
  if (translation == kTranslateNow) Translate();
}

PMString::PMString(const char* text, int32 encoding, TranslationArgument translation) {
  if (text) AppendEncoded(text, std::strlen(text), encoding, kMaxCount);
  if (translation == kTranslateNow) Translate();
}

// A null pointer gives an empty string, as in the other constructors that take a pointer.
PMString::PMString(const UTF16TextChar* text) {
  if (text) fText.assign(text);
}

PMString::PMString(const UTF16TextChar* text, int32 count) {
  if (text && count > 0) fText.assign(text, static_cast<size_t>(count));
}

PMString PMString::FromUtf8(const char* bytes, size_t length) {
  PMString s;
  s.AppendUtf8(bytes, length, kTrue);
  return s;
}

void PMString::SetCString(const char* text, int32 encoding) {
  fText.clear();
  if (text) AppendEncoded(text, std::strlen(text), encoding, kMaxCount);
}

void PMString::Append(const PMString& text, int32 count) {
  if (count <= 0) return;
  size_t n = text.fText.size() < static_cast<size_t>(count) ? text.fText.size()
                                                            : static_cast<size_t>(count);
  fText.append(text.fText, 0, n);
}

void PMString::Append(const WideString& text, int32 count) {
  if (count <= 0) return;
  const std::wstring& w = text.GetWString();
  size_t n = w.size() < static_cast<size_t>(count) ? w.size() : static_cast<size_t>(count);
  fText.append(w.data(), n);
}

void PMString::Append(const char* text, int32 count, int32 encoding) {
  if (text) AppendEncoded(text, std::strlen(text), encoding, count);
}

void PMString::AppendNumber(int64 number) {
  char digits[24];
  int n = 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit the signed type. The digits come out last first and are appended in reverse; the do loop
  // makes zero yield "0". Twenty digits is the most a 64-bit value needs, so the array has room.
  uint64 magnitude = number < 0 ? 0 - static_cast<uint64>(number) : static_cast<uint64>(number);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) fText.push_back(L'-');
  while (n > 0) fText.push_back(static_cast<UTF16TextChar>(digits[--n]));
}

// Returns how many bytes were used. When final is false, the caller must present the unused bytes
// again in front of the next chunk: 61 E2 82 appends "a" and returns 1. When final is true, a
// cut-off tail becomes U+FFFD and everything is used.
size_t PMString::AppendUtf8(const char* bytes, size_t length, bool16 final) {
  if (!bytes || length == 0) return 0;
  return DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes), length, final != 0, fText);
}

// count limits the UTF-16 units added, not the bytes read. The input is therefore decoded whole
// and cut afterwards: with a count of 1, the two UTF-8 bytes C3 A9 still yield one complete
// character.
void PMString::AppendEncoded(const char* text, size_t length, int32 encoding, int32 count) {
  if (count <= 0 || length == 0) return;
  size_t limit = static_cast<size_t>(count);
  size_t ascii = AsciiPrefix(text, length);
  UINT cp = CodePageOf(encoding);
  if (ascii == length && AsciiCompatible(cp)) {
    size_t n = length < limit ? length : limit;
    size_t at = fText.size();
    fText.resize(at + n);
    for (size_t i = 0; i < n; ++i) fText[at + i] = static_cast<UTF16TextChar>(text[i]);
    return;
  }
  std::wstring decoded;
  if (cp == CP_UTF8) {
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text), length, true, decoded);
  } else {
    int n = MultiByteToWideChar(cp, 0, text, static_cast<int>(length), nullptr, 0);
    // A failed conversion appends nothing and leaves the existing text in place.
    if (n <= 0) return;
    decoded.resize(static_cast<size_t>(n));
    MultiByteToWideChar(cp, 0, text, static_cast<int>(length), &decoded[0], n);
  }
  if (decoded.size() > limit) decoded.resize(limit);
  fText.append(decoded.data(), decoded.size());
}

// A position outside the text is clamped: negative inserts at the front, too large appends.
void PMString::Insert(const PMString& text, int32 position) {
  if (position < 0) position = 0;
  size_t at =
      static_cast<size_t>(position) > fText.size() ? fText.size() : static_cast<size_t>(position);
  fText.insert(at, text.fText);
}

void PMString::Remove(int32 position, int32 count) {
  if (position < 0 || count <= 0 || static_cast<size_t>(position) >= fText.size()) return;
  // erase stops at the end of the text, so a count that is too large removes just what is there.
  fText.erase(static_cast<size_t>(position), static_cast<size_t>(count));
}

// Returns a new string that the caller must delete, or null for a bad range or when memory runs
// out. A start equal to the length is valid and gives an empty string; a count beyond the end is
// cut short.
PMString* PMString::Substring(int32 start, int32 count) const {
  if (start < 0 || static_cast<size_t>(start) > fText.size() || count < 0) return nullptr;
  try {
    // The smart pointer frees the new string if the assignment below throws.
    std::unique_ptr<PMString> s(new PMString);
    s->fText.assign(fText, static_cast<size_t>(start), static_cast<size_t>(count));
    s->fTranslatable = fTranslatable;
    return s.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int32 PMString::IndexOf(const PMString& text, int32 start) const {
  if (start < 0) start = 0;
  if (static_cast<size_t>(start) > fText.size()) return -1;
  size_t at = fText.find(text.fText, static_cast<size_t>(start));
  return at == host::HostText::npos ? -1 : static_cast<int32>(at);
}

// Clearing the flag makes a second call do nothing, so text already translated is not taken for a
// key.
void PMString::Translate() {
  if (!fTranslatable) return;
  PMString shown = host::StringTables::Instance().Display(*this);
  fText.swap(shown.fText);
  fTranslatable = false;
}

std::string PMString::GetPlatformString(int32 encoding) const {
  return EncodeWide(fText.data(), fText.size(), CodePageOf(encoding));
}

std::string PMString::GetUtf8String() const {
  return EncodeWide(fText.data(), fText.size(), CP_UTF8);
}

void* PMString::operator new(size_t size) { return ::operator new(size); }
void PMString::operator delete(void* p) { ::operator delete(p); }

std::string WideString::GetUtf8String() const {
  return EncodeWide(fText.data(), fText.size(), CP_UTF8);
}

void* WideString::operator new(size_t size) { return ::operator new(size); }
void WideString::operator delete(void* p) { ::operator delete(p); }
