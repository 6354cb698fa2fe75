#include "Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "HeavyDocuments.h"

namespace kelvo::server {
namespace {

struct Decoded {
  bool ok;
  std::string bytes, error;
};

// Feeds the text in pieces of `piece` characters, as the XML reader may.
// Checking only gives the same verdict and length, and a text found sound
// decodes where it lies to the same bytes.
Decoded Decode(std::string_view text, size_t piece = 1000) {
  Base64Decoder d, check;
  check.CheckOnly();
  bool ok = true, checked = true;
  for (size_t i = 0; i < text.size() && ok; i += piece) ok = d.Add(text.substr(i, piece));
  for (size_t i = 0; i < text.size() && checked; i += piece)
    checked = check.Add(text.substr(i, piece));
  ok = ok && d.Finish();
  checked = checked && check.Finish();
  Decoded out{ok, d.TakeBytes(), d.error()};
  EXPECT_EQ(checked, ok);
  EXPECT_EQ(check.error(), out.error);
  if (ok) {
    EXPECT_EQ(check.decoded(), out.bytes.size());
    std::string where(text);
    where.resize(DecodeInPlace(where.data(), where.size()));
    EXPECT_EQ(where, out.bytes);
  }
  return out;
}

TEST(Base64Decoder, DecodesWhateverThePieces) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      // RFC 4648's vectors.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      // Wrapped as HML wraps it, with either line end, and a blank at the end.
      {"Zm9v\nYmFy\r\nYQ==\n ", "foobara"},
      {"AP/+", std::string("\x00\xFF\xFE", 3)},
  };
  for (const auto& c : cases)
    for (size_t piece : {1, 3, 1000}) {
      Decoded d = Decode(c.text, piece);
      EXPECT_TRUE(d.ok) << c.text << ": " << d.error;
      EXPECT_EQ(d.bytes, c.bytes) << c.text << " in pieces of " << piece;
    }
}

TEST(Base64Decoder, RefusesCorruptData) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"Zm9v!mFy", "'!' at character 5 is not base64"},
      {"Zm9v\x01", "byte 0x01 at character 5 is not base64"},
      {"Zm9v-_8=", "'-' at character 5"},  // the URL alphabet is not HML's
      {"Zg==Zm9v", "data goes on after the padding, at character 5"},
      {"Zm9", "ends in the middle of a group"},
      {"Zg=", "ends in the middle of a group"},
      {"Z===", "'=' at character 2 cuts a group short"},
      {"Zg=v", "data inside the padding"},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.text);
    EXPECT_FALSE(d.ok) << c.text;
    EXPECT_NE(d.error.find(c.reason), std::string::npos) << c.text << ": " << d.error;
  }
}

TEST(Base64Decoder, AllBytesRoundTrip) {
  // Every byte value at every position of a group.
  std::string bytes;
  for (int i = 0; i < 768; ++i) bytes += static_cast<char>(i % 256 ^ i / 256);
  const std::string text = test::Base64(bytes);
  Decoded d = Decode(text, 7);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.bytes, bytes);
}

// Long data, wrapped or not, in one piece (as the XML reader hands a
// picture's text) and in pieces that split groups: the same bytes as a
// plain decoding of the same text.
TEST(Base64Decoder, LongDataInAnyPiecesDecodesAsItsGroups) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned x = 12345;
  for (int i = 0; i < 100001; ++i) bytes += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    size_t chars = std::min<size_t>(4, bytes.size() - i + 1);
    for (size_t k = 0; k < 4; ++k) text += k < chars ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  std::string blanks;  // a blank inside groups, now and then
  for (size_t i = 0; i < text.size(); ++i) blanks += (i % 1001 == 5 ? " " : "") + text.substr(i, 1);
  for (const std::string* t : {&text, &wrapped, &blanks})
    for (size_t piece : {t->size(), size_t{4096}, size_t{4093}, size_t{7}}) {
      Decoded d = Decode(*t, piece);
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_TRUE(d.bytes == bytes) << "pieces of " << piece;
    }
  // A fault after many whole groups is placed as exactly as one at the start.
  std::string bad = text;
  bad[50001] = '!';
  EXPECT_NE(Decode(bad, bad.size()).error.find("'!' at character 50002 is not base64"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::server
