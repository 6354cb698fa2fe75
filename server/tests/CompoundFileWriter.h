// A small writer of compound files (version 3, 512-byte sectors) for the
// HWP 5.0 reader's tests: the fixtures are written by the tests, and the
// layout it reports lets a test break exactly one thing (a FAT entry, a
// declared size, a sibling link) to show how the reader takes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::hwp5::test {

inline void PutLe16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;

// The file as written, with where its parts went.
struct CompoundImage {
  std::string bytes;
  std::vector<uint32_t> fatSectors;      // sector numbers of the FAT
  std::vector<uint32_t> miniFatSectors;  // sector numbers of the mini FAT, in order
  uint32_t directoryStart = kEndOfChain;
  std::map<std::string, int> entryOf;        // path -> directory entry
  std::map<std::string, uint32_t> startOf;   // stream path -> first (mini) sector
  std::map<std::string, bool> inMiniStream;  // stream path -> kept in the mini stream

  static size_t SectorOffset(uint32_t sector) { return 512 + size_t(sector) * 512; }
  size_t EntryOffset(int entry) const {
    // The directory is written in consecutive sectors.
    return SectorOffset(directoryStart) + size_t(entry) * 128;
  }
  void SetFat(uint32_t sector, uint32_t next) {
    PutLe32(bytes, SectorOffset(fatSectors.at(sector / 128)) + (sector % 128) * 4, next);
  }
  void SetMiniFat(uint32_t sector, uint32_t next) {
    PutLe32(bytes, SectorOffset(miniFatSectors.at(sector / 128)) + (sector % 128) * 4, next);
  }
  void SetDeclaredSize(const std::string& path, uint32_t size) {
    PutLe32(bytes, EntryOffset(entryOf.at(path)) + 120, size);
  }
  void SetStart(const std::string& path, uint32_t sector) {
    PutLe32(bytes, EntryOffset(entryOf.at(path)) + 116, sector);
  }
  // Links of an entry: left, right, child.
  void SetLinks(int entry, uint32_t left, uint32_t right, uint32_t child) {
    PutLe32(bytes, EntryOffset(entry) + 68, left);
    PutLe32(bytes, EntryOffset(entry) + 72, right);
    PutLe32(bytes, EntryOffset(entry) + 76, child);
  }
  void SetHeader32(size_t at, uint32_t v) { PutLe32(bytes, at, v); }
};

