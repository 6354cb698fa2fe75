// The server under hostile load: held-open connections, bursts, refusals
// decided from the headers, time and size limits, start-up that fails loudly.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Connections.h"
#include "Limits.h"
#include "RealDocuments.h"
#include "StoreFactory.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kIdentity = "load-test::8";

class LoadTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The server runs inside the test process, so each open
  // connection costs two descriptors here: a burst of 500 clients can need about 1000.
  static void SetUpTestSuite() { RaiseDescriptorLimit(); }
};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A real document: one from the corpus, or the sample exam when there is none.
std::string RealDocument() {
  std::filesystem::path doc = std::filesystem::path(KELVO_CORPUS) / "mathetf_sample2.hml";
  return ReadFile(std::filesystem::exists(doc) ? doc : SampleExam());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty text gives 0.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Connections held open: some drip their headers a byte at a time, the
// others send nothing.
class HeldConnections {
 public:
  // The first slow descriptors in fds_ are the dripping ones and the rest stay silent. The thread
  // starts last, when fds_ is complete, so it can read the vector without a lock of its own.
  HeldConnections(int port, int slow, int idle) {
    for (int i = 0; i < slow + idle; ++i) fds_.push_back(ConnectLoopback(port));
    // The request line is finished here, so each later X lands in a header line that never ends.
    for (int i = 0; i < slow; ++i) SendAll(fds_[i], "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n");
    dripper_ = std::thread([this, slow] {
      std::unique_lock<std::mutex> lock(m_);
      // wait_for returns the predicate's value: false after 100 ms without a stop, which sends one
      // more round, and true once stop_ is set, which ends the thread. The mutex is free during
      // the wait but held while sending.
      while (!done_.wait_for(lock, milliseconds(100), [&] { return stop_; }))
        for (int i = 0; i < slow; ++i) SendAll(fds_[i], "X");
    });
  }
  ~HeldConnections() {
    {
      // Changing stop_ under the mutex means the thread sees it either in its next check or when
      // woken, with no gap between the two.
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    done_.notify_all();
    // The join comes before the closing: a thread still dripping could otherwise write to a closed
    // descriptor, or to one whose number has been given out again.
    dripper_.join();
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
  std::mutex m_;
  std::condition_variable done_;
  bool stop_ = false;
  std::thread dripper_;
};

TEST_F(LoadTest, HeldOpenConnectionsDoNotStopTheService) {
  RunningServer server;
  std::string doc = RealDocument();
  // The listening socket's queue is first in, first out, and each socket is
  // handed over on the accept thread: the held connections are the
  // server's before the first upload's is.
  HeldConnections held(server.port(), 64, 200);
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, "C:\\d\\doc.hml", doc));
    double ms = MsSince(start);
    ASSERT_EQ(a.status, 200) << "upload " << i << ": " << a.body;
    // Held connections once made an upload wait 5 to 48 s or for ever; an
    // answer takes milliseconds. The bound leaves room for a busy machine.
    EXPECT_LT(ms, 5000) << "upload " << i;
  }
  EXPECT_EQ(server.store().Jobs().value().size(), 50u);
}

TEST_F(LoadTest, BurstOfClientsAllAnswered) {
  RunningServer server;
  std::string doc = ReadFile(Fixture("structure.hml"));
  constexpr int kClients = 500, kEach = 4;
  std::atomic<int> ok{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        try {
          RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, "b.hml", doc));
          ++(a.status == 200 ? ok : other);
        } catch (const std::exception&) {
          ++other;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(server.store().Jobs().value().size(), static_cast<size_t>(kClients * kEach));
}

TEST_F(LoadTest, ConnectionsOverTheLimitAre503) {
  ServerOptions o;
  o.maxConnections = 2;
  RunningServer server(o);
  // Accepted and handed over in the order they connect: the third finds
  // the other two open.
  int held[] = {ConnectLoopback(server.port()), ConnectLoopback(server.port())};
  int fd = ConnectLoopback(server.port());
  std::string answer = ReadToClose(fd, milliseconds(5000)).bytes;
  close(fd);
  for (int h : held) close(h);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  EXPECT_NE(answer.find("(the server has too many open connections)]"), std::string::npos);
}

