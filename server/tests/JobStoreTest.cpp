#include "JobStore.h"

#include <gtest/gtest.h>

#include <atomic>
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
    EXPECT_EQ(store.Complete(id + 100, "M::8", "M::8/x"), CompletionOutcome::UnknownJob);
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
      JobStore& s = t % 2 ? first : second;
      for (int i = 0; i < 25; ++i) {
        int64_t id = s.AddJob("M::8", "f", "f", i, i);
        if (s.Complete(id, "M::8", "M::8/" + std::to_string(id)) == CompletionOutcome::Recorded)
          ++recorded;
        // A second notice for the same job, from the other connection.
        JobStore& o = t % 2 ? second : first;
        EXPECT_EQ(o.Complete(id, "M::8", "again"), CompletionOutcome::AlreadyComplete);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 200);
  auto jobs = first.Jobs();
  ASSERT_EQ(jobs.size(), 200u);
  for (const auto& j : jobs) {
    ASSERT_TRUE(j.endMessage);
    EXPECT_EQ(*j.endMessage, "M::8/" + std::to_string(j.id));
  }
}

TEST(JobStore, UnopenableDatabaseIsAClearError) {
  try {
    JobStore store("/nonexistent-dir/for/kelvo/jobs.db");
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/for/kelvo/jobs.db"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo::server
