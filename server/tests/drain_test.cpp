// A stop that drains: on SIGTERM the server takes no new connection, closes
// idle ones, finishes what is in progress within --drain-timeout and exits 0.
// Real server processes on loopback, as an operator's restart meets them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "Connections.h"
#include "JobStore.h"
#include "ServerProcess.h"
#include "StoreFactory.h"
#include "HeavyDocuments.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kIdentity = "drain-test::8";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// One answer on a connection kept open: the head, then Content-Length bytes.
std::string ReadOneAnswer(int fd) {
  std::string in;
  char buf[8192];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && in.size() >= end + 4 + std::stoul(in.substr(at + 16)))
        return in;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

bool ConnectIsRefused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// An upload whose head is in and whose body is half sent: the client asks
// "100 Continue", so that once it has the answer the server is known to
// hold the request in its body phase.
class HalfSentUpload {
 public:
  explicit HalfSentUpload(int port)
      : request_(
            UploadRequest(kIdentity, "C:\\work\\drain.hml", ReadFile(Fixture("structure.hml")))),
        fd_(ConnectLoopback(port)) {
    size_t headEnd = request_.find("\r\n\r\n") + 2;
    request_.insert(headEnd, "Expect: 100-continue\r\n");
    bodyAt_ = request_.find("\r\n\r\n") + 4;
    SendAll(fd_, request_.substr(0, bodyAt_));
    interim_ = ReadHead(fd_, milliseconds(10000));
    half_ = bodyAt_ + (request_.size() - bodyAt_) / 2;
    SendAll(fd_, request_.substr(bodyAt_, half_ - bodyAt_));
  }
  ~HalfSentUpload() { close(fd_); }
  HalfSentUpload(const HalfSentUpload&) = delete;
  HalfSentUpload& operator=(const HalfSentUpload&) = delete;

  const std::string& interim() const { return interim_; }
  void SendTheRest() { SendAll(fd_, request_.substr(half_)); }
  int fd() const { return fd_; }

 private:
  std::string request_;
  int fd_;
  size_t bodyAt_ = 0, half_ = 0;
  std::string interim_;
};

TEST(Drain, HalfSentUploadIsFinishedAnsweredAndRecordedWhileNewConnectionsAreRefused) {
  TempDir dir;
  ServerProcess server(dir, {"--drain-timeout", "30"});
  ASSERT_GT(server.port(), 0) << server.Errors();
  HalfSentUpload upload(server.port());
  ASSERT_EQ(upload.interim(), "HTTP/1.1 100 Continue\r\n\r\n");

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.AwaitError(
      "kelvo-server: draining: 1 request in progress, waiting at most 30 s\n", milliseconds(10000)))
      << server.Errors();
  // The balancer's check and a new client find the port closed at once.
  EXPECT_TRUE(ConnectIsRefused(server.port()));
  EXPECT_FALSE(server.Exit(milliseconds(200))) << "the drain did not wait for the upload";

  upload.SendTheRest();
  Received answer = ReadToClose(upload.fd(), milliseconds(10000));
  EXPECT_TRUE(answer.closed);
  ASSERT_EQ(answer.bytes.substr(0, 12), "HTTP/1.1 200") << answer.bytes;
  std::string head = answer.bytes.substr(0, answer.bytes.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  std::string body = answer.bytes.substr(head.size() + 2);
  auto fields = StatusFields(body);
  ASSERT_GE(fields.size(), 2u) << body;
  EXPECT_EQ(fields[1], "drain.hml");

  auto status = server.Exit(milliseconds(10000));
  EXPECT_TRUE(ExitedWith(status, 0)) << server.Errors();
  EXPECT_EQ(server.Output().substr(server.Output().rfind("kelvo-server:")),
            "kelvo-server: stopped\n");
  std::string errors = server.Errors();
  EXPECT_NE(errors.find(" status=200 job=" + fields[0] + " file=drain.hml "), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("kelvo-server: drained after "), std::string::npos) << errors;
  EXPECT_NE(errors.find(" s: 1 request finished, 0 cut, 0 idle connections closed\n"),
            std::string::npos)
      << errors;
  auto store = OpenJobStore((dir.path() / "jobs.db").string(), DatabaseOpening::MustExist);
  auto job = store->Job(std::stoll(fields[0]));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->identity, kIdentity);
  EXPECT_EQ(job->fileName, "drain.hml");
}

