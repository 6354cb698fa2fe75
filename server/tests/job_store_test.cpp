#include "JobStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "Pg.h"
#include "Schema.h"
#include "StoreFactory.h"
#include "StoreMetrics.h"
#include "TestBackends.h"
#include "TestPostgres.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using test::Backend;
using test::kPostgres;
using test::kSqlite;
using test::SqliteExec;
using test::SqliteScalar;

class JobStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { database_ = GetParam().newDatabase(dir_); }
  Result<JobStore> Open(int connections = 8) {
    return OpenJobStore(database_, DatabaseOpening::CreateIfMissing, connections);
  }
  void Exec(const char* sql) { GetParam().exec(database_, sql); }
  std::string Scalar(const char* sql) { return GetParam().scalar(database_, sql); }

  test::TempDir dir_;
  std::string database_;
};

TEST_P(JobStoreTest, CompletionIsRecordedOnceForItsOwnClient) {
  int64_t id;
  {
    auto store = Open();
    id = store->AddJob("M::8", "C:\\문서\\a.hml", "a.hml", 1234, 3).value();
    int64_t other = store->AddJob("N::8", "b.hml", "b.hml", 10, 0).value();
    EXPECT_NE(id, other);
    EXPECT_EQ(store->Complete(id + 100, "M::8", "M::8/x").value(), CompletionOutcome::UnknownJob);
    EXPECT_EQ(store->Complete(id, "N::8", "N::8/1").value(), CompletionOutcome::OtherClient);
    EXPECT_EQ(store->Complete(id, "M::8", "M::8/1/a.hml\r").value(), CompletionOutcome::Recorded);
    EXPECT_EQ(store->Complete(id, "M::8", "M::8/1/again\r").value(),
              CompletionOutcome::AlreadyComplete);
  }
  // Reopened: everything is still there, the first notice kept.
  auto store = Open();
  auto job = store->Job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->identity, "M::8");
  EXPECT_EQ(job->filePath, "C:\\문서\\a.hml");
  EXPECT_EQ(job->fileName, "a.hml");
  EXPECT_EQ(job->size, 1234);
  EXPECT_EQ(job->equations, 3);
  ASSERT_TRUE(job->completedAt);
  EXPECT_EQ(*job->endMessage, "M::8/1/a.hml\r");
  EXPECT_EQ(store->Jobs().value().size(), 2u);
  EXPECT_EQ(store->Job(id + 100).error().kind, ErrorKind::NotFound);
}

TEST_P(JobStoreTest, TimesAreUtcInTheSameFormat) {
  auto store = Open();
  int64_t id = store->AddJob("M::8", "a", "a", 1, 0).value();
  store->Complete(id, "M::8", "M::8/1").value();
  auto job = store->Job(id);
  std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(job->createdAt, iso)) << job->createdAt;
  EXPECT_TRUE(std::regex_match(*job->completedAt, iso)) << *job->completedAt;
  EXPECT_LE(job->createdAt, *job->completedAt);
}

TEST_P(JobStoreTest, ConcurrentWritersFromTwoConnectionsLoseNothing) {
  auto first = Open(), second = Open();  // as two server processes on one database would
  std::vector<std::thread> threads;
  std::atomic<int> recorded{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      JobStore& s = t % 2 ? *first : *second;
      JobStore& o = t % 2 ? *second : *first;
      for (int i = 0; i < 25; ++i) {
        int64_t id = s.AddJob("M::8", "f", "f", i, i).value();
        if (s.Complete(id, "M::8", "M::8/" + std::to_string(id)).value() ==
            CompletionOutcome::Recorded)
          ++recorded;
        // A second notice for the same job, from the other connection.
        EXPECT_EQ(o.Complete(id, "M::8", "again").value(), CompletionOutcome::AlreadyComplete);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 200);
  auto jobs = first->Jobs().value();
  ASSERT_EQ(jobs.size(), 200u);
  for (const auto& j : jobs) {
    ASSERT_TRUE(j.endMessage);
    EXPECT_EQ(*j.endMessage, "M::8/" + std::to_string(j.id));
  }
}

// A warning names its equation; the script and TeX come from the
// equation's row, once for all its warnings.
TEST_P(JobStoreTest, WarningsAreKeptWithTheirJob) {
  const std::vector<EquationWarning> warnings = {
      {2, "unbalanced brace closed at the end"},
      {5, "수식의 문자(U+1F600)는 글꼴에 없습니다. (no font has U+1F600)"},
      {5, "another note on the same equation"},
  };
  const std::vector<JobEquation> equations = {{1, "a", "a"},
                                              {2, "a over {b", "\\frac{a}{b}"},
                                              {3, "c", "c"},
                                              {4, "d", "d"},
                                              {5, "x 😀", "x \\text{?}"},
                                              {6, "f", "f"}};
  int64_t clean, warned;
  {
    auto store = Open();
    clean = store->AddJob("M::8", "a.hml", "a.hml", 1, 1).value();
    warned = store->AddJob("M::8", "b.hml", "b.hml", 2, 6, warnings, {}, equations).value();
    // A warning must name an equation of its job.
    EXPECT_THROW(
        store
            ->AddJob("M::8", "c.hml", "c.hml", 2, 1, {{2, "no such equation"}}, {}, {{1, "a", "a"}})
            .value(),
        BadResultAccess);
  }
  auto store = Open();
  EXPECT_EQ(store->Job(clean)->warnings, 0);
  EXPECT_TRUE(store->Warnings(clean).value().empty());
  EXPECT_EQ(store->Job(warned)->warnings, 3);
  JobWarnings got = store->Warnings(warned).value();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got.warnings[i].equation, warnings[i].equation);
    EXPECT_EQ(got.warnings[i].message, warnings[i].message);
    const JobEquation& e = equations[static_cast<size_t>(warnings[i].equation) - 1];
    EXPECT_EQ(got.Of(got.warnings[i]).script, e.script);
    EXPECT_EQ(got.Of(got.warnings[i]).tex, e.tex);
  }
  // Only the equations warned about, each once.
  ASSERT_EQ(got.equations.size(), 2u);
  EXPECT_EQ(got.equations[0].number, 2);
  EXPECT_EQ(got.equations[1].number, 5);
  EXPECT_TRUE(store->Warnings(warned + 100).value().empty());
  EXPECT_EQ(store->Jobs().value().size(), 2u);
}