TEST_F(LoadTest, LargeContentLengthRefusedWithoutTheBody) {
  RunningServer server;
  int fd = ConnectLoopback(server.port());
  SendAll(fd,
          "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n"
          "Content-Type: multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\r\n"
          "Content-Length: 1073741824\r\n\r\n");
  // The body never comes: an answer at all shows it was not waited for.
  std::string answer = ReadToClose(fd, milliseconds(5000)).bytes;
  close(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
  EXPECT_NE(answer.find("(the upload is larger than the limit of 32 MB)]"), std::string::npos)
      << answer;
  EXPECT_EQ(server.store().RejectionCount().value(), 1);  // recorded before the answer
}

TEST_F(LoadTest, OversizedHeaderGetsOneAnswer) {
  RunningServer server;
  int fd = ConnectLoopback(server.port());
  // The padding alone is 102400 bytes. Keep-Alive would allow a further request on the connection,
  // so a server that took the rest of the header for one would answer twice; the count of status
  // lines rules that out.
  SendAll(fd, "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\nConnection: Keep-Alive\r\nX-Pad: " +
                  std::string(100 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n");
  std::string answer = ReadToClose(fd, milliseconds(5000)).bytes;
  close(fd);
  EXPECT_EQ(Count(answer, "HTTP/1."), 1u) << answer;
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer;
  EXPECT_NE(answer.find("(the request header is too large)]"), std::string::npos);
}

TEST_F(LoadTest, ClientExpectingContinueGetsItOnceBeforeTheBody) {
  RunningServer server;
  std::string request = UploadRequest(kIdentity, "a.hml", ReadFile(Fixture("structure.hml")));
  request.replace(request.find("Keep-Alive"), 10, "close");
  size_t headEnd = request.find("\r\n\r\n") + 2;
  int fd = ConnectLoopback(server.port());
  SendAll(fd, request.substr(0, headEnd) + "Expect: 100-continue\r\n\r\n");
  std::string interim = ReadHead(fd, milliseconds(5000));
  SendAll(fd, request.substr(headEnd + 2));
  std::string answer = ReadToClose(fd, milliseconds(3000)).bytes;
  close(fd);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(Count(answer, "100 Continue"), 0u) << answer;
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
}

TEST_F(LoadTest, SlowHeaderIsCutOffAtTheTimeout) {
  ServerOptions o;
  o.headerTimeout = milliseconds(300);
  RunningServer server(o);
  int fd = ConnectLoopback(server.port());
  SendAll(fd, "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n");
  // One byte every 50 ms for about a second: the header is still arriving when the 300 ms run out,
  // and no single pause comes near that limit.
  std::thread drip([fd] {
    for (int i = 0; i < 20; ++i) {
      SendAll(fd, "X");
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::string answer = ReadToClose(fd, milliseconds(5000)).bytes;
  // Joined before the close, so the thread does not write to a descriptor that is no longer this
  // connection.
  drip.join();
  close(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
  EXPECT_NE(answer.find("error["), std::string::npos);
}

TEST_F(LoadTest, ConversionOverTheTimeLimitGets503AndARecord) {
  ServerOptions o;
  o.convertTimeout = milliseconds(1);
  RunningServer server(o);
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HWPML><HEAD/><BODY><SECTION>";
  for (int i = 0; i < 20000; ++i)
    doc += "<P><TEXT><CHAR>문단</CHAR><EQUATION><SCRIPT>a over b</SCRIPT></EQUATION></TEXT></P>";
  doc += "</SECTION></BODY></HWPML>";
  RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, "slow.hml", doc));
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_NE(a.body.find("(the conversion took longer than the limit of"), std::string::npos)
      << a.body;
  EXPECT_EQ(server.store().RejectionCount().value(), 1);
  EXPECT_TRUE(server.store().Jobs().value().empty());
}

struct FieldCase {
  const char* name;
  std::string request;
  int status;
};

TEST_F(LoadTest, FieldsLongerThanThePluginSendsAreRefused) {
  RunningServer server;
  std::string doc = ReadFile(Fixture("structure.hml"));
  std::string longest(kMaxIdentityBytes, 'i');
  std::string longPath = "C:\\" + std::string(kMaxFilePathBytes, 'p') + ".hml";
  FieldCase cases[] = {
      {"identity at the limit", UploadRequest(longest, "a.hml", doc), 200},
      {"identity over it", UploadRequest(longest + "i", "a.hml", doc), 400},
      {"file path over it", UploadRequest(kIdentity, longPath, doc), 400},
      {"end message over it",
       NoticeRequest(kIdentity, kIdentity + "/1/" + std::string(kMaxEndMessageBytes, 'm')), 400},
  };
  for (const auto& c : cases) {
    RawAnswer a = SendRaw(server.port(), c.request);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 400)
      EXPECT_NE(a.body.find("more than the plug-in can send)]"), std::string::npos)
          << c.name << ": " << a.body;
  }
  EXPECT_EQ(server.store().RejectionCount().value(), 3);
}

// A blocking processor shows the queue's bound: one request at work, one
// waiting, the next refused at once. Which of the two sent together waits
// is the event thread's choice; exactly one does, and is processed later.
TEST(Connections, FullQueueAnswers503) {
  HeldWorker rig(1, 3);
  rig.Send(0, HeldWorker::kRequest);
  ASSERT_TRUE(rig.AwaitProcessed(1, std::chrono::seconds(5)));
  rig.Send(1, HeldWorker::kRequest);
  rig.Send(2, HeldWorker::kRequest);
  pollfd both[] = {{rig.Client(1), POLLIN, 0}, {rig.Client(2), POLLIN, 0}};
  ASSERT_EQ(poll(both, 2, 5000), 1) << "one of the two refused, the other left waiting";
  int refused = both[0].revents ? 1 : 2, queued = 3 - refused;
  Received answer = ReadToClose(rig.Client(refused), milliseconds(5000));
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(answer.bytes.substr(0, 12), "HTTP/1.1 503") << answer.bytes;
  EXPECT_NE(answer.bytes.find("(server busy: the queue is full)]"), std::string::npos)
      << answer.bytes;
  EXPECT_EQ(rig.Refused(), std::vector<int>{503});
  EXPECT_EQ(rig.Processed(), 1) << "the queued request waits for the worker";
  rig.Release();
  EXPECT_TRUE(rig.AwaitProcessed(2, std::chrono::seconds(5))) << "the queued request processed";
  // The processor answers nothing and closes: no refusal for the waiting one.
  Received waited = ReadToClose(rig.Client(queued), milliseconds(5000));
  EXPECT_TRUE(waited.closed);
  EXPECT_EQ(waited.bytes, "");
  EXPECT_EQ(rig.Refused(), std::vector<int>{503});
}

struct ProgramRun {
  int exitCode = -1;  // -1: still running after the wait, so it was stopped
  std::string errors;
};

// The server program with the arguments, as the unprivileged user when the
// test runs as root (root writes even a read-only file).
ProgramRun RunServer(const std::filesystem::path& program, const TempDir& dir,
                     std::vector<std::string> args) {
  std::string errFile = (dir.path() / "stderr.txt").string();
  args.insert(args.begin(), program.string());
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(err, 2);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  run.errors = ReadFile(errFile);
  return run;
}

TEST(ServerProgram, StartUpFailsLoudly) {
  // The build may be in a folder the unprivileged user cannot enter.
  ReachableCopies programs;
  std::filesystem::path server = programs.Add(KELVO_SERVER_EXE);
  // A writable folder, so that the read-only file is what is refused.
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::string readOnly = (dir.path() / "read-only.db").string();
  OpenJobStore(readOnly).value();
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"port file in a missing folder",
       {"--port", "0", "--db", ":memory:", "--port-file", (dir.path() / "no/such/port").string()},
       "cannot write the port file"},
      {"read-only database",
       {"--port", "0", "--db", readOnly},
       "cannot be written: the file is read-only"},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunServer(server, dir, c.args);
    ASSERT_NE(run.exitCode, 127) << "the server program could not be started: " << server;
    EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.name << ": " << run.errors;
  }
}

}  // namespace
}  // namespace kelvo::server
