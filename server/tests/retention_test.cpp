// Removing old jobs (--keep-days), on SQLite files and a real PostgreSQL:
// exactly the jobs past the cut go, with every row of theirs in every table
// that names a job, in batches; a picture's bytes shared with a newer job
// stay. And the program does it at start-up, says so and counts it.
#include "Retention.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LogLines.h"
#include "ServerProcess.h"
#include "StoreFactory.h"
#include "TestBackends.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using test::Backend;
using test::kPostgres;
using test::kSqlite;

class RetentionTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { database_ = GetParam().newDatabase(dir_); }
  bool Sqlite() const { return GetParam().name == kSqlite.name; }
  std::string Scalar(const std::string& sql) { return GetParam().scalar(database_, sql.c_str()); }
  void Exec(const std::string& sql) { GetParam().exec(database_, sql.c_str()); }

  // Every table with a job_id column, as the database lists them.
  std::vector<std::string> JobTables() {
    std::string list =
        Scalar(Sqlite() ? "SELECT group_concat(m.name) FROM sqlite_master m JOIN "
                          "pragma_table_info(m.name) c WHERE m.type = 'table' AND c.name = 'job_id'"
                        : "SELECT string_agg(table_name, ',') FROM information_schema.columns "
                          "WHERE column_name = 'job_id' AND table_schema = current_schema()");
    std::vector<std::string> tables;
    std::stringstream in(list);
    for (std::string t; std::getline(in, t, ',');) tables.push_back(t);
    return tables;
  }
  int64_t RowsOf(const std::string& table, const std::string& ids) {
    return std::stoll(Scalar("SELECT count(*) FROM " + table + " WHERE job_id IN (" + ids + ")"));
  }
  // Created that many days ago.
  void Age(int64_t job, int days) {
    Exec(Sqlite() ? "UPDATE jobs SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" +
                        std::to_string(days) + " days') WHERE id = " + std::to_string(job)
                  : "UPDATE jobs SET created_at = now() - interval '" + std::to_string(days) +
                        " days' WHERE id = " + std::to_string(job));
  }

  test::TempDir dir_;
  std::string database_;
};

std::string Joined(const std::vector<int64_t>& ids) {
  std::string s;
  for (int64_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

// A job with a row in every table: equations, a warning, two pictures
// (one of bytes another job shares), its paragraphs' kinds, renderings and
// a completion.
int64_t FullJob(JobStore& store, const std::string& sharedBytes, const std::string& ownBytes) {
  std::vector<JobPicture> pictures = {{1, "png", "image/png", sharedBytes, ""},
                                      {2, "png", "image/png", ownBytes, ""}};
  int64_t id = store
                   .AddJob("M::8", "C:\\시험.hml", "시험.hml", 10, 2, {{1, "a note"}}, pictures,
                           {{1, "a over b", "\\frac{a}{b}"}, {2, "x", "x"}}, "sprp")
                   .value();
  store.AddRenderings(id, {{1, "eps", "%!PS", 1, 2, 3}, {1, "svg", "<svg/>", 1, 2, 3}}).value();
  EXPECT_EQ(store.Complete(id, "M::8", "M::8/" + std::to_string(id)).value(),
            CompletionOutcome::Recorded);
  return id;
}

TEST_P(RetentionTest, RemovesExactlyTheOldJobsWithAllTheirRows) {
  auto store = OpenJobStore(database_);
  std::vector<int64_t> old, kept;
  // Five jobs 40 days old, one just inside the 30 days, three new; the
  // first old and the first new one share a picture's bytes.
  for (int i = 0; i < 5; ++i)
    old.push_back(FullJob(*store, i == 0 ? "shared" : "old-a" + std::to_string(i),
                          "old-b" + std::to_string(i)));
  kept.push_back(FullJob(*store, "edge-a", "edge-b"));
  for (int i = 0; i < 3; ++i)
    kept.push_back(FullJob(*store, i == 0 ? "shared" : "new-a" + std::to_string(i),
                           "new-b" + std::to_string(i)));
  for (int64_t id : old) Age(id, 40);
  Age(kept[0], 29);

  std::vector<std::string> tables = JobTables();
  ASSERT_GE(tables.size(), 6u) << "jobs and the five tables of a job's rows";
  std::map<std::string, int64_t> keptRows;
  for (const auto& t : tables) {
    if (t == "jobs") continue;
    EXPECT_GT(RowsOf(t, Joined(old)), 0) << t << " holds none of the old jobs' rows to remove";
    keptRows[t] = RowsOf(t, Joined(kept));
  }

  RetentionOutcome r = RemoveOldJobs(database_, 30, 2).value();
  EXPECT_EQ(r.jobs, 5);
  EXPECT_EQ(r.batches, 3);  // 2 + 2 + 1
  EXPECT_FALSE(r.skipped);

  std::vector<int64_t> left;
  for (const auto& j : store->Jobs().value()) left.push_back(j.id);
  EXPECT_EQ(left, kept);
  for (const auto& t : tables) {
    if (t == "jobs") continue;
    EXPECT_EQ(RowsOf(t, Joined(old)), 0) << t;
    EXPECT_EQ(RowsOf(t, Joined(kept)), keptRows[t]) << t;
  }
  // The newer job's picture of shared bytes is whole; the old jobs' own are gone.
  auto shared = store->Picture(kept[1], 1);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->bytes.str(), "shared");
  EXPECT_EQ(store->Picture(kept[2], 2)->bytes.str(), "new-b1");
  std::string data = Sqlite() ? "SELECT count(*) FROM sqlite_master WHERE name = 'picture_data'"
                              : "SELECT count(*) FROM information_schema.tables WHERE "
                                "table_name = 'picture_data' AND table_schema = current_schema()";
  if (Scalar(data) == "1")  // the bytes kept once by their hash: one row each left
    EXPECT_EQ(Scalar("SELECT count(*) FROM picture_data"), "8");
  EXPECT_EQ(store->Complete(kept[3], "M::8", "again").value(), CompletionOutcome::AlreadyComplete);

  // Nothing more to remove; the store is as it was.
  RetentionOutcome again = RemoveOldJobs(database_, 30, 2).value();
  EXPECT_EQ(again.jobs, 0);
  EXPECT_EQ(again.batches, 0);
  EXPECT_EQ(store->Jobs().value().size(), kept.size());
}

INSTANTIATE_TEST_SUITE_P(Backends, RetentionTest, ::testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param.name; });