// A warning on the document itself (a paragraph, a picture) is equation 0:
// kept with no equation named, and listed before the equations' warnings.
TEST_P(JobStoreTest, DocumentWarningsNameNoEquation) {
  auto store = Open();
  int64_t id = store
                   ->AddJob("M::8", "a.hml", "a.hml", 1, 2,
                            {{0, "paragraph 3 (body): dropped U+0008"},
                             {2, "on the second equation"},
                             {0, "picture 1 has no image data"}},
                            {}, {{1, "a", "a"}, {2, "b", "b"}})
                   .value();
  JobWarnings got = store->Warnings(id).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.warnings[0].equation, 0);
  EXPECT_EQ(got.warnings[0].message, "paragraph 3 (body): dropped U+0008");
  EXPECT_EQ(got.warnings[1].equation, 0);
  EXPECT_EQ(got.warnings[1].message, "picture 1 has no image data");
  EXPECT_EQ(got.warnings[2].equation, 2);
  EXPECT_EQ(got.Of(got.warnings[0]).script, "");
  EXPECT_EQ(got.Of(got.warnings[2]).script, "b");
  ASSERT_EQ(got.equations.size(), 1u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM warnings WHERE equation IS NULL"), "2");
  EXPECT_EQ(store->Job(id)->warnings, 3);
}

TEST_P(JobStoreTest, RejectionKeepsAShortPrefixAndTheLength) {
  auto store = Open();
  store->AddRejection("/e", "short", "a.hml", 5, 400, "why").value();
  int64_t before = GetParam().bytesUsed(database_);
  // Hangul is three bytes in UTF-8: a cut at the limit must not split one.
  std::string huge;
  while (huge.size() < (30u << 20)) huge += "가";
  for (int i = 0; i < 5; ++i) store->AddRejection("/e", huge, huge, 1, 400, huge).value();
  EXPECT_LT(GetParam().bytesUsed(database_) - before, 1 << 20);

  // The five are the same refusal: one row, counted five times.
  auto all = store->Rejections().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(store->RejectionCount().value(), 6);
  EXPECT_EQ(all[0].count, 1);
  EXPECT_EQ(all[1].count, 5);
  EXPECT_EQ(all[0].identity, "short");
  EXPECT_EQ(all[0].identityLength, 5);
  EXPECT_EQ(all[0].reason, "why");
  const auto& r = all[1];
  EXPECT_LE(r.identity.size(), kRejectionTextLimit);
  EXPECT_GE(r.identity.size(), kRejectionTextLimit - 2);
  EXPECT_EQ(r.identity.size() % 3, 0u) << "a character was cut";
  EXPECT_EQ(r.identityLength, static_cast<int64_t>(huge.size()));
  EXPECT_EQ(r.fileName, r.identity);
  EXPECT_EQ(r.fileNameLength, static_cast<int64_t>(huge.size()));
  EXPECT_EQ(r.reasonLength, static_cast<int64_t>(huge.size()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.at.size(), all[0].at.size());
}

TEST_P(JobStoreTest, PicturesComeBackByteForByte) {
  auto store = Open();
  int64_t job = store->AddJob("M::8", "a", "a", 1, 0).value();
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
  store->AddPictures(job, {{1, "png", "image/png", png}, {2, "jpg", "image/jpeg", "\xff\xd8\xff"}})
      .value();
  auto one = store->Picture(job, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bytes, png);
  EXPECT_EQ(one->extension, "png");
  EXPECT_EQ(one->mediaType, "image/png");
  EXPECT_EQ(store->Picture(job, 2)->bytes, "\xff\xd8\xff");
  EXPECT_EQ(store->Picture(job, 3).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(store->Picture(job + 1, 1).error().kind, ErrorKind::NotFound);
  store->AddPictures(job, {{5, "bmp", "image/bmp", "", "로고.BMP"}}).value();
  auto linked = store->Picture(job, 5);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->linkedFile, "로고.BMP");
  EXPECT_TRUE(linked->bytes.empty());
  EXPECT_EQ(store->Picture(job, 1)->linkedFile, "");
}

// A picture of several megabytes, as written into its row in pieces, and
// the same bytes of a second job kept once.
TEST_P(JobStoreTest, ALargePictureComesBackWhole) {
  auto store = Open();
  std::string jpg = "\xff\xd8\xff";
  for (int i = 0; jpg.size() < (3u << 20) + 7; ++i) jpg += static_cast<char>(i * 7 + i / 256);
  int64_t first = store->AddJob("M::8", "a", "a", 1, 0, {}, {{1, "jpg", "image/jpeg", jpg}}).value();
  int64_t second = store->AddJob("M::8", "b", "b", 1, 0, {}, {{1, "jpg", "image/jpeg", jpg}}).value();
  for (int64_t job : {first, second}) {
    auto p = store->Picture(job, 1);
    ASSERT_TRUE(p) << job;
    EXPECT_EQ(p->bytes.size(), jpg.size()) << job;
    EXPECT_TRUE(p->bytes == jpg) << job;
  }
}

TEST_P(JobStoreTest, AJobGoesInWithItsPicturesAndEquationsOrNotAtAll) {
  auto store = Open();
  int64_t job = store
                    ->AddJob("M::8", "a", "a", 1, 1, {}, {{1, "png", "image/png", "\x89PNG"}},
                             {{1, "a over b", "\\frac{a}{b}"}})
                    .value();
  EXPECT_EQ(store->Picture(job, 1)->bytes, "\x89PNG");
  ASSERT_EQ(store->Equations(job).value().size(), 1u);
  EXPECT_EQ(store->Equations(job).value()[0].tex, "\\frac{a}{b}");
  // A number taken twice fails the whole upload: no job is left without its pictures.
  EXPECT_THROW(store
                   ->AddJob("M::8", "b", "b", 1, 0, {},
                            {{1, "png", "image/png", "x"}, {1, "png", "image/png", "y"}})
                   .value(),
               BadResultAccess);
  EXPECT_EQ(store->Jobs().value().size(), 1u);
}

// A document's equations go in with its job in blocks of rows: any number
// of them comes back whole and in order, and a number taken twice inside a
// block fails the whole upload as it does alone.
TEST_P(JobStoreTest, EquationsGoInWholeInAnyNumber) {
  auto store = Open();
  for (int n : {0, 1, 31, 32, 33, 64, 97}) {
    SCOPED_TRACE(n);
    std::vector<JobEquation> equations;
    for (int i = 1; i <= n; ++i)
      equations.push_back({i, "x_" + std::to_string(i), "x_{" + std::to_string(i) + "}"});
    int64_t job = store->AddJob("M::8", "a", "a", 1, n, {}, {}, equations).value();
    auto kept = store->Equations(job).value();
    ASSERT_EQ(kept.size(), equations.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].number, equations[i].number);
      EXPECT_EQ(kept[i].script, equations[i].script);
      EXPECT_EQ(kept[i].tex, equations[i].tex);
    }
  }
  const size_t jobs = store->Jobs().value().size();
  std::vector<JobEquation> twice;
  for (int i = 1; i <= 40; ++i) twice.push_back({i == 7 ? 5 : i, "y", "y"});
  EXPECT_THROW(store->AddJob("M::8", "b", "b", 1, 40, {}, {}, twice).value(), BadResultAccess);
  EXPECT_EQ(store->Jobs().value().size(), jobs);
}

