/*
 * Tests of the conversion service over real connections, with the job store read directly to check
 * what each request left behind. An upload is answered with a status line of four fields and then
 * the converted text; the client sends those fields back in a notice, which marks the job
 * complete, so a notice depends on the answer to an earlier upload. Refusals are checked both as
 * an HTTP status and as a body the plug-in takes for an error. The later tests cover clients
 * working at once, start-up failures, and the executable run as a separate process.
 */
#include "ConversionServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "PluginReading.h"
#include "RealDocuments.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;

const std::string kIdentity = "4c4d3e2f-1a2b-4c5d-8e9f-0123456789ab::8";

// Local time, not UTC, because the date is compared with the one the server puts in its status
// line. The buffer has room to spare: the text is eight digits and a terminator.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// The prefix test also guards the second one: an empty body fails it, so back() is not reached on
// an empty string.
bool IsErrorAnswer(const std::string& body) {
  return body.rfind("error[", 0) == 0 && body.back() == ']';
}

TEST(Server, PluginConversionAndNoticeOverHttp10) {
  RunningServer server;
  // What a Korean Windows client sends: identity and path in CP949 bytes.
  std::string path = ToCp949("C:\\Users\\김철수\\문서\\시험 문제.hml");
  std::string doc = ReadFile(Fixture("structure.hml"));
  RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentity, path, doc));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.headers.find("charset=UTF-8"), std::string::npos);

  auto fields = StatusFields(a.body);
  ASSERT_EQ(fields.size(), 4u) << a.body;
  EXPECT_EQ(fields[1], "시험 문제.hml");
  EXPECT_EQ(fields[2], "2");
  // The fields are cut from a line that ends with CR LF, so the last one keeps its CR. The notice
  // further down has to return it in that form.
  EXPECT_EQ(fields[3], Today() + "\r");
  // Skips the status line and its CR LF. Nine is a count of bytes: "1. " takes three and the two
  // Hangul syllables three each in UTF-8.
  EXPECT_EQ(a.body.substr(a.body.find("\r\n") + 2, 9), "1. 다음");
  EXPECT_FALSE(PluginSeesError(a.body));
  EXPECT_EQ(PluginExtract(a.body).equations.size(), 2u);

  int64_t id = std::stoll(fields[0]);
  auto job = server.store().Job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->identity, kIdentity);
  // The path went out in CP949 but is stored as UTF-8, so comparing it with the literal checks the
  // conversion as well.
  EXPECT_EQ(job->filePath, "C:\\Users\\김철수\\문서\\시험 문제.hml");
  EXPECT_EQ(job->fileName, "시험 문제.hml");
  EXPECT_EQ(job->size, static_cast<int64_t>(doc.size()));
  EXPECT_EQ(job->equations, 2);
  EXPECT_FALSE(job->completedAt);

  // The notice carries the fields back, in CP949, the last with its CR.
  std::string end = ToCp949(EndMessage(kIdentity, fields));
  RawAnswer n = SendRaw(server.port(), NoticeRequest(kIdentity, end));
  ASSERT_EQ(n.status, 200) << n.body;
  // Read again because the copy taken before the notice has no completion time. The repeated
  // notice is later compared with this copy.
  job = server.store().Job(id);
  ASSERT_TRUE(job->completedAt);
  EXPECT_EQ(*job->endMessage, EndMessage(kIdentity, fields));

  // Once only: a repeated notice is refused and changes nothing.
  RawAnswer again = SendRaw(server.port(), NoticeRequest(kIdentity, end));
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(IsErrorAnswer(again.body)) << again.body;
  EXPECT_EQ(*server.store().Job(id)->completedAt, *job->completedAt);
}

TEST(Server, StatusFieldsStayFieldsWhateverTheFileName) {
  RunningServer server;
  std::string doc = ReadFile(Fixture("enc-utf8-bom.hml"));
  // Windows allows "$" in names; "error[" must not turn the answer into an error.
  RawAnswer a =
      SendRaw(server.port(), UploadRequest(kIdentity, "D:\\work\\$price error[2].hml", doc));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(PluginSeesError(a.body));
  auto fields = StatusFields(PluginExtract(a.body).text);
  ASSERT_EQ(fields.size(), 4u);
  // The "$" and the "[" come back as their full-width forms, which neither split the field nor
  // spell "error["; the closing bracket stays as it was.
  EXPECT_EQ(fields[1], "＄price error［2].hml");
}

TEST(Server, RealDocumentsThroughHttpClient) {
  RunningServer server;
  auto client = server.Client();
  for (const auto& path : RealDocuments()) {
    auto res = client.Post("/cgi-bin/hml2indesign.cgi",
                           UploadItems(kIdentity, ReadFile(path), path.filename().string(),
                                       "application/octet-stream"));
    ASSERT_TRUE(res) << path;
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
    EXPECT_FALSE(PluginSeesError(res->body)) << path;
    auto fields = StatusFields(res->body);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1], path.filename().string());
    // The number announced in the third field must equal the number of equations the plug-in finds
    // in the body, whatever the document.
    EXPECT_EQ(std::to_string(PluginExtract(res->body).equations.size()), fields[2]);
  }
}

