// The connection layer against clients that hold what they can: many slow
// bodies from one address, bodies that come too slowly or too long, and a
// layer that says nothing of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Connections.h"
#include "Deadlines.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kIdentity = "transport-test::8";
const char* kOtherClient = "127.0.0.2";

std::string SlowHead(uint64_t contentLength) {
  return "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n"
         "Content-Type: multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\r\n"
         "Content-Length: " +
         std::to_string(contentLength) + "\r\n\r\n";
}

// Waits until `count` of the sockets have been answered and closed by the
// server, or the time is up; returns what each closed one received.
std::vector<std::string> AwaitClosed(const std::vector<int>& fds, size_t count,
                                     milliseconds within) {
  std::vector<std::string> got(fds.size());
  std::vector<bool> closed(fds.size(), false);
  size_t done = 0;
  for (auto end = Clock::now() + within; done < count && Clock::now() < end;) {
    std::vector<pollfd> polls;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!closed[i]) polls.push_back({fds[i], POLLIN, 0});
    if (poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (const pollfd& p : polls) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t i = std::find(fds.begin(), fds.end(), p.fd) - fds.begin();
      char buf[8192];
      ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got[i].append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed[i] = true;
        ++done;
      }
    }
  }
  std::vector<std::string> answers;
  for (size_t i = 0; i < fds.size(); ++i)
    if (closed[i]) answers.push_back(got[i]);
  return answers;
}

// Slow bodies held open from one address take its share of the
// connections, no more: the rest of the slots serve other addresses, and
// the address itself once it lets go.
TEST(SlowClients, HoldersFromOneAddressLeaveTheRestToOthers) {
  std::mutex logMutex;
  std::vector<std::string> log;
  ServerOptions o;
  o.maxConnections = 64;
  o.maxConnectionsPerClient = 16;
  o.logLine = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(line);
  };
  RunningServer server(o);
  std::string doc = ReadFile(Fixture("structure.hml"));

  constexpr size_t kHolders = 40;
  std::vector<int> holders;
  for (size_t i = 0; i < kHolders; ++i) {
    holders.push_back(ConnectLoopback(server.port()));
    SendAll(holders.back(), SlowHead(1 << 20) + "-");
  }
  std::vector<std::string> refused = AwaitClosed(holders, kHolders - 16, milliseconds(10000));
  ASSERT_EQ(refused.size(), kHolders - 16);
  for (const auto& a : refused) {
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 429") << a;
    EXPECT_NE(a.find("error[이 주소에서 연 연결이 너무 많습니다."), std::string::npos) << a;
    EXPECT_NE(a.find("(this address holds 16 open connections, the most one client may)]"),
              std::string::npos)
        << a;
  }

  for (int i = 0; i < 10; ++i) {
    RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, "other.hml", doc), kOtherClient);
    ASSERT_EQ(a.status, 200) << "upload " << i << " from " << kOtherClient << ": " << a.body;
  }
  RawAnswer own = SendRaw(server.port(), UploadRequest(kIdentity, "own.hml", doc));
  EXPECT_EQ(own.status, 429) << own.body;
  EXPECT_EQ(server.store().Jobs().value().size(), 10u);
  {
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find(" status=429 job=- ") != l.npos; }),
              static_cast<long>(kHolders - 16 + 1));
  }

  for (int fd : holders) close(fd);
  // Its share comes back as the server sees the holders go.
  RawAnswer after;
  for (auto end = Clock::now() + milliseconds(10000); Clock::now() < end && after.status != 200;)
    after = SendRaw(server.port(), UploadRequest(kIdentity, "after.hml", doc));
  EXPECT_EQ(after.status, 200) << after.body;
}