// The kinds of a job's paragraphs go in with the job, or not at all, and
// come back as they went; the job's record keeps its shape.
TEST_P(JobStoreTest, TheParagraphKindsAreKeptWithTheirJob) {
  const std::string kinds = "sppr" + std::string(5000, 'r') + "pnn";
  int64_t job, without;
  {
    auto store = Open();
    job = store->AddJob("M::8", "a", "a", 1, 0, {}, {}, {}, kinds).value();
    without = store->AddJob("M::8", "b", "b", 1, 0).value();
    // A refused upload leaves no kinds behind for the id it would have had.
    EXPECT_THROW(
        store
            ->AddJob("M::8", "c", "c", 1, 0, {},
                     {{1, "png", "image/png", "x"}, {1, "png", "image/png", "y"}}, {}, "sp")
            .value(),
        BadResultAccess);
  }
  auto store = Open();
  EXPECT_EQ(store->Structure(job).value(), kinds);
  EXPECT_EQ(store->Structure(without).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(store->Structure(without + 1).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(Scalar("SELECT count(*) FROM structures"), "1");
  EXPECT_EQ(store->Job(job)->fileName, "a");
}

TEST_P(JobStoreTest, EquationsAndRenderingsAreKeptOnce) {
  auto store = Open();
  int64_t job = store->AddJob("M::8", "a", "a", 1, 2).value();
  store->AddEquations(job, {{2, "x over y", "\\frac{x}{y}"}, {1, "a^2", "a^{2}"}}).value();
  auto equations = store->Equations(job).value();
  ASSERT_EQ(equations.size(), 2u);
  EXPECT_EQ(equations[0].number, 1);
  EXPECT_EQ(equations[1].tex, "\\frac{x}{y}");
  EXPECT_TRUE(store->Equations(job + 1).value().empty());

  std::string eps = "%!PS-Adobe-3.0 EPSF-3.0\n";
  store->AddRenderings(job, {{1, "eps", eps, 12.5, 7.25, 0.1}, {1, "svg", "<svg/>", 1, 2, 3}})
      .value();
  // Another instance rendered the same equation meanwhile: the first stays.
  store->AddRenderings(job, {{1, "eps", "other", 1, 1, 1}, {2, "pdf", "%PDF", 4, 5, 6}}).value();
  auto r = store->Rendering(job, 1, "eps");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, eps);
  EXPECT_DOUBLE_EQ(r->width, 12.5);
  EXPECT_DOUBLE_EQ(r->height, 7.25);
  EXPECT_DOUBLE_EQ(r->depth, 0.1);
  EXPECT_EQ(store->Rendering(job, 2, "pdf")->bytes, "%PDF");
  EXPECT_EQ(store->Rendering(job, 2, "eps").error().kind, ErrorKind::NotFound);
}

// What the store refuses, the same way in both backends: nothing of a
// refused batch is kept.
TEST_P(JobStoreTest, RefusalsKeepNothing) {
  auto store = Open();
  int64_t job = store->AddJob("M::8", "a", "a", 1, 1).value();
  store->AddEquations(job, {{1, "a", "a"}}).value();
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"picture number taken twice",
       [&] {
         store->AddPictures(job, {{1, "png", "image/png", "1"}, {1, "png", "image/png", "2"}})
             .value();
       }},
      {"picture of an unknown job",
       [&] {
         store->AddPictures(job + 1, {{1, "png", "image/png", "1"}}).value();
       }},
      {"equation of an unknown job",
       [&] {
         store->AddEquations(job + 1, {{1, "a", "a"}}).value();
       }},
      {"equation number taken",
       [&] {
         store->AddEquations(job, {{2, "b", "b"}, {1, "a", "a"}}).value();
       }},
      {"rendering of an equation not stored",
       [&] {
         store->AddRenderings(job, {{1, "eps", "x", 0, 0, 0}, {9, "eps", "x", 0, 0, 0}}).value();
       }},
      {"rendering in another format",
       [&] {
         store->AddRenderings(job, {{1, "png", "x", 0, 0, 0}}).value();
       }},
      {"text with a NUL", [&] { store->AddJob(std::string("M\0:8", 4), "a", "a", 1, 0).value(); }},
  };
  for (const auto& [what, attempt] : refused) EXPECT_THROW(attempt(), BadResultAccess) << what;
  EXPECT_EQ(store->Picture(job, 1).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(store->Equations(job).value().size(), 1u);
  EXPECT_EQ(store->Rendering(job, 1, "eps").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(store->Jobs().value().size(), 1u);
}

TEST_P(JobStoreTest, SchemaIsTakenToItsLatestStepOnce) {
  Open().value();
  Open().value();  // a second start finds nothing to do
  std::string latest = std::to_string(GetParam().latestVersion);
  EXPECT_EQ(Scalar("SELECT count(*) || '/' || max(version) FROM schema_version"),
            latest + "/" + latest);
}

TEST_P(JobStoreTest, DatabaseOfANewerServerIsRefused) {
  Open().value();
  Exec("INSERT INTO schema_version (version, applied_at) VALUES (999, '2030-01-01T00:00:00Z')");
  auto refused = Open();
  ASSERT_FALSE(refused) << "opened";
  EXPECT_EQ(refused.error().reason, NewerSchemaMessage(999, GetParam().latestVersion));
}

// A picture placed many times, in one job or in several, is one copy of
// its bytes; each placement still serves them.
TEST_P(JobStoreTest, APictureIsKeptOnceHoweverOftenItIsPlaced) {
  auto store = Open();
  std::string megabyte(1 << 20, '\0');
  for (size_t i = 0; i < megabyte.size(); ++i) megabyte[i] = static_cast<char>((i * 7919) >> 3);
  const SharedBytes shared(megabyte);
  std::vector<JobPicture> placements;
  for (int n = 1; n <= 2000; ++n) placements.push_back({n, "jpg", "image/jpeg", shared, ""});
  placements.push_back({2001, "png", "image/png", std::string("\x89PNG"), ""});
  placements.push_back({2002, "bmp", "image/bmp", "", "로고.BMP"});
  int64_t before = GetParam().bytesUsed(database_);
  int64_t first = store->AddJob("M::8", "a", "a", 1, 0, {}, placements).value();
  // Another job, the same bytes given anew, as a slice of a larger buffer
  // (a picture decoded where it lay in its upload).
  auto upload = std::make_shared<const std::string>("<BINDATA>" + megabyte + "</BINDATA>");
  const SharedBytes slice(std::string_view(*upload).substr(9, megabyte.size()), upload);
  int64_t second =
      store->AddJob("M::8", "b", "b", 1, 0, {}, {{1, "jpg", "image/jpeg", slice}}).value();
  EXPECT_LT(GetParam().bytesUsed(database_) - before, 4 << 20);
  EXPECT_EQ(Scalar("SELECT count(*) FROM picture_data"), "2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pictures"), "2003");
  for (int n : {1, 1000, 2000}) EXPECT_TRUE(store->Picture(first, n)->bytes == megabyte) << n;
  EXPECT_TRUE(store->Picture(second, 1)->bytes == megabyte);
  EXPECT_EQ(store->Picture(first, 2001)->bytes, "\x89PNG");
  EXPECT_EQ(store->Picture(first, 2002)->linkedFile, "로고.BMP");
  EXPECT_TRUE(store->Picture(first, 2002)->bytes.empty());
  // A placement names its bytes by their SHA-256.
  EXPECT_EQ(Scalar("SELECT data_hash FROM pictures WHERE number = 2001"),
            "0f4636c78f65d3639ece5a064b5ae753e3408614a14fb18ab4d7540d2c248543");
}

