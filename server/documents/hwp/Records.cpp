/*
 * Keeps one decoded record ahead of the caller, so that the level of the next record shows where a
 * subtree ends. Record data are views into the stream, whose bytes must outlive them.
 */
#include "Records.h"

#include "Failure.h"

namespace kelvo::hwp5 {

RecordCursor::RecordCursor(std::string_view stream, std::string name)
    : stream_(stream), name_(std::move(name)) {
  // Loads the first record, so AtEnd() and Peek() hold from the start.
  Advance();
}

void RecordCursor::Advance() {
  have_ = false;
  if (pos_ == stream_.size()) return;
  const size_t at = pos_;
  const size_t left = stream_.size() - pos_;
  if (left < 4)
    Fail(Refusal::Damaged, name_ + ": " + std::to_string(left) + " bytes at offset " +
                               std::to_string(at) + " are too few for a record header");
  uint32_t h = Le32(stream_.data() + pos_);
  size_t header = 4;
  size_t size = h >> 20;
  if (size == 0xFFF) {
    if (left < 8)
      Fail(Refusal::Damaged, name_ + ": the record at offset " + std::to_string(at) +
                                 " announces a long size, but the stream ends before it");
    size = Le32(stream_.data() + pos_ + 4);
    header = 8;
  }
  // Set before the size check, because its message reads them through Where(). A header of
  // 0x00400443 gives tag 0x43, level 1, size 4.
  next_.tag = static_cast<uint16_t>(h & 0x3FF);
  next_.level = static_cast<uint16_t>((h >> 10) & 0x3FF);
  next_.offset = at;
  // Subtracting cannot wrap, as left is at least header here.
  if (size > left - header)
    Fail(Refusal::Damaged, Where(next_) + " declares " + std::to_string(size) +
                               " bytes, but only " + std::to_string(left - header) +
                               " remain in the stream");
  next_.data = stream_.substr(pos_ + header, size);
  pos_ += header + size;
  have_ = true;
}

Record RecordCursor::Take() {
  // Copied first, since Advance() overwrites next_.
  Record r = next_;
  Advance();
  return r;
}

void RecordCursor::SkipWithin(int level) {
  while (Within(level)) Advance();
}

std::string RecordCursor::Where(const Record& r) const {
  return name_ + ", the record at offset " + std::to_string(r.offset) + " (tag " + Hex(r.tag, 2) +
         ")";
}

}  // namespace kelvo::hwp5
