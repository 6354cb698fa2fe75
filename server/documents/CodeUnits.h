// A document as code units of one width and byte order: bytes for UTF-8 and
// the ASCII-based encodings, 16 or 32 bits for UTF-16 and UTF-32. The scans
// that look at every unit (AttributeScan, XmlCharacters) fix the width at
// compile time.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::server {

// Unit i of the bytes, `width` bytes wide.
inline char32_t UnitAt(std::string_view bytes, size_t i, size_t width, bool bigEndian) {
  char32_t u = 0;
  for (size_t k = 0; k < width; ++k) {
    size_t b = bigEndian ? k : width - 1 - k;
    u = (u << 8) | static_cast<unsigned char>(bytes[i * width + b]);
  }
  return u;
}

template <size_t Width, bool BigEndian>
struct CodeUnits {
  std::string_view bytes;

  size_t size() const { return bytes.size() / Width; }
  char32_t operator[](size_t i) const { return UnitAt(bytes, i, Width, BigEndian); }
  bool StartsWith(size_t i, std::string_view ascii) const {
    if (i + ascii.size() > size()) return false;
    for (size_t k = 0; k < ascii.size(); ++k)
      if ((*this)[i + k] != static_cast<unsigned char>(ascii[k])) return false;
    return true;
  }
  // The first unit from i on where `ascii` starts, or size().
  size_t Find(size_t i, std::string_view ascii) const {
    for (; i < size(); ++i)
      if ((*this)[i] == static_cast<unsigned char>(ascii[0]) && StartsWith(i, ascii)) return i;
    return size();
  }
};

}  // namespace kelvo::server
