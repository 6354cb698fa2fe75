#include "Pictures.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "DocumentNotes.h"
#include "Inflate.h"
#include "XmlCharacters.h"

namespace kelvo::server {
namespace {

struct MediaType {
  std::string_view extension, type;
};
// Formats the word processor embeds. Anything else is served as plain bytes
// (an SVG too: a script inside it must not run where it is opened).
constexpr MediaType kMediaTypes[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},
    {"gif", "image/gif"},   {"bmp", "image/bmp"},   {"tif", "image/tiff"},
    {"tiff", "image/tiff"}, {"wmf", "image/wmf"},   {"emf", "image/emf"},
};

// The format as a file extension. It comes from the document and ends up
// in a file name and a URL, so only short runs of letters and digits pass.
std::string Extension(std::string_view format) {
  std::string ext;
  for (char c : format) {
    if (!std::isalnum(static_cast<unsigned char>(c)) || ext.size() == 8) return "bin";
    ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext.empty() ? "bin" : ext;
}

std::string MediaTypeOf(const std::string& extension) {
  for (const auto& m : kMediaTypes)
    if (m.extension == extension) return std::string(m.type);
  return "application/octet-stream";
}

// The link's file name without the author's folders (either separator).
std::string FileName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The formats a picture's bytes show by their first bytes.
struct Signature {
  std::string_view extension, name;
};
std::optional<Signature> SignatureOf(std::string_view b) {
  auto at = [&](size_t offset, std::string_view s) { return b.substr(offset, s.size()) == s; };
  using namespace std::string_view_literals;
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return Signature{"png", "PNG"};
  if (at(0, "\xFF\xD8\xFF"sv)) return Signature{"jpg", "JPEG"};
  if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return Signature{"gif", "GIF"};
  // "BM", the file's size, two reserved words that are zero.
  if (b.size() >= 26 && at(0, "BM"sv) && at(6, "\0\0\0\0"sv)) return Signature{"bmp", "BMP"};
  if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return Signature{"tif", "TIFF"};
  // A placeable metafile's key, or a plain one's header (type 1 or 2, nine
  // words long, version 1 or 3).
  if (at(0, "\xD7\xCD\xC6\x9A"sv) || ((at(0, "\x01\0\x09\0"sv) || at(0, "\x02\0\x09\0"sv)) &&
                                      (at(4, "\0\x03"sv) || at(4, "\0\x01"sv))))
    return Signature{"wmf", "WMF"};
  if (at(0, "\x01\0\0\0"sv) && at(40, " EMF"sv)) return Signature{"emf", "EMF"};
  return std::nullopt;
}

// A zlib stream's two header bytes: deflate, a window zlib makes, the
// check that makes them a multiple of 31, no preset dictionary.
bool ZlibHeader(std::string_view b) {
  if (b.size() < 2) return false;
  unsigned cmf = static_cast<unsigned char>(b[0]), flg = static_cast<unsigned char>(b[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
}

}  // namespace

void PictureCollector::AddItem(std::string_view type, std::string_view format, int binData,
                               std::string_view link) {
  bool linked = type == "Link";
  std::string ext = Extension(format);
  items_.push_back({linked, ext, MediaTypeOf(ext), linked ? FileName(link) : "", binData});
  if (!linked) data_.try_emplace(binData);
}

std::string PictureCollector::Place(int item) {
  placed_.push_back(item);
  std::string n = std::to_string(placed_.size());
  if (item < 1 || item > static_cast<int>(items_.size()) || items_[item - 1].linked)
    return "[그림 " + n + "]";
  return "[그림 " + n + ": " + n + "." + items_[item - 1].extension + "]";
}

int PictureCollector::ItemOfData(int binData) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].linked && items_[i].binData == binData) return static_cast<int>(i) + 1;
  return 0;
}

void PictureCollector::BeginData(int id, std::string_view encoding, bool compressed) {
  auto it = data_.find(id);
  // Data no item names, or a second BINDATA with the same Id, is not read.
  reading_ = it == data_.end() || it->second.complete ? nullptr : &it->second;
  if (!reading_) return;
  reading_->fromText = true;
  reading_->compressed = compressed;
  if (!encoding.empty() && encoding != "Base64") {
    reading_->problem = static_cast<int>(DocumentNote::PictureEncoding);
    reading_->detail = std::string(encoding);
  }
}

