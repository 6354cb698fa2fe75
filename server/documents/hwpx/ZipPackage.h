// A ZIP package read from memory with libzip, every entry's inflated size
// counted against one budget: a small upload cannot make the server
// inflate gigabytes. Entry names are only ever compared, never used as a
// path.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "AttributeScan.h"
#include "Conversion.h"
#include "InflateBudget.h"

namespace kelvo::server::hwpx {

// Real packages have tens of entries; a picture per entry, some hundreds.
constexpr uint64_t kMaxEntries = 10000;

// An entry name for a message: quoted, at most 80 bytes, anything but
// printable ASCII as "?" (the name comes from the upload).
std::string ShownName(std::string_view name);

struct PackageProblem {
  Refusal kind;
  std::string reason;
};

class ZipPackage {
 public:
  class Stream;

  ZipPackage() = default;
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // Opens the archive in `bytes` (which must outlive the package) and
  // checks every entry: its name (no "..", no absolute path or drive, no
  // second entry of the same name) and that it is not encrypted.
  std::optional<PackageProblem> Open(std::string_view bytes, uint64_t budget);

  // The entry of this name: the exact name, else the one that differs
  // only in ASCII case.
  std::optional<uint64_t> Find(std::string_view name) const;
  const std::vector<std::string>& Names() const { return names_; }

  // The whole entry, inflated; refused when it would take more than the
  // budget left or more than `most` bytes (then `reason` names the limit).
  std::optional<PackageProblem> Read(uint64_t index, std::string& out,
                                     uint64_t most = UINT64_MAX);

  // The entry as a stream, for libxml2's reader (xmlReaderForIO).
  std::optional<PackageProblem> OpenStream(uint64_t index, Stream& stream);

  uint64_t Inflated() const { return inflated_; }

 private:
  struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
  };

  std::optional<PackageProblem> CheckDeclared(uint64_t index, uint64_t most);
  PackageProblem TooMuch(const std::string& name) const;

  std::unique_ptr<zip_t, ZipDeleter> zip_;
  std::vector<std::string> names_;
  std::vector<uint64_t> declared_;  // uncompressed size by index
  std::unordered_map<std::string, uint64_t> byName_, byFoldedName_;
  uint64_t budget_ = 0, inflated_ = 0;
  friend class Stream;
};

// One entry being inflated. Read gives libxml2 its next bytes; a problem
// (too much, damaged data) stops it and stays here for the caller.
class ZipPackage::Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  static int Read(void* self, char* buffer, int length);
  static int Close(void*) { return 0; }

  const std::optional<PackageProblem>& problem() const { return problem_; }
  // Stops at a start tag with more attributes than kMaxAttributes (libxml2
  // checks an element's attributes pairwise).
  // Also refuses a part in any encoding but UTF-8 (the word processor
  // writes no other; in UTF-8 the count sees the markup in the bytes).
  void CountStartTags() { counter_.emplace(); }

 private:
  friend class ZipPackage;
  ZipPackage* package_ = nullptr;
  zip_file_t* file_ = nullptr;
  std::string name_;
  uint64_t declared_ = 0, read_ = 0;
  std::optional<PackageProblem> problem_;
  std::optional<StartTagCounter> counter_;
  std::string head_;  // the part's first bytes, for its encoding
  bool headChecked_ = false;
};

}  // namespace kelvo::server::hwpx
