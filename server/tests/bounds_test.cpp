// What bounds one request's cost and what a request learns: constructs too
// long for the parser, conversions past their time, answers past their
// limit, identities without a machine, other identities' jobs, and /health
// after a write failed. The real server on loopback, or the converter's
// thread pool on its own where a test needs work that ignores its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Limits.h"
#include "Messages.h"
#include "PluginReading.h"
#include "HeavyDocuments.h"
#include "HwpxBuilder.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kIdentity = "4c4d3e2f-1a2b-4c5d-8e9f-0123456789ab::8";

// Waits for a condition, polling; false when it did not hold within the
// (generous) time.
template <class F>
bool Eventually(F holds, milliseconds within = milliseconds(20000)) {
  for (auto end = Clock::now() + within; Clock::now() < end;) {
    if (holds()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return holds();
}

// Log lines collected from an in-process server.
class Lines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_ += line;
    };
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

// The line a stopped conversion names in its log line ("... at line N").
int StoppedAtLine(const std::string& log) {
  size_t at = log.find("the conversion was stopped at line ");
  return at == std::string::npos ? -1 : std::stoi(log.substr(at + 35));
}

Result<Conversion> Converted() { return Conversion(); }

// Work that ignores its stop until released: what a conversion stuck in
// one long step would be.
class Latch {
 public:
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  TimedConverter::Work Work() {
    return [this](const std::atomic<bool>&) {
      ++started;
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return open_; });
      return Converted();
    };
  }
  std::atomic<int> started{0};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TimedConverter, AConversionPastItsLimitIsToldToStopAndStops) {
  std::mutex m;
  std::string ended;
  TimedConverter converter(4, [&](const std::string&, double, const std::string& how) {
    std::lock_guard<std::mutex> lock(m);
    ended = how;
  });
  auto outcome = converter.Run(
      [](const std::atomic<bool>& stop) {
        while (!stop) std::this_thread::yield();
        return Result<Conversion>(Refused(Refusal::Stopped, "stopped as told"));
      },
      milliseconds(1));
  EXPECT_EQ(outcome.kind, TimedConverter::Outcome::TimeLimit);
  EXPECT_EQ(outcome.late, 1u);
  EXPECT_TRUE(Eventually([&] { return converter.Late() == 0; }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ended, "stopped as told");
}

TEST(TimedConverter, NewConversionsAreRefusedWhileTooManyAreLate) {
  Latch latch;
  {
    TimedConverter converter(2);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(converter.Run(latch.Work(), milliseconds(1)).kind,
                TimedConverter::Outcome::TimeLimit);
    EXPECT_TRUE(Eventually([&] { return latch.started == 2; }));
    auto refused = converter.Run(latch.Work(), milliseconds(1000));
    EXPECT_EQ(refused.kind, TimedConverter::Outcome::Busy);
    EXPECT_EQ(refused.late, 2u);
    EXPECT_EQ(latch.started, 2) << "a refused conversion ran";
    latch.Release();
    ASSERT_TRUE(Eventually([&] { return converter.Late() == 0; }));
    auto taken =
        converter.Run([](const std::atomic<bool>&) { return Converted(); }, milliseconds(20000));
    EXPECT_EQ(taken.kind, TimedConverter::Outcome::Done);
    ASSERT_TRUE(taken.result);
    EXPECT_TRUE(taken.result->ok());
  }
}

TEST(TimedConverter, AStopEndsTheConversionsInProgress) {
  TimedConverter converter;
  std::atomic<bool> running{false};
  TimedConverter::Outcome outcome;
  std::thread waiting([&] {
    outcome = converter.Run(
        [&](const std::atomic<bool>& stop) {
          running = true;
          while (!stop) std::this_thread::yield();
          return Converted();
        },
        std::chrono::minutes(10));
  });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  converter.StopBy(Clock::now());
  waiting.join();
  EXPECT_EQ(outcome.kind, TimedConverter::Outcome::Stopped);
  // And none is started after the stop.
  EXPECT_EQ(
      converter.Run([](const std::atomic<bool>&) { return Converted(); }, milliseconds(10)).kind,
      TimedConverter::Outcome::Stopped);
}

TEST(TimedConverter, WhatTheWorkThrowsReachesTheCaller) {
  TimedConverter converter;
  EXPECT_THROW(converter.Run([](const std::atomic<bool>&)
                                 -> Result<Conversion> { throw std::runtime_error("no memory"); },
                             milliseconds(20000)),
               std::runtime_error);
}

// Conversions at once and no more: work beyond them waits, and one whose
// time runs out while it waits is dropped unstarted, neither run nor
// counted late.
TEST(TimedConverter, AFixedPoolRunsNoMoreThanItsConversionsAtOnce) {
  Latch latch;
  TimedConverter converter(4, {}, 2);
  EXPECT_EQ(converter.Threads(), 6u) << "two at once, and four for late ones";
  std::vector<TimedConverter::Outcome> held(2);
  std::vector<std::thread> callers;
  for (auto& outcome : held)
    callers.emplace_back([&] { outcome = converter.Run(latch.Work(), std::chrono::minutes(10)); });
  ASSERT_TRUE(Eventually([&] { return latch.started == 2; }));
  auto waited = converter.Run(latch.Work(), milliseconds(50));
  EXPECT_EQ(waited.kind, TimedConverter::Outcome::TimeLimit);
  EXPECT_EQ(waited.late, 0u);
  EXPECT_EQ(converter.Late(), 0u);
  latch.Release();
  for (auto& t : callers) t.join();
  for (const auto& outcome : held) EXPECT_EQ(outcome.kind, TimedConverter::Outcome::Done);
  EXPECT_EQ(latch.started, 2) << "the work dropped while it waited ran after all";
  // And a thread freed takes the next.
  EXPECT_EQ(
      converter.Run([](const std::atomic<bool>&) { return Converted(); }, milliseconds(20000)).kind,
      TimedConverter::Outcome::Done);
}

// A conversion past its time keeps its thread until it stops, but not its
// turn: the next one runs meanwhile.
TEST(TimedConverter, ALateConversionGivesUpItsTurn) {
  Latch latch;
  TimedConverter converter(4, {}, 1);
  EXPECT_EQ(converter.Run(latch.Work(), milliseconds(1)).kind, TimedConverter::Outcome::TimeLimit);
  ASSERT_TRUE(Eventually([&] { return latch.started == 1; }));
  auto next =
      converter.Run([](const std::atomic<bool>&) { return Converted(); }, milliseconds(20000));
  EXPECT_EQ(next.kind, TimedConverter::Outcome::Done);
  EXPECT_EQ(converter.Late(), 1u);
  latch.Release();
  EXPECT_TRUE(Eventually([&] { return converter.Late() == 0; }));
}

// What the work holds (the upload's bytes) goes once it has run, whether
// its caller waited for it or left it late.
TEST(TimedConverter, WhatTheWorkHoldsGoesOnceItHasRun) {
  TimedConverter converter;
  auto upload = std::make_shared<std::string>("bytes");
  std::weak_ptr<std::string> kept = upload;
  std::string_view document = *upload;
  auto done = converter.Convert(document, std::move(upload), milliseconds(20000));
  EXPECT_EQ(done.kind, TimedConverter::Outcome::Done);
  EXPECT_TRUE(kept.expired());

  Latch latch;
  auto held = std::make_shared<std::string>("late");
  kept = held;
  auto late = converter.Run(
      [work = latch.Work(), held = std::move(held)](const std::atomic<bool>& stop) {
        return work(stop);
      },
      milliseconds(1));
  EXPECT_EQ(late.kind, TimedConverter::Outcome::TimeLimit);
  EXPECT_FALSE(kept.expired()) << "let go while the late work still ran";
  latch.Release();
  EXPECT_TRUE(Eventually([&] { return converter.Late() == 0 && kept.expired(); }));
}

// A real conversion past its limit (nothing reads this document in a
// millisecond) is answered 503 and stops at its next node, well before
// the end of the document.
TEST(Bounds, AConversionPastItsTimeLimitStopsWithinTheDocument) {
  Lines log;
  ServerOptions options;
  options.convertTimeout = milliseconds(1);
  options.logLine = log.Sink();
  RunningServer server(options);
  const int equations = 20;
  RawAnswer a =
      SendRaw(server.port(), UploadRequest(kIdentity, "slow.hml", SlowDocument(equations)));
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(a.body, ErrorAnswer(MessageFor(Reason::TimeLimit, "0.001")));
  ASSERT_TRUE(Eventually([&] { return StoppedAtLine(log.All()) > 0; })) << log.All();
  EXPECT_LT(StoppedAtLine(log.All()), 3 + equations - 1) << log.All();
  EXPECT_NE(log.All().find(" event=late_conversion_ended "), std::string::npos) << log.All();
  EXPECT_TRUE(server.store().Jobs().value().empty());
}

struct Oversized {
  const char* name;
  std::string document;
  std::string says;  // in the English reason
};

// What libxml2 reads in time superlinear in its length is refused before
// it sees it, in the time the scan takes; a picture as large as an upload
// may be still passes.
TEST(Bounds, ConstructsLongerThanAnyDocumentsAreRefusedBeforeTheParser) {
  ServerOptions options;
  options.maxUpload = 40u << 20;
  RunningServer server(options);
  const std::string head = "<?xml version=\"1.0\"?>\n<HWPML><BODY><SECTION><P><TEXT><CHAR>x</CHAR>";
  const std::string tail = "</TEXT></P></SECTION></BODY></HWPML>";
  const std::string run(16u << 20, 'a');
  Oversized cases[] = {
      {"comment", head + "\n<!--" + run + "-->" + tail,
       "a comment on line 3 is longer than 1048576"},
      {"CDATA section", head + "<CHAR><![CDATA[" + run + "]]></CHAR>" + tail,
       "a CDATA section on line 2"},
      {"instruction", head + "<?x " + run + "?>" + tail, "a processing instruction on line 2"},
      {"text", head + "<CHAR>" + run + "</CHAR>" + tail, "a text on line 2"},
      {"blanks in a tag", head + "<CHAR" + std::string(16u << 20, ' ') + ">x</CHAR>" + tail,
       "a start tag on line 2"},
      {"reference", head + "<CHAR>&#" + std::string(100000, '0') + "65;</CHAR>" + tail,
       "an & on line 2 has no ; within 32 characters"},
      {"equation",
       head + "<EQUATION><SCRIPT>" + std::string(600u << 10, 'a') + "<!---->" +
           std::string(600u << 10, 'a') + "</SCRIPT></EQUATION>" + tail,
       "an equation's script is longer than 1048576 characters; documents hold nothing near "
       "that long (line 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, "big.hml", c.document));
    std::chrono::duration<double> took = Clock::now() - start;
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(a.body.rfind("error[문서 구조가 비정상적이라 변환하지 않습니다", 0), 0u) << a.body;
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    // The parser takes minutes over these (a 16 MB comment 188 s).
    EXPECT_LT(took.count(), 20) << "refused only after " << took.count() << " s";
    std::cout << "  " << c.name << ": refused in " << took.count() << " s\n";
  }
  // An embedded picture near the upload limit is one text: it stays whole.
  std::string picture = head +
                        "</TEXT></P></SECTION></BODY><TAIL><BINDATASTORAGE>"
                        "<BINDATA Encoding=\"Base64\" Id=\"1\">" +
                        std::string(36u << 20, 'A') + "</BINDATA></BINDATASTORAGE></TAIL></HWPML>";
  RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, "picture.hml", picture));
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_TRUE(server.store().Jobs().value().size() == 1);
}

