/*
 * Turns the bytes of an upload into a Document, or into an error holding a refusal kind and a
 * reason. ReadHwp5 checks the leading magic, then one Reader opens the compound file and works in
 * a fixed order: file header, protection flags, DocInfo, sections, binary items. Each step feeds
 * the next: the header's flags say whether streams are compressed, DocInfo gives the section count
 * and each item's compression, and the sections note which items are shown. One running byte count
 * limits the inflated data of the whole document. Problems travel as a thrown Failure, which
 * ReadHwp5 turns into a value.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "CompoundFile.h"
#include "Failure.h"
#include "Hwp5Document.h"
#include "Inflate.h"
#include "Sections.h"

namespace kelvo::hwp5 {
namespace {

// FileHeader property bits.
constexpr uint32_t kCompressed = 1u << 0;
constexpr uint32_t kPassword = 1u << 1;
constexpr uint32_t kDistribution = 1u << 2;
constexpr uint32_t kDrm = 1u << 4;
constexpr uint32_t kCertificateEncryption = 1u << 8;
constexpr uint32_t kCertificateDrm = 1u << 10;

// Also a prefix of the 3.x signature below, but the two are never weighed against each other: this
// one is looked for inside the FileHeader stream, the other at the start of a file that is no
// compound file.
constexpr std::string_view kSignature = "HWP Document File";
constexpr std::string_view kHwp3Signature = "HWP Document File V3";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Files that are no compound file: told apart by their first bytes, never
// by their name.
[[noreturn]] void RefuseOtherFormat(std::string_view bytes) {
  if (bytes.empty()) Fail(Refusal::NotCompoundFile, "the file is empty");
  if (StartsWith(bytes, kHwp3Signature))
    Fail(Refusal::Hwp3, "this is a document of the word processor's older 3.x format, not HWP 5.0; "
                        "saved again in the current format, it can be read");
  if (StartsWith(bytes, "PK\x03\x04"))
    Fail(Refusal::NotCompoundFile, "this is a ZIP package (an HWPX document?), not an HWP 5.0 compound file");
  // A UTF-8 byte order mark and leading blanks may stand before markup, so they are skipped on a
  // copy of the view; `bytes` stays whole for the hex dump at the end.
  std::string_view rest = bytes;
  if (StartsWith(rest, "\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n'))
    rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == '<') {
    if (StartsWithNoCase(rest, "<?xml") || StartsWithNoCase(rest, "<hwpml"))
      Fail(Refusal::NotCompoundFile, "this is an XML document (HML?), not an HWP 5.0 compound file");
    // The tag is quoted up to its '>' and for at most 47 characters, with unprintable bytes as
    // '?', so the reason stays short, plain ASCII.
    std::string tag;
    for (size_t i = 1; i < rest.size() && i < 48 && rest[i] != '>'; ++i) {
      unsigned char c = static_cast<unsigned char>(rest[i]);
      tag += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    Fail(Refusal::Envelope, "the file starts with the tag <" + tag +
                                "> and holds no compound file: a protection envelope around a document");
  }
  // Up to eight bytes, two digits each: Hex(0x4D, 2) gives "0x4D", and substr(2) drops the "0x".
  std::string first;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i)
    first += Hex(static_cast<unsigned char>(bytes[i]), 2).substr(2);
  Fail(Refusal::NotCompoundFile, "the file is not a compound file (it starts with the bytes " + first + ")");
}

// Good for one Read, which moves the document out. The constructor already opens the compound
// file, so it can throw Failure too.
class Reader {
 public:
  Reader(std::string_view bytes, const Limits& limits)
      : file_(bytes), limits_(limits), budget_(limits.maxParts) {}

  Document Read() {
    ReadFileHeader();
    RefuseProtected();
    std::string docInfo = Inflate(ReadStream("DocInfo"), "DocInfo");
    DocInfoExtras extras = ReadDocInfo(docInfo, doc_);
    docInfo.clear();
    ReadSections(extras.sectionCount);
    ReadBinItems(extras.binCompression);
    // A member is not moved implicitly on return; without std::move the whole model would be
    // copied.
    return std::move(doc_);
  }

 private:
  void ReadFileHeader() {
    const CompoundFile::Entry* e = file_.Find("FileHeader");
    if (!e || e->storage)
      Fail(Refusal::NoFileHeader, "the compound file has no FileHeader stream: it is not a document "
                                  "of the word processor (another program's file?)");
    std::string header = file_.Read(*e);
    // The 40 bytes cover the signature at 0, the version at 32 and the flags at 36 (36 + 4 = 40),
    // so both Le32 reads below stay inside the header.
    if (header.size() < 40 || !StartsWith(header, kSignature))
      Fail(Refusal::NotHwp5, "the FileHeader stream does not start with the format's signature");
    doc_.version = Le32(header.data() + 32);
    doc_.flags = Le32(header.data() + 36);
  }

  // Runs before the first Inflate, so that protection is reported as such and not as broken
  // compression. The order of the tests picks the reason when several bits are set: flags 0x12
  // (password and DRM) give Drm.
  void RefuseProtected() {
    const uint32_t f = doc_.flags;
    if (f & (kDrm | kCertificateDrm | kCertificateEncryption))
      Fail(Refusal::Drm, "the document is marked as DRM- or certificate-protected (FileHeader flags " +
                             Hex(f) + ")");
    if (f & kPassword)
      Fail(Refusal::Password, "the document is protected by a password: its streams are encrypted");
    if (f & kDistribution)
      Fail(Refusal::Distribution,
           "this is a distribution document: its author restricted copying and its body is "
           "encrypted (ViewText); it is not decrypted");
  }

  // For streams the document cannot do without; a storage of that name counts as missing.
  std::string ReadStream(const std::string& path) {
    const CompoundFile::Entry* e = file_.Find(path);
    if (!e || e->storage) Fail(Refusal::Damaged, "the document has no " + path + " stream");
    return file_.Read(*e);
  }

  // Uncompressed data passes through uncounted, so ReadBinItems charges for it itself. Compressed
  // data may only fill what earlier streams left: with a limit of 128 MB and 100 MB used, this one
  // gets 28 MB.
  std::string Inflate(std::string raw, const std::string& what, bool compressed) {
    if (!compressed) return raw;
    Inflated out = InflateRaw(raw, limits_.maxInflatedBytes - inflated_);
    switch (out.status) {
      case Inflated::Ok:
        inflated_ += out.bytes.size();
        return std::move(out.bytes);
      // Fail never returns, so these cases need no break; Broken leaves the switch for the Fail
      // below it.
      case Inflated::TooLarge:
        Fail(Refusal::InflatesTooMuch, what + " decompresses to more than the " +
                                    std::to_string(limits_.maxInflatedBytes >> 20) +
                                    " MB a document may take (" +
                                    std::to_string(inflated_ >> 20) + " MB before it)");
      case Inflated::Unfinished:
        Fail(Refusal::Damaged, "the compressed data of " + what +
                                   " stops before its end (the stream is cut short)");
      case Inflated::Broken:
        break;
    }
    Fail(Refusal::Damaged, "the compressed data of " + what + " is broken (" + out.problem + ")");
  }
  std::string Inflate(std::string raw, const std::string& what) {
    return Inflate(std::move(raw), what, doc_.flags & kCompressed);
  }

  // BodyText/Section0, Section1, ... in numeric order; DocInfo says how
  // many there are, and none may be missing.
  void ReadSections(int declared) {
    const CompoundFile::Entry* body = file_.Find("BodyText");
    // Sorted by number, since directory order need not be section order and by name Section10
    // would come before Section2.
    std::map<int, int> byNumber;
    if (body && body->storage)
      for (int child : body->children) {
        const CompoundFile::Entry& e = file_.EntryAt(child);
        int n = SectionNumber(e.name);
        if (n < 0 || e.storage) continue;
        // Different names can give one number: "Section1" and "Section01" are both 1.
        if (!byNumber.emplace(n, child).second)
          Fail(Refusal::Damaged, "BodyText holds two streams for section " + std::to_string(n));
      }
    // Reached as well when BodyText is absent or is not a storage.
    if (byNumber.empty()) Fail(Refusal::Damaged, "the document has no BodyText/Section0 stream");
    int expected = 0;
    for (const auto& [n, child] : byNumber) {
      // With sections 0, 1 and 3, `expected` is 2 when n is 3, so Section2 is reported missing.
      // After the loop `expected` is the number of sections.
      if (n != expected)
        Fail(Refusal::Damaged, "BodyText/Section" + std::to_string(expected) +
                                   " is missing (Section" + std::to_string(n) + " follows)");
      ++expected;
    }
    // Only too few streams are an error; sections beyond the declared count are read like the
    // others.
    if (declared > expected)
      Fail(Refusal::Damaged, "DocInfo counts " + std::to_string(declared) +
                                 " sections, but BodyText holds " + std::to_string(expected));
    for (const auto& [n, child] : byNumber) {
      const CompoundFile::Entry& e = file_.EntryAt(child);
      std::string name = "BodyText/Section" + std::to_string(n);
      std::string stream = Inflate(file_.Read(e), name);
      // The budget, the shown items and the note counters are handed on from section to section,
      // so they span the whole document.
      doc_.sections.push_back(ReadSection(stream, name, budget_, shown_, notes_));
    }
  }

  // "Section12" -> 12; -1 for other names.
  static int SectionNumber(const std::string& name) {
    constexpr std::string_view prefix = "section";
    // One to six digits must follow the prefix; the largest number, 999999, cannot overflow the
    // int.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 6 ||
        !StartsWithNoCase(name, prefix))
      return -1;
    int n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      n = n * 10 + (name[i] - '0');
    }
    return n;
  }

  // The bytes of the embedded items pictures show: BinData/BIN%04X.ext,
  // compressed as their item says. Each stream is read once; items that
  // share one get a copy, counted against the limit like inflated bytes.
  void ReadBinItems(const std::vector<int>& compression) {
    // Must come before the loop, as FindBinStream falls back on this index.
    IndexBinStreams();
    std::map<int, int> readFor;  // stream entry -> the item it was read for
    // The set gives each 1-based item number once, in rising order; numbers that match no item are
    // passed over.
    for (int k : shown_) {
      if (k < 1 || k > static_cast<int>(doc_.binItems.size())) continue;
      BinItem& item = doc_.binItems[k - 1];
      if (item.kind != BinItem::Embedded) continue;
      const CompoundFile::Entry* e = FindBinStream(item);
      if (!e) {
        item.problem = "the file holds no stream BinData/" + BinName(item) + " for it";
        continue;
      }
      // The map holds 1-based item numbers, hence the - 1. If the first reading failed, its empty
      // bytes cost nothing and its problem is copied. If items 2 and 5 share a stream of 3 MB, 6
      // MB are charged in all.
      if (auto first = readFor.find(e->index); first != readFor.end()) {
        const BinItem& same = doc_.binItems[first->second - 1];
        Charge(same.bytes.size(), "the stream " + e->path);
        item.bytes = same.bytes;
        item.problem = same.problem;
        continue;
      }
      // Noted before the reading, so a stream that fails is not tried again for the next item.
      readFor.emplace(e->index, k);
      // 1 means compressed, 0 follows the document's flag, other values mean stored as is.
      // `compression` needs an entry for each of doc_.binItems, since k is checked only against
      // those.
      int mode = compression[k - 1];
      bool compressed = mode == 1 || (mode == 0 && (doc_.flags & kCompressed));
      try {
        std::string raw = file_.Read(*e);
        if (!compressed) Charge(raw.size(), "the stream " + e->path);
        item.bytes = Inflate(std::move(raw), "the stream " + e->path, compressed);
        if (item.bytes.empty()) item.problem = "its stream " + e->path + " is empty";
      } catch (const Failure& f) {
        // Too much data is the document's fault as a whole; a broken
        // picture is said with the picture.
        if (f.refusal == Refusal::InflatesTooMuch) throw;
        // item.bytes is still empty here, because the assignment above takes place only once
        // Inflate has returned.
        item.problem = f.reason;
      }
    }
  }

  // Bytes the reader keeps beyond the upload, against the same limit as
  // inflated ones.
  void Charge(size_t n, const std::string& what) {
    // Compared with what is left rather than by adding first, so a huge n cannot wrap around;
    // filling the limit exactly is allowed.
    if (n > limits_.maxInflatedBytes - inflated_)
      Fail(Refusal::InflatesTooMuch, what + " takes the document past the " +
                                  std::to_string(limits_.maxInflatedBytes >> 20) + " MB it may take");
    inflated_ += n;
  }

  static std::string BinName(const BinItem& item) {
    char name[16];
    // Id 10 with extension "jpg" gives "BIN000A.jpg". The mask keeps the number to four digits, so
    // the stem is always the seven characters FindBinStream cuts off.
    std::snprintf(name, sizeof name, "BIN%04X", item.id & 0xFFFF);
    return std::string(name) + "." + item.extension;
  }

  // BinData's streams by their number ("bin000a"), once: the case of
  // extensions varies between the record and the stream.
  void IndexBinStreams() {
    const CompoundFile::Entry* storage = file_.Find("BinData");
    // Without the storage the index stays empty, and each embedded item shown gets its own problem
    // instead of the document being refused.
    if (!storage || !storage->storage) return;
    for (int child : storage->children) {
      const CompoundFile::Entry& e = file_.EntryAt(child);
      // The stem must be the whole name or end at a dot: "BIN0001.jpg" is taken, "BIN00011.jpg" is
      // not.
      if (e.storage || e.name.size() < 7 || (e.name.size() > 7 && e.name[7] != '.')) continue;
      std::string stem = e.name.substr(0, 7);
      for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // emplace keeps the first stream when two share a number, such as BIN0001.jpg and
      // BIN0001.png.
      binByNumber_.emplace(stem, child);
    }
  }

  // The stream by its name, or by its number with another extension.
  const CompoundFile::Entry* FindBinStream(const BinItem& item) {
    // The full name is tried first, so that of two streams with one number the item gets the one
    // with its own extension.
    if (const auto* e = file_.Find("BinData/" + BinName(item)); e && !e->storage) return e;
    std::string stem = BinName(item).substr(0, 7);
    for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = binByNumber_.find(stem);
    return it == binByNumber_.end() ? nullptr : &file_.EntryAt(it->second);
  }

  CompoundFile file_;
  // A reference: the caller's Limits must outlive the reader.
  const Limits& limits_;
  PartBudget budget_;
  Document doc_;
  // Bytes charged so far, by Inflate and Charge; both subtract it from the limit, so it must never
  // exceed that.
  size_t inflated_ = 0;
  std::set<int> shown_;
  // Lower-case stem, such as "bin000a", to directory index.
  std::map<std::string, int> binByNumber_;
  int notes_[2] = {0, 0};
};

}  // namespace

namespace {

// Only Refusal::TooLarge gets the TooLarge kind; InflatesTooMuch is an ordinary refusal. The
// Refusal goes along as the code, which callers get back with As<Refusal>().
kelvo::Error Refused(Refusal refusal, std::string reason) {
  auto kind = refusal == Refusal::TooLarge ? ErrorKind::TooLarge : ErrorKind::Refused;
  return kelvo::Error(kind, refusal, std::move(reason));
}

}  // namespace

// The reader's boundary: its own Failure and what the library throws.
kelvo::Result<Document> ReadHwp5(std::string_view bytes, const Limits& limits) {
  // The Reader is built inside the try, as opening the file can throw. bad_alloc derives from
  // std::exception and so must be caught before it, or lack of memory would be reported as damage.
  try {
    constexpr std::string_view kMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (!StartsWith(bytes, kMagic)) RefuseOtherFormat(bytes);
    return Reader(bytes, limits).Read();
  } catch (const Failure& f) {
    return Refused(f.refusal, f.reason);
  } catch (const std::bad_alloc&) {
    return Refused(Refusal::TooLarge, "the document needs more memory than the server can give it");
  } catch (const std::exception& e) {
    return Refused(Refusal::Damaged,
                   std::string("the document could not be read (") + e.what() + ")");
  }
}

// The names are string literals, so the returned view stays valid; a value outside the enum gives
// "unknown".
std::string_view RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::None: return "none";
    case Refusal::NotCompoundFile: return "not-compound-file";
    case Refusal::Hwp3: return "hwp3";
    case Refusal::Envelope: return "envelope";
    case Refusal::NoFileHeader: return "no-file-header";
    case Refusal::NotHwp5: return "not-hwp5";
    case Refusal::Password: return "password";
    case Refusal::Distribution: return "distribution";
    case Refusal::Drm: return "drm";
    case Refusal::Truncated: return "truncated";
    case Refusal::Damaged: return "damaged";
    case Refusal::InflatesTooMuch: return "inflates-too-much";
    case Refusal::TooLarge: return "too-large";
  }
  return "unknown";
}

}  // namespace kelvo::hwp5
