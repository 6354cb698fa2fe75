/*
 * Turns UTF-16 units into UTF-8, appended to the caller's string or returned as a new one.
 */
#include "Failure.h"

namespace kelvo::hwp5 {

void AppendUtf16(std::string& out, const char* units, size_t n) {
  // Three bytes a unit at most (a pair of units makes four), written in place.
  const size_t start = out.size();
  out.resize(start + 3 * n);
  char* o = &out[start];
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = Le16(units + 2 * i);
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A high surrogate in last place gets 0 as its partner, which is no low one: it becomes
      // U+FFFD and nothing past n is read.
      uint32_t d = i + 1 < n ? Le16(units + 2 * i + 2) : 0;
      if (c <= 0xDBFF && d >= 0xDC00 && d <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        *o++ = static_cast<char>(0xF0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        ++i;
        continue;
      }
      c = 0xFFFD;
    }
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  // Cuts the worst-case size down to the bytes written; o still points into this buffer.
  out.resize(static_cast<size_t>(o - out.data()));
}

// The halving drops an odd last byte.
std::string Utf16ToUtf8(std::string_view units) {
  std::string out;
  AppendUtf16(out, units.data(), units.size() / 2);
  return out;
}

}  // namespace kelvo::hwp5