void PictureCollector::AddData(std::string_view piece) {
  if (reading_ && !reading_->problem && !reading_->decoder.Add(piece)) {
    reading_->problem = static_cast<int>(DocumentNote::PictureNotBase64);
    reading_->detail = reading_->decoder.error();
  }
}

void PictureCollector::DroppedFromData(char32_t code) {
  if (!reading_) return;
  std::string name = CodePointName(code);
  if (reading_->dropped.find(name) == std::string::npos)
    reading_->dropped += (reading_->dropped.empty() ? "" : ", ") + name;
  ++reading_->droppedCount;
}

void PictureCollector::DataLiesAt(size_t offset, size_t length) {
  if (!reading_ || !writable_ || length < kInPlaceBytes || reading_->problem) return;
  reading_->raw = writable_ + offset;
  reading_->rawLength = length;
  reading_->decoder.CheckOnly();
}

void PictureCollector::EndData() {
  if (!reading_) return;
  if (!reading_->problem && !reading_->decoder.Finish()) {
    reading_->problem = static_cast<int>(DocumentNote::PictureNotBase64);
    reading_->detail = reading_->decoder.error();
  }
  size_t decoded = reading_->decoder.decoded();
  reading_->bytes = reading_->decoder.TakeBytes();
  if (reading_->problem) reading_->raw = nullptr;
  if (!reading_->problem && decoded == 0)
    reading_->problem = static_cast<int>(DocumentNote::PictureEmpty);
  reading_->complete = true;
  reading_ = nullptr;
}

void PictureCollector::SetData(int id, std::string bytes) {
  auto it = data_.find(id);
  if (it == data_.end() || it->second.complete) return;
  it->second.bytes = std::move(bytes);
  if (it->second.bytes.empty()) it->second.problem = static_cast<int>(DocumentNote::PictureEmpty);
  it->second.complete = true;
}

void PictureCollector::SetProblem(int id, std::string problem) {
  auto it = data_.find(id);
  if (it == data_.end() || it->second.complete) return;
  it->second.problem = static_cast<int>(DocumentNote::PictureUnreadable);
  it->second.detail = std::move(problem);
  it->second.complete = true;
}

// What a BINDATA's bytes are, by the bytes: an image by its signature, a
// zlib stream (or, flagged compressed, raw deflate) by inflating it whole.
// The flag only decides which is tried first and what is worth a warning.
void PictureCollector::Resolve(Data& d, const Item& item, int picture,
                               std::vector<std::string>& warnings) {
  d.resolved = true;
  const std::string p = std::to_string(picture), id = std::to_string(item.binData);
  if (d.droppedCount > 0)
    warnings.push_back(
        WarningLine(DocumentNote::ControlsInPictureData, {id, d.dropped, d.droppedCount}));
  if (!d.fromText) return;
  const std::string_view bytes = d.bytes.view();
  auto signature = SignatureOf(bytes);
  auto unusable = [&](Bilingual why) {
    d.usable = false;
    d.bytes = SharedBytes();
    warnings.push_back(WarningLine(DocumentNote::PictureUnusable, {p, id, std::move(why)}));
  };
  // The data inflated whole: a zlib stream, or raw deflate that ends
  // where the data does.
  auto inflate = [&](bool raw, std::string& error) {
    hwp5::Inflated in = hwp5::InflateRaw(bytes, inflateBudget_, !raw);
    if (in.status == hwp5::Inflated::Ok && (!raw || in.consumed == bytes.size())) {
      inflateBudget_ -= std::min<uint64_t>(inflateBudget_, in.bytes.size());
      return std::move(in.bytes);
    }
    error = in.status == hwp5::Inflated::TooLarge     ? "too much"
            : in.status == hwp5::Inflated::Unfinished ? "the stream is cut short"
            : in.status == hwp5::Inflated::Broken     ? in.problem
                                                      : "data follows the end of the stream";
    return std::string();
  };
  auto tooMuch = [&] {
    return NoteTexts(DocumentNote::DataInflatesTooMuch, {std::to_string(inflateLimit_ >> 20)});
  };
  if (signature) {
    if (d.compressed)
      warnings.push_back(WarningLine(DocumentNote::PictureFlaggedCompressed,
                                     {p, id, std::string(signature->name)}));
  } else if (ZlibHeader(bytes) || d.compressed) {
    std::string error;
    std::string inflated = inflate(false, error);
    if (inflated.empty() && d.compressed && !ZlibHeader(bytes)) inflated = inflate(true, error);
    if (!inflated.empty()) {
      if (!d.compressed)
        warnings.push_back(WarningLine(DocumentNote::PictureFlaggedUncompressed, {p, id}));
      d.bytes = std::move(inflated);
      signature = SignatureOf(d.bytes.view());
    } else if (error == "too much") {
      return unusable(tooMuch());
    } else if (d.compressed && ZlibHeader(bytes)) {
      return unusable(NoteTexts(DocumentNote::DataDoesNotInflate, {error}));
    } else if (d.compressed) {
      return unusable(NoteTexts(DocumentNote::DataNotImage));
    }
    // Not flagged, and no stream after all: kept as it is, as any data of
    // a format the server does not know.
  }
  if (!signature) return;
  std::string found(signature->extension);
  if (MediaTypeOf(found) == item.mediaType) return;
  d.extension = found;
  d.mediaType = MediaTypeOf(found);
  if (item.extension != "bin")
    warnings.push_back(
        WarningLine(DocumentNote::PictureOtherFormat,
                    {p, id, item.extension, std::string(signature->name), p + "." + found}));
}