// A small upload whose answer would be many times its size (each "\" of an
// equation becomes "\backslash") is refused once its text passes the limit.
TEST(Bounds, AnAnswerLargerThanItsLimitIsRefused) {
  ServerOptions options;
  options.maxUpload = 1u << 20;  // the answer at most 8 MB
  RunningServer server(options);
  EXPECT_EQ(AnswerLimit(options.maxUpload), 8u << 20);
  EXPECT_EQ(AnswerLimit(32u << 20), 256u << 20);
  EXPECT_EQ(AnswerLimit(1u << 30), 256u << 20);
  RawAnswer big = SendRaw(server.port(), UploadRequest(kIdentity, "b.hml", SlowDocument(1)));
  EXPECT_EQ(big.status, 422) << big.body.substr(0, 300);
  EXPECT_EQ(big.body,
            "error[변환 결과가 8 MB를 넘어 보내지 않습니다. 문서를 몇 개로 나누어 변환해 주세요. "
            "(the answer would be larger than the limit of 8 MB)]");
  EXPECT_TRUE(PluginSeesError(big.body));
  EXPECT_TRUE(server.store().Jobs().value().empty());
  EXPECT_EQ(server.store().Rejections().value().back().status, 422);
  // A HWPX package inflates: its small upload is bounded the same way.
  HwpxPackage package;
  package.sections = {hwpxml::Section(hwpxml::P(hwpxml::Equation(std::string(900 * 1024, '\\'))))};
  std::string hwpx = MakeHwpx(package);
  ASSERT_LT(hwpx.size(), 64u << 10);
  RawAnswer packed = SendRaw(server.port(), UploadRequest(kIdentity, "b.hwpx", hwpx));
  EXPECT_EQ(packed.status, 422) << packed.body.substr(0, 300);
  EXPECT_EQ(packed.body, big.body);
  // Below the limit the same kind of document is answered.
  RawAnswer fits =
      SendRaw(server.port(), UploadRequest(kIdentity, "f.hml", SlowDocument(1, 700 * 1024)));
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 300);
  EXPECT_GT(fits.body.size(), 7000000u);
}

