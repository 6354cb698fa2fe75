// The pictures of a document: their placeholders in the text and their
// bytes, which may arrive after the body (HML: TAIL > BINDATASTORAGE, as
// base64 text; the packages' readers give them whole).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"

namespace kelvo::server {

// Bytes that every copy of the value shares: a picture placed many times is
// one piece of memory, however many placements hold it. Either a string of
// its own or a slice of a larger buffer (an upload a picture was decoded
// in), kept alive by that buffer's owner.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::string bytes) {  // NOLINT: a picture's bytes are given as a string
    auto own = std::make_shared<const std::string>(std::move(bytes));
    view_ = *own;
    owner_ = std::move(own);
  }
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}  // NOLINT
  // `bytes` within memory that `owner` keeps.
  SharedBytes(std::string_view bytes, std::shared_ptr<const void> owner)
      : view_(bytes), owner_(std::move(owner)) {}

  std::string_view view() const { return view_; }
  // A copy, for who needs a string of its own.
  std::string str() const { return std::string(view_); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // The same for every copy of one value: what the store hashes once.
  const void* identity() const { return view_.data(); }

  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view_ == b; }
  friend bool operator==(std::string_view a, const SharedBytes& b) { return a == b.view_; }
  friend std::ostream& operator<<(std::ostream& o, const SharedBytes& b) { return o << b.view_; }

 private:
  std::string_view view_;
  std::shared_ptr<const void> owner_;
};

struct Picture {
  int number = 0;          // in document order, from 1
  std::string extension;   // lower case, letters and digits only ("jpg", "png")
  std::string mediaType;   // for serving the bytes
  SharedBytes bytes;       // an embedded picture's data, decoded; shared by its placements
  std::string linkedFile;  // a linked picture's file name (no folders); no bytes then
};

struct PictureList {
  std::vector<Picture> pictures;
  // The text of each placement, in order, as it stands once the data is
  // known: "[그림 n]" for a picture whose data turned out unusable.
  std::vector<std::string> placeholders;
  std::vector<std::string> warnings;  // for the user to check, one line each
  std::string error;                  // why a picture cannot be kept; then the list is empty
  std::string errorKorean;            // the same in Korean
};

class PictureCollector {
 public:
  // The items pictures show, in order: the k-th added is item k. Its type
  // is "Embedding" (or "Storage") with the id of its binary data in
  // binData, or "Link" with the linked file's path (HML's BINITEM).
  void AddItem(std::string_view type, std::string_view format, int binData, std::string_view link);

  // A picture showing binary item `item` (0: none named); returns the
  // placeholder for the text: "[그림 n: n.ext]" when embedded, "[그림 n]"
  // else. Finish gives each placement's final text, which differs when the
  // data shows another format, or none that can be kept.
  std::string Place(int item);
  size_t Placed() const { return placed_.size(); }
  // The item a placed picture shows, learnt after it was placed.
  void SetItem(size_t placement, int item) { placed_[placement] = item; }
  // The first item that shows binary data `binData`; 0 when none does.
  int ItemOfData(int binData) const;

  // One BINDATA element: its attributes, then its text in pieces. The
  // data's own bytes decide what it is: a zlib stream is inflated and an
  // image kept as it is, whatever `compressed` says (a warning notes where
  // it says otherwise); data that is neither leaves its pictures as
  // placeholders, with a warning.
  void BeginData(int id, std::string_view encoding, bool compressed);
  void AddData(std::string_view piece);
  // A control the reader dropped from the data's text (XmlCharacters.h).
  void DroppedFromData(char32_t code);
  void EndData();
  // The document's own bytes, which the collector may write over once the
  // conversion has read them all (Finish), and what keeps them.
  void SetWritable(char* document, std::shared_ptr<const void> owner) {
    writable_ = document, owner_ = std::move(owner);
  }
  // The text of the BINDATA being read is the document's bytes [offset,
  // offset + length) as they stand (line ends aside, which base64 skips).
  // With writable bytes and a large text, the text is only checked as it
  // comes, and Finish decodes it where it lies: the picture's bytes are then
  // a slice of the document's, not a copy beside them.
  void DataLiesAt(size_t offset, size_t length);
  // Texts this long at least are decoded where they lie, given the chance.
  static constexpr size_t kInPlaceBytes = 1 << 20;
  // Binary data `id` in one piece, already decoded (a package's entry).
  void SetData(int id, std::string bytes);
  // Binary data `id` that the reader could not get, and why.
  void SetProblem(int id, std::string problem);
  // The most bytes the document's pictures may inflate to, all together.
  void SetInflateBudget(uint64_t bytes) { inflateLimit_ = inflateBudget_ = bytes; }

  // The pictures, each embedded one with its bytes.
  PictureList Finish();

 private:
  struct Item {
    bool linked;
    std::string extension, mediaType, linkedFile;
    int binData;
  };
  struct Data {
    Base64Decoder decoder;
    SharedBytes bytes;    // once complete
    int problem = 0;      // a DocumentNote when the data cannot be decoded
    std::string detail;   // the problem's own words (the decoder's, the encoding)
    bool complete = false;
    bool fromText = false, compressed = false;  // a BINDATA and its flag
    std::string dropped;  // codes of controls dropped from its text, "U+0008, U+000C"
    int droppedCount = 0;
    // What its bytes are, worked out for the first picture that shows it.
    bool resolved = false, usable = true;
    std::string extension, mediaType;  // the format its bytes show, when known
    char* raw = nullptr;               // its base64 in the document, decoded there by Finish
    size_t rawLength = 0;
  };

  void Resolve(Data& d, const Item& item, int picture, std::vector<std::string>& warnings);
  // Why the pictures cannot be kept, before any is looked at; empty when they can.
  PictureList Refusal() const;

  std::vector<Item> items_;
  std::vector<int> placed_;   // item shown by each picture, in order (0: none)
  std::map<int, Data> data_;  // by BINDATA Id, for the embedded items only
  Data* reading_ = nullptr;   // the BINDATA being read, if it is wanted
  char* writable_ = nullptr;  // the document, when it may be written over
  std::shared_ptr<const void> owner_;
  uint64_t inflateLimit_ = 256ull << 20, inflateBudget_ = inflateLimit_;  // all, and what is left
};

}  // namespace kelvo::server