PictureList PictureCollector::Refusal() const {
  auto refuse = [&](DocumentNote note, std::initializer_list<NoteArgument> args) {
    Bilingual t = NoteTexts(note, args);
    PictureList refused;
    refused.error = std::move(t.english);
    refused.errorKorean = std::move(t.korean);
    return refused;
  };
  for (size_t i = 0; i < placed_.size(); ++i) {
    int item = placed_[i];
    const std::string n = std::to_string(i + 1);
    if (item == 0) continue;
    if (item < 0 || item > static_cast<int>(items_.size()))
      return refuse(DocumentNote::PictureNoItem, {n, item});
    const Item& it = items_[item - 1];
    if (it.linked) continue;
    const Data& d = data_.at(it.binData);
    const std::string id = std::to_string(it.binData);
    if (!d.complete) return refuse(DocumentNote::PictureNoData, {n, id});
    if (d.problem) return refuse(static_cast<DocumentNote>(d.problem), {n, id, d.detail});
  }
  return {};
}

PictureList PictureCollector::Finish() {
  // Refused before anything is decoded where it lies: the document stays
  // as it came for whatever the refusal says of it.
  PictureList list = Refusal();
  if (!list.error.empty()) return list;
  // A picture shown many times is one copy of its bytes, shared by its placements.
  for (size_t i = 0; i < placed_.size(); ++i) {
    int number = static_cast<int>(i) + 1, item = placed_[i];
    const std::string n = std::to_string(number);
    std::string placeholder = "[그림 " + n + "]";
    if (item == 0) {
      list.warnings.push_back(WarningLine(DocumentNote::PictureNoImage, {n}));
      list.placeholders.push_back(std::move(placeholder));
      continue;
    }
    const Item& it = items_[item - 1];
    Picture p{number, it.extension, it.mediaType, {}, it.linkedFile};
    if (!it.linked) {
      Data& d = data_[it.binData];
      if (d.raw) {
        size_t length = DecodeInPlace(d.raw, d.rawLength);
        d.bytes = SharedBytes(std::string_view(d.raw, length), owner_);
        d.raw = nullptr;
      }
      if (!d.resolved) Resolve(d, it, number, list.warnings);
      if (!d.usable) {
        list.placeholders.push_back(std::move(placeholder));
        continue;
      }
      if (!d.extension.empty()) p.extension = d.extension, p.mediaType = d.mediaType;
      p.bytes = d.bytes;
      placeholder = "[그림 " + n + ": " + n + "." + p.extension + "]";
    }
    list.placeholders.push_back(std::move(placeholder));
    list.pictures.push_back(std::move(p));
  }
  return list;
}

}  // namespace kelvo::server
