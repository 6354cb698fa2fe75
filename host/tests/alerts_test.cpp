/*
 * Checks what alerts and progress bars leave in the shared event record, and separately how IDTime
 * stores its fields. Before each test the fixture empties the record and loads a small set of
 * translations; the tests then make the UI calls and read the events back by kind. Record, string
 * tables and settings are process-wide, so they are reset afterwards to keep one test from
 * affecting the next.
 */
#include <gtest/gtest.h>

#include "host/Alerts.h"
#include "host/Time.h"
#include "runtime/Events.h"
#include "runtime/HostSettings.h"
#include "runtime/StringTables.h"

namespace {

using host::EventRecord;
using host::HostEvent;

class Shown : public ::testing::Test {
 protected:
  void SetUp() override {
    EventRecord::Instance().Clear();
    auto& tables = host::StringTables::Instance();
    tables.Clear();
    tables.Add("en_US", PMString("0x197a00kTitleKey"), PMString("Building"));
    tables.Add("en_US", PMString("0x197a00kTaskKey"), PMString("Equations"));
    // The title alone gets a Korean entry, which leaves kTaskKey as the untranslated case once the
    // locale is ko_KR.
    tables.Add("ko_KR", PMString("0x197a00kTitleKey"), PMString(L"\uD55C"));
    tables.Add("en_US", PMString("0x197a00kFileKey"), PMString("Cannot read ^1."));
    host::HostSettings::Instance().SetLocale("en_US");
  }
  void TearDown() override {
    EventRecord::Instance().Clear();
    host::StringTables::Instance().Clear();
    host::HostSettings::Instance().Reset();
  }
  static std::vector<HostEvent> Progress() { return EventRecord::Instance().OfKind("progress"); }
  // Keeps the recorded order, so callers compare the sequence and not just the set of values.
  static std::vector<int64> Values(const std::vector<HostEvent>& events, const std::string& phase) {
    std::vector<int64> v;
    for (const auto& e : events)
      if (e.GetString("phase") == phase) v.push_back(e.GetInteger("value"));
    return v;
  }
};

TEST_F(Shown, AlertIsRecordedAsShown) {
  PMString answer("0x197a00kTitleKey");
  // The text looks like a key but is marked as not translatable, so it must appear literally and
  // be recorded with a null key.
  answer.SetTranslatable(kFalse);
  // Nobody presses a button here: the call returns the default button, its fifth argument, so 1
  // now and 2 for the next alert. The sixth argument is recorded as the icon.
  EXPECT_EQ(CAlert::ModalAlert(PMString("0x197a00kTitleKey"), PMString("OK"), kNullString,
                               kNullString, 1, 1),
            1);
  EXPECT_EQ(CAlert::ModalAlert(answer, PMString("OK"), PMString("Cancel"), kNullString, 2, 3), 2);
  host::HostSettings::Instance().SetLocale("ko_KR");
  CAlert::InformationAlert(PMString("0x197a00kTitleKey"));
  CAlert::InformationAlert(
      PMString("0x197a00kTaskKey"));  // no Korean entry: shown as it is, no key
  host::HostSettings::Instance().SetLocale("en_US");
  // Both texts fit "Cannot read ^1.": the first with C:\a.hml in place of ^1, the second with
  // nothing there.
  for (const char* made : {"Cannot read C:\\a.hml.", "Cannot read ."}) {
    PMString filled(made);
    filled.SetTranslatable(kFalse);
    CAlert::InformationAlert(filled);
  }
  // Starts like the pattern but lacks its closing period, so no key may be found for it.
  PMString other("Cannot read it");
  other.SetTranslatable(kFalse);
  CAlert::InformationAlert(other);

  auto alerts = EventRecord::Instance().OfKind("alert");
  // Two modal alerts, two under ko_KR, two filled texts and the one without a match.
  ASSERT_EQ(alerts.size(), 7u);
  EXPECT_EQ(alerts[0].ToJson(),
            "{\"event\":\"alert\",\"text\":\"Building\",\"key\":\"0x197a00kTitleKey\","
            "\"buttons\":[\"OK\"],\"default\":1,\"icon\":1}");
  EXPECT_EQ(alerts[1].ToJson(),
            "{\"event\":\"alert\",\"text\":\"0x197a00kTitleKey\",\"key\":null,"
            "\"buttons\":[\"OK\",\"Cancel\"],\"default\":2,\"icon\":3}");
  EXPECT_EQ(alerts[2].GetString("text"), "\xED\x95\x9C");
  EXPECT_EQ(alerts[2].GetString("key"), "0x197a00kTitleKey");
  EXPECT_EQ(alerts[3].ToJson(),
            "{\"event\":\"alert\",\"text\":\"0x197a00kTaskKey\",\"key\":null,"
            "\"buttons\":[\"OK\"],\"default\":1,\"icon\":1}");
  // A text made from a key's "^1" form names that key.
  EXPECT_EQ(alerts[4].GetString("key"), "0x197a00kFileKey");
  EXPECT_EQ(alerts[5].GetString("key"), "0x197a00kFileKey");
  // The member has to be present with a null value, which differs from its being absent.
  ASSERT_NE(alerts[6].Find("key"), nullptr);
  EXPECT_TRUE(alerts[6].Find("key")->IsNull());
}

TEST_F(Shown, ProgressBarRecordsOpenTaskPositionsAndClose) {
  {
    RangeProgressBar bar(PMString("0x197a00kTitleKey"), 0, 3, kTrue, kFalse, nullptr, 0);
    bar.SetTaskText(PMString("0x197a00kTaskKey"), kTrue);
    bar.SetPosition(1);
    // Repeating the current position adds no event, so four calls up to 3 give the three values 1,
    // 2, 3.
    bar.SetPosition(1);
    bar.SetPosition(2);
    bar.SetPosition(3);
    // Abort closes the bar at once; its destructor, at the end of the scope, must not record a
    // second "close".
    bar.Abort();
    bar.SetPosition(0);  // closed: nothing
  }
  auto events = Progress();
  std::vector<std::string> phases;
  for (const auto& e : events) phases.push_back(e.GetString("phase"));
  EXPECT_EQ(phases, (std::vector<std::string>{"open", "task", "position", "position", "position",
                                              "close"}));
  EXPECT_EQ(Values(events, "position"), (std::vector<int64>{1, 2, 3}));
  const HostEvent& open = events[0];
  EXPECT_EQ(open.GetString("title"), "Building");
  EXPECT_EQ(open.GetInteger("min"), 0);
  EXPECT_EQ(open.GetInteger("max"), 3);
  EXPECT_TRUE(open.Find("text")->IsNull());
  EXPECT_EQ(events[1].GetString("text"), "Equations");
  // The close event carries the last position reached, not the 0 sent after closing.
  EXPECT_EQ(events.back().GetInteger("value"), 3);
}

TEST_F(Shown, ABarMovedOncePerCharacterRecordsOnlyVisibleSteps) {
  const struct {
    int32 max;
    // Upper limit on position events: 101 for the long ranges, however many calls are made, and 7
    // for the range of 7, where the loop sends just 0 to 6.
    size_t atMost;
  } cases[] = {{10000000, 101}, {1000, 101}, {150, 101}, {7, 7}};
  for (const auto& c : cases) {
    EventRecord::Instance().Clear();
    {
      // The bar is destroyed before the events are read, so the last position and the close event
      // are already in the record.
      RangeProgressBar bar(PMString("t"), 0, c.max);
      for (int32 i = 0; i < c.max; ++i) bar.SetPosition(i);
    }
    auto positions = Values(Progress(), "position");
    EXPECT_LE(positions.size(), c.atMost) << c.max;
    // The lower limit, 99 for the long ranges and 6 for the range of 7, catches a bar that skips
    // too many steps.
    EXPECT_GE(positions.size(), c.atMost < 100 ? c.atMost - 1 : 99u) << c.max;
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back(), c.max - 1) << "the final position is reported";
    for (size_t i = 1; i < positions.size(); ++i) EXPECT_LT(positions[i - 1], positions[i]);
    EXPECT_EQ(Progress().back().GetString("phase"), "close");
  }
}

