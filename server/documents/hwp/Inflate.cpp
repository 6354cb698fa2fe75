#include "Inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace kelvo::hwp5 {
namespace {

struct Stream {
  z_stream z{};
  bool open = false;
  ~Stream() {
    if (open) inflateEnd(&z);
  }
};

}  // namespace

Inflated InflateRaw(std::string_view input, size_t limit) {
  Inflated out;
  limit = std::min(limit, std::string().max_size() - 1);
  Stream s;
  if (inflateInit2(&s.z, -15) != Z_OK) {
    out.status = Inflated::Broken;
    out.problem = "zlib could not be set up";
    return out;
  }
  s.open = true;
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  size_t inLeft = input.size();
  // Grow the output as it comes, never past the limit plus one byte (the
  // one that shows the limit is passed). The trailer's size is the first
  // guess, so that one allocation is enough; it is not trusted beyond 64
  // times the input (pictures reach 40), so a lying one costs little.
  size_t chunk = std::max<size_t>(input.size() * 4, 4096);
  if (input.size() >= 8) {
    size_t said = static_cast<unsigned char>(input[input.size() - 4]) |
                  static_cast<unsigned char>(input[input.size() - 3]) << 8 |
                  static_cast<unsigned char>(input[input.size() - 2]) << 16 |
                  size_t(static_cast<unsigned char>(input[input.size() - 1])) << 24;
    if (said > 0) chunk = std::min(said + 1, input.size() * 64 + 4096);
  }
  chunk = std::min(chunk, limit + 1);
  for (;;) {
    if (s.z.avail_in == 0 && inLeft > 0) {
      s.z.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
      inLeft -= s.z.avail_in;
    }
    size_t have = out.bytes.size();
    size_t room = std::min(chunk, limit + 1 - have);
    out.bytes.resize(have + room);
    s.z.next_out = reinterpret_cast<Bytef*>(&out.bytes[have]);
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT_MAX));
    int rc = inflate(&s.z, Z_NO_FLUSH);
    out.bytes.resize(have + (std::min<size_t>(room, UINT_MAX) - s.z.avail_out));
    if (rc == Z_STREAM_END) {
      if (out.bytes.size() > limit) out.status = Inflated::TooLarge;
      if (out.bytes.capacity() > 2 * out.bytes.size() + 4096) out.bytes.shrink_to_fit();
      out.consumed = input.size() - inLeft - s.z.avail_in;
      return out;
    }
    if (out.bytes.size() > limit) {
      out.status = Inflated::TooLarge;
      return out;
    }
    if (rc == Z_BUF_ERROR && s.z.avail_in == 0 && inLeft == 0) {
      out.status = Inflated::Unfinished;
      return out;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.status = Inflated::Broken;
      out.problem = s.z.msg ? s.z.msg : "invalid compressed data";
      return out;
    }
    chunk = std::min(chunk * 2, size_t(64) << 20);
  }
}

}  // namespace kelvo::hwp5
