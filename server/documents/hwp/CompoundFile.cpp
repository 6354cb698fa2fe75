/*
 * Reads streams out of a compound file (the OLE container format) and refuses one whose structure
 * does not hold together. The constructor takes in the header, the allocation table and the
 * directory, then walks the directory into entries with paths; each step needs what the one before
 * filled in. Find looks up an entry, and Read follows its chain through the file's sectors or, for
 * a small stream, through the mini stream, which is loaded at first need. Reading changes the
 * object: owner tables catch sectors claimed by two parts, and stamps catch chains that loop.
 */
#include "CompoundFile.h"

#include <algorithm>
#include <cstring>

#include "Failure.h"

namespace kelvo::hwp5 {
namespace {

constexpr unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Numbers above this are marks in a chain, such as its end, and not sectors to read.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint32_t kHeaderEntries = 109;  // FAT sector numbers in the header

// Owners of sectors that are no stream's.
constexpr uint32_t kOwnerDifat = 0xFFFFFFF0;
// A stream owns sectors under its directory index plus 1, which leaves 0 to mean that nobody has
// claimed a sector yet.
constexpr uint32_t kOwnerFat = 0xFFFFFFF1;
constexpr uint32_t kOwnerDirectory = 0xFFFFFFF2;
constexpr uint32_t kOwnerMiniFat = 0xFFFFFFF3;

// Folds ASCII letters alone; the bytes of other UTF-8 characters stay as they are, so paths that
// differ in the case of such letters stay different.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Number(uint64_t n) { return std::to_string(n); }

[[noreturn]] void Damaged(const std::string& why) {
  Fail(Refusal::Damaged, "the compound file is damaged: " + why);
}

}  // namespace

CompoundFile::CompoundFile(std::string_view bytes) : bytes_(bytes) {
  ReadHeader();
  ReadFat();
  ReadDirectory();
  WalkTree();
}

void CompoundFile::ReadHeader() {
  if (bytes_.size() < 8 || std::memcmp(bytes_.data(), kMagic, 8) != 0)
    Fail(Refusal::NotCompoundFile, "the file does not start with a compound file's signature");
  // The header fields read below all lie within these 512 bytes: the list of table sectors, the
  // last of them, ends at 76 + 4 * 109 = 512.
  if (bytes_.size() < 512)
    Fail(Refusal::Truncated, "the file ends within the compound file's header (" +
                                 Number(bytes_.size()) + " bytes)");
  const char* h = bytes_.data();
  if (Le16(h + 28) != 0xFFFE) Damaged("its byte order mark is " + Hex(Le16(h + 28)));
  version_ = Le16(h + 26);
  sectorShift_ = Le16(h + 30);
  if (!((version_ == 3 && sectorShift_ == 9) || (version_ == 4 && sectorShift_ == 12)))
    Damaged("version " + Number(version_) + " with sectors of 2^" + Number(sectorShift_) +
            " bytes is not a valid combination");
  if (Le16(h + 32) != 6) Damaged("its mini sectors are 2^" + Number(Le16(h + 32)) + " bytes, not 64");
  sectorSize_ = 1u << sectorShift_;
  if (bytes_.size() < sectorSize_)
    Fail(Refusal::Truncated, "the file ends within the compound file's header");
  uint64_t body = bytes_.size() - sectorSize_;
  // The header fills one whole sector, so sector s starts at (s + 1) * sectorSize_. A last sector
  // that is cut short counts too: 1300 bytes with 512-byte sectors leave a body of 788, which
  // makes 2.
  uint64_t count = (body + sectorSize_ - 1) / sectorSize_;
  // With this cap a number below sectorCount_ is never a mark, and s + 1 cannot wrap in 32 bits.
  sectorCount_ = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxRegularSector));
  fatSectors_ = Le32(h + 44);
  directoryStart_ = Le32(h + 48);
  miniCutoff_ = Le32(h + 56);
  miniFatStart_ = Le32(h + 60);
  difatStart_ = Le32(h + 68);
  difatSectors_ = Le32(h + 72);
  if (fatSectors_ == 0) Damaged("it declares no allocation table");
  // Keeps the room ReadFat reserves in proportion to the file, whatever count the header claims.
  if (fatSectors_ > sectorCount_)
    Fail(Refusal::Truncated, "it declares " + Number(fatSectors_) +
                                 " allocation table sectors, but the file holds only " +
                                 Number(sectorCount_) + " sectors");
  if (difatSectors_ > sectorCount_)
    Damaged("it declares " + Number(difatSectors_) + " sectors of allocation table lists in " +
            Number(sectorCount_) + " sectors");
  // owner_ remembers for the object's whole life which part took a sector; stamp_ holds the number
  // of the read that last visited it, so nothing has to be cleared between reads.
  owner_.assign(sectorCount_, 0);
  stamp_.assign(sectorCount_, 0);
}