// The same refusal from the same address within a minute is one row with a
// count; past the bound the oldest rows go.
TEST_P(JobStoreTest, RefusalsAreCountedOnOneRowAndBounded) {
  auto store = Open();
  store->SetLimits({/*rejections=*/3});
  for (int i = 0; i < 4; ++i)
    store->AddRejection("/jobs/1/warnings", "M::8", "", 0, 404, "no job 1", "10.0.0.1").value();
  struct Other {
    const char* what;
    std::string endpoint, identity, reason, address;
    int status;
  };
  const Other others[] = {
      {"another address", "/jobs/1/warnings", "M::8", "no job 1", "10.0.0.2", 404},
      {"another identity", "/jobs/1/warnings", "N::8", "no job 1", "10.0.0.1", 404},
      {"another reason", "/jobs/1/warnings", "M::8", "no job 2", "10.0.0.1", 404},
      {"another status", "/jobs/1/warnings", "M::8", "no job 1", "10.0.0.1", 403},
      {"another endpoint", "/jobs/2/warnings", "M::8", "no job 1", "10.0.0.1", 404},
  };
  auto rows = store->Rejections().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 4);
  EXPECT_EQ(rows[0].address, "10.0.0.1");
  EXPECT_LE(rows[0].at, rows[0].lastAt);
  for (const auto& o : others) {
    store->AddRejection(o.endpoint, o.identity, "", 0, o.status, o.reason, o.address).value();
    store->AddRejection(o.endpoint, o.identity, "", 0, o.status, o.reason, o.address).value();
  }
  // Five more rows, each counted twice; the bound keeps the last three.
  rows = store->Rejections().value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(store->RejectionCount().value(), 6);
  EXPECT_EQ(rows[0].reason, "no job 2");
  EXPECT_EQ(rows[1].status, 403);
  EXPECT_EQ(rows[2].endpoint, "/jobs/2/warnings");
  for (const auto& r : rows) EXPECT_EQ(r.count, 2) << r.id;
  // A row whose first refusal is more than a minute old takes no more.
  Exec("UPDATE rejections SET at = '2020-01-01T00:00:00.000Z'");
  store->AddRejection("/jobs/2/warnings", "M::8", "", 0, 404, "no job 1", "10.0.0.1").value();
  rows = store->Rejections().value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].count, 1);
  EXPECT_EQ(rows[1].count, 2);
}

