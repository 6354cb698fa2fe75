// The pictures of a document: their placeholders in the text and their
// bytes, which may arrive after the body (HML: TAIL > BINDATASTORAGE, as
// base64 text; the packages' readers give them whole).
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"

namespace kelvo::server {

// Bytes that every copy of the value shares: a picture placed many times is
// one piece of memory, however many placements hold it.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::string bytes)  // NOLINT: a picture's bytes are given as a string
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}  // NOLINT

  const std::string& str() const { return bytes_ ? *bytes_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  // The same for every copy of one value: what the store hashes once.
  const void* identity() const { return bytes_.get(); }

  friend bool operator==(const SharedBytes& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const std::string& a, const SharedBytes& b) { return a == b.str(); }
  friend std::ostream& operator<<(std::ostream& o, const SharedBytes& b) { return o << b.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> bytes_;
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
  std::string error;  // why a picture cannot be kept; then the list is empty
};

class PictureCollector {
 public:
  // The items pictures show, in order: the k-th added is item k. Its type
  // is "Embedding" (or "Storage") with the id of its binary data in
  // binData, or "Link" with the linked file's path (HML's BINITEM).
  void AddItem(std::string_view type, std::string_view format, int binData, std::string_view link);

  // A picture showing binary item `item` (0: none named); returns the
  // placeholder for the text: "[그림 n: n.ext]" when embedded, "[그림 n]" else.
  std::string Place(int item);

  // One BINDATA element: its attributes, then its text in pieces.
  void BeginData(int id, std::string_view encoding, bool compressed);
  void AddData(std::string_view piece);
  void EndData();
  // Binary data `id` in one piece, already decoded (a package's entry).
  void SetData(int id, std::string bytes);
  // Binary data `id` that the reader could not get, and why.
  void SetProblem(int id, std::string problem);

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
    std::string problem;  // set when the data cannot be decoded
    bool complete = false;
  };

  std::string Problem(int number, const Item& item);

  std::vector<Item> items_;
  std::vector<int> placed_;   // item shown by each picture, in order (0: none)
  std::map<int, Data> data_;  // by BINDATA Id, for the embedded items only
  Data* reading_ = nullptr;   // the BINDATA being read, if it is wanted
};

}  // namespace kelvo::server