void CompoundFile::PastEnd(uint32_t sector, const std::string& what) const {
  Fail(Refusal::Truncated, what + " uses sector " + Number(sector) +
                               ", beyond the end of the file (" + Number(sectorCount_) +
                               " sectors): the file is truncated or damaged");
}

// The allocation table: its sector numbers come from the header and the
// chain of list sectors after it.
void CompoundFile::ReadFat() {
  std::vector<uint32_t> fatSectorList;
  const char* h = bytes_.data();
  // The header's 109 entries are enough for 109 * 128 = 13952 sectors of 512 bytes, about 7 MB;
  // only larger files go on to the list sectors below.
  for (uint32_t i = 0; i < kHeaderEntries && fatSectorList.size() < fatSectors_; ++i)
    fatSectorList.push_back(Le32(h + 76 + 4 * i));
  uint32_t next = difatStart_;
  const uint32_t perSector = sectorSize_ / 4;
  for (uint32_t n = 0; fatSectorList.size() < fatSectors_; ++n) {
    if (n >= difatSectors_ || next > kMaxRegularSector)
      Damaged("its list of allocation table sectors ends after " +
              Number(fatSectorList.size()) + " of " + Number(fatSectors_));
    if (next >= sectorCount_) PastEnd(next, "the list of allocation table sectors");
    if (owner_[next] != 0) Damaged("its list of allocation table sectors loops at sector " + Number(next));
    owner_[next] = kOwnerDifat;
    size_t off = size_t(next + 1) * sectorSize_;
    // The last sector counted may be cut short, so a number below sectorCount_ does not yet mean
    // that all its bytes are there.
    if (off + sectorSize_ > bytes_.size()) PastEnd(next, "the list of allocation table sectors");
    // The last entry of a list sector is the number of the next list sector, so 127 of the 128
    // entries in 512 bytes name table sectors.
    for (uint32_t i = 0; i + 1 < perSector && fatSectorList.size() < fatSectors_; ++i)
      fatSectorList.push_back(Le32(bytes_.data() + off + 4 * i));
    next = Le32(bytes_.data() + off + 4 * (perSector - 1));
  }
  fat_.reserve(size_t(fatSectors_) * perSector);
  // fat_[s] must be the entry of sector s, so the table's sectors are appended in the order of the
  // list, not of their place in the file.
  for (uint32_t s : fatSectorList) {
    if (s >= sectorCount_) PastEnd(s, "the allocation table");
    if (owner_[s] != 0) Damaged("allocation table sector " + Number(s) + " is listed twice");
    owner_[s] = kOwnerFat;
    size_t off = size_t(s + 1) * sectorSize_;
    if (off + sectorSize_ > bytes_.size()) PastEnd(s, "the allocation table");
    for (uint32_t i = 0; i < perSector; ++i) fat_.push_back(Le32(bytes_.data() + off + 4 * i));
  }
}