// Renderings are a cache of bounded bytes: the least recently used go
// first, a use (a read) counting as recent.
TEST_P(JobStoreTest, RenderingsAreALeastRecentlyUsedCache) {
  auto store = Open();
  store->SetLimits({100000, /*renderingBytes=*/100});
  int64_t job = store->AddJob("M::8", "a", "a", 1, 4).value();
  store->AddEquations(job, {{1, "a", "a"}, {2, "b", "b"}, {3, "c", "c"}, {4, "d", "d"}}).value();
  auto rendering = [](int equation, size_t size) {
    return EquationRendering{equation, "svg", std::string(size, 'x'), 1, 2, 3};
  };
  auto kept = [&] {
    std::string numbers;
    for (int n = 1; n <= 4; ++n)
      if (store->Rendering(job, n, "svg")) numbers += std::to_string(n);
    return numbers;
  };
  store->AddRenderings(job, {rendering(1, 40)}).value();
  store->AddRenderings(job, {rendering(2, 40)}).value();
  ASSERT_TRUE(store->Rendering(job, 1, "svg"));  // 1 is now the more recent
  store->AddRenderings(job, {rendering(3, 40)}).value();
  EXPECT_EQ(store->Rendering(job, 2, "svg").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(store->Rendering(job, 1, "svg")->bytes, std::string(40, 'x'));
  EXPECT_TRUE(store->Rendering(job, 3, "svg"));
  // Made again once it has gone, it is kept again.
  store->AddRenderings(job, {rendering(2, 40)}).value();
  EXPECT_EQ(kept(), "23");
  // One larger than the whole bound is not kept, nor is anything older.
  store->AddRenderings(job, {rendering(4, 101)}).value();
  EXPECT_EQ(kept(), "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM rendering_uses"), "0");
}