// The identity as the plug-in forms it, MACHINE::CODE: without a machine
// (no MachineGuid) every client of the code would share one identity.
TEST(Bounds, AnIdentityWithoutItsMachineIsRefused) {
  RunningServer server;
  std::string doc = ReadFile(Fixture("structure.hml"));
  for (const std::string identity : {"::8", "  ::8"}) {
    RawAnswer a = SendRaw(server.port(), UploadRequest(identity, "a.hml", doc));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body.rfind("error[사용자 정보(user_info)에 이 컴퓨터의 식별자가 없습니다.", 0), 0u)
        << a.body;
    EXPECT_NE(a.body.find("has no machine part"), std::string::npos) << a.body;
    RawAnswer n = SendRaw(server.port(), NoticeRequest(identity, identity + "/1/a.hml\r"));
    EXPECT_EQ(n.status, 400) << n.body;
    auto got = server.Client().Get("/jobs/1/warnings", {{"X-Kelvo-Identity", identity}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 400) << got->body;
  }
  EXPECT_TRUE(server.store().Jobs().value().empty());
  // A machine with a code, or no code at all, is an identity.
  EXPECT_EQ(SendRaw(server.port(), UploadRequest("M::", "a.hml", doc)).status, 200);
  EXPECT_EQ(SendRaw(server.port(), UploadRequest("M", "a.hml", doc)).status, 200);
}