// Follows a chain of sectors from `start`. With sizeKnown, exactly the
// sectors `size` needs are read (a chain that ends earlier is damaged);
// without, the chain is read to its end mark.
std::string CompoundFile::ReadChain(uint32_t start, uint64_t size, bool sizeKnown,
                                    uint32_t owner, const std::string& what) {
  const uint64_t capacity = uint64_t(sectorCount_) * sectorSize_;
  if (sizeKnown && size > capacity)
    Fail(Refusal::Truncated, what + " declares " + Number(size) +
                                 " bytes, more than the whole file holds (" +
                                 Number(bytes_.size()) + " bytes): the file is truncated or damaged");
  // A chain of unknown length that repeats no sector cannot be longer than the file's sector
  // count, which bounds the loop.
  const uint64_t needed = sizeKnown ? (size + sectorSize_ - 1) / sectorSize_ : sectorCount_;
  std::string out;
  if (sizeKnown) out.reserve(static_cast<size_t>(size));
  ++reading_;
  uint32_t s = start;
  for (uint64_t k = 0; k < needed; ++k) {
    if (s == kEndOfChain && !sizeKnown) return out;
    if (s > kMaxRegularSector)
      Damaged("the sector chain of " + what + " ends after " + Number(k) + " sectors, but its " +
              Number(size) + " bytes need " + Number(needed));
    if (s >= sectorCount_) PastEnd(s, what);
    if (s >= fat_.size()) Damaged("sector " + Number(s) + " of " + what + " has no allocation table entry");
    // The stamp finds a sector met twice in this read, the owner one that another part has taken.
    // The same owner may come back, so a stream can be read again.
    if (stamp_[s] == reading_) Damaged("the sector chain of " + what + " loops at sector " + Number(s));
    if (owner_[s] != 0 && owner_[s] != owner)
      Damaged("sector " + Number(s) + " of " + what + " belongs to another part of the file too");
    stamp_[s] = reading_;
    owner_[s] = owner;
    size_t off = size_t(s + 1) * sectorSize_;
    size_t take = sectorSize_;
    // The last sector gives only what is left: 1300 bytes need 3 sectors of 512, and the third
    // gives 276. A file cut after those bytes can still be read.
    if (sizeKnown && k + 1 == needed) take = static_cast<size_t>(size - k * sectorSize_);
    if (off + take > bytes_.size()) PastEnd(s, what);
    out.append(bytes_.data() + off, take);
    s = fat_[s];
  }
  if (!sizeKnown) Damaged("the sector chain of " + what + " never ends");
  return out;
}

void CompoundFile::ReadDirectory() {
  std::string dir = ReadChain(directoryStart_, 0, false, kOwnerDirectory, "the directory");
  size_t n = dir.size() / 128;
  if (n == 0) Damaged("its directory is empty");
  raw_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const char* e = dir.data() + 128 * i;
    RawEntry& r = raw_[i];
    r.type = static_cast<unsigned char>(e[66]);
    uint16_t nameBytes = Le16(e + 64);
    // Unused entries (type 0) keep their place in raw_, because links name entries by position,
    // but their names are not looked at.
    if (r.type != 0) {
      if (nameBytes > 64 || nameBytes % 2 != 0)
        Damaged("directory entry " + Number(i) + " has a name of " + Number(nameBytes) + " bytes");
      // The length counts the closing null: 10 bytes are 5 units, of which 4 are the name.
      size_t units = nameBytes >= 2 ? nameBytes / 2 - 1 : 0;
      r.name = Utf16ToUtf8(std::string_view(e, units * 2));
    }
    r.left = Le32(e + 68);
    r.right = Le32(e + 72);
    r.child = Le32(e + 76);
    r.start = Le32(e + 116);
    // Version 3 takes the low half of the size alone, whatever the upper half holds.
    r.size = version_ == 3 ? Le32(e + 120) : (uint64_t(Le32(e + 124)) << 32 | Le32(e + 120));
  }
  if (raw_[0].type != 5) Damaged("its first directory entry is not the root");
}

// Every storage's children form a tree of left and right links; each entry
// is taken once, and a link back to an entry already seen is damage.
void CompoundFile::WalkTree() {
  const size_t n = raw_.size();
  // Entries that no link reaches keep their defaults and get no path, but hold their place so that
  // one index fits both raw_ and entries_.
  entries_.resize(n);
  // Shared by all storages, so an entry linked from two of them is refused as well, and the walk
  // ends after at most n entries.
  std::vector<char> seen(n, 0);
  seen[0] = 1;
  entries_[0].storage = true;
  entries_[0].index = 0;
  entries_[0].size = raw_[0].size;
  entries_[0].start = raw_[0].start;
  // Storages inside storages: real files nest two deep; a path is built for
  // each entry, so a deep chain would cost the square of its length.
  constexpr int kMaxDepth = 32;
  std::vector<int> depth(n, 0);
  std::vector<int> storages = {0};
  std::vector<uint32_t> stack;
  while (!storages.empty()) {
    int parent = storages.back();
    storages.pop_back();
    // In-order walk of the sibling tree under the storage.
    uint32_t cur = raw_[parent].child;
    stack.clear();
    while (cur != kNoStream || !stack.empty()) {
      while (cur != kNoStream) {
        if (cur >= n)
          Damaged("directory entry " + Number(cur) + " is named, but the directory holds " +
                  Number(n));
        if (seen[cur]) Damaged("directory entry " + Number(cur) + " is reached twice");
        seen[cur] = 1;
        stack.push_back(cur);
        cur = raw_[cur].left;
      }
      uint32_t i = stack.back();
      stack.pop_back();
      const RawEntry& r = raw_[i];
      // Refuses an unused entry or a second root that a link leads to.
      if (r.type != 1 && r.type != 2)
        Damaged("directory entry " + Number(i) + " has the unknown type " + Number(r.type));
      Entry& e = entries_[i];
      e.name = r.name;
      // The parent's path is complete by now, since a storage is queued only after its own entry
      // is filled. Entries directly under the root have no prefix, as in "A" and then "A/B".
      e.path = parent == 0 ? r.name : entries_[parent].path + "/" + r.name;
      e.storage = r.type == 1;
      e.size = r.size;
      e.start = r.start;
      e.index = static_cast<int>(i);
      entries_[parent].children.push_back(static_cast<int>(i));
      byPath_.emplace(Lower(e.path), static_cast<int>(i));
      depth[i] = depth[parent] + 1;
      if (e.storage && depth[i] > kMaxDepth)
        Damaged("its storages are nested more than " + Number(kMaxDepth) + " deep (at " + e.path.substr(0, 64) +
                "...)");
      if (e.storage) storages.push_back(static_cast<int>(i));
      cur = r.right;
    }
  }
}

