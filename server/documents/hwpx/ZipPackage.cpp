/*
 * Opens a ZIP archive held in memory, vets its entries and inflates them on demand. Open fills
 * names_, declared_ and the two lookup maps, all by entry index; Find gives an index that Read or
 * OpenStream takes. Both end in Stream::Read, the one place where bytes are inflated and added to
 * inflated_, the total shared by the package's streams. A refusal travels as a PackageProblem:
 * directly from the package's methods, through problem() from a stream.
 */
#include "ZipPackage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "XmlCharacters.h"

namespace kelvo::server::hwpx {
namespace {

std::string Folded(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why a name is not one a package writer makes, or empty. The names are
// never used as paths; such a name only tells that the archive was made
// to escape a folder when unpacked.
std::string UnsafeName(std::string_view name) {
  if (name.empty()) return "has no name";
  if (name[0] == '/' || name[0] == '\\') return "is an absolute path";
  // Catches "C:x" as well as "C:\x"; a colon anywhere else in the name is accepted.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    return "names a drive";
  size_t start = 0;
  while (start <= name.size()) {
    // Compares whole components, split at either slash. "a/.." gives "a" and then "..", which is
    // refused, while "a..b/c" passes.
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "climbs out of the package with \"..\"";
    start = end + 1;
  }
  return {};
}

std::string Megabytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

// Why a part's first bytes are not UTF-8 XML, or empty: a byte order mark
// or the zero bytes of UTF-16 or UTF-32, or a declaration naming another
// encoding.
std::string ForeignEncoding(std::string_view head) {
  // A UTF-8 byte order mark is allowed and dropped first, so that it does not hide the declaration
  // behind it. Without a mark, "<" in UTF-16 is 3C 00 or 00 3C, which the tests of the first two
  // bytes catch.
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  if (!head.empty() && (head[0] == '\0' || head[0] == '\xFE' || head[0] == '\xFF'))
    return "is not UTF-8 (a UTF-16 or UTF-32 byte order mark or zero byte)";
  if (head.size() > 1 && head[1] == '\0') return "is not UTF-8 (UTF-16 or UTF-32)";
  std::string name = DeclaredEncoding(head);
  if (name.empty()) return {};
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "utf-8" || name == "utf8") return {};
  return "declares the encoding " + ShownName(name) + "; package parts are UTF-8";
}

}  // namespace

std::string ShownName(std::string_view name) {
  std::string s = "\"";
  for (size_t i = 0; i < name.size() && i < 80; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return s + (name.size() > 80 ? "...\"" : "\"");
}

std::optional<PackageProblem> ZipPackage::Open(std::string_view bytes, uint64_t budget) {
  budget_ = budget;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from `bytes`, which is why they
  // must outlive the package.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!zip) {
    std::string why = zip_error_strerror(&error);
    // zip_open_from_source takes over the source only when it succeeds, so after a failed open it
    // is still ours to free.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return PackageProblem{Refusal::DamagedPackage,
                          "the ZIP package cannot be opened (cut short or damaged?): " + why};
  }
  zip_error_fini(&error);
  zip_.reset(zip);

  zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxEntries)
    return PackageProblem{Refusal::InflatesTooMuch,
                          "the package has " + std::to_string(count) + " entries, more than the " +
                              std::to_string(kMaxEntries) + " this server reads"};
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag gives the name's bytes as stored, with no character set conversion, so the
    // checks and maps below work on what the archive holds.
    if (zip_stat_index(zip, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return PackageProblem{Refusal::DamagedPackage,
                            "entry " + std::to_string(i + 1) + " of the package cannot be read: " +
                                zip_strerror(zip)};
    std::string name = st.name;
    std::string unsafe = UnsafeName(name);
    if (!unsafe.empty())
      return PackageProblem{Refusal::UnsafeEntry, "the entry name " + ShownName(name) + " " + unsafe};
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return PackageProblem{Refusal::Encrypted,
                            "the package's entry " + ShownName(name) + " is encrypted"};
    if (!byName_.emplace(name, i).second)
      return PackageProblem{Refusal::UnsafeEntry,
                            "two entries of the package are named " + ShownName(name)};
    // Names that differ only in case are allowed side by side; emplace keeps the first of them for
    // the folded lookup. An exact match in Find still reaches each one.
    byFoldedName_.emplace(Folded(name), i);
    names_.push_back(std::move(name));
    // An entry without a known size counts as 0 bytes, so Stream::Read refuses it at the first
    // byte it yields.
    declared_.push_back((st.valid & ZIP_STAT_SIZE) ? st.size : 0);
  }
  return std::nullopt;
}

std::optional<uint64_t> ZipPackage::Find(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  if (it != byName_.end()) return it->second;
  auto folded = byFoldedName_.find(Folded(name));
  if (folded != byFoldedName_.end()) return folded->second;
  return std::nullopt;
}

PackageProblem ZipPackage::TooMuch(const std::string& name) const {
  return {Refusal::InflatesTooMuch,
          "the package inflates to more than " + Megabytes(budget_) + " (at " + ShownName(name) +
              "): the limit is " + std::to_string(kInflateRatio) + " times the upload, at least " +
              Megabytes(kInflateFloor) + " and at most " + Megabytes(kInflateCap)};
}

