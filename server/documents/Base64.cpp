#include "Base64.h"

#include <algorithm>
#include <array>

namespace kelvo::server {
namespace {

constexpr int kBlank = -1, kPad = -2, kBad = -3;

constexpr std::array<signed char, 256> MakeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  for (char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kBlank;
  t['='] = kPad;
  return t;
}

constexpr std::array<signed char, 256> kTable = MakeTable();

std::string Shown(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  const char* hex = "0123456789ABCDEF";
  return std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
}

}  // namespace

bool Base64Decoder::Fail(std::string reason) {
  error_ = std::move(reason);
  return false;
}

void Base64Decoder::PutGroup() {
  // A group of k sextets (4, or 2 or 3 before padding) carries k - 1 bytes.
  int bytes = inGroup_ - 1;
  unsigned bits = group_ << (6 * (4 - inGroup_));
  for (int i = 0; i < bytes; ++i)
    bytes_[used_++] = static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
}

void Base64Decoder::MakeRoom(size_t characters) {
  // Four characters make three bytes; a group begun in an earlier piece
  // may end in this one.
  size_t needed = used_ + characters / 4 * 3 + 3;
  if (needed <= bytes_.size()) return;
  // A picture comes in one piece or few: taken as asked, so one large
  // piece is one allocation of its own size. Many small pieces grow by
  // doubling.
  if (needed > bytes_.capacity() && bytes_.capacity() > 0)
    bytes_.reserve(std::max(needed, 2 * bytes_.capacity()));
  bytes_.resize(needed);
}

std::string Base64Decoder::TakeBytes() {
  bytes_.resize(used_);
  used_ = 0;
  return std::move(bytes_);
}

bool Base64Decoder::Add(std::string_view piece) {
  if (!error_.empty()) return false;
  if (checkOnly_) {
    // In blocks, through room of a block's size that is let go each time.
    constexpr size_t kBlock = 64 << 10;
    for (size_t at = 0; at < piece.size(); at += kBlock) {
      checkOnly_ = false;
      bool ok = Add(piece.substr(at, kBlock));
      checkOnly_ = true;
      counted_ += used_;
      used_ = 0;
      if (!ok) return false;
    }
    return true;
  }
  MakeRoom(piece.size());
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = p + piece.size();
  while (p < end) {
    if (inGroup_ == 0 && padding_ == 0 && !ended_) {
      // Whole groups of four sextets; anything else (a blank, "=", a
      // fault) leaves this for the careful path below.
      char* out = bytes_.data() + used_;
      const auto* start = p;
      while (end - p >= 4) {
        int a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
        if ((a | b | c | d) < 0) break;
        unsigned v = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
        out += 3;
        p += 4;
      }
      used_ = static_cast<size_t>(out - bytes_.data());
      position_ += static_cast<size_t>(p - start);
      if (p == end) break;
    }
    unsigned char c = *p++;
    int v = kTable[c];
    ++position_;
    if (v == kBlank) continue;
    if (v == kBad)
      return Fail(Shown(c) + " at character " + std::to_string(position_) + " is not base64");
    if (ended_)
      return Fail("data goes on after the padding, at character " + std::to_string(position_));
    if (v == kPad) {
      // "=" stands only for the third or fourth sextet of a group.
      if (inGroup_ + padding_ < 2)
        return Fail("'=' at character " + std::to_string(position_) + " cuts a group short");
      if (++padding_ + inGroup_ == 4) {
        PutGroup();
        ended_ = true;
      }
      continue;
    }
    if (padding_ > 0)
      return Fail("data inside the padding, at character " + std::to_string(position_));
    group_ = (group_ << 6) | static_cast<unsigned>(v);
    if (++inGroup_ == 4) {
      PutGroup();
      group_ = 0;
      inGroup_ = 0;
    }
  }
  return true;
}

size_t DecodeInPlace(char* text, size_t length) {
  auto* p = reinterpret_cast<unsigned char*>(text);
  auto* end = p + length;
  char* out = text;
  unsigned group = 0;
  int inGroup = 0;
  while (p < end) {
    if (inGroup == 0) {
      while (end - p >= 4) {
        int a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
        if ((a | b | c | d) < 0) break;
        unsigned v = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
        p += 4;
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
        out += 3;
      }
      if (p == end) break;
    }
    int v = kTable[*p++];
    if (v == kPad) break;
    if (v < 0) continue;  // a blank: the data was checked whole
    group = (group << 6) | static_cast<unsigned>(v);
    if (++inGroup == 4) {
      for (int i = 0; i < 3; ++i) *out++ = static_cast<char>((group >> (16 - 8 * i)) & 0xFF);
      group = 0;
      inGroup = 0;
    }
  }
  // A group that padding closed: two or three sextets, one or two bytes.
  if (inGroup >= 2) {
    unsigned bits = group << (6 * (4 - inGroup));
    for (int i = 0; i < inGroup - 1; ++i) *out++ = static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
  }
  return static_cast<size_t>(out - text);
}

bool Base64Decoder::Finish() {
  if (!error_.empty()) return false;
  if (ended_ || (inGroup_ == 0 && padding_ == 0)) return true;
  return Fail("the data ends in the middle of a group (" + std::to_string(position_) +
              " characters read)");
}

}  // namespace kelvo::server