// Takes a path without a leading slash and finds storages as well as streams; null when there is
// none.
const CompoundFile::Entry* CompoundFile::Find(std::string_view path) const {
  auto it = byPath_.find(Lower(path));
  return it == byPath_.end() ? nullptr : &entries_[it->second];
}

void CompoundFile::LoadMiniStream() {
  if (miniLoaded_) return;
  miniLoaded_ = true;
  if (miniFatStart_ <= kMaxRegularSector) {
    std::string table = ReadChain(miniFatStart_, 0, false, kOwnerMiniFat, "the mini allocation table");
    miniFat_.resize(table.size() / 4);
    for (size_t i = 0; i < miniFat_.size(); ++i) miniFat_[i] = Le32(table.data() + 4 * i);
  }
  const RawEntry& root = raw_[0];
  // The mini stream is the root entry's own data in ordinary sectors, so its owner is 1: index 0
  // plus 1, as in Read.
  if (root.size > 0 && root.start <= kMaxRegularSector)
    miniStream_ = ReadChain(root.start, root.size, true, 1, "the mini stream");
  miniOwner_.assign(miniFat_.size(), 0);
  miniStamp_.assign(miniFat_.size(), 0);
}

std::string CompoundFile::ReadMiniChain(uint32_t start, uint64_t size, uint32_t owner,
                                        const std::string& what) {
  LoadMiniStream();
  const uint64_t needed = (size + 63) / 64;
  std::string out;
  out.reserve(static_cast<size_t>(size));
  ++reading_;
  uint32_t s = start;
  for (uint64_t k = 0; k < needed; ++k) {
    // End marks are caught here too, as they lie beyond the table; without a mini table the first
    // sector already fails.
    if (s >= miniFat_.size())
      Damaged("the mini sector chain of " + what + " breaks off after " + Number(k) + " of " +
              Number(needed) + " sectors (at " + Hex(s) + ")");
    if (miniStamp_[s] == reading_) Damaged("the mini sector chain of " + what + " loops at " + Number(s));
    if (miniOwner_[s] != 0 && miniOwner_[s] != owner)
      Damaged("mini sector " + Number(s) + " of " + what + " belongs to another stream too");
    miniStamp_[s] = reading_;
    miniOwner_[s] = owner;
    // For 100 bytes, two mini sectors are needed: the first gives 64 bytes, the second 36.
    size_t take = k + 1 == needed ? static_cast<size_t>(size - k * 64) : 64;
    // The table may have entries for more mini sectors than the mini stream has bytes for, so the
    // place is checked apart from the number.
    if (uint64_t(s) * 64 + take > miniStream_.size())
      Damaged("mini sector " + Number(s) + " of " + what + " lies beyond the mini stream");
    out.append(miniStream_, size_t(s) * 64, take);
    s = miniFat_[s];
  }
  return out;
}

std::string CompoundFile::Read(const Entry& stream) {
  const std::string what = "the stream " + stream.path;
  const uint32_t owner = static_cast<uint32_t>(stream.index) + 1;
  if (stream.size == 0) return {};
  // The cutoff itself belongs to the ordinary sectors: with 4096, a stream of 4095 bytes is read
  // from the mini stream and one of 4096 from the file's sectors.
  if (stream.size < miniCutoff_) return ReadMiniChain(stream.start, stream.size, owner, what);
  return ReadChain(stream.start, stream.size, true, owner, what);
}

}  // namespace kelvo::hwp5
