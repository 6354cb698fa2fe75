// Copies of the store: kelvo-server --backup of a live SQLite file while a
// thread adds jobs, its refusals, the copy the store takes before a schema
// step, and --jobs on a database a newer server has moved on (both backends).
#include "Backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Schema.h"
#include "StoreFactory.h"
#include "StoreNotices.h"
#include "TestBackends.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using test::Backend;
using test::kPostgres;
using test::kSqlite;

std::string Picture(int64_t n) { return "picture " + std::to_string(n) + std::string(20000, 'p'); }

int64_t AddFullJob(JobStore& store, int64_t n) {
  return store
      .AddJob("M::8", "a.hml", "a.hml", n, 1, {}, {{1, "png", "image/png", Picture(n), ""}},
              {{1, "x^" + std::to_string(n), "x^{" + std::to_string(n) + "}"}})
      .value();
}

TEST(Backup, ALiveStoreIsCopiedWhileAThreadAddsJobs) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string(), copy = (dir.path() / "copy.db").string();
  auto store = OpenJobStore(db);
  // Some megabytes, so that the copy takes a while and the writer goes on meanwhile.
  for (int64_t n = 1; n <= 300; ++n) AddFullJob(*store, n);

  std::mutex m;
  std::vector<int64_t> committed;  // by the writer, in order
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t n = 301; !stop; ++n) {
      int64_t id = AddFullJob(*store, n);
      std::lock_guard<std::mutex> lock(m);
      committed.push_back(id);
    }
  });
  // Wait for the writer to be at work before the copy starts.
  for (;;) {
    std::lock_guard<std::mutex> lock(m);
    if (committed.size() >= 5) break;
  }
  size_t before;
  {
    std::lock_guard<std::mutex> lock(m);
    before = committed.size();
  }
  BackupOutcome b = BackUpSqlite(db, copy).value();
  size_t after;
  {
    std::lock_guard<std::mutex> lock(m);
    after = committed.size();
  }
  stop = true;
  writer.join();

  EXPECT_EQ(b.target, copy);
  EXPECT_GT(b.bytes, 300 * 20000);
  // A file of its own, checked, with nothing beside it.
  EXPECT_EQ(test::SqliteScalar(copy, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(test::SqliteScalar(copy, "PRAGMA integrity_check"), "ok");
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("copy.db.partial"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
  auto copied = OpenJobStore(copy, DatabaseOpening::MustExist);
  auto jobs = copied->Jobs().value();
  EXPECT_EQ(b.jobs, static_cast<int64_t>(jobs.size()));
  // Every job committed before the copy began is in it, each with its
  // rows; the copy is one moment of the store: the jobs up to one point of
  // the writer's, none missing below it, none half there.
  ASSERT_GE(jobs.size(), 300 + before);
  ASSERT_LE(jobs.size(), 300 + after);
  for (size_t i = 0; i < jobs.size(); ++i) {
    int64_t n = static_cast<int64_t>(i) + 1;
    ASSERT_EQ(jobs[i].id, n);
    auto picture = copied->Picture(n, 1);
    ASSERT_TRUE(picture) << "job " << n;
    EXPECT_EQ(picture->bytes.str(), Picture(n)) << "job " << n;
    ASSERT_EQ(copied->Equations(n).value().size(), 1u) << "job " << n;
  }
}

TEST(Backup, TheProgramCopiesAndRefusesWhatItMustNot) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  {
    auto store = OpenJobStore(db);
    for (int n = 1; n <= 3; ++n) AddFullJob(*store, n);
  }
  test::SqliteExec((dir.path() / "taken.db").string(), "CREATE TABLE mine (x)");
  std::string taken = test::ReadFile(dir.path() / "taken.db");
  struct {
    std::string args;
    int exit;
    std::string says;  // on standard output when it succeeds, else on standard error
  } cases[] = {
      {"--backup copy.db --db jobs.db", 0,
       "kelvo-server: backup of " + db + " in " + (dir.path() / "copy.db").string() + ": 3 jobs, "},
      {"--backup taken.db --db jobs.db", 1,
       "kelvo-server: backup failed: the backup file " + (dir.path() / "taken.db").string() +
           " exists already; give a new name (a backup never overwrites a file)"},
      {"--backup other.db --db missing.db", 1,
       "kelvo-server: backup failed: there is no database at " +
           (dir.path() / "missing.db").string()},
      {"--backup other.db --db postgresql://kelvo@localhost/kelvo", 2,
       "kelvo-server: --backup copies an SQLite file; for PostgreSQL use pg_dump"},
      {"--backup other.db", 2, "kelvo-server: --backup needs --db naming the database to copy"},
      {"--backup other.db --jobs --db jobs.db", 2,
       "kelvo-server: --backup and --jobs are two commands: give one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto run =
        test::RunCommand(dir, "cd " + dir.path().string() + " && " KELVO_SERVER_EXE " " + c.args);
    EXPECT_EQ(run.exit, c.exit) << run.err;
    const std::string& text = c.exit == 0 ? run.out : run.err;
    EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
  }
  EXPECT_EQ(test::ReadFile(dir.path() / "taken.db"), taken);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
  auto copied = OpenJobStore((dir.path() / "copy.db").string(), DatabaseOpening::MustExist);
  EXPECT_EQ(copied->Jobs().value().size(), 3u);
  EXPECT_EQ(copied->Picture(2, 1)->bytes.str(), Picture(2));
}

// A database of the schema's first `version` steps, as an older server
// left it, holding one job.
void OldDatabase(const std::string& path, int version) {
  std::string sql = "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT);";
  for (const auto& step : SqliteSchema()) {
    if (step.version > version) break;
    sql += std::string(step.sql) + ";INSERT INTO schema_version VALUES (" +
           std::to_string(step.version) + ", '2026-01-01T00:00:00.000Z');";
  }
  sql +=
      "INSERT INTO jobs (identity, file_path, file_name, size, equations, created_at) "
      "VALUES ('M::8', 'old.hml', 'old.hml', 7, 0, '2026-01-01T00:00:00.000Z');";
  test::SqliteExec(path, sql.c_str());
}

TEST(SchemaBackup, ACopyIsTakenBesideTheFileBeforeTheSchemaSteps) {
  test::TempDir dir;
  std::vector<std::string> notices;
  SetStoreNotices([&](const std::string& event, const std::string& text) {
    notices.push_back(event + ": " + text);
  });
  int latest = SqliteSchema().back().version;
  std::string db = (dir.path() / "jobs.db").string();
  std::string copy = db + ".before-schema-" + std::to_string(latest);
  OldDatabase(db, 3);
  OpenJobStore(db).value();
  ASSERT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(test::SqliteScalar(copy, "SELECT max(version) FROM schema_version"), "3");
  EXPECT_EQ(test::SqliteScalar(copy, "SELECT file_name FROM jobs"), "old.hml");
  EXPECT_EQ(test::SqliteScalar(db, "SELECT max(version) FROM schema_version"),
            std::to_string(latest));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "schema_backup: the database " + db +
                            " is at schema version 3 and this server takes it to " +
                            std::to_string(latest) + "; a copy from before is at " + copy);

  // At the latest version: no copy. An older file whose copy's name is
  // taken gets the next free one; the one there is left alone.
  OpenJobStore(db).value();
  EXPECT_EQ(notices.size(), 1u);
  std::string other = (dir.path() / "other.db").string();
  OldDatabase(other, 1);
  std::string otherCopy = other + ".before-schema-" + std::to_string(latest);
  test::SqliteExec(otherCopy, "CREATE TABLE mine (x)");
  OpenJobStore(other).value();
  EXPECT_EQ(test::SqliteScalar(otherCopy, "SELECT count(*) FROM mine"), "0");
  EXPECT_EQ(test::SqliteScalar(otherCopy + ".2", "SELECT max(version) FROM schema_version"), "1");
  // A new file takes its steps with no copy.
  OpenJobStore((dir.path() / "new.db").string()).value();
  EXPECT_FALSE(
      std::filesystem::exists(dir.path() / ("new.db.before-schema-" + std::to_string(latest))));
  EXPECT_EQ(notices.size(), 2u);
  SetStoreNotices({});
}

class NewerSchemaTest : public ::testing::TestWithParam<Backend> {};

// --jobs lists a database a newer server has moved on, read-only, and says
// so; serving it is still refused.
TEST_P(NewerSchemaTest, JobsReadsItAsItIsAndServingIsRefused) {
  test::TempDir dir;
  std::string database = GetParam().newDatabase(dir);
  {
    auto store = OpenJobStore(database);
    store->AddJob("M::8", "C:\\새.hml", "새.hml", 5, 0).value();
  }
  int newer = GetParam().latestVersion + 1;
  GetParam().exec(database, ("INSERT INTO schema_version (version, applied_at) VALUES (" +
                             std::to_string(newer) + ", '2030-01-01T00:00:00Z')")
                                .c_str());
  std::string file = GetParam().name == kSqlite.name ? test::ReadFile(database) : "";

  auto jobs = test::RunCommand(dir, KELVO_SERVER_EXE " --jobs --db '" + database + "'");
  EXPECT_EQ(jobs.exit, 0) << jobs.err;
  EXPECT_NE(jobs.out.find("\"file_name\":\"새.hml\""), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.err.find("event=read_only"), std::string::npos) << jobs.err;
  EXPECT_NE(jobs.err.find("is at schema version " + std::to_string(newer) +
                          ", newer than this server's " + std::to_string(newer - 1)),
            std::string::npos)
      << jobs.err;
  if (!file.empty()) EXPECT_EQ(test::ReadFile(database), file) << "the file was written";

  auto serve = test::RunCommand(dir, KELVO_SERVER_EXE " --port 0 --db '" + database + "'");
  EXPECT_EQ(serve.exit, 1);
  EXPECT_NE(serve.err.find(NewerSchemaMessage(newer, newer - 1)), std::string::npos) << serve.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, NewerSchemaTest, ::testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::server
