// The log's two forms read back by a strict reader (LogLines.h): any value,
// quotes, newlines, control characters and Hangul in every field, comes back
// as written; and every request's lines carry its id, the client's when it
// is sane, which the answer returns.
#include "Log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;

const std::string kIdentity = "4c4d3e2f-1a2b-4c5d-8e9f-0123456789ab::8";

const std::vector<std::string> kValues = {
    "plain",
    "",
    "two words",
    "say \"hi\"",
    "back\\slash",
    "line\nbreak",
    "cr\rlf\r\n",
    "tab\there",
    std::string("nul\0byte", 8),
    "\x01\x1f\x7f",
    "key=value",
    "시험 문서 \"제1회\"\n수학.hml",
    "emoji 😀 and ＄",
    "C1 \xC2\x85 next line",
    "\\\"\\n",  // what an escape looks like, as text
    std::string(300, 'x'),
};

std::chrono::system_clock::time_point At(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(Log, TimesAreUtcWithMilliseconds) {
  EXPECT_EQ(IsoTimeMs(At(1798851723456)), "2027-01-02T01:02:03.456Z");
  EXPECT_EQ(IsoTimeMs(At(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoTimeMs(At(1798851723000)), "2027-01-02T01:02:03.000Z");
}

TEST(Log, EveryValueReadsBackInBothForms) {
  LogFields fields;
  for (size_t i = 0; i < kValues.size(); ++i)
    fields.push_back(LogText("field_" + std::to_string(i), kValues[i]));
  fields.push_back(LogNumber("count", -42));
  for (const std::string& event : {std::string("request"), kValues[11], kValues[5]}) {
    for (LogFormat format : {LogFormat::Text, LogFormat::Json}) {
      bool json = format == LogFormat::Json;
      SCOPED_TRACE(json ? "json" : "text");
      std::string line = FormatLogLine(format, At(1798851723456), LogLevel::Warn, event, fields);
      // One line: the only line feed ends it, and no raw control character is in it.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
      for (size_t i = 0; i + 1 < line.size(); ++i)
        ASSERT_GE(static_cast<unsigned char>(line[i]), 0x20) << "at " << i << ": " << line;
      LogLine got = json ? ParseJsonLog(line) : ParseTextLog(line);
      EXPECT_EQ(got.time, "2027-01-02T01:02:03.456Z");
      EXPECT_EQ(got.level, "warn");
      ASSERT_EQ(got.fields.size(), fields.size() + 1) << line;
      EXPECT_EQ(got["event"], event);
      for (const auto& f : fields) EXPECT_EQ(got[f.key], f.value) << f.key << " in " << line;
      // Hangul stays as it is, readable in the journal.
      EXPECT_NE(line.find("시험 문서"), std::string::npos);
    }
  }
  // Plain values are written bare, the rest quoted.
  std::string text = FormatLogLine(LogFormat::Text, At(0), LogLevel::Info, "e",
                                   {LogText("a", "w.hml"), LogText("b", ""), LogText("c", "x y")});
  EXPECT_EQ(text, "1970-01-01T00:00:00.000Z info event=e a=w.hml b=\"\" c=\"x y\"\n");
  std::string json = FormatLogLine(LogFormat::Json, At(0), LogLevel::Error, "e",
                                   {LogText("a", "w.hml"), LogNumber("n", 7)});
  EXPECT_EQ(json,
            "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"error\",\"event\":\"e\","
            "\"a\":\"w.hml\",\"n\":7}\n");
}

// Bytes that are not UTF-8 come back as they were from the text form; JSON,
// which holds only Unicode, gives U+FFFD for each.
TEST(Log, BytesThatAreNotUtf8) {
  std::string bytes = "cp949 \xBD\xC3\xC7\xE8 \xED\xA0\x80 \xC0\xAF end";
  LogFields fields = {LogText("file", bytes)};
  LogLine text = ParseTextLog(FormatLogLine(LogFormat::Text, At(0), LogLevel::Info, "e", fields));
  EXPECT_EQ(text["file"], bytes);
  LogLine json = ParseJsonLog(FormatLogLine(LogFormat::Json, At(0), LogLevel::Info, "e", fields));
  EXPECT_EQ(
      json["file"],
      "cp949 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF"
      "\xBD \xEF\xBF\xBD\xEF\xBF\xBD end");
}

// The reader refuses what the form does not allow, so that the tests above
// cannot pass on a lenient reading.
TEST(Log, TheReaderIsStrict) {
  const char* text[] = {
      "2027-01-02T01:02:03Z info event=e\n",                  // no milliseconds
      "2027-01-02T01:02:03.456Z debug event=e\n",             // no such level
      "2027-01-02T01:02:03.456Z info event=e",                // no line feed
      "2027-01-02T01:02:03.456Z info a=1 event=e\n",          // event not first
      "2027-01-02T01:02:03.456Z info event=e a=two words\n",  // a blank in a bare value
      "2027-01-02T01:02:03.456Z info event=e a=\"open\n",     // quote not closed
      "2027-01-02T01:02:03.456Z info event=e a=\"x\ny\"\n",   // a raw line feed
      "2027-01-02T01:02:03.456Z info event=e a=\"\\q\"\n",    // no such escape
      "2027-01-02T01:02:03.456Z info event=e a=say\"hi\"\n",  // a quote in a bare value
      "2027-01-02T01:02:03.456Z info event=e  a=1\n",         // two blanks
      "2027-01-02T01:02:03.456Z info event=e a=\n",           // an empty bare value
      "2027-01-02T01:02:03.456Z info event=e A=1\n",          // not a key
  };
  for (const char* line : text) EXPECT_THROW(ParseTextLog(line), std::invalid_argument) << line;
  const char* json[] = {
      "{\"time\":\"2027-01-02T01:02:03.456Z\",\"level\":\"info\",\"event\":\"e\"}x\n",
      "{\"level\":\"info\",\"time\":\"2027-01-02T01:02:03.456Z\",\"event\":\"e\"}\n",
      "{\"time\":\"2027-01-02T01:02:03.456Z\",\"level\":\"info\",\"event\":\"e\",\"a\":1,\"a\":2}"
      "\n",
      "{\"time\":\"2027-01-02T01:02:03.456Z\",\"level\":\"info\",\"event\":\"e\",\"a\":\"x\ty\"}\n",
      "{\"time\":\"2027-01-02T01:02:03.456Z\",\"level\":\"info\",\"event\":\"e\",\"a\":01}\n",
      "{\"time\":\"2027-01-02T01:02:03.456Z\",\"level\":\"info\",\"event\":\"e\",\"a\":\"\\ud800\"}"
      "\n",
  };
  for (const char* line : json) EXPECT_THROW(ParseJsonLog(line), std::invalid_argument) << line;
}

TEST(Log, RequestIdsAreSaneTokens) {
  for (const char* sane : {"a", "kelvo-test-1234", "0af.B_c:d-e",
                           "1234567890123456789012345678901234567890123456789012345678901234"})
    EXPECT_EQ(RequestIdFrom(sane), sane);
  for (const char* insane :
       {"", "bad id with spaces", "x/y", "a\"b",
        "12345678901234567890123456789012345678901234567890123456789012345", "시험", "a\nb"}) {
    std::string id = RequestIdFrom(insane);
    EXPECT_NE(id, insane);
    EXPECT_TRUE(SaneRequestId(id)) << id;
  }
  std::set<std::string> made;
  for (int i = 0; i < 1000; ++i) made.insert(NewRequestId());
  EXPECT_EQ(made.size(), 1000u);
}

// The lines a server writes, collected.
class Lines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Once there are n request lines (each written after its answer is sent).
  std::vector<LogLine> Parsed(bool json, size_t requests) {
    for (int i = 0; i < 1000; ++i) {
      std::vector<LogLine> all;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_) all.push_back(json ? ParseJsonLog(l) : ParseTextLog(l));
      }
      size_t n = 0;
      for (const auto& l : all) n += l["event"] == "request";
      if (n >= requests) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string HeaderOf(const RawAnswer& a, const std::string& name) {
  size_t at = a.headers.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return a.headers.substr(at, a.headers.find("\r\n", at) - at);
}

TEST(Log, EachRequestsLinesCarryItsIdInBothForms) {
  for (LogFormat format : {LogFormat::Text, LogFormat::Json}) {
    bool json = format == LogFormat::Json;
    SCOPED_TRACE(json ? "json" : "text");
    Lines lines;
    ServerOptions options;
    options.logFormat = format;
    options.logLine = lines.Sink();
    RunningServer server(options);

    // A path of Hangul, quote, line feed and backslash, percent-encoded.
    RawAnswer stray = SendRaw(server.port(),
                              "GET /%ED%95%9C%EA%B8%80%22%0A%5C HTTP/1.1\r\nHost: x\r\n"
                              "X-Request-Id: stray.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(stray.status, 404);
    EXPECT_EQ(HeaderOf(stray, "X-Request-Id"), "stray.1");
    // An id that is not a sane token is replaced; the answer says by which.
    RawAnswer replaced = SendRaw(server.port(),
                                 "GET /health HTTP/1.1\r\nHost: x\r\nX-Request-Id: not/sane\r\n"
                                 "Connection: close\r\n\r\n");
    std::string made = HeaderOf(replaced, "X-Request-Id");
    EXPECT_TRUE(SaneRequestId(made)) << replaced.headers;
    EXPECT_NE(made, "not/sane");
    // An upload whose equations are warned about: its warnings' lines too.
    std::string upload = UploadRequest(kIdentity, "C:\\w.hml", ReadFile(Fixture("warnings.hml")));
    upload.insert(upload.find("\r\n") + 2, "X-Request-Id: upload:77\r\n");
    RawAnswer converted = SendRaw(server.port(), upload);
    ASSERT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(HeaderOf(converted, "X-Request-Id"), "upload:77");
    std::string job = StatusFields(converted.body)[0];

    std::vector<LogLine> all = lines.Parsed(json, 3);
    ASSERT_FALSE(all.empty());
    std::map<std::string, std::vector<LogLine>> byId;
    for (const auto& l : all) byId[l["id"]].push_back(l);
    ASSERT_EQ(byId["stray.1"].size(), 1u);
    const LogLine& s = byId["stray.1"][0];
    EXPECT_EQ(s["path"], "/한글\"\n\\");
    EXPECT_EQ(s["status"], "404");
    EXPECT_EQ(s.level, "warn");
    ASSERT_EQ(byId[made].size(), 1u);
    EXPECT_EQ(byId[made][0]["path"], "/health");
    EXPECT_EQ(byId[made][0].level, "info");
    const auto& ofUpload = byId["upload:77"];
    ASSERT_EQ(ofUpload.size(), 5u) << "four warnings and the request";
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(ofUpload[i]["event"], "equation_warning");
      EXPECT_EQ(ofUpload[i]["job"], job);
    }
    EXPECT_EQ(ofUpload[4]["event"], "request");
    EXPECT_EQ(ofUpload[4]["job"], job);
    EXPECT_EQ(ofUpload[4]["file"], "w.hml");
    EXPECT_EQ(all.size(), 7u) << "no line about these requests without its id";
  }
}

}  // namespace
}  // namespace kelvo::server
