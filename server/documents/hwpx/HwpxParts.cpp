/*
 * Reads the parts that describe a package: the container's path to the package file, the manifest
 * and spine, the names of encrypted parts, and the header's numberings, bullets and paragraph
 * shapes. Each has a small PartReader that collects attributes in Enter; HeaderReader also needs
 * Text and Leave, because a level's text arrives between its tags. The functions at the end run a
 * reader over one entry and fill the caller's object directly, so what was read before a problem
 * stays in it.
 */
#include "HwpxParts.h"

#include <cctype>

namespace kelvo::server::hwpx {
namespace {

class ContainerReader : public PartReader {
 public:
  explicit ContainerReader(std::string& hpf) : hpf_(hpf) {}

 private:
  bool Enter(Tag tag) override {
    if (tag != Tag::Rootfile) return false;
    std::string path = Attribute("full-path");
    // The package file; the other root files are previews and metadata.
    bool package = Attribute("media-type") == "application/hwpml-package+xml" ||
                   (path.size() > 4 && path.compare(path.size() - 4, 4, ".hpf") == 0);
    // The first package file named wins.
    if (package && hpf_.empty()) hpf_ = path;
    return true;
  }
  std::string& hpf_;
};

class PackageFileReader : public PartReader {
 public:
  explicit PackageFileReader(PackageFile& out) : out_(out) {}

 private:
  bool Enter(Tag tag) override {
    if (tag == Tag::Item) {
      std::string id = Attribute("id");
      // The first item of an id is kept and a later one ignored. Items without an id are dropped,
      // so an empty idref in the spine matches nothing.
      if (!id.empty()) out_.items.try_emplace(id, ManifestItem{Attribute("href"), Attribute("media-type")});
      return true;
    }
    if (tag == Tag::ItemRef) {
      out_.spine.push_back(Attribute("idref"));
      return true;
    }
    return false;
  }
  PackageFile& out_;
};

class EncryptionReader : public PartReader {
 public:
  explicit EncryptionReader(std::vector<std::string>& parts) : parts_(parts) {}

 private:
  bool Enter(Tag tag) override {
    // Kept until the encryption data inside this entry is met, which does not repeat the path.
    if (tag == Tag::FileEntry) entry_ = Attribute("full-path");
    if (tag == Tag::EncryptionData) {
      parts_.push_back(entry_);
      return true;
    }
    return false;
  }
  std::vector<std::string>& parts_;
  std::string entry_;
};

class HeaderReader : public PartReader {
 public:
  HeaderReader(IdMap& ids, ParagraphHeads& heads) : ids_(ids), heads_(heads) {}

 private:
  bool Enter(Tag tag) override {
    switch (tag) {
      // These only enclose the definitions below and hold nothing to read themselves.
      case Tag::Head:
      case Tag::RefList:
      case Tag::Numberings:
      case Tag::Bullets:
      case Tag::ParaProperties:
      case Tag::Case:
      case Tag::Default:
        return false;
      case Tag::Numbering:
        numbering_ = ids_.Id(Attribute("id"));
        // Kept for the levels inside, whose default start is worked out from it.
        numberingStart_ = IntAttr("start", 0);
        return false;
      case Tag::ParaHead: {
        if (numbering_ < 0) return true;  // a bullet's
        inParaHead_ = true;
        int level = IntAttr("level", 0);
        // A start given on the level itself goes before the default.
        int start = IntAttr("start", ParagraphHeads::DefaultStart(level, numberingStart_));
        // The text begins empty; Text adds to it, perhaps in several pieces, and Leave hands the
        // level over.
        level_ = {level, NumberFormatNamed(CamelCase(Attribute("numFormat"))), start, {}};
        return false;
      }
      case Tag::Bullet:
        heads_.DefineBullet(ids_.Id(Attribute("id")), Attribute("char"));
        return true;
      case Tag::ParaPr:
        paraPr_ = ids_.Id(Attribute("id"));
        return false;
      case Tag::Heading:
        // Levels count from 0 here, as HML's PARASHAPE does.
        if (paraPr_ >= 0)
          heads_.DefineShape(paraPr_, ParagraphHeads::KindNamed(CamelCase(Attribute("type"))),
                             ids_.Id(Attribute("idRef")), IntAttr("level", 0));
        return true;
      default:
        return true;
    }
  }

  void Leave(Tag tag) override {
    switch (tag) {
      case Tag::Numbering:
        // Back to "none open", so that a bullet's paraHead further on is not taken for a level of
        // this numbering.
        numbering_ = -1;
        break;
      case Tag::ParaHead:
        // The flag is unset for a paraHead that Enter passed over, so no level is defined for it.
        if (inParaHead_) heads_.DefineLevel(numbering_, std::move(level_));
        inParaHead_ = false;
        break;
      case Tag::ParaPr:
        paraPr_ = -1;
        break;
      default:
        break;
    }
  }

  void Text(std::string_view text) override {
    if (inParaHead_) level_.text += text;
  }

  IdMap& ids_;
  ParagraphHeads& heads_;
  // A negative numbering_ or paraPr_ means that none is open.
  int numbering_ = -1, numberingStart_ = 0, paraPr_ = -1;
  bool inParaHead_ = false;
  ParagraphHeads::LevelDefinition level_;  // the hh:paraHead being read
};

}  // namespace

// Underscores go and the letter after each is a capital, the others small: "ROMAN_CAPITAL" gives
// "RomanCapital".
std::string CamelCase(std::string_view upperSnake) {
  std::string out;
  bool up = true;
  for (char c : upperSnake) {
    if (c == '_') {
      up = true;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    out += static_cast<char>(up ? std::toupper(u) : std::tolower(u));
    up = false;
  }
  return out;
}

std::optional<PackageProblem> ReadContainer(ZipPackage& zip, uint64_t index, std::string& hpf) {
  ContainerReader reader(hpf);
  return reader.Run(zip, index);
}

std::optional<PackageProblem> ReadPackageFile(ZipPackage& zip, uint64_t index, PackageFile& out) {
  PackageFileReader reader(out);
  return reader.Run(zip, index);
}

std::optional<PackageProblem> ReadEncryptedParts(ZipPackage& zip, uint64_t index,
                                                 std::vector<std::string>& parts) {
  EncryptionReader reader(parts);
  return reader.Run(zip, index);
}

std::optional<PackageProblem> ReadHeader(ZipPackage& zip, uint64_t index, IdMap& ids,
                                         ParagraphHeads& heads) {
  HeaderReader reader(ids, heads);
  return reader.Run(zip, index);
}

}  // namespace kelvo::server::hwpx
