// The parts of a HWPX package around its sections: where the package file
// is (META-INF/container.xml), what it lists (Contents/content.hpf: the
// manifest's items, the spine's order), which parts are encrypted
// (META-INF/manifest.xml) and the definitions the paragraph heads need
// (Contents/header.xml).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ParagraphHeads.h"
#include "PartReader.h"

namespace kelvo::server::hwpx {

// The package file's path as container.xml gives it ("" when it names none).
std::optional<PackageProblem> ReadContainer(ZipPackage& zip, uint64_t index, std::string& hpf);

struct ManifestItem {
  std::string href, mediaType;
};
struct PackageFile {
  std::map<std::string, ManifestItem> items;  // by id
  std::vector<std::string> spine;             // item ids, in reading order
};
std::optional<PackageProblem> ReadPackageFile(ZipPackage& zip, uint64_t index, PackageFile& out);

// The parts META-INF/manifest.xml gives encryption data for.
std::optional<PackageProblem> ReadEncryptedParts(ZipPackage& zip, uint64_t index,
                                                 std::vector<std::string>& parts);

// Paragraph shapes (hh:paraPr > hh:heading), numberings (hh:numbering >
// hh:paraHead) and bullets (hh:bullet) into `heads`.
std::optional<PackageProblem> ReadHeader(ZipPackage& zip, uint64_t index, IdMap& ids,
                                         ParagraphHeads& heads);

// "HANGUL_SYLLABLE" as the definitions' names are spelt in HML: "HangulSyllable".
std::string CamelCase(std::string_view upperSnake);

}  // namespace kelvo::server::hwpx
