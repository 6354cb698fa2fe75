/*
 * Feeds "key = text" data to the string tables, from memory and from a file, and looks the texts
 * up again by locale and key. Loading either takes the whole input or reports the line at fault
 * and adds nothing. The tables are one shared instance, so the fixture empties them before and
 * after each test; otherwise keys would leak from one test into the next.
 */
#include <gtest/gtest.h>

#include "runtime/StringTables.h"
#include "testsupport/Files.h"

namespace {

using host::StringTables;

class Tables : public ::testing::Test {
 protected:
  void SetUp() override { StringTables::Instance().Clear(); }
  void TearDown() override { StringTables::Instance().Clear(); }
  static std::wstring Text(const std::string& locale, const char* key) {
    PMString text("<none>");
    StringTables::Instance().Lookup(locale, PMString(key), text);
    return text.GetWString();
  }
};

TEST_F(Tables, LoadsKeysTextsEscapesAndComments) {
  // The data mixes a byte order mark, a comment, a blank line, both line endings and optional
  // blanks around the separator. Only the first "=" splits a line: the one in the second text is
  // part of that text.
  const std::string data =
      "\xEF\xBB\xBF# Kelvo strings\r\n"
      "\n"
      "0x197a00kAKey = Kelvo Transform 1.0.0\\nSecond line\r\n"
      "  0x197a00kBKey=\xEB\xB3\x80\xED\x99\x98 = \\\\ \\t end\n"
      "0x197a00kEmptyKey =\n";
  std::string error;
  ASSERT_TRUE(StringTables::Instance().LoadText("ko_KR", data.data(), data.size(), &error))
      << error;
  EXPECT_EQ(StringTables::Instance().Count("ko_KR"), 3u);
  EXPECT_EQ(Text("ko_KR", "0x197a00kAKey"), L"Kelvo Transform 1.0.0\nSecond line");
  EXPECT_EQ(Text("ko_KR", "0x197a00kBKey"), L"\uBCC0\uD658 = \\ \t end");
  EXPECT_EQ(Text("ko_KR", "0x197a00kEmptyKey"), L"");
  EXPECT_EQ(Text("en_US", "0x197a00kAKey"), L"<none>");
}

TEST_F(Tables, BadLinesLoadNothingAndSayWhere) {
  const struct {
    std::string data;
    std::string message;
  } cases[] = {
      {"k1 = fine\nno separator here\n", "line 2: expected \"key = text\""},
      {"= text\n", "line 1: the key is empty"},
      {"k1 = a\\qb\n", "line 1: bad escape"},
      {"k1 = ends in \\\n", "line 1: bad escape"},
      {"k1 = a\nk1 = b\n", "line 2: the key k1 is given twice"},
      {"k1 = \xC7\xD1\n", "line 1: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(StringTables::Instance().LoadText("en_US", c.data.data(), c.data.size(), &error))
        << c.data;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(StringTables::Instance().Count("en_US"), 0u) << c.data;
  }
}

TEST_F(Tables, LoadsFromAFile) {
  testsupport::TempFolder temp;
  std::wstring path = temp / L"strings.en_US.txt";
  testsupport::WriteFile(path, "k = v\n");
  std::string error;
  ASSERT_TRUE(StringTables::Instance().LoadFile("en_US", PMString(path), &error)) << error;
  EXPECT_EQ(Text("en_US", "k"), L"v");
  EXPECT_FALSE(StringTables::Instance().LoadFile("en_US", PMString(temp / L"missing.txt"), &error));
  EXPECT_NE(error.find("cannot open the string table"), std::string::npos);
}

}  // namespace