TEST(Drain, IdleKeepAliveConnectionIsClosedAtOnceAndNotWaitedFor) {
  TempDir dir;
  ServerProcess server(dir, {"--drain-timeout", "30"});
  ASSERT_GT(server.port(), 0) << server.Errors();
  int fd = ConnectLoopback(server.port());
  SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string first = ReadOneAnswer(fd);
  ASSERT_EQ(first.substr(0, 12), "HTTP/1.1 200") << first;
  ASSERT_EQ(first.find("Connection: close"), std::string::npos) << first;

  auto start = Clock::now();
  server.Signal(SIGTERM);
  Received after = ReadToClose(fd, milliseconds(10000));
  double closedAfter = SecondsSince(start);
  close(fd);
  EXPECT_TRUE(after.closed);
  EXPECT_EQ(after.bytes, "");
  auto status = server.Exit(milliseconds(10000));
  double exitedAfter = SecondsSince(start);
  EXPECT_TRUE(ExitedWith(status, 0)) << server.Errors();
  // A 30 s drain: anything near it would mean the idle connection was waited for.
  EXPECT_LT(closedAfter, 5.0);
  EXPECT_LT(exitedAfter, 5.0);
  std::string errors = server.Errors();
  // The answer before the signal may still be at its worker when the drain
  // starts, and so count as in progress and finished: only the rest is exact.
  EXPECT_NE(errors.find("kelvo-server: draining: "), std::string::npos) << errors;
  EXPECT_NE(errors.find(" finished, 0 cut, 1 idle connection closed\n"), std::string::npos)
      << errors;
}

// A request that never completes is cut: when the drain's time is up, on a
// second signal, or at once with --drain-timeout 0 (no drain at all, as
// before there was one). The exit is 0 in every case.
struct CutCase {
  const char* name;
  const char* drainTimeout;
  bool secondSignal;
  const char* ended;  // the drain's last line; nullptr: no drain
  double atLeast;     // seconds from the first signal to the exit
};

TEST(Drain, RequestThatNeverCompletesIsCut) {
  CutCase cases[] = {
      {"the drain time-out passes", "1", false, "kelvo-server: drain time-out after ", 0.9},
      {"a second SIGTERM", "30", true, "kelvo-server: drain stopped at once after ", 0},
      {"--drain-timeout 0", "0", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerProcess server(dir, {"--drain-timeout", c.drainTimeout});
    ASSERT_GT(server.port(), 0) << server.Errors();
    HalfSentUpload upload(server.port());
    ASSERT_EQ(upload.interim(), "HTTP/1.1 100 Continue\r\n\r\n");
    auto start = Clock::now();
    server.Signal(SIGTERM);
    if (c.ended) {
      ASSERT_TRUE(server.AwaitError("draining: 1 request in progress", milliseconds(10000)))
          << server.Errors();
    }
    if (c.secondSignal) server.Signal(SIGTERM);
    auto status = server.Exit(milliseconds(10000));
    double took = SecondsSince(start);
    EXPECT_TRUE(ExitedWith(status, 0)) << server.Errors();
    EXPECT_GE(took, c.atLeast);
    // The cases without a time-out stop at once, not after the 30 s.
    EXPECT_LT(took, c.atLeast + 5.0);
    EXPECT_EQ(server.Output().substr(server.Output().rfind("kelvo-server:")),
              "kelvo-server: stopped\n");
    Received left = ReadToClose(upload.fd(), milliseconds(5000));
    EXPECT_TRUE(left.closed);
    EXPECT_EQ(left.bytes, "") << "a cut request got an answer";
    std::string errors = server.Errors();
    if (c.ended) {
      EXPECT_NE(errors.find(c.ended), std::string::npos) << errors;
      EXPECT_NE(errors.find(" s: 0 requests finished, 1 cut, 0 idle connections closed\n"),
                std::string::npos)
          << errors;
    } else {
      EXPECT_EQ(errors.find("drain"), std::string::npos) << errors;
    }
  }
}

// The lines at which late conversions stopped, from the log.
std::vector<int> StoppedAtLines(const std::string& log) {
  std::vector<int> lines;
  const std::string mark = "event=late_conversion_ended ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    size_t stop = log.find("the conversion was stopped at line ", at);
    size_t end = log.find('\n', at);
    lines.push_back(stop < end ? std::stoi(log.substr(stop + 35)) : -1);
  }
  return lines;
}

