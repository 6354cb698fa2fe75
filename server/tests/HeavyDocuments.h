// Small HML documents that would cost a careless server much, made by the
// tests: one picture placed thousands of times, equations full of
// characters no font has (each a warning of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::server::test {

// count characters from U+20000 + first on (CJK extension B, which the
// fonts lack), a blank between them: a script of count warnings.
inline std::string UnsettableCharacters(int first, int count) {
  std::string s;
  for (int i = first; i < first + count; ++i) {
    const uint32_t cp = 0x20000u + static_cast<uint32_t>(i);
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
    s += ' ';
  }
  return s;
}

// A document of one paragraph an equation, then a paragraph whose footnote
// holds the note's equations (numbered after the body's).
inline std::string EquationsDocument(const std::vector<std::string>& body,
                                     const std::vector<std::string>& note = {}) {
  auto equation = [](const std::string& script) {
    return "<EQUATION><SCRIPT>" + script + "</SCRIPT></EQUATION>";
  };
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HWPML><HEAD/><BODY><SECTION>";
  for (const auto& script : body) doc += "<P><TEXT>" + equation(script) + "</TEXT></P>";
  if (!note.empty()) {
    doc += "<P><TEXT><CHAR>각주</CHAR><FOOTNOTE><PARALIST>";
    for (const auto& script : note) doc += "<P><TEXT>" + equation(script) + "</TEXT></P>";
    doc += "</PARALIST></FOOTNOTE></TEXT></P>";
  }
  return doc + "</SECTION></BODY></HWPML>";
}

// Bytes that do not compress, as a photograph's do not: the same for a seed.
inline std::string NoiseBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

inline std::string Base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

// One embedded JPEG of the bytes, shown `placements` times.
inline std::string RepeatedPictureDocument(const std::string& bytes, int placements) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HWPML><HEAD><MAPPINGTABLE><BINDATALIST>"
      "<BINITEM BinData=\"1\" Format=\"jpg\" Type=\"Embedding\"/></BINDATALIST></MAPPINGTABLE>"
      "</HEAD><BODY><SECTION>";
  for (int i = 0; i < placements; ++i)
    doc += "<P><TEXT><PICTURE><IMAGE BinItem=\"1\"/></PICTURE></TEXT></P>";
  return doc + "</SECTION></BODY><TAIL><BINDATASTORAGE><BINDATA Encoding=\"Base64\" Id=\"1\">" +
         Base64(bytes) + "</BINDATA></BINDATASTORAGE></TAIL></HWPML>";
}

// Equations that each take the translator a while (0.4 s a MB here): one
// on each line from line 3, each script `size` backslashes, each of which
// becomes "\backslash", ten times its length.
inline std::string SlowDocument(int equations, size_t size = 900 * 1024) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HWPML><BODY><SECTION>\n";
  const std::string script(size, '\\');
  for (int i = 0; i < equations; ++i)
    doc += "<P><TEXT><EQUATION><SCRIPT>" + script + "</SCRIPT></EQUATION></TEXT></P>\n";
  return doc + "</SECTION></BODY></HWPML>\n";
}

}  // namespace kelvo::server::test
