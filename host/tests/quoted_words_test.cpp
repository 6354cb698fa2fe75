// The splitter of batch and resource lines: what both forms share, and each
// place where the batch form (Windows paths) and the resource form
// (declarations) part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/QuotedWords.h"

namespace {

enum Forms { kBoth, kBatch, kResource };

struct Case {
  Forms forms;
  std::string line;
  std::vector<std::string> words;  // what a split that succeeds gives
  std::vector<size_t> starts;
  size_t end;
  const char* why;  // a failure's reason, or nullptr
};

const char kBadEscape[] = "bad escape in a quoted word (use \\\" or \\\\)";

const Case kCases[] = {
    // Blanks, quotes and comments, alike in both forms.
    {kBoth, "", {}, {}, 0, nullptr},
    {kBoth, "open  a\tb", {"open", "a", "b"}, {0, 6, 8}, 9, nullptr},
    {kBoth, "  # only a comment", {}, {}, 2, nullptr},
    {kBoth, "say \"a b\" c", {"say", "a b", "c"}, {0, 4, 10}, 11, nullptr},
    {kBoth, "\"say \\\"hi\\\" \\\\ x\"", {"say \"hi\" \\ x"}, {0}, 17, nullptr},
    {kBoth, "k \"\"", {"k", ""}, {0, 2}, 4, nullptr},
    {kBoth, "ab\"c d", {"ab\"c", "d"}, {0, 5}, 6, nullptr},
    {kBoth, "\"a\"b", {"a", "b"}, {0, 3}, 4, nullptr},
    {kBoth, "x \"a # b\" # c", {"x", "a # b"}, {0, 2}, 10, nullptr},
    {kBoth, "x \"a\rb\"", {"x", "a\rb"}, {0, 2}, 7, nullptr},
    {kBoth, "C:\\x\\y z", {"C:\\x\\y", "z"}, {0, 7}, 8, nullptr},
    // An unclosed quote: the same fault, each form's noun.
    {kBatch, "open \"a b", {}, {}, 0, "a quoted argument is not closed"},
    {kResource, "open \"a b", {}, {}, 0, "a quoted word is not closed"},
    {kBatch, "\"a\\\"", {}, {}, 0, "a quoted argument is not closed"},
    {kResource, "\"a\\\"", {}, {}, 0, "a quoted word is not closed"},
    // A backslash before another character inside quotes: kept, or refused.
    {kBatch, "open \"C:\\Temp\\a b.json\"", {"open", "C:\\Temp\\a b.json"}, {0, 5}, 23, nullptr},
    {kResource, "open \"C:\\Temp\\a b.json\"", {}, {}, 0, kBadEscape},
    {kBatch, "\"ab\\", {}, {}, 0, "a quoted argument is not closed"},
    {kResource, "\"ab\\", {}, {}, 0, kBadEscape},
    // '#' inside a word: part of it, or the end of the words.
    {kBatch, "a#b c", {"a#b", "c"}, {0, 4}, 5, nullptr},
    {kResource, "a#b c", {"a"}, {0}, 1, nullptr},
    // '\r': a character of the word, or a blank.
    {kBatch, "a\rb c\r", {"a\rb", "c\r"}, {0, 4}, 6, nullptr},
    {kResource, "a\rb c\r", {"a", "b", "c"}, {0, 2, 4}, 6, nullptr},
};

TEST(QuotedWords, BothFormsSplitTheirLinesAsTheTableSays) {
  for (const Case& c : kCases) {
    for (Forms form : {kBatch, kResource}) {
      if (c.forms != kBoth && c.forms != form) continue;
      const host::WordRules& rules = form == kBatch ? host::kBatchWords : host::kResourceWords;
      const std::string name = (form == kBatch ? "batch: " : "resource: ") + c.line;
      host::QuotedWords out;
      std::string why;
      const bool ok = host::SplitQuotedWords(c.line, rules, out, why);
      if (c.why) {
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(why, c.why) << name;
        continue;
      }
      ASSERT_TRUE(ok) << name << ": " << why;
      EXPECT_EQ(out.words, c.words) << name;
      EXPECT_EQ(out.starts, c.starts) << name;
      EXPECT_EQ(out.end, c.end) << name;
    }
  }
}

// A split starts afresh: nothing of an earlier line stays in out.
TEST(QuotedWords, OutHoldsOnlyTheLastLine) {
  host::QuotedWords out;
  std::string why;
  ASSERT_TRUE(host::SplitQuotedWords("one two three", host::kResourceWords, out, why));
  ASSERT_TRUE(host::SplitQuotedWords("# none", host::kResourceWords, out, why));
  EXPECT_TRUE(out.words.empty());
  EXPECT_TRUE(out.starts.empty());
  EXPECT_EQ(out.end, 0u);
}

}  // namespace