// A conversion past its time limit, or still running when the drain's time
// is up, stops at its next node: it does not run on after its answer, and
// the process exits with the drain, not after the conversion.
TEST(Drain, ConversionsPastTheirTimeStopAndTheProcessExitsWithTheDrain) {
  const int equations = 40;  // about 10 s of translation here
  const int lastLine = 3 + equations - 1;
  const std::string upload = UploadRequest(kIdentity, "slow.hml", SlowDocument(equations));
  {
    SCOPED_TRACE("past its time limit");
    TempDir dir;
    ServerProcess server(dir, {"--convert-timeout", "1", "--max-upload", "64M"});
    ASSERT_GT(server.port(), 0) << server.Errors();
    RawAnswer late = SendRaw(server.port(), upload);
    ASSERT_EQ(late.status, 503) << "converted within 1 s?\n" << late.body.substr(0, 300);
    EXPECT_NE(late.body.find("(the conversion took longer than the limit of 1 s)"),
              std::string::npos)
        << late.body;
    ASSERT_TRUE(server.AwaitError("event=late_conversion_ended ", milliseconds(30000)))
        << server.Errors();
    auto stopped = StoppedAtLines(server.Errors());
    ASSERT_EQ(stopped.size(), 1u) << server.Errors();
    EXPECT_GT(stopped[0], 0) << server.Errors();
    EXPECT_LT(stopped[0], lastLine) << "the late conversion ran to its end";
  }
  {
    SCOPED_TRACE("at work when the drain's time is up");
    TempDir dir;
    ServerProcess server(
        dir, {"--convert-timeout", "60", "--drain-timeout", "2", "--max-upload", "64M"});
    ASSERT_GT(server.port(), 0) << server.Errors();
    int fd = ConnectLoopback(server.port());
    SendAll(fd, upload);
    auto start = Clock::now();
    server.Signal(SIGTERM);
    auto status = server.Exit(milliseconds(60000));
    double took = SecondsSince(start);
    Received left = ReadToClose(fd, milliseconds(5000));
    close(fd);
    EXPECT_TRUE(ExitedWith(status, 0)) << server.Errors();
    std::cout << "  SIGTERM to exit: " << took << " s (drain time-out 2 s)\n";
    // Stopped as the drain's time ran out: answered so, or cut by the drain.
    if (!left.bytes.empty()) {
      EXPECT_EQ(left.bytes.substr(0, 12), "HTTP/1.1 503") << left.bytes.substr(0, 300);
      EXPECT_NE(left.bytes.find("(the server is stopping: the conversion was cut off)]"),
                std::string::npos)
          << left.bytes.substr(0, 300);
    }
    std::string errors = server.Errors();
    EXPECT_NE(errors.find("kelvo-server: draining: 1 request in progress"), std::string::npos)
        << errors;
    auto stopped = StoppedAtLines(errors);
    ASSERT_EQ(stopped.size(), 1u) << errors;
    EXPECT_GT(stopped[0], 0) << errors;
    EXPECT_LT(stopped[0], lastLine) << "the conversion ran to its end before the exit";
    EXPECT_EQ(server.Output().substr(server.Output().rfind("kelvo-server:")),
              "kelvo-server: stopped\n");
  }
}

