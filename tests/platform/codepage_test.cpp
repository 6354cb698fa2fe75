#include <windows.h>

#include <gtest/gtest.h>

// Every Windows-side test assumes the Korean system the plug-in is written
// for; a run in another code page must fail here rather than pass elsewhere.
TEST(Platform, AnsiCodePageIsKorean) {
  EXPECT_EQ(GetACP(), 949u);
  EXPECT_EQ(GetOEMCP(), 949u);
}

TEST(Platform, HangulRoundTripsThroughTheAnsiCodePage) {
  const wchar_t hangul[] = L"\uD55C\uAE00";  // "Hangul" in Hangul
  char bytes[8] = {};
  int n = WideCharToMultiByte(CP_ACP, 0, hangul, -1, bytes, sizeof bytes, nullptr, nullptr);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(bytes), std::string("\xC7\xD1\xB1\xDB"));
}
