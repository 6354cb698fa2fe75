// The record stream of DocInfo and of each section: a UINT32 header (tag
// 10 bits, level 10 bits, size 12 bits; size 0xFFF is followed by a UINT32
// with the real size), then the data. The cursor reads one record at a
// time; a record whose size runs past the stream is a Failure naming the
// stream and the offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::hwp5 {

namespace tag {
constexpr uint16_t kDocumentProperties = 0x010;
constexpr uint16_t kBinData = 0x012;
constexpr uint16_t kNumbering = 0x017;
constexpr uint16_t kBullet = 0x018;
constexpr uint16_t kParaShape = 0x019;
constexpr uint16_t kParaHeader = 0x042;
constexpr uint16_t kParaText = 0x043;
constexpr uint16_t kCtrlHeader = 0x047;
constexpr uint16_t kListHeader = 0x048;
constexpr uint16_t kShapeComponent = 0x04C;
constexpr uint16_t kTable = 0x04D;
constexpr uint16_t kShapeComponentPicture = 0x055;
constexpr uint16_t kEqEdit = 0x058;
}  // namespace tag

struct Record {
  uint16_t tag = 0;
  uint16_t level = 0;
  size_t offset = 0;  // of its header in the stream
  std::string_view data;
};

class RecordCursor {
 public:
  RecordCursor(std::string_view stream, std::string name);
  const std::string& name() const { return name_; }

  bool AtEnd() const { return !have_; }
  // The next record; only when !AtEnd().
  const Record& Peek() const { return next_; }
  Record Take();
  // Whether the next record lies inside the subtree of a record at `level`.
  bool Within(int level) const { return have_ && next_.level > level; }
  // Skips the rest of the subtree of a record at `level`.
  void SkipWithin(int level);

  // "BodyText/Section0, the record at offset 1234 (tag 0x43)"
  std::string Where(const Record& r) const;

 private:
  void Advance();

  std::string_view stream_;
  std::string name_;
  size_t pos_ = 0;
  bool have_ = false;
  Record next_;
};

}  // namespace kelvo::hwp5
