// One XML part of a HWPX package, streamed from its ZIP entry through
// libxml2's reader under the server's safe options. Elements are told by
// their local names (the prefixes' URIs differ between writers); of an
// hp:switch exactly one branch is read: its first hp:case, else its
// hp:default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "XmlReader.h"
#include "ZipPackage.h"

namespace kelvo::server::hwpx {

// The elements any part reader acts on; the rest are Other.
enum class Tag : unsigned char {
  Other,
  Skip,  // a subtree without document text
  Switch,
  Case,
  Default,
  // META-INF/container.xml, Contents/content.hpf, META-INF/manifest.xml
  Rootfile,
  Item,
  ItemRef,
  FileEntry,
  EncryptionData,
  // Contents/header.xml
  Head,
  RefList,
  Numberings,
  Numbering,
  ParaHead,
  Bullets,
  Bullet,
  ParaProperties,
  ParaPr,
  Heading,
  // Contents/sectionN.xml
  P,
  T,
  Tab,
  LineBreak,
  Blank,
  Hyphen,
  Equation,
  Script,
  Table,
  Row,
  Cell,
  SubList,
  FootNote,
  EndNote,
  AutoNum,
  SecPr,
  Picture,
  Image,
};

// Ids of the package's definitions as ints: decimal ids as they are, any
// other (tool-written packages use "q0_5") by a number of its own.
class IdMap {
 public:
  int Id(std::string_view id);

 private:
  static constexpr int kFirstNamed = 1'000'000'000;
  std::unordered_map<std::string, int> named_;
};

class PartReader {
 public:
  virtual ~PartReader() = default;

  // Reads entry `index` to its end, or until the reader or the package
  // stops it with a problem.
  std::optional<PackageProblem> Run(ZipPackage& zip, uint64_t index);

 protected:
  // An element's start; true skips its subtree (Leave is not called then).
  virtual bool Enter(Tag tag) = 0;
  virtual void Leave(Tag) {}
  virtual void Text(std::string_view) {}

  Tag Parent() const { return stack_.size() < 2 ? Tag::Other : stack_[stack_.size() - 2]; }
  std::string Attribute(const char* name) { return AttributeText(r_, name); }
  int IntAttr(const char* name, int fallback) { return IntAttribute(r_, name, fallback); }
  // Ends the reading with this problem.
  void Stop(PackageProblem problem) {
    if (!stop_) stop_ = std::move(problem);
  }

 private:
  Tag Lookup();
  bool Dispatch(Tag tag);

  xmlTextReader* r_ = nullptr;
  std::unordered_map<const xmlChar*, Tag> cache_;
  std::vector<Tag> stack_;
  std::vector<bool> switches_;  // of each open hp:switch: a branch taken
  std::optional<PackageProblem> stop_;
};

}  // namespace kelvo::server::hwpx