class CompoundFileWriter {
 public:
  // A stream at a path such as "BodyText/Section0"; storages on the way are made.
  void AddStream(const std::string& path, std::string data) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) AddStorage(path.substr(0, slash));
    Node& n = nodes_[path];
    n.stream = true;
    n.data = std::move(data);
  }
  void AddStorage(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) AddStorage(path.substr(0, slash));
    nodes_[path].stream = false;
  }
  // Streams of this size and more go to big sectors (4096 in real files).
  void SetMiniCutoff(uint32_t cutoff) { cutoff_ = cutoff; }

  CompoundImage Write() const {
    CompoundImage img;
    // Directory entries: the root, then every node in path order.
    std::vector<std::string> paths;
    for (const auto& [p, n] : nodes_) paths.push_back(p);
    std::vector<Entry> entries(1 + paths.size());
    entries[0].name = "Root Entry";
    entries[0].type = 5;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& p = paths[i];
      img.entryOf[p] = static_cast<int>(i + 1);
      size_t slash = p.rfind('/');
      entries[i + 1].name = slash == std::string::npos ? p : p.substr(slash + 1);
      entries[i + 1].type = nodes_.at(p).stream ? 2 : 1;
      entries[i + 1].parent = slash == std::string::npos ? 0 : img.entryOf.at(p.substr(0, slash));
    }
    // Children of each storage as a balanced tree in the format's order.
    for (size_t s = 0; s < entries.size(); ++s) {
      if (entries[s].type == 2) continue;
      std::vector<int> kids;
      for (size_t i = 1; i < entries.size(); ++i)
        if (entries[i].parent == static_cast<int>(s)) kids.push_back(static_cast<int>(i));
      std::sort(kids.begin(), kids.end(), [&](int a, int b) {
        return Less(entries[a].name, entries[b].name);
      });
      entries[s].child = Balance(entries, kids, 0, kids.size());
    }

    // Contents: mini stream for the small streams, then big streams.
    std::vector<std::string> sectors;  // sector payloads, 512 bytes each
    std::vector<uint32_t> fat;
    auto addChain = [&](const std::string& data) -> uint32_t {
      if (data.empty()) return kEndOfChain;
      uint32_t first = static_cast<uint32_t>(sectors.size());
      for (size_t off = 0; off < data.size(); off += 512) {
        std::string s = data.substr(off, 512);
        s.resize(512, '\0');
        sectors.push_back(s);
        fat.push_back(static_cast<uint32_t>(sectors.size()));
      }
      fat.back() = kEndOfChain;
      return first;
    };
    std::string mini;
    std::vector<uint32_t> miniFat;
    for (size_t i = 0; i < paths.size(); ++i) {
      const Node& n = nodes_.at(paths[i]);
      if (!n.stream) continue;
      Entry& e = entries[i + 1];
      e.size = static_cast<uint32_t>(n.data.size());
      if (n.data.size() >= cutoff_ || n.data.empty()) continue;
      e.start = static_cast<uint32_t>(mini.size() / 64);
      img.inMiniStream[paths[i]] = true;
      for (size_t off = 0; off < n.data.size(); off += 64) {
        std::string s = n.data.substr(off, 64);
        s.resize(64, '\0');
        mini += s;
        miniFat.push_back(static_cast<uint32_t>(mini.size() / 64));
      }
      miniFat.back() = kEndOfChain;
    }
    entries[0].start = addChain(mini);
    entries[0].size = static_cast<uint32_t>(mini.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      const Node& n = nodes_.at(paths[i]);
      if (!n.stream || n.data.size() < cutoff_ || n.data.empty()) continue;
      entries[i + 1].start = addChain(n.data);
      img.inMiniStream[paths[i]] = false;
    }
    std::string miniFatBytes;
    for (uint32_t v : miniFat) AppendLe32(miniFatBytes, v);
    uint32_t miniFatStart = addChain(miniFatBytes);
    for (uint32_t s = miniFatStart; !miniFatBytes.empty() && s != kEndOfChain; s = fat[s])
      img.miniFatSectors.push_back(s);
    std::string dir;
    for (const Entry& e : entries) dir += EntryBytes(e);
    img.directoryStart = addChain(dir);
    for (size_t i = 0; i < paths.size(); ++i)
      if (nodes_.at(paths[i]).stream) img.startOf[paths[i]] = entries[i + 1].start;

    // The FAT describes itself too: find how many sectors it needs.
    uint32_t nFat = 1;
    while ((sectors.size() + nFat + 127) / 128 > nFat) ++nFat;
    if (nFat > 109) throw std::runtime_error("fixture too large for the header's FAT list");
    for (uint32_t i = 0; i < nFat; ++i) {
      img.fatSectors.push_back(static_cast<uint32_t>(sectors.size() + i));
      fat.push_back(kFatSector);
    }
    fat.resize(nFat * 128, kFreeSector);
    std::string fatBytes;
    for (uint32_t v : fat) AppendLe32(fatBytes, v);
    for (uint32_t i = 0; i < nFat; ++i) sectors.push_back(fatBytes.substr(i * 512, 512));

    std::string header(512, '\0');
    const unsigned char magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i) header[i] = static_cast<char>(magic[i]);
    PutLe16(header, 24, 0x3E);
    PutLe16(header, 26, 3);
    PutLe16(header, 28, 0xFFFE);
    PutLe16(header, 30, 9);
    PutLe16(header, 32, 6);
    PutLe32(header, 44, nFat);
    PutLe32(header, 48, img.directoryStart);
    PutLe32(header, 56, cutoff_);
    PutLe32(header, 60, img.miniFatSectors.empty() ? kEndOfChain : img.miniFatSectors[0]);
    PutLe32(header, 64, static_cast<uint32_t>(img.miniFatSectors.size()));
    PutLe32(header, 68, kEndOfChain);
    PutLe32(header, 72, 0);
    for (uint32_t i = 0; i < 109; ++i)
      PutLe32(header, 76 + 4 * i, i < nFat ? img.fatSectors[i] : kFreeSector);
    img.bytes = header;
    for (const auto& s : sectors) img.bytes += s;
    return img;
  }

 private:
  struct Node {
    bool stream = false;
    std::string data;
  };
  struct Entry {
    std::string name;
    int type = 0;
    int parent = -1;
    uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
    uint32_t start = kEndOfChain, size = 0;
  };

  static void AppendLe32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // The format's order of sibling names: shorter first, then by upper case.
  static bool Less(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      char x = static_cast<char>(std::toupper(static_cast<unsigned char>(a[i])));
      char y = static_cast<char>(std::toupper(static_cast<unsigned char>(b[i])));
      if (x != y) return x < y;
    }
    return false;
  }
  static uint32_t Balance(std::vector<Entry>& entries, const std::vector<int>& kids, size_t lo,
                          size_t hi) {
    if (lo >= hi) return kNoEntry;
    size_t mid = (lo + hi) / 2;
    Entry& e = entries[kids[mid]];
    e.left = Balance(entries, kids, lo, mid);
    e.right = Balance(entries, kids, mid + 1, hi);
    return static_cast<uint32_t>(kids[mid]);
  }
  // Names are ASCII here (and one control character: "\x05...").
  static std::string EntryBytes(const Entry& e) {
    std::string b(128, '\0');
    for (size_t i = 0; i < e.name.size() && i < 31; ++i)
      PutLe16(b, 2 * i, static_cast<unsigned char>(e.name[i]));
    PutLe16(b, 64, static_cast<uint16_t>(2 * (std::min<size_t>(e.name.size(), 31) + 1)));
    b[66] = static_cast<char>(e.type);
    b[67] = 1;  // black
    PutLe32(b, 68, e.left);
    PutLe32(b, 72, e.right);
    PutLe32(b, 76, e.child);
    PutLe32(b, 116, e.type == 1 ? 0 : e.start);
    PutLe32(b, 120, e.size);
    return b;
  }

  std::map<std::string, Node> nodes_;
  uint32_t cutoff_ = 4096;
};

}  // namespace kelvo::hwp5::test