// A database that cannot be opened is the run's error, saying which and
// why; nothing is created for it.
TEST(Retention, ADatabaseThatCannotBeOpenedIsTheRunsError) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "no-such-folder" / "jobs.db").string();
  auto removed = RemoveOldJobs(missing, 30);
  ASSERT_FALSE(removed) << removed->jobs << " jobs removed";
  EXPECT_EQ(removed.error().kind, ErrorKind::Internal);
  EXPECT_NE(removed.error().reason.find(missing), std::string::npos) << removed.error().reason;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

// The program with --keep-days removes at start-up, logs the count and
// counts it in its metrics.
TEST(RetentionProgram, RemovesAtStartLogsAndCounts) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  std::vector<int64_t> ids;
  {
    auto store = OpenJobStore(db);
    for (int i = 0; i < 4; ++i)
      ids.push_back(store->AddJob("M::8", "a.hml", "a.hml", 1, 0).value());
  }
  for (int i = 0; i < 3; ++i)
    test::SqliteExec(db, ("UPDATE jobs SET created_at = '2020-01-01T00:00:00.000Z' WHERE id = " +
                          std::to_string(ids[i]))
                             .c_str());
  test::ServerProcess server(dir, {"--keep-days", "30"});
  ASSERT_GT(server.port(), 0) << server.Errors();
  ASSERT_TRUE(server.AwaitError("event=old_jobs_removed", std::chrono::seconds(30)))
      << server.Errors();
  auto lines = test::ParseLog(server.Errors(), false);
  auto removed = std::find_if(lines.begin(), lines.end(), [](const test::LogLine& l) {
    return l["event"] == "old_jobs_removed";
  });
  ASSERT_NE(removed, lines.end());
  EXPECT_EQ((*removed)["jobs"], "3");
  EXPECT_EQ((*removed)["keep_days"], "30");
  EXPECT_EQ(removed->level, "info");
  EXPECT_EQ(test::SqliteScalar(db, "SELECT group_concat(id) FROM jobs"), std::to_string(ids[3]));

  httplib::Client client("127.0.0.1", server.port());
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nkelvo_retention_jobs_removed_total 3\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("\nkelvo_retention_runs_total{outcome=\"done\"} 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::server
