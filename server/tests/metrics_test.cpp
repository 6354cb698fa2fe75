// GET /metrics: the Prometheus text format (checked by promtool where the
// setup installed it, and by a reader of our own), each family's values
// after a known sequence of requests, the connections by phase, who may
// read them.
#include "Metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;

const std::string kIdentity = "4c4d3e2f-1a2b-4c5d-8e9f-0123456789ab::8";
const char* kPromtool = "/usr/bin/promtool";

// A scrape read back: each sample by its series as written (name and
// labels), each family's type. Throws on a line that is neither.
struct Scrape {
  // The key is the whole series text, so a lookup has to give the labels in the order and with the
  // escapes the server wrote.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;

  // A missing series throws; it does not read as 0, so a check for 0 passes only when the sample
  // really is there.
  double operator[](const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end()) throw std::out_of_range("no sample " + series);
    return it->second;
  }
  bool Has(const std::string& series) const { return samples.count(series) > 0; }
};

// Reads line by line: a TYPE line opens a family, and the samples after it must belong to that
// family until the next TYPE line. A sample before the first TYPE line is refused as well, since
// the family is then still empty.
Scrape Read(const std::string& text) {
  Scrape s;
  std::istringstream in(text);
  std::string family;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      std::string type;
      t >> family >> type;
      if (s.types.count(family)) throw std::invalid_argument("family twice: " + family);
      s.types[family] = type;
      continue;
    }
    // The value is split off at the last space because a label value may hold spaces: a{b="x y"} 2
    // gives the series a{b="x y"} and the value 2.
    size_t space = line.rfind(' ');
    if (space == std::string::npos) throw std::invalid_argument("not a sample: " + line);
    std::string series = line.substr(0, space);
    std::string name = series.substr(0, series.find('{'));
    // A histogram's samples carry its family's name and a suffix, such as _bucket, _sum or _count,
    // so a name that goes on with an underscore is accepted too. Without the underscore in the
    // test, family ab would also take in the samples of abc.
    if (name != family && name.rfind(family + "_", 0) != 0)
      throw std::invalid_argument("a sample outside its family: " + line);
    if (s.samples.count(series)) throw std::invalid_argument("a series twice: " + line);
    // stod reads exponents such as 1e+20 too, and throws invalid_argument when the text does not
    // begin with a number.
    s.samples[series] = std::stod(line.substr(space + 1));
  }
  return s;
}

// promtool's verdict on an exposition: empty when it passes.
std::string PromtoolSays(const TempDir& dir, const std::string& exposition) {
  auto file = dir.path() / "scrape.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << exposition;
  auto run = RunCommand(dir, std::string(kPromtool) + " check metrics < " + file.string());
  // Output on either stream counts as a failure even with exit code 0, so a mere remark from
  // promtool fails the test too.
  return run.exit == 0 && run.out.empty() && run.err.empty()
             ? ""
             : "exit " + std::to_string(run.exit) + ": " + run.out + run.err;
}

// The status is not looked at. When there is no answer the text returned is no exposition: Read
// splits it into "(no" and "answer)" and throws, as no family is open.
std::string Fetch(const RunningServer& server, const std::string& path) {
  auto got = server.Client().Get(path.c_str());
  return got ? got->body : "(no answer)";
}