// The drain keeps the limits on slow clients: a header dripped a byte at a
// time still gets its 408 at --header-timeout, and the drain ends then.
TEST(Drain, SlowHeaderIsStillCutOffAtItsTimeout) {
  TempDir dir;
  ServerProcess server(dir, {"--drain-timeout", "30", "--header-timeout", "1"});
  ASSERT_GT(server.port(), 0) << server.Errors();
  int fd = ConnectLoopback(server.port());
  SendAll(fd, "POST /cgi-bin/hml2indesign.cgi HTTP/1.1\r\nX-Slow: ");
  // Connections are taken in in order: an answer on a later one shows the
  // slow one taken in before the signal closes the port.
  ASSERT_EQ(SendRaw(server.port(), "GET /health HTTP/1.0\r\n\r\n").status, 200);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread drip([&] {
    std::unique_lock<std::mutex> lock(m);
    while (!cv.wait_for(lock, milliseconds(100), [&] { return done; })) SendAll(fd, "x");
  });
  auto start = Clock::now();
  server.Signal(SIGTERM);
  Received answer = ReadToClose(fd, milliseconds(10000));
  auto status = server.Exit(milliseconds(10000));
  double took = SecondsSince(start);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  drip.join();
  close(fd);
  EXPECT_EQ(answer.bytes.substr(0, 12), "HTTP/1.1 408") << answer.bytes;
  EXPECT_TRUE(ExitedWith(status, 0)) << server.Errors();
  EXPECT_LT(took, 5.0);
  std::string errors = server.Errors();
  EXPECT_NE(errors.find("kelvo-server: draining: "), std::string::npos) << errors;
  EXPECT_NE(errors.find(" finished, 0 cut, "), std::string::npos) << errors;
}

TEST(Drain, DrainTimeoutTakesWholeSecondsFromZero) {
  TempDir dir;
  for (const char* bad : {"-1", "soon", "1.5", "86401", ""}) {
    ProgramRun run =
        RunCommand(dir, std::string(KELVO_SERVER_EXE) + " --drain-timeout '" + bad + "'");
    EXPECT_EQ(run.exit, 2) << bad;
    EXPECT_NE(run.err.find("kelvo-server: --drain-timeout takes 0 to 86400 seconds\n"),
              std::string::npos)
        << bad << ": " << run.err;
  }
}

// What the time-out cuts, inside the connection handling: a request at a
// worker loses its socket, a queued one is dropped, one half read is
// closed; and the drain ends at its time without waiting for the worker.
TEST(Drain, TimeOutCutsRequestsAtWorkQueuedAndBeingRead) {
  HeldWorker rig(4, 3);
  const std::string request = HeldWorker::kRequest;
  rig.Send(0, request);
  ASSERT_TRUE(rig.AwaitProcessed(1, std::chrono::seconds(5)));
  rig.Send(1, request);                // queued behind the one at work
  rig.Send(2, request.substr(0, 30));  // still being read
  auto start = Clock::now();
  rig.connections().Drain(milliseconds(500));
  rig.connections().AwaitDrain();
  double took = SecondsSince(start);
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 5.0);
  for (int i = 0; i < 3; ++i) {
    Received r = ReadToClose(rig.Client(i), milliseconds(5000));
    EXPECT_TRUE(r.closed) << "client " << i;
    EXPECT_EQ(r.bytes, "") << "client " << i;
  }
  rig.Release();
  rig.connections().Stop();
  EXPECT_EQ(rig.Processed(), 1) << "the queued request was processed after the cut";
}

}  // namespace
}  // namespace kelvo::server
