/*
 * Checks how host events turn into JSON, how the shared event record keeps them and hands them on,
 * and how a journal writes them to disk. An event is built by chained Set calls, then either
 * serialised directly or posted to the one EventRecord instance, which stores it, calls the
 * listeners and feeds an open journal. Because that record is shared by the tests, the fixture
 * empties it before and after each one.
 */
#include <gtest/gtest.h>

#include "runtime/Events.h"
#include "testsupport/Files.h"

namespace {

using host::EventRecord;
using host::EventValue;
using host::HostEvent;

class Events : public ::testing::Test {
 protected:
  void SetUp() override { EventRecord::Instance().Clear(); }
  void TearDown() override { EventRecord::Instance().Clear(); }
};

TEST_F(Events, JsonKeepsFieldOrderAndEscapes) {
  HostEvent e("dialog");
  e.Set("kind", "open-file")
      .Set("title", PMString(L"\uD55C\uAE00 \"q\"\\"))
      .Set("filters", EventValue::Array(
                          {EventValue::Object({{"name", "Hml file(hml)"}, {"extension", "hml"}})}))
      .Set("answer", nullptr)
      .Set("count", 3)
      .Set("ok", true)
      .Set("big", int64(-9000000000LL));
  // The Korean title comes out as plain UTF-8 bytes, while the quotes and the backslash in it are
  // escaped.
  EXPECT_EQ(e.ToJson(),
            "{\"event\":\"dialog\",\"kind\":\"open-file\",\"title\":\"\xED\x95\x9C\xEA\xB8\x80 "
            "\\\"q\\\"\\\\\","
            "\"filters\":[{\"name\":\"Hml "
            "file(hml)\",\"extension\":\"hml\"}],\"answer\":null,\"count\":3,"
            "\"ok\":true,\"big\":-9000000000}");
  e.Set("count", 4);  // replaced in place
  // With kind at 0, then title, filters and answer, count sits at 4, so the event's own kind
  // "dialog" takes no place in Fields().
  EXPECT_EQ(e.Fields()[4].first, "count");
  EXPECT_EQ(e.GetInteger("count"), 4);
}

TEST_F(Events, JsonStringsAreAlwaysValid) {
  // Inputs with control bytes pass an explicit length, as a plain literal would end at the NUL.
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD (EF BF BD): the cut pair ED
  // 95 gives two, the surrogate ED A0 80 three.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("z\0z", 3), "\"z\\u0000z\""},
      {"\xED\x95\x9C", "\"\xED\x95\x9C\""},
      {"bad\xC7\xD1", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},  // CP949 bytes are not UTF-8
      {"cut\xED\x95", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(EventValue(c.in).ToJson(), c.out) << c.in;
}

TEST_F(Events, RecordedInOrderAndHandedToListeners) {
  std::vector<std::string> heard;
  int32 id =
      EventRecord::Instance().AddListener([&](const HostEvent& e) { heard.push_back(e.Kind()); });
  // The exception must not escape from Post, nor keep the event out of the record.
  int32 thrower = EventRecord::Instance().AddListener(
      [](const HostEvent&) { throw std::runtime_error("listener fault"); });
  EventRecord::Instance().Post(HostEvent("alert").Set("text", "one"));
  EventRecord::Instance().Post(HostEvent("script").Set("path", "x"));
  EventRecord::Instance().RemoveListener(id);
  EventRecord::Instance().RemoveListener(thrower);
  EventRecord::Instance().Post(HostEvent("alert").Set("text", "two"));

  // The third event came after both listeners were removed, so two were heard while three were
  // recorded.
  EXPECT_EQ(heard, (std::vector<std::string>{"alert", "script"}));
  auto all = EventRecord::Instance().Events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Kind(), "script");
  auto alerts = EventRecord::Instance().OfKind("alert");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].GetString("text"), "two");
}

TEST_F(Events, JournalWritesOneLinePerEvent) {
  testsupport::TempFolder temp;
  std::wstring path = temp / L"journal.jsonl";
  const std::string expected =
      "{\"event\":\"alert\",\"text\":\"\xED\x95\x9C\\nline\"}\n{\"event\":\"leak\",\"held\":[]}\n";
  {
    host::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(PMString(path), &error)) << error;
    EventRecord::Instance().Post(HostEvent("alert").Set("text", PMString(L"\uD55C\nline")));
    EventRecord::Instance().Post(HostEvent("leak").Set("held", EventValue::Array({})));
    // Read while the journal is still open: each line must reach the file during Post, not only at
    // close.
    EXPECT_EQ(testsupport::ReadFile(path), expected);
  }
  EventRecord::Instance().Post(HostEvent("alert"));  // after close: not written
  EXPECT_EQ(testsupport::ReadFile(path), expected);

  host::EventJournal bad;
  std::string error;
  EXPECT_FALSE(bad.Open(PMString(temp / L"no\\such\\journal"), &error));
  EXPECT_NE(error.find("cannot write the journal"), std::string::npos);
}

}  // namespace