// The order matters: a first scrape as the baseline, then the known requests, then the scrape that
// is compared, and only at the end the loss of the database, after which the store can no longer
// be relied on.
TEST(Metrics, FamiliesCountAKnownSequenceOfRequests) {
  ServerOptions options;
  options.threads = 4;
  RunningServer server(options);
  auto client = server.Client();
  Scrape before = Read(Fetch(server, "/metrics"));

  std::string exam = ReadFile(std::filesystem::path(KELVO_EXAMPLES) / "exam-sample.hml");
  std::string warned = ReadFile(Fixture("warnings.hml"));
  struct Upload {
    std::string request;
    int status;
  } uploads[] = {{UploadRequest(kIdentity, "exam.hml", exam), 200},
                 {UploadRequest(kIdentity, "w.hml", warned), 200},
                 {UploadRequest(kIdentity, "memo.txt", "plain words"), 422}};
  uint64_t bodies = 0, answers = 0;
  int equations = 0, warnings = 0;
  for (const auto& u : uploads) {
    RawAnswer a = SendRaw(server.port(), u.request);
    ASSERT_EQ(a.status, u.status) << a.body;
    // Only the body is counted: the size less the head and the four bytes of the blank line. A
    // request of 500 bytes whose head ends at offset 196 adds 500 - 196 - 4 = 300.
    bodies += u.request.size() - u.request.find("\r\n\r\n") - 4;
    answers += a.body.size();
    // A converted upload's answer has the job's number as its first field. The totals come from
    // the stored jobs, so the metrics are compared with what the store recorded; the refused
    // upload adds nothing to them.
    if (a.status == 200) {
      auto job = server.store().Job(std::stoll(StatusFields(a.body)[0]));
      equations += job->equations;
      warnings += job->warnings;
    }
  }
  // With no warnings at all, the comparison with the counter below would hold as 0 = 0 and show
  // nothing.
  ASSERT_GT(warnings, 0);
  EXPECT_EQ(client.Get("/health")->status, 200);
  // Expected below under the route label "other", not under the path that was asked for.
  EXPECT_EQ(client.Get("/nowhere")->status, 404);
  // Another identity's job is none to it (and so counted, without telling which).
  EXPECT_EQ(client.Get("/jobs/1/warnings?user_info=another")->status, 404);
  // Each request is counted once its answer is sent: wait for the last.
  std::string text;
  // Up to 500 tries with 10 ms between them, some 5 s of pauses. If the series never shows up, the
  // last text goes on to the checks below, which then fail and print it.
  for (int i = 0; i < 500; ++i) {
    text = Fetch(server, "/metrics");
    if (Read(text).Has("kelvo_http_requests_total{route=\"/jobs/{id}/warnings\",status=\"404\"}"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Scrape s = Read(text);

  const std::string convert = "route=\"/cgi-bin/hml2indesign.cgi\"";
  struct {
    std::string series;
    double value;
  } expected[] = {
      {"kelvo_http_requests_total{" + convert + ",status=\"200\"}", 2},
      {"kelvo_http_requests_total{" + convert + ",status=\"422\"}", 1},
      {"kelvo_http_requests_total{route=\"/health\",status=\"200\"}", 1},
      {"kelvo_http_requests_total{route=\"other\",status=\"404\"}", 1},
      {"kelvo_http_requests_total{route=\"/jobs/{id}/warnings\",status=\"404\"}", 1},
      {"kelvo_http_request_duration_seconds_count{" + convert + "}", 3},
      {"kelvo_http_request_duration_seconds_bucket{" + convert + ",le=\"+Inf\"}", 3},
      {"kelvo_http_request_body_bytes_total{" + convert + "}", static_cast<double>(bodies)},
      {"kelvo_http_response_body_bytes_total{" + convert + "}", static_cast<double>(answers)},
      {"kelvo_refusals_total{" + convert + ",reason=\"not_xml\"}", 1},
      {"kelvo_refusals_total{route=\"other\",reason=\"no_such_path\"}", 1},
      {"kelvo_refusals_total{route=\"/jobs/{id}/warnings\",reason=\"unknown_job\"}", 1},
      {"kelvo_conversions_total{outcome=\"converted\"}", 2},
      {"kelvo_conversions_total{outcome=\"refused\"}", 1},
      {"kelvo_conversion_duration_seconds_count", 3},
      {"kelvo_equations_total", static_cast<double>(equations)},
      {"kelvo_equation_warnings_total", static_cast<double>(warnings)},
      {"kelvo_build_info{version=\"" + std::string(ServerVersion()) + "\",backend=\"sqlite\"}", 1},
      {"kelvo_workers", 4},
      {"kelvo_render_threads", 2},
      {"kelvo_render_busy", 0},
      {"kelvo_render_queue_length", 0},
      {"kelvo_worker_queue_length", 0},
      {"kelvo_retention_jobs_removed_total", 0},
  };
  // Has is asserted first so that a missing series prints the whole scrape; the operator alone
  // would throw with just the name. Exact comparison of doubles is sound here, as the values are
  // whole numbers far below 2^53.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    ASSERT_TRUE(s.Has(e.series)) << text;
    EXPECT_EQ(s[e.series], e.value);
  }
  // The scrapes before this one: each counted once its answer was out.
  EXPECT_GE(s["kelvo_http_requests_total{route=\"/metrics\",status=\"200\"}"], 1);
  EXPECT_GE(s["kelvo_workers_busy"], 1);  // this scrape's own
  // Buckets are cumulative and end at the count.
  double last = 0;
  // Each bucket also counts what the smaller ones hold, so the values may not fall from one bound
  // to the next. That +Inf equals the count, 3, is checked in the table above.
  for (const char* le : {"0.005", "0.01", "0.1", "1", "10", "60", "+Inf"}) {
    double v = s["kelvo_http_request_duration_seconds_bucket{" + convert + ",le=\"" + le + "\"}"];
    EXPECT_GE(v, last) << le;
    last = v;
  }
  struct {
    const char* family;
    const char* type;
  } types[] = {{"kelvo_http_requests_total", "counter"},
               {"kelvo_http_request_duration_seconds", "histogram"},
               {"kelvo_connections", "gauge"},
               {"kelvo_store_statements_total", "counter"},
               {"kelvo_store_errors_total", "counter"},
               {"process_resident_memory_bytes", "gauge"}};
  for (const auto& t : types) EXPECT_EQ(s.types[t.family], t.type) << t.family;
  // The store's statements ran; an error is counted when the database fails.
  const std::string statements = "kelvo_store_statements_total{backend=\"sqlite\"}";
  const std::string errors = "kelvo_store_errors_total{backend=\"sqlite\"}";
  EXPECT_GT(s[statements], before[statements]);
  EXPECT_GT(s["kelvo_store_statement_seconds_total{backend=\"sqlite\"}"], 0);
  std::string db = server.store().Path();
  // SQLite in WAL mode keeps the two side files next to the database. remove returns false for a
  // file that is not there, so a missing one does no harm.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  EXPECT_EQ(client.Get("/health")->status, 503);
  // The metrics must still be answered while the database fails; s, scraped before the files went,
  // is the baseline.
  EXPECT_GT(Read(Fetch(server, "/metrics"))[errors], s[errors]);

  if (!std::filesystem::exists(kPromtool)) {
    std::cout << "promtool is not installed (./kelvo setup installs it): the exposition is "
                 "checked by the test's own reader only\n";
    return;
  }
  TempDir dir;
  // This is the scrape from before the database was removed, the same text the values were checked
  // on.
  EXPECT_EQ(PromtoolSays(dir, text), "") << text;
}

// Connections are counted by what they are doing at the scrape.
TEST(Metrics, ConnectionsByPhase) {
  RunningServer server;
  int head = ConnectLoopback(server.port());
  // No blank line ends the headers, so this connection stays in the head phase.
  SendAll(head, "GET /health HTTP/1.1\r\nHost: x\r\n");
  int body = ConnectLoopback(server.port());
  // Two of the 100 announced bytes are sent; the server goes on waiting for the other 98.
  SendAll(body,
          "POST /cgi-bin/hml2indesign.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  int idle = ConnectLoopback(server.port());
  SendAll(idle, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the answer first makes sure the request is over; HTTP/1.1 without Connection: close
  // then leaves the connection open, waiting for the next one.
  ASSERT_NE(ReadHead(idle, std::chrono::seconds(10)).find("200 OK"), std::string::npos);
  Scrape s;
  // s is captured by reference, so each call reads the latest scrape assigned in the loop below.
  auto at = [&](const char* phase) {
    return s["kelvo_connections{phase=\"" + std::string(phase) + "\"}"];
  };
  for (int i = 0; i < 500; ++i) {
    s = Read(Fetch(server, "/metrics"));
    if (at("head") >= 1 && at("body") >= 1 && at("waiting") >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(at("head"), 1);
  EXPECT_EQ(at("body"), 1);
  EXPECT_GE(at("waiting"), 1);  // the idle one; the scrapes' own may still be closing
  EXPECT_GE(at("working"), 1);  // the scrape
  EXPECT_EQ(at("queued"), 0);
  // The three held here and the one that carries the scrape.
  EXPECT_GE(s["kelvo_connections_open"], 4);
  // At least the "ab" of the unfinished body.
  EXPECT_GE(s["kelvo_request_buffer_bytes"], 2);
  for (int fd : {head, body, idle}) close(fd);
}

TEST(Metrics, OnlyListedClientsMayReadThem) {
  ServerOptions options;
  options.metricsAllow = "10.0.0.0/8, 192.168.1.7";
  RunningServer server(options);
  auto got = server.Client().Get("/metrics");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 403);
  EXPECT_EQ(got->body.rfind("error[이 주소에서는 서버의 측정값을 볼 수 없습니다.", 0), 0u)
      << got->body;
  EXPECT_NE(got->body.find("(the metrics are not served to 127.0.0.1; --metrics-allow names the "
                           "networks that may read them)]"),
            std::string::npos)
      << got->body;
  EXPECT_EQ(got->body.find("kelvo_"), std::string::npos);
  // Other routes are for everyone, as before.
  EXPECT_EQ(server.Client().Get("/health")->status, 200);

  // An IPv4 address has 32 bits, so a prefix of 33 cannot be. Open must refuse it at start-up and
  // name both the option and the entry.
  options.metricsAllow = "10.0.0.0/33";
  options.database = ":memory:";
  auto refused = ConversionServer::Open(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
  EXPECT_EQ(refused.error().reason, "--metrics-allow: not an address or network: 10.0.0.0/33");
}

TEST(Metrics, AddressListsMatchNetworks) {
  struct {
    const char* list;
    const char* address;
    bool allowed;
  } cases[] = {
      {kDefaultMetricsAllow, "127.0.0.1", true},
      {kDefaultMetricsAllow, "127.255.3.4", true},
      {kDefaultMetricsAllow, "::1", true},
      {kDefaultMetricsAllow, "::ffff:127.0.0.1", true},  // IPv4 seen through an IPv6 socket
      {kDefaultMetricsAllow, "128.0.0.1", false},
      {kDefaultMetricsAllow, "::2", false},
      {kDefaultMetricsAllow, "", false},
      {kDefaultMetricsAllow, "localhost", false},
      {"10.1.0.0/16", "10.1.255.9", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.128.0/17", "10.1.200.1", true},
      {"10.1.128.0/17", "10.1.127.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    AddressList list;
    auto parsed = list.Parse(c.list);
    ASSERT_TRUE(parsed) << c.list << ": " << parsed.error().reason;
    EXPECT_EQ(list.Allows(c.address), c.allowed) << c.list << " " << c.address;
  }
  for (const char* badList :
       {"10.0.0.0/33", "::1/129", "10.0.0/8", "10.0.0.0/x", "a,b", "127.0.0.1,,::1", "10.0.0.0/"}) {
    AddressList list;
    auto parsed = list.Parse(badList);
    ASSERT_FALSE(parsed) << badList;
    EXPECT_EQ(parsed.error().kind, ErrorKind::Refused) << badList;
    EXPECT_FALSE(parsed.error().reason.empty()) << badList;
  }
}

TEST(Metrics, EveryReasonHasALabelOfItsOwnAndIsFoundFromItsText) {
  std::set<std::string> seen;
  for (Reason r : AllReasons()) {
    std::string label = ReasonLabel(r);
    // "other" is kept for text that matches no reason, so no reason may use it as its label.
    EXPECT_NE(label, "other");
    EXPECT_TRUE(seen.insert(label).second) << label << " twice";
    // A reason whose English text has words of its own is told from them.
    std::string english = MessageFor(r, "").reason;
    // The label must be found although a detail, here "42", is filled in. A reason whose text is
    // empty without a detail has no words to be told by and is passed over.
    if (!english.empty())
      EXPECT_EQ(ReasonLabelOfText(MessageFor(r, "42").reason), label) << english;
  }
  EXPECT_STREQ(ReasonLabelOfText("something else entirely"), "other");
}

TEST(Metrics, LabelValuesAndHelpAreEscaped) {
  CounterFamily c("kelvo_test_total", "A help with \\ and\na line break.", {"what"});
  // In a label value the quote is escaped along with the backslash and the line feed; in the help
  // text above, only the latter two need it.
  c.Add({"a \"quoted\" \\ back\nslash"}, 2);
  c.Add({"한글"}, 1.5);
  HistogramFamily h("kelvo_test_seconds", "Seconds.", {0.5, 1});
  // With the bounds 0.5 and 1, 0.25 falls in the first bucket, 0.75 in the second and 7 only in
  // +Inf. Written cumulatively that is 1, 2, 3, with the sum 0.25 + 0.75 + 7 = 8.
  h.Observe(0.25);
  h.Observe(0.75);
  h.Observe(7);
  Exposition out;
  c.Write(out);
  h.Write(out);
  const std::string& text = out.Text();
  EXPECT_NE(text.find("# HELP kelvo_test_total A help with \\\\ and\\na line break.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kelvo_test_total{what=\"a \\\"quoted\\\" \\\\ back\\nslash\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kelvo_test_total{what=\"한글\"} 1.5\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("kelvo_test_seconds_bucket{le=\"0.5\"} 1\nkelvo_test_seconds_bucket{le=\"1\"} "
                "2\nkelvo_test_seconds_bucket{le=\"+Inf\"} 3\nkelvo_test_seconds_sum 8\n"
                "kelvo_test_seconds_count 3\n"),
      std::string::npos)
      << text;
  // Numbers are written short: 0.1 without the digits of its binary rounding, and a large value
  // with an exponent.
  EXPECT_EQ(Exposition::Number(0.1), "0.1");
  EXPECT_EQ(Exposition::Number(1e20), "1e+20");
  if (!std::filesystem::exists(kPromtool)) return;
  TempDir dir;
  EXPECT_EQ(PromtoolSays(dir, text), "") << text;
}

}  // namespace
}  // namespace kelvo::server
