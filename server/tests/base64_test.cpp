#include "Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::server {
namespace {

struct Decoded {
  bool ok;
  std::string bytes, error;
};

// Feeds the text in pieces of `piece` characters, as the XML reader may.
Decoded Decode(std::string_view text, size_t piece = 1000) {
  Base64Decoder d;
  bool ok = true;
  for (size_t i = 0; i < text.size() && ok; i += piece) ok = d.Add(text.substr(i, piece));
  ok = ok && d.Finish();
  return {ok, d.TakeBytes(), d.error()};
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
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes, text;
  for (int i = 0; i < 768; ++i) bytes += static_cast<char>(i % 256 ^ i / 256);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) text += alphabet[(v >> k) & 63];
  }
  Decoded d = Decode(text, 7);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.bytes, bytes);
}

}  // namespace
}  // namespace kelvo::server