// One refused request: the raw bytes to send, the status expected, and a piece of text the answer
// must contain.
struct Refusal {
  const char* name;
  std::string request;
  int status;
  const char* reason;
};

TEST(Server, RefusalsAreErrorAnswersWithStatus) {
  ServerOptions small;
  // 64 KiB is 0.0625 MB, which the message shows as 0.06. The 100 KiB body of the "too large" case
  // exceeds it.
  small.maxUpload = 64 * 1024;
  RunningServer server(small);
  std::string doc = ReadFile(Fixture("structure.hml"));
  std::string big(100 * 1024, 'x');
  std::string name = "a.hml";
  Refusal cases[] = {
      {"no identity", UploadRequest("", name, doc), 400, "user_info"},
      {"no file field",
       PluginRequest("/cgi-bin/hml2indesign.cgi", "user_info", kIdentity, "other", doc, &name), 400,
       "fileUpload"},
      {"empty file", UploadRequest(kIdentity, name, ""), 422, "empty"},
      {"not XML", UploadRequest(kIdentity, name, "hello"), 422, "not XML"},
      {"not HML", UploadRequest(kIdentity, name, ReadFile(Fixture("not-hml.xml"))), 422, "<html>"},
      {"broken XML", UploadRequest(kIdentity, name, ReadFile(Fixture("broken.hml"))), 422, "line"},
      {"too large", UploadRequest(kIdentity, name, big), 413, "larger than the limit of 0.06 MB"},
      {"wrong path",
       PluginRequest("/cgi-bin/other.cgi", "user_info", kIdentity, "fileUpload", doc, &name), 404,
       "/cgi-bin/other.cgi"},
      {"GET", "GET /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n\r\n", 405, "POST"},
      {"not multipart",
       "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded"
       "\r\nContent-Length: 11\r\n\r\nuser_info=x",
       415, "multipart"},
      {"notice without message", NoticeRequest(kIdentity, ""), 400, "end_message"},
      {"notice of unknown job", NoticeRequest(kIdentity, kIdentity + "/999/a.hml/0/20260101\r"),
       404, "no job 999"},
      {"notice naming no job", NoticeRequest(kIdentity, kIdentity + "/a.hml\r"), 400,
       "names no job"},
      {"notice of another identity", NoticeRequest(kIdentity, "X::8/1/a.hml\r"), 400,
       "client identity"},
  };
  for (auto& c : cases) {
    RawAnswer a = SendRaw(server.port(), c.request);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_TRUE(IsErrorAnswer(a.body)) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.name << ": " << a.body;
    // The plug-in shows such an answer as an error and never misses one.
    EXPECT_TRUE(PluginSeesError(a.body)) << c.name;
  }
  // All but the wrong path and the GET are recorded.
  EXPECT_EQ(server.store().RejectionCount().value(), static_cast<int64_t>(std::size(cases)) - 2);
  // No refused upload leaves a job behind, which is also why job 999 is unknown in the case above.
  EXPECT_TRUE(server.store().Jobs().value().empty());
}

TEST(Server, NoticeFromAnotherClientIsRefused) {
  RunningServer server;
  RawAnswer a =
      SendRaw(server.port(), UploadRequest(kIdentity, "a.hml", ReadFile(Fixture("structure.hml"))));
  ASSERT_EQ(a.status, 200);
  auto fields = StatusFields(a.body);
  std::string other = "0000::8";
  // The message is built with the same identity that sends it, so the two agree and the request
  // gets past the check that answers 400. What refuses it is the job's owner being someone else.
  RawAnswer n = SendRaw(server.port(), NoticeRequest(other, EndMessage(other, fields)));
  // Answered as for a job that does not exist: nobody learns which ids do.
  EXPECT_EQ(n.status, 404) << n.body;
  EXPECT_EQ(n.body, ErrorAnswer(MessageFor(Reason::UnknownJob, fields[0])));
  EXPECT_FALSE(server.store().Job(std::stoll(fields[0]))->completedAt);
  // The real reason is kept in the store's record of rejections, while the client is told only
  // that the job is unknown.
  EXPECT_NE(server.store().Rejections().value().back().reason.find("belongs to another"),
            std::string::npos);
}