// A database of the previous layout (the schema's first four steps, its
// pictures' bytes in every placement and its warnings holding their
// equation's script and TeX) is moved to the current one, every record kept.
TEST_P(JobStoreTest, ADatabaseOfThePreviousLayoutIsMoved) {
  const bool sqlite = GetParam().name == kSqlite.name;
  const auto& steps = sqlite ? SqliteSchema() : PostgresSchema();
  Exec(sqlite ? "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)"
              : "CREATE TABLE schema_version (version integer PRIMARY KEY,"
                " applied_at timestamptz NOT NULL DEFAULT now())");
  for (const auto& step : steps) {
    if (step.version > 4) break;
    Exec(step.sql);
    Exec(("INSERT INTO schema_version (version, applied_at) VALUES (" +
          std::to_string(step.version) + ", '2026-01-01T00:00:00Z')")
             .c_str());
  }
  // Job 3 has equations, warnings, pictures (one shown twice) and a
  // rendering; job 4 is from before equations were kept: its warning alone
  // holds its equation.
  const std::string bytes = sqlite ? "X'89504E47'" : "'\\x89504e47'::bytea";
  const std::string jpeg = sqlite ? "X'FFD8FF'" : "'\\xffd8ff'::bytea";
  const std::string none = sqlite ? "X''" : "''::bytea";
  const std::string ids = sqlite ? "" : " OVERRIDING SYSTEM VALUE";
  Exec(("INSERT INTO jobs (id, identity, file_path, file_name, size, equations, created_at, "
        "warnings)" + ids +
        " VALUES (3, 'M::8', 'old.hml', 'old.hml', 10, 2, '2026-01-01T00:00:00.000Z', 2),"
        " (4, 'M::8', 'older.hml', 'older.hml', 5, 1, '2025-01-01T00:00:00.000Z', 1);"
        "INSERT INTO equations VALUES (3, 1, 'a over b', '\\frac{a}{b}'),"
        " (3, 2, 'x 😀', 'x\\text{U+1F600}');"
        "INSERT INTO warnings (job_id, equation, script, tex, message) VALUES"
        " (3, 2, 'x 😀', 'x\\text{U+1F600}', 'no glyph'),"
        " (3, 2, 'x 😀', 'x\\text{U+1F600}', 'second note'),"
        " (4, 1, 'y }', 'y', 'stray brace');"
        "INSERT INTO pictures (job_id, number, extension, media_type, bytes, linked_file) VALUES"
        " (3, 1, 'png', 'image/png', " + bytes + ", ''),"
        " (3, 2, 'png', 'image/png', " + bytes + ", ''),"
        " (3, 3, 'bmp', 'image/bmp', " + none + ", 'logo.bmp'),"
        " (4, 1, 'jpg', 'image/jpeg', " + jpeg + ", '');"
        "INSERT INTO renderings VALUES (3, 1, 'eps', " + bytes + ", 1, 2, 3);"
        "INSERT INTO rejections (endpoint, identity, file_name, size, status, reason, at,"
        " identity_length, file_name_length, reason_length) VALUES"
        " ('/e', 'M::8', 'a', 1, 400, 'why', '2026-01-01T00:00:00.000Z', 4, 1, 3);")
           .c_str());
  // As the jobs' own inserts would have left it.
  if (!sqlite) Exec("SELECT setval(pg_get_serial_sequence('jobs', 'id'), 4)");

  auto store = Open();
  EXPECT_EQ(Scalar("SELECT max(version) FROM schema_version"),
            std::to_string(GetParam().latestVersion));
  EXPECT_EQ(Scalar("SELECT count(*) FROM picture_data"), "2");
  EXPECT_EQ(store->Picture(3, 1)->bytes, "\x89PNG");
  EXPECT_EQ(store->Picture(3, 2)->bytes, "\x89PNG");
  EXPECT_EQ(store->Picture(3, 3)->linkedFile, "logo.bmp");
  EXPECT_TRUE(store->Picture(3, 3)->bytes.empty());
  EXPECT_EQ(store->Picture(4, 1)->bytes, "\xFF\xD8\xFF");
  JobWarnings three = store->Warnings(3).value();
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three.warnings[1].message, "second note");
  EXPECT_EQ(three.Of(three.warnings[0]).script, "x 😀");
  EXPECT_EQ(three.Of(three.warnings[0]).tex, "x\\text{U+1F600}");
  JobWarnings four = store->Warnings(4).value();
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four.Of(four.warnings[0]).script, "y }");
  EXPECT_EQ(store->Equations(4).value().size(), 1u);
  EXPECT_EQ(store->Equations(3).value().size(), 2u);
  EXPECT_EQ(store->Rendering(3, 1, "eps")->bytes, "\x89PNG");
  EXPECT_EQ(store->Structure(3).error().kind,
            ErrorKind::NotFound);  // converted before the kinds were kept
  auto rejections = store->Rejections().value();
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0].count, 1);
  EXPECT_EQ(rejections[0].lastAt, rejections[0].at);
  EXPECT_EQ(rejections[0].at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(rejections[0].address, "");
  // New records take the new layout, ids going on.
  int64_t id =
      store
          ->AddJob("M::8", "n", "n", 1, 1, {{1, "m"}},
                   {{1, "png", "image/png", std::string("\x89PNG")}}, {{1, "s", "t"}}, "sp")
          .value();
  EXPECT_GT(id, 4);
  EXPECT_EQ(store->Structure(id).value(), "sp");
  EXPECT_EQ(Scalar("SELECT count(*) FROM picture_data"), "2");
}

// The backend's name becomes part of the test name, so it may hold only letters, digits and
// underscores and must differ between backends.
INSTANTIATE_TEST_SUITE_P(Backends, JobStoreTest, ::testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param.name; });

TEST(JobStore, ADatabaseThatMustExistIsNotCreated) {
  test::TempDir dir;
  auto db = dir.path() / "typo.db";
  auto refused = OpenJobStore(db.string(), DatabaseOpening::MustExist);
  ASSERT_FALSE(refused) << "opened";
  EXPECT_NE(refused.error().reason.find(db.string()), std::string::npos) << refused.error().reason;
  EXPECT_FALSE(std::filesystem::exists(db));
  OpenJobStore(db.string()).value();
  auto store = OpenJobStore(db.string(), DatabaseOpening::MustExist);
  EXPECT_TRUE(store->Jobs().value().empty());
}

TEST(JobStore, CheckSeesTheFileRemovedOrReplaced) {
  test::TempDir dir;
  std::string db = (dir.path() / "jobs.db").string();
  auto store = OpenJobStore(db);
  EXPECT_EQ(store->Path(), db);
  store->Check().value();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  EXPECT_EQ(store->Check().error().kind, ErrorKind::Unavailable);
  std::ofstream(db) << "not a database, just text that is long enough to fill a header.....\n";
  EXPECT_EQ(store->Check().error().kind, ErrorKind::Unavailable);
}

// The layout from before the version table: it takes every step and keeps
// its records.
TEST(JobStore, ADatabaseOfTheEarlierLayoutGainsTheNewColumns) {
  test::TempDir dir;
  std::string db = (dir.path() / "old.db").string();
  SqliteExec(db,
             "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, identity TEXT "
             "NOT NULL, file_path TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER "
             "NOT NULL, equations INTEGER NOT NULL, created_at TEXT NOT NULL);"
             "INSERT INTO jobs VALUES (7, 'M::8', 'a', 'a', 1, 1, 'then');"
             "CREATE TABLE rejections (id INTEGER PRIMARY KEY, endpoint TEXT NOT NULL,"
             " identity TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER NOT NULL,"
             " status INTEGER NOT NULL, reason TEXT NOT NULL, at TEXT NOT NULL);");
  auto store = OpenJobStore(db);
  ASSERT_TRUE(store->Job(7));
  EXPECT_EQ(store->Job(7)->warnings, 0);
  int64_t id = store->AddJob("M::8", "b", "b", 1, 1, {{1, "m"}}, {}, {{1, "s", "t"}}).value();
  EXPECT_GT(id, 7);
  EXPECT_EQ(store->Job(id)->warnings, 1);
  store->AddRejection("/e", "M::8", "b", 1, 400, "why").value();
  EXPECT_EQ(store->Rejections().value().at(0).identityLength, 4);
  store->AddEquations(7, {{1, "a", "a"}}).value();
  EXPECT_EQ(store->Equations(7).value().size(), 1u);
  EXPECT_EQ(SqliteScalar(db, "SELECT max(version) FROM schema_version"),
            std::to_string(SqliteSchema().back().version));
}

