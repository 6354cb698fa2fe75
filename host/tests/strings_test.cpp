/*
 * Pins down how PMString converts between encodings, edits, searches and orders its text, and how
 * translatable strings become display text. The string holds UTF-16 units, so counts and indexes
 * below are in units and not in characters or bytes. The translation tests at the end also go
 * through two shared instances, the string tables and the host settings, which their fixture fills
 * and then empties again.
 */
#include <windows.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Strings.h"
#include "runtime/HostSettings.h"
#include "runtime/StringTables.h"

namespace {

// "한글" in UTF-16, CP949 and UTF-8.
const wchar_t kHangul[] = L"\uD55C\uAE00";
const char kHangul949[] = "\xC7\xD1\xB1\xDB";
const char kHangulUtf8[] = "\xED\x95\x9C\xEA\xB8\x80";

TEST(PMString, PlatformEncodingIsTheKoreanCodePage) {
  PMString fromPlatform(kHangul949, PMString::kEncodingPlatform);
  EXPECT_EQ(fromPlatform.GetWString(), kHangul);
  PMString set;
  // An encoding of -1 means the platform encoding here, in SetCString, GetPlatformString and
  // Append alike, and that is CP949: two bytes for each of these Hangul syllables.
  set.SetCString(kHangul949, -1);
  EXPECT_EQ(set.GetWString(), kHangul);
  EXPECT_EQ(set.GetPlatformString(-1), kHangul949);
  EXPECT_EQ(PMString(kHangul).GetPlatformString(), kHangul949);
  PMString appended("a");
  appended.Append(kHangul949, PMString::kMaxCount, -1);
  EXPECT_EQ(appended.GetWString(), std::wstring(L"a") + kHangul);
}

TEST(PMString, CharactersOutsideTheCodePageBecomeItsDefaultCharacter) {
  // Thai is not in CP949; an emoji is two UTF-16 units, each a "?".
  EXPECT_EQ(PMString(L"x\u0E01y").GetPlatformString(), "x?y");
  EXPECT_EQ(PMString(L"\U0001F600").GetPlatformString(), "??");
}

TEST(PMString, CStringsOfOtherEncodings) {
  EXPECT_EQ(PMString(kHangulUtf8, PMString::kEncodingUtf8).GetWString(), kHangul);
  EXPECT_EQ(PMString(kHangul).GetPlatformString(PMString::kEncodingUtf8), kHangulUtf8);
  EXPECT_EQ(PMString(kHangul).GetUtf8String(), kHangulUtf8);
  // A null pointer is accepted and gives an empty string.
  EXPECT_EQ(PMString(static_cast<const char*>(nullptr)).CharCount(), 0);
  // In UTF-7 even plain ASCII bytes may not stand for themselves.
  EXPECT_EQ(PMString("a+-b", 65000).GetWString(), L"a+b");
  // In UTF-7 a plus sign opens an encoded run, so a literal one has to be written as "+-".
  EXPECT_EQ(PMString(L"a+b").GetPlatformString(65000), "a+-b");
}

// The bytes are a std::string and not a C string so that a case can contain a zero byte.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::wstring text;
};

TEST(PMString, AppendUtf8DecodesStraightIntoUnicode) {
  // An invalid sequence gives one U+FFFD for each part that could not be continued. ED 95 is a
  // good beginning cut short and gives one; in ED A0 80 the A0 may not follow ED, so each of the
  // three bytes gives its own. Literals are split before "b" because a hex escape would otherwise
  // swallow that letter.
  const Utf8Case cases[] = {
      {"ascii", "abc", L"abc"},
      {"hangul", kHangulUtf8, kHangul},
      {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"lone continuation",
       "a\x80"
       "b",
       L"a\uFFFDb"},
      {"truncated at the end", "a\xED\x95", L"a\uFFFD"},
      {"cut by a new lead",
       "\xED\x95"
       "b",
       L"\uFFFDb"},
      {"overlong", "\xC0\xAF", L"\uFFFD\uFFFD"},
      {"surrogate code point", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"zero byte kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    PMString s;
    // Without the last argument the input counts as complete: a cut character at the end is
    // consumed and replaced, not left over.
    EXPECT_EQ(s.AppendUtf8(c.bytes.data(), c.bytes.size()), c.bytes.size()) << c.name;
    EXPECT_EQ(s.GetWString(), c.text) << c.name;
  }
}

TEST(PMString, AppendUtf8KeepsACutCharacterForTheNextChunk) {
  std::string all = std::string("x") + kHangulUtf8 + "y";
  // The cuts run over all 9 places in the 8 bytes. With a cut at 2, the first call can take only
  // the x and returns 1; the lone ED is then given again at the front of the rest.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    PMString s;
    size_t used = s.AppendUtf8(all.data(), cut, kFalse);
    std::string rest = all.substr(used);
    EXPECT_EQ(s.AppendUtf8(rest.data(), rest.size(), kTrue), rest.size());
    EXPECT_EQ(s.GetWString(), std::wstring(L"x") + kHangul + L"y") << "cut at " << cut;
  }
}