TEST(Server, ConcurrentClientsLoseNothing) {
  RunningServer server;
  std::string doc = ReadFile(Fixture("structure.hml"));
  // Twelve clients with six uploads each must give 72 distinct ids and 72 completed jobs. A
  // repeated id would leave the set smaller.
  constexpr int kClients = 12, kEach = 6;
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::string> ids;
  // Threads only count their failures; the count is checked once they have all been joined.
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::string identity = "client-" + std::to_string(c) + "::8";
      for (int i = 0; i < kEach; ++i) {
        RawAnswer a = SendRaw(server.port(), UploadRequest(identity, "f.hml", doc));
        if (a.status != 200) {
          ++failures;
          continue;
        }
        auto fields = StatusFields(a.body);
        {
          // Held just for the insertion, so that the notices of different clients can still
          // overlap.
          std::lock_guard<std::mutex> lock(m);
          ids.insert(fields[0]);
        }
        RawAnswer n = SendRaw(server.port(), NoticeRequest(identity, EndMessage(identity, fields)));
        if (n.status != 200) ++failures;
      }
    });
  }
  // After the joins no thread touches the set any more, so it is read below without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kClients * kEach));
  auto jobs = server.store().Jobs().value();
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kClients * kEach));
  for (const auto& j : jobs) EXPECT_TRUE(j.completedAt) << j.id;
}

TEST(Server, KeepAliveClientGetsEveryAnswer) {
  // httplib's own client keeps one connection for several requests.
  RunningServer server;
  auto client = server.Client();
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/cgi-bin/hml2indesign.cgi",
                           UploadItems(kIdentity, ReadFile(Fixture("markers.hml")), "m.hml"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(PluginSeesError(res->body)) << res->body;
  }
}

TEST(Server, PortInUseIsRefused) {
  RunningServer first;
  ServerOptions o;
  o.port = first.port();
  o.log = false;
  TempDir dir;
  o.database = (dir.path() / "second.db").string();
  // Opening succeeds although the port is taken; the conflict shows only when Bind is called. The
  // second server has a database of its own, so the port is all the two compete for.
  auto second = ConversionServer::Open(o).value();
  auto bound = second->Bind();
  ASSERT_FALSE(bound) << "bound to " << *bound;
  EXPECT_EQ(bound.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(bound.error().reason, "cannot listen on 127.0.0.1:" + std::to_string(o.port) +
                                      " (in use, or not an address here)");
}

TEST(Server, OpenSaysWhyItCannotStart) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(ServerOptions&)> set;
    std::string reason;
  } cases[] = {
      {"unknown encoding", [](ServerOptions& o) { o.clientEncoding = "no-such-code-page"; },
       "unknown client encoding: no-such-code-page"},
      {"metrics networks", [](ServerOptions& o) { o.metricsAllow = "10.0.0.0/40"; },
       "--metrics-allow: not an address or network: "},
      {"database in a missing folder",
       [&](ServerOptions& o) { o.database = (dir.path() / "no" / "such.db").string(); },
       "cannot open the database " + (dir.path() / "no" / "such.db").string()},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.port = 0;
    o.log = false;
    o.database = (dir.path() / "jobs.db").string();
    // Applied after the working defaults, so each case spoils one option. The last case replaces
    // the database path itself.
    c.set(o);
    auto opened = ConversionServer::Open(o);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_NE(opened.error().reason.find(c.reason), std::string::npos)
        << c.name << ": " << opened.error().reason;
  }
  // Refused for its options alone, a server makes no database.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "jobs.db"));
}

// The executable as a script starts it: free port, port file, job records.
TEST(ServerProgram, StartsOnAFreePortAndListsJobs) {
  TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  std::string portFile = (dir.path() / "port").string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(KELVO_SERVER_EXE, KELVO_SERVER_EXE, "--port", "0", "--db", db.c_str(), "--port-file",
          portFile.c_str(), "--quiet", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child at once, without running the exit handlers
    // or flushing the buffers it inherited from the test process.
    _exit(127);
  }
  int port = 0;
  // Waits up to about 5 s, 500 rounds of 10 ms. The file is opened afresh each round, and a
  // missing or empty one leaves the port at 0, so the loop goes on.
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(portFile);
    f >> port;
  }
  ASSERT_GT(port, 0);
  RawAnswer a =
      SendRaw(port, UploadRequest(kIdentity, "C:\\x\\b.hml", ReadFile(Fixture("structure.hml"))));
  EXPECT_EQ(a.status, 200) << a.body;
  kill(pid, SIGTERM);
  int status = 0;
  // Waiting reaps the child and makes sure it has ended before its database is listed. Being
  // killed by the signal would not do: it must exit by itself with code 0.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string out = (dir.path() / "jobs.txt").string();
  std::string cmd = std::string(KELVO_SERVER_EXE) + " --jobs --db " + db + " > " + out;
  // A second run of the program reads the same database file, so the job must have outlived the
  // process that recorded it.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string jobs = ReadFile(out);
  EXPECT_NE(jobs.find("\"file_name\":\"b.hml\""), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("\"equations\":2"), std::string::npos) << jobs;
  // No notice was sent for this upload, so the job is listed as not completed.
  EXPECT_NE(jobs.find("\"completed_at\":null"), std::string::npos) << jobs;
}

}  // namespace
}  // namespace kelvo::server