// Where the database is, why it failed, and never its password.
TEST(JobStore, UnopenableDatabaseIsAClearError) {
  struct Case {
    std::string database, shown, hidden;
  };
  const Case cases[] = {
      {"/nonexistent-dir/for/kelvo/jobs.db", "/nonexistent-dir/for/kelvo/jobs.db", ""},
      {"postgresql://kelvo:s3cret@/kelvo?host=/nonexistent-dir/for/kelvo",
       "postgresql://kelvo:***@/kelvo?host=/nonexistent-dir/for/kelvo", "s3cret"},
      {"postgresql:///kelvo?host=/nonexistent-dir/for/kelvo&password=s3cret", "password=***",
       "s3cret"},
  };
  for (const auto& c : cases) {
    auto refused = OpenJobStore(c.database);
    if (refused) {
      ADD_FAILURE() << "opened " << c.database;
      continue;
    }
    const std::string& what = refused.error().reason;
    EXPECT_NE(what.find(c.shown), std::string::npos) << what;
    if (!c.hidden.empty()) EXPECT_EQ(what.find(c.hidden), std::string::npos) << what;
  }
}

// A pooled connection the database ended (a restart, an operator) fails one
// request at most; the next one connects afresh.
TEST(JobStore, PostgresConnectionsEndedByTheServerAreReplaced) {
  std::string url = test::TestPostgres::Get().NewDatabase();
  auto store = OpenJobStore(url, DatabaseOpening::CreateIfMissing, 2);
  int64_t id = store->AddJob("M::8", "a", "a", 1, 0).value();
  pg::Connection(url).Exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  for (int attempt = 0; attempt < 2; ++attempt) (void)store->Job(id);
  ASSERT_TRUE(store->Job(id));
  EXPECT_EQ(store->Jobs().value().size(), 1u);
}