TEST(PMString, AppendCountsAndNumbers) {
  PMString s("ab");
  // The count limits what is taken from the source: "ab", then "cd", "gh", "i", nothing for a
  // count of 0, and "!".
  s.Append(PMString("cdef"), 2);
  s.Append(WideString(L"gh"));
  s.Append("ijk", 1, -1);
  s.Append(PMString("zz"), 0);
  s.Append(L'!');
  EXPECT_EQ(s.GetWString(), L"abcdghi!");

  // INT64_MIN is the edge case: its magnitude does not fit in an int64, so simply negating it
  // would overflow.
  const struct {
    int64 n;
    const wchar_t* text;
  } numbers[] = {
      {0, L"0"},
      {7, L"7"},
      {2019, L"2019"},
      {-45, L"-45"},
      {2147483647, L"2147483647"},
      {INT64_MIN, L"-9223372036854775808"},
  };
  for (const auto& c : numbers) {
    PMString n;
    n.AppendNumber(c.n);
    EXPECT_EQ(n.GetWString(), c.text);
  }
}

TEST(PMString, SubstringIsANewStringOrNull) {
  PMString s(L"0123456789");
  s.SetTranslatable(kFalse);
  // The caller owns the returned string, hence the unique_ptr. It also inherits the translatable
  // flag switched off above.
  std::unique_ptr<PMString> mid(s.Substring(2, 3));
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->GetWString(), L"234");
  EXPECT_FALSE(mid->IsTranslatable());
  std::unique_ptr<PMString> tail(s.Substring(8));
  EXPECT_EQ(tail->GetWString(), L"89");
  // A start equal to the length is still valid and gives an empty string; a start beyond it, or a
  // negative one, gives null.
  std::unique_ptr<PMString> end(s.Substring(10, 4));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->IsEmpty());
  EXPECT_EQ(s.Substring(11, 1), nullptr);
  EXPECT_EQ(s.Substring(-1, 1), nullptr);
}

TEST(PMString, ContainsFromAStart) {
  PMString answer("HTTP/1.0 404 Not Found\r\n");
  EXPECT_TRUE(answer.Contains("404 Not Found"));
  // "HTTP/1.0 " takes up 9 units, so the match begins exactly at 9 and a search from 10 misses it.
  EXPECT_TRUE(answer.Contains("404 Not Found", 9));
  EXPECT_FALSE(answer.Contains("404 Not Found", 10));
  EXPECT_FALSE(answer.Contains("error["));
  EXPECT_TRUE(answer.Contains(""));
  EXPECT_FALSE(answer.Contains("x", 1000));
  EXPECT_EQ(answer.IndexOf("Not"), 13);
  EXPECT_TRUE(PMString().IsEmpty());
  EXPECT_FALSE(answer.IsEmpty());
}

TEST(PMString, IndexingIsByUtf16Unit) {
  PMString s(L"a\uD55C\U0001F600");
  ASSERT_EQ(s.CharCount(), 4);
  EXPECT_EQ(s[0], L'a');
  EXPECT_EQ(s[1], 0xD55C);
  EXPECT_EQ(s[2], 0xD83D);
  EXPECT_EQ(s[3], 0xDE00);
  // An index outside the string reads as 0, on both sides.
  EXPECT_EQ(s[4], 0);
  EXPECT_EQ(s[-1], 0);
}

TEST(PMString, LessThanIsByCodeValue) {
  std::set<PMString> names;
  // Digits are compared as units, not as numbers: "1_10" comes before "1_2" because "1" is less
  // than "2", and after "1_1." because "." is less than "0".
  for (const wchar_t* n : {L"eqn-1_2.eps", L"eqn-1_10.eps", L"eqn-1_1.eps", L"\uD55C", L"Z", L"a"})
    names.insert(PMString(n));
  std::vector<std::wstring> order;
  for (const auto& n : names) order.push_back(n.GetWString());
  EXPECT_EQ(order, (std::vector<std::wstring>{L"Z", L"a", L"eqn-1_1.eps", L"eqn-1_10.eps",
                                              L"eqn-1_2.eps", L"\uD55C"}));
  EXPECT_TRUE(PMString("ab") < PMString("abc"));
  EXPECT_FALSE(PMString("abc") < PMString("abc"));
}

