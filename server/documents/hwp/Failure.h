// Inside the reader a refusal travels as an exception from wherever the
// file turns out to be unreadable up to ReadHwp5, which returns it as a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Hwp5Document.h"

namespace kelvo::hwp5 {

struct Failure {
  Refusal refusal;
  std::string reason;
};

[[noreturn]] inline void Fail(Refusal refusal, std::string reason) {
  throw Failure{refusal, std::move(reason)};
}

inline std::string Hex(uint32_t v, int digits = 0) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0 || static_cast<int>(s.size()) < digits);
  return "0x" + s;
}

// Little-endian reads from a record's data; the caller has checked the
// size (ByteCursor below does).
inline uint16_t Le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t Le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

// A bounded cursor over one record's data. Reads past the end return
// false and leave the cursor where it was.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool Skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  bool U16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = Le16(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = Le32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  // A string as the format writes one: a UINT16 count of UTF-16 units, then
  // the units. The raw units, for Utf16ToUtf8.
  bool Utf16String(std::string_view& units) {
    uint16_t n;
    if (remaining() < 2) return false;
    n = Le16(data_.data() + pos_);
    if (size_t(n) * 2 > remaining() - 2) return false;
    units = data_.substr(pos_ + 2, size_t(n) * 2);
    pos_ += 2 + size_t(n) * 2;
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Appends n UTF-16LE units as UTF-8; surrogate pairs are joined and a lone
// surrogate becomes U+FFFD.
void AppendUtf16(std::string& out, const char* units, size_t n);

// UTF-16LE units (an even number of bytes) to UTF-8; surrogate pairs are
// joined and a lone surrogate becomes U+FFFD. Nothing else is changed.
std::string Utf16ToUtf8(std::string_view units);

}  // namespace kelvo::hwp5