// A database gone (dropped here; a server stopped alike) fails the check;
// the URL it shows has no password.
TEST(JobStore, PostgresCheckSeesTheDatabaseGone) {
  auto& server = test::TestPostgres::Get();
  std::string url = server.NewDatabase();
  auto store = OpenJobStore(url + "&password=unused");
  EXPECT_EQ(store->Path().find("unused"), std::string::npos) << store->Path();
  store->Check().value();
  std::string name = url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
  pg::Connection(server.url()).Exec(("DROP DATABASE " + name + " WITH (FORCE)").c_str());
  EXPECT_EQ(store->Check().error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(store->Check().error().kind, ErrorKind::Unavailable);
}

// The refusal a statement met, as "SQLSTATE constraint"; "" when it went in.
std::string RefusalOf(const std::function<void()>& statement) {
  try {
    statement();
    return "";
  } catch (const pg::Refused& e) {
    return e.state() + " " + e.constraint();
  }
}

// A job's equations and warnings name their job, checked once a statement:
// behind the store's back too, a row naming no job is refused, and a job
// still named is not removed nor renumbered, as by a foreign key.
TEST(JobStore, PostgresRowsNameTheirJob) {
  std::string url = test::TestPostgres::Get().NewDatabase();
  auto store = OpenJobStore(url);
  int64_t named = store->AddJob("M::8", "a", "a", 1, 1, {}, {}, {{1, "a", "a"}}).value();
  int64_t warned = store->AddJob("M::8", "b", "b", 1, 0, {{0, "document"}}).value();
  int64_t bare = store->AddJob("M::8", "c", "c", 1, 0).value();
  pg::Connection db(url);
  const std::string missing = std::to_string(bare + 100), n = std::to_string(named),
                    w = std::to_string(warned), b = std::to_string(bare);
  struct Case {
    std::string sql, refusal;
  };
  const Case cases[] = {
      {"INSERT INTO equations (job_id, number, script, tex) VALUES (" + missing + ", 1, 'a', 'a')",
       "23503 equations_job_id_fkey"},
      {"INSERT INTO equations (job_id, number, script, tex) VALUES (" + b + ", 1, 'a', 'a'), (" +
           missing + ", 1, 'a', 'a')",
       "23503 equations_job_id_fkey"},
      {"INSERT INTO warnings (job_id, equation, message) VALUES (" + missing + ", NULL, 'm')",
       "23503 warnings_job_id_fkey"},
      {"UPDATE equations SET job_id = " + missing + " WHERE job_id = " + n,
       "23503 equations_job_id_fkey"},
      {"UPDATE warnings SET job_id = " + missing + " WHERE job_id = " + w,
       "23503 warnings_job_id_fkey"},
      {"DELETE FROM jobs WHERE id = " + w, "23503 warnings_job_id_fkey"},
      {"DELETE FROM jobs WHERE id = " + n, "23503 equations_job_id_fkey"},
      {"UPDATE jobs SET id = DEFAULT WHERE id = " + n, "23503 equations_job_id_fkey"},
      // What stays allowed: rows of a job that exists, and a job gone after its rows.
      {"INSERT INTO equations (job_id, number, script, tex) VALUES (" + b + ", 1, 'a', 'a')", ""},
      {"DELETE FROM equations WHERE job_id = " + b + "; DELETE FROM jobs WHERE id = " + b, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RefusalOf([&] { db.Exec(c.sql.c_str()); }), c.refusal) << c.sql;
  // Each refusal kept nothing: the rows are as the store wrote them.
  EXPECT_EQ(store->Equations(named).value().size(), 1u);
  EXPECT_EQ(store->Warnings(warned).value().size(), 1u);
  EXPECT_FALSE(store->Job(bare));
  EXPECT_EQ(store->Jobs().value().size(), 2u);
}

// Waits until another session of the database waits on a lock, or `done`.
void WaitForALockWait(const std::string& url, const std::atomic<bool>& done) {
  pg::Connection watch(url);
  pg::Query waiting{"waiting",
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event_type = 'Lock'"};
  while (!done && watch.Run(waiting).Int(0, 0) == 0) std::this_thread::yield();
}

// A job's rows going in while the job is removed, in either order: the
// second transaction waits for the first and is refused, so that no row is
// left naming a job that is gone.
TEST(JobStore, PostgresAJobRemovedWhileItsRowsGoInLeavesNoneBehind) {
  std::string url = test::TestPostgres::Get().NewDatabase();
  auto store = OpenJobStore(url);
  // The first holds its transaction open until the second waits on it.
  for (bool removalFirst : {false, true}) {
    int64_t job = store->AddJob("M::8", "a", "a", 1, 0).value();
    const std::string id = std::to_string(job);
    const std::string add =
        "INSERT INTO equations (job_id, number, script, tex) VALUES (" + id + ", 1, 'a', 'a')";
    const std::string remove = "DELETE FROM jobs WHERE id = " + id;
    pg::Connection first(url), second(url);
    first.Exec("BEGIN");
    first.Exec((removalFirst ? remove : add).c_str());
    std::string refusal = "not run";
    std::atomic<bool> done{false};
    std::thread waiting([&] {
      refusal = RefusalOf([&] { second.Exec((removalFirst ? add : remove).c_str()); });
      done = true;
    });
    WaitForALockWait(url, done);
    first.Exec("COMMIT");
    waiting.join();
    EXPECT_EQ(refusal, "23503 equations_job_id_fkey") << (removalFirst ? "removal" : "rows")
                                                       << " first";
    auto after = store->Job(job);
    if (removalFirst)
      EXPECT_EQ(after.error().kind, ErrorKind::NotFound);
    else
      EXPECT_TRUE(after.ok()) << after.error().reason;
    EXPECT_EQ(store->Equations(job).value().size(), removalFirst ? 0u : 1u);
  }
}

// A picture's bytes found stored are not sent again; should they be
// removed before the job goes in (retention on another instance, here a
// trigger removing them once, at the job's insert), the job goes in with
// them sent after all.
TEST(JobStore, PostgresPictureBytesRemovedMeanwhileAreSentAgain) {
  std::string url = test::TestPostgres::Get().NewDatabase();
  auto store = OpenJobStore(url);
  const std::string png = "\x89PNG\r\n";
  int64_t earlier =
      store->AddJob("M::8", "a", "a", 1, 0, {}, {{1, "png", "image/png", png}}).value();
  pg::Connection db(url);
  db.Exec(("CREATE SEQUENCE removals;"
           "CREATE FUNCTION remove_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
           " IF nextval('removals') = 1 THEN"
           "  DELETE FROM pictures WHERE job_id = " +
           std::to_string(earlier) +
           ";  DELETE FROM picture_data;"
           " END IF; RETURN NEW; END $$;"
           "CREATE TRIGGER remove_once BEFORE INSERT ON jobs FOR EACH ROW"
           " EXECUTE FUNCTION remove_once()")
              .c_str());
  int64_t job = store->AddJob("M::8", "b", "b", 1, 0, {}, {{1, "png", "image/png", png}}).value();
  EXPECT_EQ(store->Picture(job, 1)->bytes, png);
  EXPECT_EQ(db.Run({"removals", "SELECT last_value FROM removals"}).Int(0, 0), 2)
      << "the job went in at the second attempt";
}

// An upload is one statement on PostgreSQL, so one round trip, however
// many rows it holds; with pictures, one more asks which bytes are stored.
TEST(JobStore, PostgresAnUploadIsOneStatement) {
  std::string url = test::TestPostgres::Get().NewDatabase();
  auto store = OpenJobStore(url);
  std::vector<JobEquation> equations;
  std::vector<EquationWarning> warnings;
  for (int n = 1; n <= 300; ++n) {
    equations.push_back({n, "x", "x"});
    warnings.push_back({n % 7 ? n : 0, "m"});
  }
  struct Case {
    const char* what;
    std::vector<JobPicture> pictures;
    uint64_t statements;
  };
  const Case cases[] = {
      {"without pictures", {}, 1},
      {"a picture", {{1, "png", "image/png", "\x89PNG"}}, 2},
      {"the picture again, and a linked one",
       {{1, "png", "image/png", "\x89PNG"}, {2, "bmp", "image/bmp", "", "logo.bmp"}},
       2},
      {"only a linked picture", {{1, "bmp", "image/bmp", "", "logo.bmp"}}, 1},
  };
  for (const auto& c : cases) {
    uint64_t before = StoreCountsOf(StoreBackend::Postgres).statements;
    int64_t job =
        store->AddJob("M::8", "a", "a", 1, 300, warnings, c.pictures, equations, "sp").value();
    EXPECT_EQ(StoreCountsOf(StoreBackend::Postgres).statements - before, c.statements) << c.what;
    EXPECT_EQ(store->Equations(job).value().size(), 300u) << c.what;
    EXPECT_EQ(store->Warnings(job).value().size(), 300u) << c.what;
    EXPECT_EQ(store->Structure(job).value(), "sp") << c.what;
  }
}

}  // namespace
}  // namespace kelvo::server