TEST_F(Shown, EmptyRangeAndOutOfRangePositions) {
  {
    // With start and end equal there is no progress to show, so neither position is recorded.
    RangeProgressBar empty(PMString("t"), 0, 0);
    empty.SetPosition(0);
    empty.SetPosition(5);
  }
  EXPECT_TRUE(Values(Progress(), "position").empty());
  EventRecord::Instance().Clear();
  {
    RangeProgressBar bar(PMString("t"), 10, 20);
    bar.SetPosition(50);  // shown as the end
    bar.SetPosition(-5);  // shown as the start
    // The bar stores the clamped value, not the -5 it was given.
    EXPECT_EQ(bar.GetPosition(), 10);
    bar.SetPosition(15);
  }
  EXPECT_EQ(Values(Progress(), "position"), (std::vector<int64>{20, 10, 15}));
}

TEST(IDTime, FieldsRoundTrip) {
  IDTime t;
  // A time that was never set answers kFalse and leaves the caller's variables alone; the preset
  // values would reveal an overwrite.
  int32 y = 1974, mo = 1, d = 1, h = 0, mi = 0, s = 1, w = -1;
  EXPECT_EQ(t.GetTime(&y, &mo, &d, &h, &mi, &s, &w), kFalse);
  EXPECT_EQ(y, 1974);
  EXPECT_EQ(s, 1);
  t.SetTime(2019, 1, 13, 14, 25, 19);
  EXPECT_EQ(t.GetTime(&y, &mo, &d, &h, &mi, &s, &w), kTrue);
  EXPECT_EQ(std::vector<int32>({y, mo, d, h, mi, s, w}),
            std::vector<int32>({2019, 1, 13, 14, 25, 19, 0}));  // a Sunday
  IDTime u;
  u.SetTime(2019, 1, 13, 14, 25, 19);
  EXPECT_TRUE(t == u);
  // A null pointer skips that field, so the seconds can be asked for alone.
  EXPECT_EQ(t.GetTime(nullptr, nullptr, nullptr, nullptr, nullptr, &s), kTrue);
}

}  // namespace
