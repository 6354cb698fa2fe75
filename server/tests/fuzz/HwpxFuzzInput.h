// A fuzz input as an upload. Its first byte chooses: odd, the rest is the
// upload itself (the ZIP reading and the format detection); even, the rest
// is the parts of a HWPX package split at NUL bytes (a section, the header,
// the package file, a picture; an empty one left out), zipped here, so that
// the mutations reach the XML rather than break the archive's checksums.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../HwpxBuilder.h"

namespace kelvo::server::test {

inline std::string UploadFromFuzzInput(std::string_view data) {
  if (data.empty()) return {};
  if (data[0] & 1) return std::string(data.substr(1));
  std::vector<std::string> parts(1);
  for (char c : data.substr(1)) {
    if (c == '\0' && parts.size() < 4)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  parts.resize(4);
  const std::string kPackageFile =
      "<opf:package xmlns:opf=\"urn:x\"><opf:manifest>"
      "<opf:item id=\"header\" href=\"Contents/header.xml\"/>"
      "<opf:item id=\"section0\" href=\"Contents/section0.xml\"/>"
      "<opf:item id=\"image1\" href=\"BinData/image1.png\"/></opf:manifest>"
      "<opf:spine><opf:itemref idref=\"header\"/><opf:itemref idref=\"section0\"/></opf:spine>"
      "</opf:package>";
  // An empty part is left out: the reader goes on without a header or picture.
  std::vector<ZipEntry> entries = {
      {"mimetype", "application/hwp+zip", false},
      {"Contents/content.hpf", parts[2].empty() ? kPackageFile : parts[2], false},
      {"Contents/section0.xml", parts[0], false}};
  if (!parts[1].empty()) entries.push_back({"Contents/header.xml", parts[1], false});
  if (!parts[3].empty()) entries.push_back({"BinData/image1.png", parts[3], false});
  return MakeZip(entries);
}

}  // namespace kelvo::server::test
