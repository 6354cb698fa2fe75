// Raw deflate (no zlib header), as the format compresses its streams, with
// the output bounded: the reader gives each stream what is left of the
// document's budget and a stream that would pass it is stopped there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::hwp5 {

struct Inflated {
  enum Status { Ok, TooLarge, Broken, Unfinished } status = Ok;
  std::string bytes;
  std::string problem;  // zlib's message for Broken
  size_t consumed = 0;  // input bytes up to the end of the deflate data
};

// Inflates `input` up to its end-of-stream mark; whatever follows (the
// format's 8-byte CRC and size trailer) is ignored. At most `limit` output
// bytes: more is TooLarge, found before the extra bytes are produced. Data
// that stops before its end mark is Unfinished.
Inflated InflateRaw(std::string_view input, size_t limit);

}  // namespace kelvo::hwp5