// Another identity's job is answered as one that does not exist, on every
// route; the owner gives its identity in the header or the query.
TEST(Bounds, AnotherIdentitysJobIsNoneAndTheIdentityMayComeInAHeader) {
  RunningServer server;
  const std::string owner = "출판사::8";
  RawAnswer up = SendRaw(server.port(),
                         UploadRequest(ToCp949(owner), "p.hml", ReadFile(Fixture("pictures.hml"))));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = StatusFields(up.body).at(0);
  const std::string missing = std::to_string(std::stoll(id) + 1000);
  const std::string encoded = "%EC%B6%9C%ED%8C%90%EC%82%AC%3A%3A8";  // 출판사::8
  auto client = server.Client();
  for (const std::string route : {"/warnings", "/pictures/1.png", "/equations/1.svg"}) {
    SCOPED_TRACE(route);
    auto byHeader = client.Get("/jobs/" + id + route, {{"X-Kelvo-Identity", encoded}});
    ASSERT_TRUE(byHeader);
    auto byQuery = client.Get("/jobs/" + id + route + "?user_info=" + encoded);
    ASSERT_TRUE(byQuery);
    EXPECT_EQ(byHeader->status, byQuery->status);
    EXPECT_EQ(byHeader->body, byQuery->body);
    if (route != "/equations/1.svg") EXPECT_EQ(byHeader->status, 200) << byHeader->body;
    // Another's job and one that does not exist: the same answer, but the number.
    auto others = client.Get("/jobs/" + id + route, {{"X-Kelvo-Identity", "other::8"}});
    auto none = client.Get("/jobs/" + missing + route, {{"X-Kelvo-Identity", encoded}});
    ASSERT_TRUE(others && none);
    EXPECT_EQ(others->status, 404);
    EXPECT_EQ(none->status, 404);
    EXPECT_EQ(others->body, ErrorAnswer(MessageFor(Reason::UnknownJob, id)));
    EXPECT_EQ(none->body, ErrorAnswer(MessageFor(Reason::UnknownJob, missing)));
    // The header wins over the query.
    auto both = client.Get("/jobs/" + id + route + "?user_info=" + encoded,
                           {{"X-Kelvo-Identity", "other::8"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status, 404);
  }
  // The operator still learns which it was.
  int others = 0;
  for (const auto& r : server.store().Rejections().value())
    if (r.reason == "there is no job " + id + " for this identity (it belongs to another)")
      others += static_cast<int>(r.count);
  EXPECT_EQ(others, 6);
}

const char* kFullDisk =
    "CREATE TRIGGER full BEFORE INSERT ON jobs BEGIN "
    "SELECT RAISE(ABORT, 'database or disk is full'); END;"
    "CREATE TRIGGER full_too BEFORE INSERT ON rejections BEGIN "
    "SELECT RAISE(ABORT, 'database or disk is full'); END";

// A full disk lets the database answer reads while every upload fails:
// /health says so from the first failed write until one succeeds.
TEST(Bounds, HealthIsDegradedWhileWritesFail) {
  TempDir dir;
  ServerOptions options;
  options.database = (dir.path() / "jobs.db").string();
  RunningServer server(options);
  auto client = server.Client();
  std::string doc = ReadFile(Fixture("structure.hml"));
  auto health = [&] {
    auto h = client.Get("/health");
    return h ? std::make_pair(h->status, h->body) : std::make_pair(0, std::string());
  };
  ASSERT_EQ(health().first, 200);
  SqliteExec(options.database, kFullDisk);
  EXPECT_EQ(SendRaw(server.port(), UploadRequest(kIdentity, "a.hml", doc)).status, 500);
  auto [status, body] = health();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, std::string("{\"status\":\"degraded\",\"version\":\"") + ServerVersion() +
                      "\",\"database\":\"the last write failed: database: database or disk is "
                      "full\"}\n");
  // A refusal that cannot be recorded is a failed write too.
  EXPECT_EQ(SendRaw(server.port(), UploadRequest("", "a.hml", doc)).status, 400);
  EXPECT_EQ(health().first, 503);
  SqliteExec(options.database, "DROP TRIGGER full; DROP TRIGGER full_too");
  EXPECT_EQ(SendRaw(server.port(), UploadRequest(kIdentity, "a.hml", doc)).status, 200);
  EXPECT_EQ(health().first, 200);
}

// A job's route whose read of the store fails is the server's failure,
// answered 500 with the database's reason, and no refused request of the
// client's: nothing is recorded against it.
TEST(Bounds, AJobsRouteWhoseStoreReadFailsIsTheServersFailure) {
  TempDir dir;
  ServerOptions options;
  options.database = (dir.path() / "jobs.db").string();
  RunningServer server(options);
  RawAnswer up =
      SendRaw(server.port(), UploadRequest(kIdentity, "p.hml", ReadFile(Fixture("pictures.hml"))));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = StatusFields(up.body).at(0);
  const struct {
    const char* route;
    const char* table;  // the one its answer reads
  } cases[] = {{"/warnings", "warnings"},
               {"/structure", "structures"},
               {"/pictures/1.png", "pictures"},
               {"/equations/1.svg", "renderings"}};
  auto client = server.Client();
  const int64_t recorded = server.store().RejectionCount().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string table = c.table;
    SqliteExec(options.database, ("ALTER TABLE " + table + " RENAME TO gone").c_str());
    auto got = client.Get("/jobs/" + id + c.route, {{"X-Kelvo-Identity", kIdentity}});
    SqliteExec(options.database, ("ALTER TABLE gone RENAME TO " + table).c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 500) << got->body;
    EXPECT_EQ(got->body.rfind("error[", 0), 0u) << got->body;
    EXPECT_NE(got->body.find("(the server failed: database: "), std::string::npos) << got->body;
    EXPECT_NE(got->body.find(table), std::string::npos) << got->body;
  }
  EXPECT_EQ(server.store().RejectionCount().value(), recorded);
  // The same routes answer again once the table is back.
  auto warnings = client.Get("/jobs/" + id + "/warnings", {{"X-Kelvo-Identity", kIdentity}});
  ASSERT_TRUE(warnings);
  EXPECT_EQ(warnings->status, 200) << warnings->body;
}

// With no upload coming (a balancer has taken the instance out) the state
// ends a while after the last failure, so that the instance is tried again.
TEST(Bounds, DegradedHealthEndsAWhileAfterTheLastFailure) {
  TempDir dir;
  ServerOptions options;
  options.database = (dir.path() / "jobs.db").string();
  options.writeFailureHold = milliseconds(1);
  RunningServer server(options);
  SqliteExec(options.database, kFullDisk);
  EXPECT_EQ(
      SendRaw(server.port(), UploadRequest(kIdentity, "a.hml", ReadFile(Fixture("structure.hml"))))
          .status,
      500);
  auto client = server.Client();
  EXPECT_TRUE(Eventually([&] {
    auto h = client.Get("/health");
    return h && h->status == 200;
  }));
}

}  // namespace
}  // namespace kelvo::server
