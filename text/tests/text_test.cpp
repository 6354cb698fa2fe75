// The native tree's UTF-8 and JSON: what the server's records and the
// renderer's equations.json are written with reads back as written.
#include <gtest/gtest.h>

#include <string>

#include "text/Json.h"
#include "text/Utf8.h"

namespace kelvo::text {
namespace {

TEST(Json, StringsReadBackAsWritten) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "lines\nand\rtabs\t",
      std::string("controls \x01\x1f and a NUL \0 here", 31),
      "수식 ① U+1F600 \xF0\x9F\x98\x80",
  };
  for (const std::string& text : cases) {
    std::string written = JsonString(text);
    // Bytes of multi-byte characters pass as well, since they are compared unsigned.
    for (unsigned char c : written) EXPECT_GE(c, 0x20) << "a raw control character in " << written;
    auto back = ParseJson(written);
    ASSERT_TRUE(back) << written << ": " << back.error().reason;
    // The fallback text makes a value of another type fail as a mismatch instead of throwing.
    EXPECT_EQ(back->String().value_or("(not a string)"), text) << written;
  }
  EXPECT_EQ(JsonString("a\nb\"c"), "\"a\\nb\\\"c\"");
}

TEST(Json, EscapesOfOtherWritersAreRead) {
  auto v = ParseJson(R"({"a": "\u000a\u00e9\u1100\/", "n": [1, 2.5, -0], "t": true, "z": null})");
  ASSERT_TRUE(v) << v.error().reason;
  EXPECT_EQ(v->Find("a")->String(), "\n\xC3\xA9\xE1\x84\x80/");
  EXPECT_EQ(v->Find("missing"), nullptr);
  // In turn: no value, an unclosed object, a missing colon, an unclosed string, a trailing comma
  // and an unknown escape.
  for (const char* bad : {"", "{", "{\"a\" 1}", "\"unclosed", "[1,]", "{\"a\": \"\\q\"}"}) {
    auto refused = ParseJson(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused) << bad;
    EXPECT_FALSE(refused.error().reason.empty()) << bad;
  }
}

TEST(Utf8, ValidAndCutAtCharacters) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"abc", true},
      {"가나", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xEA\xB0", false},          // cut short
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
  // Each character takes 3 bytes. Byte 4 lies inside the second one, so the cut moves back to 3; a
  // limit of 6 already falls between two characters.
  EXPECT_EQ(Utf8Prefix("가나다", 4), "가");
  EXPECT_EQ(Utf8Prefix("가나다", 6), "가나");
  EXPECT_EQ(Utf8Prefix("ab", 9), "ab");
  std::string out;
  AppendUtf8(out, 0x1F600);
  char32_t cp = 0;
  // Encoding and decoding must agree on the four-byte form.
  EXPECT_EQ(DecodeUtf8(out, 0, &cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
}

}  // namespace
}  // namespace kelvo::text
