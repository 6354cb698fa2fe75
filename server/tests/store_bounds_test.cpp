// What one client can make the store keep, on the real program with its
// address space bounded, on SQLite and on a real PostgreSQL: a picture
// shown twenty thousand times, an equation of thirty thousand warnings, a
// flood of refused requests. Each is answered, and the database grows by
// what the upload holds, not by what it repeats.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "HeavyDocuments.h"
#include "JobStore.h"
#include "ServerProcess.h"
#include "StoreFactory.h"
#include "TestBackends.h"
#include "TestPostgres.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Warnings.h"

namespace kelvo::server {
namespace {

using test::Backend;
using test::kPostgres;
using test::kSqlite;
using test::ServerProcess;
using test::TempDir;

const std::string kIdentity = "bounds::8";
// Far below what the naive store needed (20 GB of copies for the picture,
// several GB for the warnings); a few workers keep the program's own share small.
constexpr size_t kAddressSpace = size_t{1536} << 20;
constexpr int64_t kGrowthBound = 16 << 20;

class StoreBounds : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { database_ = GetParam().newDatabase(dir_); }
  // The program on the database, its memory bounded.
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--db", database_, "--threads", "4", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    auto p = std::make_unique<ServerProcess>(dir_, all, kAddressSpace);
    EXPECT_GT(p->port(), 0) << p->Errors();
    return p;
  }
  int64_t Used() { return GetParam().bytesUsed(database_); }
  std::string Get(int port, const std::string& path, int& status) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120);
    auto got = client.Get(path + "?user_info=" + kIdentity);
    status = got ? got->status : -1;
    return got ? got->body : "";
  }
  // What the run cost, for whoever reads the test's output.
  void Report(const char* what, ServerProcess& p, int64_t growth) {
    std::printf("[ figures  ] %s on %s: peak memory %.0f MB, database growth %.2f MB\n", what,
                GetParam().name.c_str(), static_cast<double>(p.PeakMemory()) / (1 << 20),
                static_cast<double>(growth) / (1 << 20));
  }

  TempDir dir_;
  std::string database_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(StoreBounds, APictureShownTwentyThousandTimesIsOneCopy) {
  auto server = Start();
  int64_t before = Used();
  const std::string picture = test::NoiseBytes(1 << 20, 7);
  const std::string doc = test::RepeatedPictureDocument(picture, 20000);
  auto a = test::SendRaw(server->port(), test::UploadRequest(kIdentity, "many.hml", doc));
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300) << server->Errors();
  EXPECT_EQ(Count(a.body, ".jpg]"), 20000u);
  EXPECT_NE(a.body.find("[그림 20000: 20000.jpg]"), std::string::npos);
  const std::string id = test::StatusFields(a.body).at(0);
  for (int n : {1, 12345, 20000}) {
    int status = 0;
    std::string bytes = Get(server->port(), "/jobs/" + id + "/pictures/" + std::to_string(n) + ".jpg", status);
    EXPECT_EQ(status, 200) << n;
    EXPECT_TRUE(bytes == picture) << n << ": " << bytes.size() << " bytes";
  }
  int64_t growth = Used() - before;
  EXPECT_LT(growth, kGrowthBound);
  EXPECT_TRUE(server->Running()) << server->Errors();
  Report("a 1 MB picture shown 20,000 times", *server, growth);
}

// Each case's warnings as the owner reads them: how many, and the text of the last.
TEST_P(StoreBounds, AWarningStormKeepsABoundedList) {
  using eqn::MakeWarning;
  using eqn::WarningKind;
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back(test::UnsettableCharacters(i * 25, 25));
  const struct {
    const char* what;
    std::string document;
    size_t listed;
    std::string last;
  } cases[] = {
      {"one equation of 30,000 characters no font has",
       test::EquationsDocument({test::UnsettableCharacters(0, 30000)}), 20,
       MakeWarning(WarningKind::MoreOnEquation, "29981").text},
      // 1,200 equations of 20 warnings each: the first 999 kept, the rest counted.
      {"1,200 equations of 25 such characters", test::EquationsDocument(many), 1000,
       MakeWarning(WarningKind::MoreInDocument, std::to_string(6 + 1150 * 25)).text},
  };
  auto server = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t before = Used();
    auto a = test::SendRaw(server->port(), test::UploadRequest(kIdentity, "storm.hml", c.document));
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300) << server->Errors();
    const std::string id = test::StatusFields(a.body).at(0);
    int status = 0;
    std::string json = Get(server->port(), "/jobs/" + id + "/warnings", status);
    ASSERT_EQ(status, 200) << json.substr(0, 300);
    EXPECT_EQ(Count(json, "{\"equation\":"), c.listed);
    const std::string tail = ",\"message\":" + JsonString(c.last) + "}]\n";
    ASSERT_GT(json.size(), tail.size());
    EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
    int64_t growth = Used() - before;
    EXPECT_LT(growth, kGrowthBound);
    Report(c.what, *server, growth);
  }
  EXPECT_TRUE(server->Running()) << server->Errors();
}

// The same refused request a thousand times is one row that counts them;
// refusals that differ each take a row, the oldest going past the bound.
TEST_P(StoreBounds, AFloodOfRefusalsIsCountedAndBounded) {
  auto server = Start({"--max-rejections", "10"});
  httplib::Client client("127.0.0.1", server->port());
  const std::string query = "?user_info=" + kIdentity;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto got = client.Get("/jobs/999999/warnings" + query);
    ASSERT_TRUE(got && got->status == 404) << i;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto store = OpenJobStore(database_, DatabaseOpening::MustExist, 1);
  auto rows = store->Rejections().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 1000);
  EXPECT_EQ(rows[0].endpoint, "/jobs/999999/warnings");
  EXPECT_EQ(rows[0].address, "127.0.0.1");
  EXPECT_EQ(rows[0].identity, kIdentity);
  std::printf("[ figures  ] 1,000 identical refusals on %s in %.2f s: %zu row\n",
              GetParam().name.c_str(), seconds, rows.size());

  for (int i = 0; i < 50; ++i) {
    auto got = client.Get("/jobs/" + std::to_string(1000000 + i) + "/warnings" + query);
    ASSERT_TRUE(got && got->status == 404) << i;
  }
  rows = store->Rejections().value();
  ASSERT_EQ(rows.size(), 10u);
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].endpoint, "/jobs/" + std::to_string(1000040 + i) + "/warnings");
  EXPECT_EQ(store->RejectionCount().value(), 10);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreBounds, ::testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::server