// As many clients as one address may hold, each closing its connection
// after the answer and opening the next at once: the one just closed is not
// counted against the next, wherever it is (at a worker, on its way back).
TEST(SlowClients, ClientsUpToTheShareReconnectingAtOnceAreNeverRefused) {
  ServerOptions o;
  o.maxConnectionsPerClient = 20;
  RunningServer server(o);
  std::string doc = ReadFile(Fixture("structure.hml"));
  std::atomic<int> ok{0};
  std::vector<std::string> others;
  std::mutex m;
  std::vector<std::thread> clients;
  for (int c = 0; c < 20; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, "share.hml", doc));
        if (a.status == 200) {
          ++ok;
        } else {
          std::lock_guard<std::mutex> lock(m);
          others.push_back(a.statusLine + " " + a.body);
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_TRUE(others.empty()) << others.front();
}

// How a body is paced: `chunk` bytes every `gap`, the head first.
struct PacedBody {
  const char* name;
  bool realUpload;  // the fixture's upload, else junk under a 100,000-byte length
  size_t chunk;
  milliseconds gap;
  int status;
  const char* reason;  // in the answer, for a refusal
};

// Sends the request paced until all of it is sent, the server closes, or stop.
class PacedSender {
 public:
  PacedSender(int fd, std::string request, size_t bodyAt, size_t chunk, milliseconds gap)
      : thread_([=, this, request = std::move(request)] {
          SendAll(fd, request.substr(0, bodyAt));
          std::unique_lock<std::mutex> lock(m_);
          for (size_t at = bodyAt; at < request.size() && !stop_; at += chunk) {
            std::string piece = request.substr(at, chunk);
            if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
            cv_.wait_for(lock, gap, [&] { return stop_; });
          }
        }) {}
  ~PacedSender() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(SlowClients, BodiesTooSlowOrTooLongAreCutAndRecorded) {
  ServerOptions o;
  o.body.minRate = 1000;
  o.body.grace = milliseconds(200);
  o.body.window = milliseconds(1000);
  o.body.perMegabyte = milliseconds(1);
  o.body.floor = milliseconds(2500);
  RunningServer server(o);
  std::string doc = ReadFile(Fixture("structure.hml"));
  std::string upload = UploadRequest(kIdentity, "paced.hml", doc);
  upload.replace(upload.find("Keep-Alive"), 10, "close");
  PacedBody cases[] = {
      // 200 bytes a second: the first window, 1.2 s, brings a fifth of the 1,000 asked.
      {"a fifth of the rate", false, 20, milliseconds(100), 408,
       "(the request body arrived slower than 1000 bytes a second)]"},
      // 20,000 bytes a second is fast enough, but 100,000 bytes take 5 s of the 2.5 s given.
      {"fast, but longer than its time", false, 1000, milliseconds(50), 408,
       "(the request body did not arrive within 2.5 s)]"},
      // Far above the rate and within the time: converted.
      {"the upload in ten pieces", true, doc.size() / 10 + 1, milliseconds(100), 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.realUpload ? upload : SlowHead(100000) + std::string(100000, 'x');
    size_t bodyAt = request.find("\r\n\r\n") + 4;
    int fd = ConnectLoopback(server.port());
    std::string answer;
    {
      PacedSender sender(fd, request, bodyAt, c.chunk, c.gap);
      answer = ReadToClose(fd, milliseconds(15000)).bytes;
    }
    close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
    if (c.reason) {
      EXPECT_NE(answer.find("error[파일 전송이 "), std::string::npos) << answer;
      EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    }
  }
  auto rejections = server.store().Rejections().value();
  ASSERT_EQ(rejections.size(), 2u);
  EXPECT_EQ(rejections[0].reason, "the request body arrived slower than 1000 bytes a second");
  EXPECT_EQ(rejections[1].reason, "the request body did not arrive within 2.5 s");
  EXPECT_EQ(rejections[1].size, 100000);
  EXPECT_EQ(server.store().Jobs().value().size(), 1u);
}

// A connection nobody writes to is closed at its deadline: the event loop
// wakes for the deadline itself, with no other event to wake it.
TEST(SlowClients, SilentConnectionIsClosedAtItsDeadline) {
  ServerOptions o;
  o.headerTimeout = milliseconds(300);
  RunningServer server(o);
  int fd = ConnectLoopback(server.port());
  Received r = ReadToClose(fd, milliseconds(10000));
  close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
}

// The layer's refusals carry only the words given to it.
TEST(Connections, RefusalsAreWordedByWhoeverRunsThem) {
  ConnectionLimits limits;
  limits.maxHeader = 64;
  std::mutex m;
  std::vector<RefusedRequest> refused;
  std::vector<std::pair<TransportRefusal, uint64_t>> asked;
  Connections connections(
      limits, [](CompleteRequest&) { return false; },
      [&](TransportRefusal why, uint64_t detail) {
        std::lock_guard<std::mutex> lock(m);
        asked.emplace_back(why, detail);
        return RefusalAnswer{431, "in other words", "the test's reason"};
      },
      [&](const RefusedRequest& r) {
        std::lock_guard<std::mutex> lock(m);
        refused.push_back(r);
      });
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  connections.Adopt(pair[1]);
  SendAll(pair[0], "GET /long HTTP/1.0\r\nX-Pad: " + std::string(100, 'a') + "\r\n\r\n");
  std::string answer = ReadToClose(pair[0], milliseconds(5000)).bytes;
  connections.Stop();
  close(pair[0]);
  EXPECT_EQ(answer,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=UTF-8\r\nContent-Length: 14\r\nConnection: close\r\n\r\nin other words");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, TransportRefusal::HeaderTooLarge);
  EXPECT_EQ(asked[0].second, 64u);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason, "the test's reason");
  EXPECT_EQ(refused[0].path, "/long");
}

TEST(Deadlines, DueInTimeOrderWithMovedAndGoneOwnersSkipped) {
  using D = Deadlines<int>;
  D deadlines;
  auto t0 = D::Clock::now();
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  std::map<int, D::Slot> slots;
  auto slotOf = [&](int key) -> D::Slot* {
    auto it = slots.find(key);
    return it == slots.end() ? nullptr : &it->second;
  };
  deadlines.Arm(1, slots[1], at(30));
  deadlines.Arm(2, slots[2], at(10));
  deadlines.Arm(3, slots[3], at(20));
  deadlines.Arm(1, slots[1], at(50));  // later: the entry at 30 stays
  deadlines.Arm(3, slots[3], at(5));   // earlier: a new entry, the one at 20 skipped
  deadlines.Arm(4, slots[4], at(15));
  slots.erase(4);  // gone
  EXPECT_EQ(deadlines.Entries(), 5u);
  EXPECT_EQ(deadlines.Next(), at(5));

  std::vector<int> due;
  while (auto key = deadlines.PopDue(at(100), slotOf)) due.push_back(*key);
  EXPECT_EQ(due, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(deadlines.Entries(), 0u);
  // Popped slots are disarmed, so arming later again takes effect.
  deadlines.Arm(1, slots[1], at(200));
  EXPECT_FALSE(deadlines.PopDue(at(199), slotOf));
  EXPECT_EQ(deadlines.PopDue(at(200), slotOf), 1);
}

TEST(ServerProgram, SlowClientOptionsAreCheckedLikeTheOthers) {
  TempDir dir;
  struct Case {
    std::string args;
    int exit;
    const char* message;
  } cases[] = {
      {"--max-connections-per-client 0", 2,
       "kelvo-server: --max-connections-per-client takes 1 to 1048576\n"},
      {"--min-body-rate fast", 2, "kelvo-server: --min-body-rate takes a size such as 1K, or 0\n"},
      {"--body-rate-window 0", 2, "kelvo-server: --body-rate-window takes 1 to 86400 seconds\n"},
      {"--body-time-per-mb -1", 2, "kelvo-server: --body-time-per-mb takes 1 to 86400 seconds\n"},
      {"--max-connections-per-client 8 --min-body-rate 0 --body-rate-window 10 "
       "--body-time-per-mb 5 --min-body-rate 2K --version",
       0, nullptr},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunCommand(dir, std::string(KELVO_SERVER_EXE) + " " + c.args);
    EXPECT_EQ(run.exit, c.exit) << c.args << ": " << run.err;
    if (c.message)
      EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << ": " << run.err;
  }
}

}  // namespace
}  // namespace kelvo::server
