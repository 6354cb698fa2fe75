// A PostgreSQL that stops answering (its processes stopped, as a host
// frozen or swapped out would be): requests are answered 503 within the
// URL's time-outs, /health within its own limit, and the service is well
// again by itself once the database answers. A server of the test's own,
// so that stopping it touches no other test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "Pg.h"
#include "TestPostgres.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// The process and its children.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<pid_t> tree = ChildrenOf(root);
  tree.insert(tree.begin(), root);
  return tree;
}

// Stops every process of the server until Resume (or the end of the test).
class Stall {
 public:
  explicit Stall(pid_t server) : pids_(ProcessTree(server)) {
    for (pid_t p : pids_) kill(p, SIGSTOP);
  }
  ~Stall() { Resume(); }
  void Resume() {
    for (pid_t p : pids_) kill(p, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(PostgresStall, AnsweredWithinTheTimeOutsAndWellAgainByItself) {
  TestPostgres own;
  ASSERT_GT(own.ServerPid(), 0);
  // Shorter bounds than the defaults (5 s to connect, 10 s for an answer),
  // given in the URL as an operator would.
  ServerOptions options;
  options.database = own.NewDatabase() +
                     "&connect_timeout=2&tcp_user_timeout=2000"
                     "&options=-c%20statement_timeout%3D2000";
  RunningServer server(options);
  std::string doc = ReadFile(Fixture("structure.hml"));
  const std::string identity = "stall::8";
  ASSERT_EQ(SendRaw(server.port(), UploadRequest(identity, "a.hml", doc)).status, 200);
  auto client = server.Client();
  client.set_read_timeout(60, 0);
  auto health = [&] {
    auto h = client.Get("/health");
    return h ? h->status : 0;
  };
  ASSERT_EQ(health(), 200);

  Stall stall(own.ServerPid());
  auto start = Clock::now();
  RawAnswer stalled = SendRaw(server.port(), UploadRequest(identity, "a.hml", doc));
  double answered = Since(start);
  EXPECT_EQ(stalled.status, 503) << stalled.body;
  EXPECT_EQ(stalled.body.rfind("error[데이터베이스가 제때 응답하지 않아 처리하지 못했습니다.", 0),
            0u)
      << stalled.body;
  EXPECT_NE(stalled.body.find("(the database did not answer in time: "), std::string::npos);
  start = Clock::now();
  EXPECT_EQ(health(), 503);
  double checked = Since(start);
  // Without the bounds both wait for as long as the database is stopped.
  EXPECT_LT(answered, 30);
  EXPECT_LT(checked, 30);

  stall.Resume();
  start = Clock::now();
  bool well = false;
  while (!well && Since(start) < 60) {
    well = health() == 200;
    if (!well) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double recovered = Since(start);
  EXPECT_TRUE(well) << "/health still failing after the database came back";
  EXPECT_EQ(SendRaw(server.port(), UploadRequest(identity, "a.hml", doc)).status, 200);
  std::cout << "  stalled: upload answered 503 in " << answered << " s, /health 503 in " << checked
            << " s; well again " << recovered << " s after the database resumed\n";
}

// The URL's own settings win over the defaults, which hold otherwise.
TEST(PostgresStall, TheUrlsTimeOutsOverrideTheDefaults) {
  pg::Settings defaults("postgresql://kelvo@/kelvo?host=/nowhere");
  EXPECT_EQ(defaults.connectTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(defaults.socketTimeout(), std::chrono::seconds(10));
  pg::Settings given(
      "postgresql://kelvo@/kelvo?host=/nowhere&connect_timeout=3&tcp_user_timeout=0");
  EXPECT_EQ(given.connectTimeout(), std::chrono::seconds(3));
  EXPECT_EQ(given.socketTimeout(), std::chrono::milliseconds(0));
  // The statement time-out reaches the database, the URL's when it gives one.
  TestPostgres& shared = TestPostgres::Get();
  std::string url = shared.NewDatabase();
  EXPECT_EQ(pg::Connection(url).Run({"st", "SHOW statement_timeout"}).Text(0, 0), "10s");
  EXPECT_EQ(pg::Connection(url + "&options=-c%20statement_timeout%3D1500")
                .Run({"st", "SHOW statement_timeout"})
                .Text(0, 0),
            "1500ms");
  // The database's own time-out is one too (answered 503, not 500).
  try {
    pg::Connection(url + "&options=-c%20statement_timeout%3D500")
        .Run({"sleep", "SELECT pg_sleep(30)"});
    ADD_FAILURE() << "a 30 s statement ran to its end";
  } catch (const pg::TimedOut& e) {
    EXPECT_NE(std::string(e.what()).find("statement timeout"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kelvo::server