// Refuses by the declared size before anything is inflated. With a budget of 100 and 70 inflated,
// an entry declaring 30 passes and one declaring 31 does not. Passing reserves nothing: inflated_
// grows only as a stream delivers bytes.
std::optional<PackageProblem> ZipPackage::CheckDeclared(uint64_t index, uint64_t most) {
  const std::string& name = names_[index];
  uint64_t size = declared_[index];
  if (size > most)
    return PackageProblem{Refusal::InflatesTooMuch,
                          ShownName(name) + " declares " + std::to_string(size) +
                              " bytes, more than the " + std::to_string(most) + " such a part has"};
  if (size > budget_ - inflated_) return TooMuch(name);
  return std::nullopt;
}

std::optional<PackageProblem> ZipPackage::Read(uint64_t index, std::string& out, uint64_t most) {
  if (auto problem = CheckDeclared(index, most)) return problem;
  Stream stream;
  if (auto problem = OpenStream(index, stream)) return problem;
  out.clear();
  // The size has passed CheckDeclared, so this allocation stays within `most` and the budget left.
  out.reserve(stream.declared_);
  char buffer[16384];
  for (;;) {
    int n = Stream::Read(&stream, buffer, sizeof buffer);
    // `out` may by now hold the part of the entry read before the problem.
    if (n < 0) return stream.problem();
    if (n == 0) return std::nullopt;
    out.append(buffer, n);
  }
}

// Expects a fresh Stream, since its counts and problem are not reset here. The stream keeps a
// pointer to this package and must not outlive it.
std::optional<PackageProblem> ZipPackage::OpenStream(uint64_t index, Stream& stream) {
  if (auto problem = CheckDeclared(index, UINT64_MAX)) return problem;
  stream.package_ = this;
  stream.name_ = names_[index];
  stream.declared_ = declared_[index];
  stream.file_ = zip_fopen_index(zip_.get(), index, 0);
  if (!stream.file_)
    return PackageProblem{Refusal::DamagedPackage,
                          ShownName(stream.name_) + " cannot be read: " + zip_strerror(zip_.get())};
  return std::nullopt;
}

ZipPackage::Stream::~Stream() {
  // The file is closed here and not in Close, which does nothing when libxml2 calls it.
  if (file_) zip_fclose(file_);
}

int ZipPackage::Stream::Read(void* self, char* buffer, int length) {
  auto* s = static_cast<Stream*>(self);
  // Once a problem is set, each further call fails, so the first reason is the one kept.
  if (s->problem_ || !s->file_) return -1;
  if (length <= 0) return 0;
  // One byte beyond the declared size is asked for, to tell an entry
  // that inflates to more than it declares.
  uint64_t left = s->declared_ - s->read_ + 1;
  // With 10 bytes declared and 4 read, up to 7 are asked for. At a proper end one more byte is
  // asked for and 0 come back, which the caller takes as the end.
  zip_int64_t n = zip_fread(s->file_, buffer, std::min<uint64_t>(left, length));
  if (n < 0) {
    s->problem_ = PackageProblem{Refusal::DamagedPackage,
                                 ShownName(s->name_) + " is damaged: " +
                                     zip_error_strerror(zip_file_get_error(s->file_))};
    return -1;
  }
  s->read_ += n;
  s->package_->inflated_ += n;
  if (s->read_ > s->declared_) {
    s->problem_ = s->package_->TooMuch(s->name_);
    s->problem_->reason += "; it inflates to more than the " + std::to_string(s->declared_) +
                           " bytes it declares";
    return -1;
  }
  if (n == 0 && s->read_ < s->declared_) {
    s->problem_ = PackageProblem{Refusal::DamagedPackage,
                                 ShownName(s->name_) + " ends after " + std::to_string(s->read_) +
                                     " of the " + std::to_string(s->declared_) +
                                     " bytes it declares"};
    return -1;
  }
  // The first bytes may come in small pieces, so they are gathered until there are 256 or the part
  // ends. A part shorter than that is checked on the call that returns 0.
  if (s->counter_ && !s->headChecked_) {
    constexpr size_t kHead = 256;
    s->head_.append(buffer, std::min<size_t>(n, kHead - s->head_.size()));
    if (s->head_.size() == kHead || n == 0) {
      s->headChecked_ = true;
      std::string foreign = ForeignEncoding(s->head_);
      if (!foreign.empty()) {
        s->problem_ = PackageProblem{Refusal::DamagedPackage, ShownName(s->name_) + " " + foreign};
        return -1;
      }
    }
  }
  // Counted before the chunk is returned, so libxml2 never gets the bytes in which the limit was
  // passed.
  if (s->counter_ && s->counter_->Add(std::string_view(buffer, n))) {
    s->problem_ = PackageProblem{Refusal::TooManyAttributes,
                                 "an element of " + ShownName(s->name_) + " has more than " +
                                     std::to_string(kMaxAttributes) +
                                     " attributes; the word processor writes a few dozen at most"};
    return -1;
  }
  return static_cast<int>(n);
}

}  // namespace kelvo::server::hwpx
