// A reader of compound files (OLE2 / CFB, versions 3 and 4) for hostile
// input. Every sector number is checked against the file, every chain
// against loops and against sectors another stream already owns, every
// declared size against what the file can hold; the directory tree is
// walked without recursion and each entry at most once. A broken file is a
// Failure (Damaged, or Truncated when it points past its own end), never a
// read outside the bytes. The cost of opening it and of reading every
// stream once is linear in the file's size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::hwp5 {

class CompoundFile {
 public:
  struct Entry {
    std::string name;  // UTF-8, as stored
    std::string path;  // storages and name joined by "/", from the root
    bool storage = false;
    uint64_t size = 0;
    uint32_t start = 0;
    int index = 0;              // in the directory
    std::vector<int> children;  // of a storage, by directory index
  };

  // Reads the header, the allocation tables and the directory of `bytes`,
  // which must stay alive as long as this object. Throws Failure.
  explicit CompoundFile(std::string_view bytes);

  // The entry at a "/"-separated path, names compared without regard to
  // ASCII case (the format's own rule); null when there is none.
  const Entry* Find(std::string_view path) const;
  const Entry& EntryAt(int index) const { return entries_[index]; }

  // A stream's bytes; a damaged chain throws Failure naming the stream.
  std::string Read(const Entry& stream);

 private:
  struct RawEntry {
    std::string name;
    int type = 0;
    uint32_t left = 0, right = 0, child = 0, start = 0;
    uint64_t size = 0;
  };

  void ReadHeader();
  void ReadFat();
  void ReadDirectory();
  void WalkTree();
  std::string ReadChain(uint32_t start, uint64_t size, bool sizeKnown, uint32_t owner,
                        const std::string& what);
  std::string ReadMiniChain(uint32_t start, uint64_t size, uint32_t owner,
                            const std::string& what);
  void LoadMiniStream();
  [[noreturn]] void PastEnd(uint32_t sector, const std::string& what) const;

  std::string_view bytes_;
  uint32_t sectorShift_ = 9, sectorSize_ = 512;
  uint32_t sectorCount_ = 0;  // sectors the file holds, a partial last one included
  uint32_t fatSectors_ = 0, directoryStart_ = 0, miniCutoff_ = 4096;
  uint32_t miniFatStart_ = 0, difatStart_ = 0, difatSectors_ = 0;
  int version_ = 3;
  std::vector<uint32_t> fat_, miniFat_;
  // Per sector: which stream read it (1 + entry index; special values for
  // the tables), and in which reading (to find loops within one chain).
  std::vector<uint32_t> owner_, stamp_, miniOwner_, miniStamp_;
  uint32_t reading_ = 0;
  std::vector<RawEntry> raw_;
  std::vector<Entry> entries_;
  std::map<std::string, int> byPath_;  // lower-case path -> entry index
  std::string miniStream_;
  bool miniLoaded_ = false;
};

}  // namespace kelvo::hwp5
