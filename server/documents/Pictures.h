// The pictures of an HML document: their placeholders in the text and
// their bytes, which arrive after the body (TAIL > BINDATASTORAGE).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"

namespace kelvo::server {

struct Picture {
  int number = 0;          // in document order, from 1
  std::string extension;   // lower case, letters and digits only ("jpg", "png")
  std::string mediaType;   // for serving the bytes
  std::string bytes;       // an embedded picture's data, decoded
  std::string linkedFile;  // a linked picture's file name (no folders); no bytes then
};

struct PictureList {
  std::vector<Picture> pictures;
  std::string error;  // why a picture cannot be kept; then the list is empty
};

class PictureCollector {
 public:
  // The header's BINDATALIST, in order: the k-th BINITEM is binary item k.
  // Its Type is "Embedding" (or "Storage") with the BINDATA Id in binData,
  // or "Link" with the linked file's path.
  void AddItem(std::string_view type, std::string_view format, int binData, std::string_view link);

  // A picture showing binary item `item` (0: none named); returns the
  // placeholder for the text: "[그림 n: n.ext]" when embedded, "[그림 n]" else.
  std::string Place(int item);

  // One BINDATA element: its attributes, then its text in pieces.
  void BeginData(int id, std::string_view encoding, bool compressed);
  void AddData(std::string_view piece);
  void EndData();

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
    std::string bytes;    // once complete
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