// Strings that agree up to some unit and then differ, by a smaller or a
// larger unit or by ending, at every position of the comparison's rounds
// of four units and of its last units: against std::wstring's order
// (wchar_t is an unsigned 16-bit unit here).
TEST(PMString, LessThanAgreesWithCodeUnitOrderAtEveryPosition) {
  // These are 12 units, three full rounds of four; the prefixes of length 0 to 12 make the
  // difference fall on each position in turn.
  const std::wstring base = L"eqn-\uD55C\uFFFF0_12.e";
  std::vector<std::wstring> texts;
  for (size_t length = 0; length <= base.size(); ++length) {
    std::wstring prefix = base.substr(0, length);
    texts.push_back(prefix);
    // 0xD55C and 0xFFFF have the top bit set, so a comparison of signed units would order them
    // wrongly.
    for (wchar_t unit : {wchar_t(0x0001), wchar_t(L'5'), wchar_t(0xD55C), wchar_t(0xFFFF)}) {
      texts.push_back(prefix + unit);
      texts.push_back(prefix + unit + base.substr(length));
    }
  }
  for (const auto& a : texts)
    for (const auto& b : texts)
      ASSERT_EQ(PMString(a) < PMString(b), a < b)
          << PMString(a).GetUtf8String() << " against " << PMString(b).GetUtf8String();
}

TEST(PMString, WideStringRoundTrip) {
  PMString s(kHangul949, -1);
  WideString w(s);
  EXPECT_EQ(w.CharCount(), 2);
  EXPECT_EQ(w[1], 0xAE00);
  PMString back(w);
  EXPECT_EQ(back, s);
  EXPECT_EQ(w.GetUtf8String(), kHangulUtf8);
}

TEST(PMString, InsertAndRemove) {
  PMString s("abef");
  s.Insert(PMString("cd"), 2);
  EXPECT_EQ(s.GetWString(), L"abcdef");
  // Removes two units from index 1, the "bc".
  s.Remove(1, 2);
  EXPECT_EQ(s.GetWString(), L"adef");
  s.Remove(3);
  EXPECT_EQ(s.GetWString(), L"ade");
}

class Translation : public ::testing::Test {
 protected:
  // The same key gets a different text in each locale, so a result shows which table was used.
  void SetUp() override {
    host::StringTables::Instance().Clear();
    host::StringTables::Instance().Add("en_US", PMString("0x197a00kTestKey"),
                                       PMString("Test text"));
    host::StringTables::Instance().Add("ko_KR", PMString("0x197a00kTestKey"), PMString(kHangul));
    host::HostSettings::Instance().SetLocale("en_US");
  }
  void TearDown() override {
    host::StringTables::Instance().Clear();
    host::HostSettings::Instance().Reset();
  }
};

TEST_F(Translation, KeysAreLookedUpAtDisplayTimeInTheCurrentLocale) {
  PMString key("0x197a00kTestKey");
  EXPECT_TRUE(key.IsTranslatable());
  auto& tables = host::StringTables::Instance();
  EXPECT_EQ(tables.Display(key).GetWString(), L"Test text");
  host::HostSettings::Instance().SetLocale("ko_KR");
  EXPECT_EQ(tables.Display(key).GetWString(), kHangul);
  // The displayed text is marked as not translatable, so it is not taken for a key again.
  EXPECT_FALSE(tables.Display(key).IsTranslatable());
}

TEST_F(Translation, MissingKeysAndComputedTextsShowAsThemselves) {
  auto& tables = host::StringTables::Instance();
  EXPECT_EQ(tables.Display(PMString("0x197a00kNoSuchKey")).GetWString(), L"0x197a00kNoSuchKey");
  PMString computed("0x197a00kTestKey");
  computed.SetTranslatable(kFalse);
  EXPECT_EQ(tables.Display(computed).GetWString(), L"0x197a00kTestKey");
  // A refused locale leaves the current one in force.
  EXPECT_FALSE(host::HostSettings::Instance().SetLocale("fr_FR"));
  EXPECT_EQ(host::HostSettings::Instance().GetLocale(), "en_US");
}

TEST_F(Translation, TranslateNowLooksUpOnce) {
  // Here the text replaces the key in the constructor, so the string no longer contains a key to
  // look up.
  PMString now("0x197a00kTestKey", PMString::kTranslateNow);
  EXPECT_EQ(now.GetWString(), L"Test text");
  EXPECT_FALSE(now.IsTranslatable());
}

}  // namespace
