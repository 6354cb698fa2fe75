// The answer's status line and its equations. Equation names carry the local
// time of the call, so they are checked against the clock read just before
// and just after it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "conversion/AnswerParsing.h"
#include "runtime/Events.h"

namespace {

// yyyyMMddHHmmss.
std::wstring Digits(const SYSTEMTIME& t) {
  // Fourteen digits and the terminating NUL take 15 of the 16 units, so a four-digit year fits.
  wchar_t text[16];
  swprintf(text, 16, L"%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
  return text;
}

// The digits of a time the extraction has read; "" when it holds none.
std::wstring Digits(const IDTime& time) {
  int32 y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!time.GetTime(&y, &mo, &d, &h, &mi, &s)) return L"";
  // The two fixed zeros are the day of the week and the milliseconds, which the other Digits never
  // reads. The casts are there because a braced list allows no narrowing from int32 to WORD.
  SYSTEMTIME t{
      static_cast<WORD>(y),  static_cast<WORD>(mo), 0, static_cast<WORD>(d), static_cast<WORD>(h),
      static_cast<WORD>(mi), static_cast<WORD>(s),  0};
  return Digits(t);
}

// Every "eqn-<digits>_" prefix a name made between two clock readings may carry.
class Clock {
 public:
  // Start has to come right before the call under test and Stop right after it: Stop reads fBefore
  // and fills fStamps, and Allows only looks in that set.
  void Start() { GetLocalTime(&fBefore); }
  // Collects one prefix for each whole second the call may have fallen in. A call from 10:00:59.9
  // to 10:01:00.2 allows the stamps ending in 100059 and 100100, so a test does not fail when the
  // clock turns over during it.
  void Stop() {
    SYSTEMTIME after;
    GetLocalTime(&after);
    // FILETIME counts 100 ns steps in one plain number, so adding a second carries over minutes,
    // midnight and month ends without calendar code. Both conversions leave the time zone alone,
    // so local time comes back as local time.
    FILETIME a, b;
    SystemTimeToFileTime(&fBefore, &a);
    SystemTimeToFileTime(&after, &b);
    ULARGE_INTEGER from{{a.dwLowDateTime, a.dwHighDateTime}},
        to{{b.dwLowDateTime, b.dwHighDateTime}};
    // Back to the start of the second, 10,000,000 steps of 100 ns. Without this, a start at .9 and
    // an end at .2 of the next second would step straight past the end and miss that second's
    // stamp.
    from.QuadPart -= from.QuadPart % 10000000;
    for (ULONGLONG t = from.QuadPart; t <= to.QuadPart; t += 10000000) {
      FILETIME f{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
      SYSTEMTIME s;
      FileTimeToSystemTime(&f, &s);
      fStamps.insert(L"eqn-" + Digits(s) + L"_");
    }
  }
  bool Allows(const std::wstring& prefix) const { return fStamps.count(prefix) != 0; }
  size_t Seconds() const { return fStamps.size(); }

 private:
  SYSTEMTIME fBefore;
  std::set<std::wstring> fStamps;
};

// Holds the result with the time stamps taken out of text and sources, so that both compare with
// fixed expected values whatever the clock says.
struct Extracted {
  std::wstring text;                  // placeholders shown as <<#n>>
  std::vector<std::wstring> sources;  // by counter, from 1
  std::vector<std::wstring> order;    // table keys as iterated
};

// Runs ExtractEquations and checks every name: "eqn-" + a time of the call
// + "_" + counter + ".eps", each used once in the text and once in the table.
Extracted Extract(const std::wstring& answer, const std::wstring& before = L"") {
  PMString output(before);
  EquationTable table;
  Clock clock;
  clock.Start();
  ExtractEquations(PMString(answer), output, table, L'$');
  clock.Stop();

  Extracted got;
  std::wstring out = output.GetWString();
  std::vector<std::wstring> names;
  for (size_t at = 0; at < out.size();) {
    // Copies the text piece by piece, swapping each name for its number. From
    // "a<<eqn-..._1.eps>>b" the first round yields "a<<#1>>" and moves at to the "b"; the next
    // finds no further mark and copies the tail.
    size_t open = out.find(L"<<eqn-", at);
    if (open == std::wstring::npos) {
      got.text += out.substr(at);
      break;
    }
    size_t close = out.find(L">>", open);
    // EXPECT rather than ASSERT here and below, since gtest's ASSERT macros need a function that
    // returns void.
    EXPECT_NE(close, std::wstring::npos);
    std::wstring name = out.substr(open + 2, close - open - 2);
    names.push_back(name);
    got.text += out.substr(at, open - at) + L"<<#" + std::to_wstring(names.size()) + L">>";
    at = close + 2;
  }
  // The table started empty, so equal counts, together with the lookup of each name below, mean
  // that no entry lacks its placeholder and no name was used twice.
  EXPECT_EQ(table.size(), names.size());
  for (size_t k = 0; k < names.size(); ++k) {
    const std::wstring& name = names[k];
    std::wstring suffix = L"_" + std::to_wstring(k + 1) + L".eps";
    // The length is compared first: on a shorter name the subtraction would wrap round and compare
    // would throw.
    EXPECT_TRUE(name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        << name.c_str();
    // The + 1 keeps the "_" that begins the suffix, as the Clock's prefixes end in it.
    // "eqn-20260102030405_1.eps" has 24 units and its suffix 6, so the first 19 are looked up.
    EXPECT_TRUE(clock.Allows(name.substr(0, name.size() - suffix.size() + 1)))
        << "not a time of the call: " << PMString(name).GetUtf8String();
    auto entry = table.find(PMString(name));
    if (entry == table.end()) {
      ADD_FAILURE() << "no table entry for " << PMString(name).GetUtf8String();
      // The source is left out, which makes the list shorter, so the caller's comparison of
      // sources fails too.
      continue;
    }
    got.sources.push_back(entry->second.GetWString());
  }
  for (const auto& entry : table) got.order.push_back(entry.first.GetWString());
  return got;
}

// Expected text uses the numbered placeholders of Extracted, and expected sources include the "$"
// put around each body.
struct ExtractCase {
  const char* what;
  std::wstring answer;
  std::wstring text;
  std::vector<std::wstring> sources;
};

// The rows pin down the grammar. Outside an equation a "$" takes the next character away with it,
// and only "$1" opens an equation; inside, the next "$" closes it and swallows one more character,
// whatever that is. So "5$ and $x" loses "$ " and "$x" and leaves "5and ". An opening mark without
// a closing one is dropped, but its body stays in the text.
TEST(ExtractEquations, Table) {
  const ExtractCase cases[] = {
      {"empty answer", L"", L"", {}},
      {"no delimiter",
       L"plain \uD55C\uAE00 text\r\nline two\r",
       L"plain \uD55C\uAE00 text\r\nline two\r",
       {}},
      {"open and close marks", L"a$1x+y$1b", L"a<<#1>>b", {L"$x+y$"}},
      {"the character after the closing $ is consumed", L"a$1x$bc", L"a<<#1>>c", {L"$x$"}},
      {"closing $ at the very end", L"a$1x$", L"a<<#1>>", {L"$x$"}},
      {"lone $ at the end", L"abc$", L"abc", {}},
      {"$ with another character", L"5$ and $x", L"5and ", {}},
      {"paired $ outside equations", L"a$$b", L"ab", {}},
      {"$2 is not an opening mark", L"$2x", L"x", {}},
      {"empty body", L"$1$", L"<<#1>>", {L"$$"}},
      {"unterminated equation", L"ab$1cd", L"abcd", {}},
      {"opening mark at the end", L"ab$1", L"ab", {}},
      {"unterminated after a closed one", L"$1a$1b$1cd", L"<<#1>>bcd", {L"$a$"}},
      {"$1 inside an equation closes it", L"$1a$1b$1", L"<<#1>>b", {L"$a$"}},
      {"line breaks and spaces in the body", L"x$1a\r\n b $ y", L"x<<#1>>y", {L"$a\r\n b $"}},
      {"three equations in text order",
       L"p$1e1$1q$1e2$1r$1e3$1s",
       L"p<<#1>>q<<#2>>r<<#3>>s",
       {L"$e1$", L"$e2$", L"$e3$"}},
      {"hangul and astral text",
       L"\uD55C$1\uAE00^2$1\U0001F600",
       L"\uD55C<<#1>>\U0001F600",
       {L"$\uAE00^2$"}},
      {"equations in the status line", L"ab$1q$1/c\r\nbody", L"ab<<#1>>/c\r\nbody", {L"$q$"}},
  };
  for (const auto& c : cases) {
    Extracted got = Extract(c.answer);
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_EQ(got.sources, c.sources) << c.what;
  }
}

TEST(ExtractEquations, AppendsToTheOutputText) {
  Extracted got = Extract(L"a$1x$1b", L"kept:");
  EXPECT_EQ(got.text, L"kept:a<<#1>>b");
}

// The sources come back by counter and the keys in table order, so the two checks below see
// different sequences: 1, 2, 3, ... for the first and 1, 10, 11, 12, 2, ... for the second.
TEST(ExtractEquations, TenOrMoreEquationsIterateInStringOrder) {
  std::wstring answer;
  for (int k = 1; k <= 12; ++k)
    answer += L"t" + std::to_wstring(k) + L"$1e" + std::to_wstring(k) + L"$1";
  Extracted got = Extract(answer);
  // An ASSERT, because the loop below indexes all twelve entries.
  ASSERT_EQ(got.sources.size(), 12u);
  for (int k = 1; k <= 12; ++k) EXPECT_EQ(got.sources[k - 1], L"$e" + std::to_wstring(k) + L"$");
  EXPECT_TRUE(std::is_sorted(got.order.begin(), got.order.end()));
  // One stamp for the whole answer, so _10 sorts before _2.
  std::vector<std::wstring> sameSecond;
  std::wstring prefix = got.order[0].substr(0, got.order[0].find(L'_') + 1);
  EXPECT_EQ(prefix.size(), 19u) << "eqn- + 14 digits + _";
  for (int k : {1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9})
    sameSecond.push_back(prefix + std::to_wstring(k) + L".eps");
  EXPECT_EQ(got.order, sameSecond);
}

// A time that is already set is used as it stands, so the names can be written out in full here.
// An unset one is filled with the time read from the clock, and the caller gets back the very time
// the names carry.
TEST(ExtractEquations, AGivenStampNamesEveryEquationAndAnUnsetOneIsFilledIn) {
  IDTime given;
  given.SetTime(2026, 1, 2, 3, 4, 5);
  PMString output;
  EquationTable table;
  ExtractEquations(PMString(L"a$1x$1b$1y$1"), output, table, L'$', &given);
  EXPECT_EQ(output.GetWString(), L"a<<eqn-20260102030405_1.eps>>b<<eqn-20260102030405_2.eps>>");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.begin()->first.GetWString(), L"eqn-20260102030405_1.eps");

  IDTime unset;
  PMString again;
  EquationTable other;
  Clock clock;
  clock.Start();
  ExtractEquations(PMString(L"$1x$1"), again, other, L'$', &unset);
  clock.Stop();
  ASSERT_TRUE(unset.IsSet());
  EXPECT_TRUE(clock.Allows(L"eqn-" + Digits(unset) + L"_"));
  EXPECT_EQ(again.GetWString(), L"<<eqn-" + Digits(unset) + L"_1.eps>>");

  // The output and table of the previous call are passed again; nothing in them is looked at here,
  // just whether the time stayed unset.
  IDTime none;  // no equation: no time is read
  ExtractEquations(PMString(L"plain"), again, other, L'$', &none);
  EXPECT_FALSE(none.IsSet());
}

// The table is filled in name order, which the counters' digits give: where
// a counter gains a digit the order jumps (..., 1, 10, 100, 1000, 1001, ...,
// 101, ...). Each count is run into an empty table and into one holding
// the caller's entries: names of the same stamp in between, before and
// after, some of them ours (replaced). The result must be the map a plain
// insert of every name in text order makes.
TEST(ExtractEquations, NamesAcrossDigitBoundariesFillTheTableAsTheMapOrdersThem) {
  const std::wstring stamp = L"eqn-20260102030405_";
  // Suffixes chosen to collide or nearly collide with our names. "1.eps", "99.eps" and "1000.eps"
  // are our own names once count reaches them and get replaced; "100", "10.eps.bak", "5.eps~" and
  // "999.eps0" are shorter or longer than one of ours and must survive beside it.
  const std::wstring callers[] = {L"",       L"1.eps",    L"10.eps.bak", L"100",     L"9",
                                  L"99.eps", L"1000.eps", L"5.eps~",     L"999.eps0"};
  // Counts on both sides of each new digit, as that is where string order and number order part.
  // For 11 the string order is 1, 10, 11, 2, ..., 9; for 9 the two are still the same.
  for (int count : {1, 9, 10, 11, 99, 100, 101, 999, 1000, 1001, 10001}) {
    std::wstring answer, text;
    for (int k = 1; k <= count; ++k) {
      answer += L"t$1e" + std::to_wstring(k) + L"$1";
      text += L"t<<" + stamp + std::to_wstring(k) + L".eps>>";
    }
    for (bool withCallers : {false, true}) {
      EquationTable table, want;
      if (withCallers) {
        for (const std::wstring& suffix : callers)
          table[PMString(stamp + suffix)] = PMString("caller");
        // "eqn-" is the beginning of each of our names and so sorts before them; the stamp one
        // second later sorts after them.
        table[PMString("eqn-")] = PMString("caller");
        table[PMString(L"eqn-20260102030406_1.eps")] = PMString("caller");
        want = table;
      }
      // The reference result, one ordinary insert for each name, made after the caller's entries
      // were copied so that both maps start from the same content.
      for (int k = 1; k <= count; ++k)
        want.insert_or_assign(PMString(stamp + std::to_wstring(k) + L".eps"),
                              PMString(L"$e" + std::to_wstring(k) + L"$"));
      IDTime given;
      given.SetTime(2026, 1, 2, 3, 4, 5);
      PMString output;
      ExtractEquations(PMString(answer), output, table, L'$', &given);
      EXPECT_EQ(output.GetWString(), text) << count;
      EXPECT_TRUE(table == want) << count << (withCallers ? " with the caller's entries" : "");
      // Computed texts, not string keys; a caller's key that is replaced stays.
      for (const auto& entry : table) {
        // An entry that still says "caller" was made by this test, so its flag tells nothing about
        // the extraction.
        if (entry.second.GetWString() == L"caller") continue;
        ASSERT_FALSE(entry.second.IsTranslatable()) << count;
        if (!withCallers) {
          ASSERT_FALSE(entry.first.IsTranslatable()) << count;
        }
      }
    }
  }
}

// One row for each carry: none, into the minute, into the day, onto a leap day (2028), past the
// end of a 28-day February (2026) and into the next year.
TEST(NextSecond, CarriesIntoEveryField) {
  struct {
    int from[6], to[6];
  } cases[] = {
      {{2026, 12, 18, 17, 4, 15}, {2026, 12, 18, 17, 4, 16}},
      {{2026, 12, 18, 17, 4, 59}, {2026, 12, 18, 17, 5, 0}},
      {{2026, 12, 18, 23, 59, 59}, {2026, 12, 19, 0, 0, 0}},
      {{2028, 2, 28, 23, 59, 59}, {2028, 2, 29, 0, 0, 0}},
      {{2026, 2, 28, 23, 59, 59}, {2026, 3, 1, 0, 0, 0}},
      {{2026, 12, 31, 23, 59, 59}, {2027, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    IDTime from;
    from.SetTime(c.from[0], c.from[1], c.from[2], c.from[3], c.from[4], c.from[5]);
    IDTime want;
    want.SetTime(c.to[0], c.to[1], c.to[2], c.to[3], c.to[4], c.to[5]);
    EXPECT_TRUE(NextSecond(from) == want)
        << c.from[0] << "-" << c.from[1] << "-" << c.from[2] << " " << c.from[3] << ":" << c.from[4]
        << ":" << c.from[5];
  }
}

// The answer has 11 units. "a" and "b" are positions 1 and 2, the equation with both its marks
// takes 3 to 9, "c" and "d" are 10 and 11. The bar goes from 2 straight to 9, the end of the
// closing mark.
TEST(ExtractEquations, ProgressBarSkipsThePositionsInsideEquations) {
  // The event record is shared by the whole process: it is cleared before the call so that just
  // this bar is counted, and again at the end for the tests that follow.
  host::EventRecord::Instance().Clear();
  PMString output;
  EquationTable table;
  ExtractEquations(PMString(L"ab$1xyz$1cd"), output, table, L'$');
  std::vector<std::string> phases;
  std::vector<int64> positions;
  auto events = host::EventRecord::Instance().OfKind("progress");
  for (const auto& e : events) {
    phases.push_back(e.GetString("phase"));
    if (e.GetString("phase") == "position") positions.push_back(e.GetInteger("value"));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].GetString("title"),
            "0x197a00kInsertBuildTitleKey");  // no string table loaded here
  EXPECT_EQ(events[0].GetInteger("min"), 0);
  EXPECT_EQ(events[0].GetInteger("max"), 11);
  EXPECT_EQ(events[1].GetString("text"), "0x197a00kInsertBuildTaskKey");
  EXPECT_EQ(phases.front(), "open");
  EXPECT_EQ(phases.back(), "close");
  EXPECT_EQ(positions, (std::vector<int64>{1, 2, 9, 10, 11}));  // ends at its maximum

  host::EventRecord::Instance().Clear();
  // Even an empty answer opens a bar, with the range 0 to 0, and closes it again without a
  // position in between.
  ExtractEquations(PMString(), output, table, L'$');
  events = host::EventRecord::Instance().OfKind("progress");
  ASSERT_EQ(events.size(), 3u);  // open, task, close
  EXPECT_EQ(events[0].GetInteger("max"), 0);
  EXPECT_EQ(events[2].GetString("phase"), "close");
  host::EventRecord::Instance().Clear();
}

// Runs longer than 1024 units tell the bar every 1024th position in them,
// then their last one. The bar of 5005 positions shows hundredths, so it
// reports the first position of each hundredth it is told of: 2500 stays in
// the hundredth of 2499, and 2505 (after the equation) starts the next; the
// bar ends at its maximum.
TEST(ExtractEquations, ProgressBarMovesThroughLongRuns) {
  host::EventRecord::Instance().Clear();
  PMString output;
  EquationTable table;
  ExtractEquations(PMString(std::wstring(2500, L'a') + L"$1x$1" + std::wstring(2500, L'b')), output,
                   table, L'$');
  std::vector<int64> positions;
  for (const auto& e : host::EventRecord::Instance().OfKind("progress"))
    if (e.GetString("phase") == "position") positions.push_back(e.GetInteger("value"));
  // The range is 2500 + 5 + 2500 = 5005. In whole hundredths, 2499 and 2500 both give 49 and 2505
  // gives 50, so 2500 does not show up and 2505 does.
  EXPECT_EQ(positions, (std::vector<int64>{1024, 2048, 2499, 2505, 3072, 4096, 5004, 5005}));
  host::EventRecord::Instance().Clear();
}

struct SplitCase {
  const char* what;
  std::wstring answer;
  std::vector<std::wstring> fields;
};

// The status line ends at the first CR or LF, and that character stays on the last field; the LF
// of a CR LF pair is not taken. Empty fields between separators are kept, but a separator that
// ends the text adds no empty field after it: "a/b/" gives two fields, while "x/" followed by CR
// LF gives "x" and the CR.
TEST(SplitStatusLine, Table) {
  const SplitCase cases[] = {
      {"empty answer", L"", {}},
      {"CR LF line end", L"abc/def//20190131\r\nbody/x", {L"abc", L"def", L"", L"20190131\r"}},
      {"CR first", L"\rabc/def", {L"\r"}},
      {"LF alone", L"a/b\nc/d", {L"a", L"b\n"}},
      {"no separator", L"whole line\r\nrest", {L"whole line\r"}},
      {"no line end at all", L"a/b", {L"a", L"b"}},
      {"trailing separator", L"a/b/", {L"a", L"b"}},
      {"separator alone", L"/", {L""}},
      {"separator before the line end", L"x/\r\n", {L"x", L"\r"}},
      {"equations are not special here", L"a$1q$1/b\r\n", {L"a$1q$1", L"b\r"}},
      {"hangul fields", L"\uD55C/\uAE00\r", {L"\uD55C", L"\uAE00\r"}},
  };
  for (const auto& c : cases) {
    // A new list for each row, because SplitStatusLine adds to what the list already holds.
    StatusFields fields;
    SplitStatusLine(PMString(c.answer), fields, L'/');
    std::vector<std::wstring> got;
    for (const auto& f : fields) got.push_back(f.GetWString());
    EXPECT_EQ(got, c.fields) << c.what;
  }
}

TEST(SplitStatusLine, AppendsToTheFieldsGiven) {
  StatusFields fields;
  fields.push_back(PMString("kept"));
  SplitStatusLine(PMString("a/b\r\n"), fields, L'/');
  ASSERT_EQ(fields.Length(), 3);
  EXPECT_EQ(fields[0].GetWString(), L"kept");
  EXPECT_EQ(fields[2].GetWString(), L"b\r");
}

// Checked through the same prefix form as the equation names, to the second, so a clock that turns
// over during the call is allowed for.
TEST(GetCurrentLocalTime, IsTheLocalClock) {
  Clock clock;
  clock.Start();
  IDTime now = GetCurrentLocalTime();
  clock.Stop();
  ASSERT_TRUE(now.IsSet());
  EXPECT_TRUE(clock.Allows(L"eqn-" + Digits(now) + L"_"));
}

}  // namespace
