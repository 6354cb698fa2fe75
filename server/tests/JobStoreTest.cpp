/*
 * Exercises JobStore on real SQLite files: jobs, completions, warnings and rejections are written
 * and read back, in places through a second JobStore on the same path to show that they reached
 * the file. Other tests cover opening and checking: paths that cannot be opened or must already
 * exist, a file removed or replaced under an open store, and an older table layout. Where a
 * TempDir is used it is declared before the stores, so it is destroyed after they have closed.
 */
#include "JobStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace kelvo::server {
namespace {

TEST(JobStore, CompletionIsRecordedOnceForItsOwnClient) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  int64_t id;
  {
    JobStore store(db);
    id = store.AddJob("M::8", "C:\\문서\\a.hml", "a.hml", 1234, 3);
    int64_t other = store.AddJob("N::8", "b.hml", "b.hml", 10, 0);
    EXPECT_NE(id, other);
    // Only two jobs exist, so an id 100 further on belongs to neither.
    EXPECT_EQ(store.Complete(id + 100, "M::8", "M::8/x"), CompletionOutcome::UnknownJob);
    // A refusal must leave the job open: the owner's call after it still gets Recorded.
    EXPECT_EQ(store.Complete(id, "N::8", "N::8/1"), CompletionOutcome::OtherClient);
    EXPECT_EQ(store.Complete(id, "M::8", "M::8/1/a.hml\r"), CompletionOutcome::Recorded);
    EXPECT_EQ(store.Complete(id, "M::8", "M::8/1/again\r"), CompletionOutcome::AlreadyComplete);
  }
  // Reopened: everything is still there, the first notice kept.
  JobStore store(db);
  auto job = store.Job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->identity, "M::8");
  EXPECT_EQ(job->filePath, "C:\\문서\\a.hml");
  EXPECT_EQ(job->fileName, "a.hml");
  EXPECT_EQ(job->size, 1234);
  EXPECT_EQ(job->equations, 3);
  EXPECT_FALSE(job->createdAt.empty());
  ASSERT_TRUE(job->completedAt);
  EXPECT_EQ(*job->endMessage, "M::8/1/a.hml\r");
  // Completion attempts, refused or not, add no job.
  EXPECT_EQ(store.Jobs().size(), 2u);
}

TEST(JobStore, ConcurrentWritersFromTwoConnectionsLoseNothing) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  JobStore first(db), second(db);  // as two server processes on one file would
  std::vector<std::thread> threads;
  std::atomic<int> recorded{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads write through first and even ones through second, so four threads share each
      // JobStore while the two connections compete for the file.
      JobStore& s = t % 2 ? first : second;
      for (int i = 0; i < 25; ++i) {
        int64_t id = s.AddJob("M::8", "f", "f", i, i);
        if (s.Complete(id, "M::8", "M::8/" + std::to_string(id)) == CompletionOutcome::Recorded)
          ++recorded;
        // A second notice for the same job, from the other connection.
        JobStore& o = t % 2 ? second : first;
        // Also shows that a completion made through one connection is visible at once through the
        // other.
        EXPECT_EQ(o.Complete(id, "M::8", "again"), CompletionOutcome::AlreadyComplete);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with 25 jobs each make 200, each recorded exactly once.
  EXPECT_EQ(recorded.load(), 200);
  auto jobs = first.Jobs();
  ASSERT_EQ(jobs.size(), 200u);
  for (const auto& j : jobs) {
    ASSERT_TRUE(j.endMessage);
    // The id inside the message exposes a notice stored with the wrong job, or one overwritten by
    // "again".
    EXPECT_EQ(*j.endMessage, "M::8/" + std::to_string(j.id));
  }
}

TEST(JobStore, UnopenableDatabaseIsAClearError) {
  try {
    JobStore store("/nonexistent-dir/for/kelvo/jobs.db");
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    // main prints only the exception's text when opening fails, so the path has to be in it.
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/for/kelvo/jobs.db"), std::string::npos);
  }
}

TEST(JobStore, WarningsAreKeptWithTheirJob) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  // Equations 2 and 5 leave gaps, so numbering the warnings by position would fail the comparison.
  // The emoji takes four bytes in UTF-8 and must come back intact.
  std::vector<EquationWarning> warnings = {
      {2, "a over {b", "\\frac{a}{b}", "unbalanced brace closed at the end"},
      {5, "x 😀", "x \\text{?}", "no font has U+1F600"},
  };
  int64_t clean, warned;
  {
    JobStore store(db);
    clean = store.AddJob("M::8", "a.hml", "a.hml", 1, 1);
    warned = store.AddJob("M::8", "b.hml", "b.hml", 2, 6, warnings);
  }
  JobStore store(db);
  EXPECT_EQ(store.Job(clean)->warnings, 0);
  EXPECT_TRUE(store.Warnings(clean).empty());
  EXPECT_EQ(store.Job(warned)->warnings, 2);
  auto got = store.Warnings(warned);
  // Stops here on a wrong count, before the loop indexes both lists.
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].equation, warnings[i].equation);
    EXPECT_EQ(got[i].script, warnings[i].script);
    EXPECT_EQ(got[i].tex, warnings[i].tex);
    EXPECT_EQ(got[i].message, warnings[i].message);
  }
  // An unknown job gives an empty list, not an error.
  EXPECT_TRUE(store.Warnings(warned + 100).empty());
}

TEST(JobStore, RejectionKeepsAShortPrefixAndTheLength) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  JobStore store(db);
  store.AddRejection("/e", "short", "a.hml", 5, 400, "why");
  // New rows may sit in the -wal file until a checkpoint, so both files count. The store must stay
  // open while measuring, because SQLite normally removes that file when the last connection
  // closes.
  auto before = std::filesystem::file_size(db) + std::filesystem::file_size(db + "-wal");
  // Hangul is three bytes in UTF-8: a cut at the limit must not split one.
  std::string huge;
  while (huge.size() < (30u << 20)) huge += "가";
  // Three texts of 30 MiB in five calls would add 450 MiB if kept whole; the check below allows
  // less than 1 MiB.
  for (int i = 0; i < 5; ++i) store.AddRejection("/e", huge, huge, 1, 400, huge);
  auto after = std::filesystem::file_size(db) + std::filesystem::file_size(db + "-wal");
  EXPECT_LT(after - before, 1u << 20);

  auto all = store.Rejections();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].identity, "short");
  EXPECT_EQ(all[0].identityLength, 5);
  EXPECT_EQ(all[0].reason, "why");
  const auto& r = all[5];
  EXPECT_LE(r.identity.size(), kRejectionTextLimit);
  // Dropping a split three-byte character costs at most two bytes: were the limit 200, the prefix
  // would be 198 bytes, or 66 characters.
  EXPECT_GE(r.identity.size(), kRejectionTextLimit - 2);
  EXPECT_EQ(r.identity.size() % 3, 0u) << "a character was cut";
  // Lengths are those of the original text in bytes, not of the stored prefix.
  EXPECT_EQ(r.identityLength, static_cast<int64_t>(huge.size()));
  EXPECT_EQ(r.fileName, r.identity);
  EXPECT_EQ(r.fileNameLength, static_cast<int64_t>(huge.size()));
  EXPECT_EQ(r.reasonLength, static_cast<int64_t>(huge.size()));
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.at.empty());
}

TEST(JobStore, ADatabaseThatMustExistIsNotCreated) {
  test::TempDir dir;
  auto db = dir.path() / "typo.db";
  try {
    JobStore store(db.string(), DatabaseOpening::MustExist);
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(db.string()), std::string::npos) << e.what();
  }
  // A plain SQLite open creates a missing file, which MustExist has to prevent.
  EXPECT_FALSE(std::filesystem::exists(db));
  { JobStore create(db.string()); }
  JobStore store(db.string(), DatabaseOpening::MustExist);
  EXPECT_TRUE(store.Jobs().empty());
}

TEST(JobStore, CheckSeesTheFileRemovedOrReplaced) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  JobStore store(db);
  EXPECT_EQ(store.Path(), db);
  store.Check();
  // On POSIX systems an open handle keeps working after its file is unlinked, so Check has to
  // notice that the path is gone. Removing a side file that does not exist is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  EXPECT_THROW(store.Check(), std::runtime_error);
  std::ofstream(db) << "not a database, just text that is long enough to fill a header.....\n";
  // A different file under the same name must be refused too, not just a missing one.
  EXPECT_THROW(store.Check(), std::runtime_error);
}

TEST(JobStore, ADatabaseOfTheEarlierLayoutGainsTheNewColumns) {
  test::TempDir dir;
  std::string db = (dir.path() / "old.db").string();
  // The old tables are made through SQLite directly, since a JobStore would create the current
  // layout. They lack the warning count and the identity length read below.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, identity TEXT "
                         "NOT NULL, file_path TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER "
                         "NOT NULL, equations INTEGER NOT NULL, created_at TEXT NOT NULL);"
                         "INSERT INTO jobs VALUES (7, 'M::8', 'a', 'a', 1, 1, 'then');"
                         "CREATE TABLE rejections (id INTEGER PRIMARY KEY, endpoint TEXT NOT NULL,"
                         " identity TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER NOT NULL,"
                         " status INTEGER NOT NULL, reason TEXT NOT NULL, at TEXT NOT NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // Opening alone must upgrade the file, as no other call comes before the reads.
  JobStore store(db);
  ASSERT_TRUE(store.Job(7));
  // A row from before the upgrade reads as having no warnings.
  EXPECT_EQ(store.Job(7)->warnings, 0);
  int64_t id = store.AddJob("M::8", "b", "b", 1, 1, {{1, "s", "t", "m"}});
  EXPECT_EQ(store.Job(id)->warnings, 1);
  store.AddRejection("/e", "M::8", "b", 1, 400, "why");
  EXPECT_EQ(store.Rejections().at(0).identityLength, 4);
}

}  // namespace
}  // namespace kelvo::server
