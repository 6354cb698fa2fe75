// Copying every record of one store into another, on SQLite files and a
// real PostgreSQL, both ways: through the store, and through the program
// as an operator runs it (kelvo-server --copy-from SOURCE --db TARGET).
#include "StoreCopy.h"
#include "StoreFactory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestBackends.h"
#include "TestPostgres.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using test::Backend;
using test::kPostgres;
using test::kSqlite;

// Fresh databases, each SQLite file in a folder of its own.
class Databases {
 public:
  std::string New(const Backend& backend) {
    dirs_.push_back(std::make_unique<test::TempDir>());
    return backend.newDatabase(*dirs_.back());
  }

 private:
  std::vector<std::unique_ptr<test::TempDir>> dirs_;
};

// What a walk hands over.
struct Collected final : RecordSink {
  std::vector<StoredJob> jobs;
  std::vector<RejectionRecord> rejections;
  void Put(const StoredJob& j) override { jobs.push_back(j); }
  void Put(const RejectionRecord& r) override { rejections.push_back(r); }
};

Collected Walked(JobStore& store) {
  Collected c;
  store.Walk(c).value();
  return c;
}

// Every field of every record, one per line, bytes as they are: two stores
// hold the same records when their texts are equal, and a difference shows
// where it is.
std::string Described(JobStore& store) {
  Collected c = Walked(store);
  std::ostringstream o;
  o.precision(17);
  for (const auto& s : c.jobs) {
    const JobRecord& j = s.job;
    o << "job " << j.id << " [" << j.identity << "] [" << j.filePath << "] [" << j.fileName << "] "
      << j.size << " " << j.equations << " " << j.warnings << " " << j.createdAt << " ["
      << j.completedAt.value_or("-") << "] [" << j.endMessage.value_or("-") << "] ["
      << s.completedBy << "]\n";
    for (const auto& w : s.warnings) o << "  warning " << w.equation << " [" << w.message << "]\n";
    for (const auto& p : s.pictures)
      o << "  picture " << p.number << " " << p.extension << " " << p.mediaType << " [" << p.bytes
        << "] [" << p.linkedFile << "]\n";
    for (const auto& e : s.equations)
      o << "  equation " << e.number << " [" << e.script << "] [" << e.tex << "]\n";
    for (const auto& r : s.renderings)
      o << "  rendering " << r.equation << " " << r.format << " [" << r.bytes << "] " << r.width
        << " " << r.height << " " << r.depth << "\n";
    if (!s.structure.empty()) o << "  structure [" << s.structure << "]\n";
  }
  for (const auto& r : c.rejections)
    o << "rejection " << r.id << " " << r.endpoint << " [" << r.identity << "] " << r.identityLength
      << " [" << r.fileName << "] " << r.fileNameLength << " " << r.size << " " << r.status << " ["
      << r.reason << "] " << r.reasonLength << " " << r.at << " [" << r.address << "] " << r.count
      << " " << r.lastAt << "\n";
  return o.str();
}

// Moves the store's job ids on, as failed uploads do on PostgreSQL, so that
// the ids copied have a gap.
void SkipJobIds(const Backend& backend, const std::string& database) {
  backend.exec(database, backend.name == kSqlite.name
                             ? "UPDATE sqlite_sequence SET seq = 40 WHERE name = 'jobs'"
                             : "SELECT setval(pg_get_serial_sequence('jobs', 'id'), 40)");
}

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\xff", 18);
const std::string kPdf("%PDF-1.5\n\0\xff\xfe", 12);

// Two jobs (ids 1 and 41: one complete with warnings, pictures, equations,
// renderings and its paragraphs' kinds, one incomplete with a picture
// only) and two rejections.
void Fill(const Backend& backend, const std::string& database) {
  auto store = OpenJobStore(database);
  int64_t a =
      store
          ->AddJob("M::8", "C:\\문서\\a.hml", "a.hml", 1234, 2,
                   {{1, "unbalanced brace closed at the end"}, {2, "no glyph"}},
                   {{1, "png", "image/png", kPng}, {2, "bmp", "image/bmp", "", "로고.BMP"}},
                   {{1, "a over b", "\\frac{a}{b}"}, {2, "x 😀", "x\\text{U+1F600}"}}, "sprrpn")
          .value();
  store
      ->AddRenderings(a, {{1, "eps", std::string("%!PS\n\0", 6), 12.5, 7.25, 0.1},
                          {1, "svg", "<svg/>", 1.0 / 3, 2, 3},
                          {2, "pdf", kPdf, 4, 5, 6}})
      .value();
  ASSERT_EQ(store->Complete(a, "M::8", "M::8/1/a.hml/2/20260101\r").value(),
            CompletionOutcome::Recorded);
  SkipJobIds(backend, database);
  // Its second picture is the first job's: their bytes are kept once.
  store
      ->AddJob("N::8", "b.hml", "b.hml", 10, 0, {},
               {{1, "jpg", "image/jpeg", "\xff\xd8\xff"}, {2, "png", "image/png", kPng}})
      .value();
  store->AddRejection("/cgi-bin/hml2indesign.cgi", "M::8", "memo.txt", 4, 422, "not XML").value();
  // Refused twice: one row, counted.
  for (int i = 0; i < 2; ++i)
    store
        ->AddRejection("/cgi-bin/terminate.cgi", std::string(300, 'x'), "", 0, 400, "no job",
                       "10.0.0.9")
        .value();
}

struct Path {
  const char* name;
  Backend first, second;  // first -> second -> first
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class StoreCopyTest : public ::testing::TestWithParam<Path> {
 protected:
  Databases databases_;
};

TEST_P(StoreCopyTest, ARoundTripKeepsEveryRecordAndId) {
  const Path& path = GetParam();
  std::string a = databases_.New(path.first), b = databases_.New(path.second),
              c = databases_.New(path.first);
  Fill(path.first, a);
  auto source = OpenJobStore(a), middle = OpenJobStore(b), back = OpenJobStore(c);
  CopyCounts counts = CopyRecords(*source, *middle).value();
  CopyRecords(*middle, *back).value();

  EXPECT_EQ(counts.jobs, 2);
  EXPECT_EQ(counts.completions, 1);
  EXPECT_EQ(counts.warnings, 2);
  EXPECT_EQ(counts.pictures, 4);
  EXPECT_EQ(counts.equations, 2);
  EXPECT_EQ(counts.renderings, 3);
  EXPECT_EQ(counts.structures, 1);
  EXPECT_EQ(counts.rejections, 2);
  std::string original = Described(*source);
  EXPECT_EQ(Described(*middle), original);
  EXPECT_EQ(Described(*back), original);

  // What the server serves, read the ordinary way from the far end.
  EXPECT_EQ(back->Picture(1, 1)->bytes, kPng);
  EXPECT_EQ(back->Picture(1, 2)->linkedFile, "로고.BMP");
  EXPECT_EQ(back->Picture(41, 1)->bytes, "\xff\xd8\xff");
  EXPECT_EQ(back->Picture(41, 2)->bytes, kPng);
  for (const auto& [backend, database] : {std::pair{path.second, b}, std::pair{path.first, c}})
    EXPECT_EQ(backend.scalar(database, "SELECT count(*) FROM picture_data"), "2") << backend.name;
  EXPECT_EQ(back->Rendering(1, 2, "pdf")->bytes, kPdf);
  EXPECT_DOUBLE_EQ(back->Rendering(1, 1, "svg")->width, 1.0 / 3);
  JobWarnings warnings = back->Warnings(1).value();
  EXPECT_EQ(warnings.Of(warnings.warnings.at(1)).script, "x 😀");
  EXPECT_EQ(back->Equations(1).value().at(0).tex, "\\frac{a}{b}");
  EXPECT_EQ(back->Structure(1).value(), "sprrpn");
  EXPECT_EQ(back->Structure(41).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(*back->Job(1)->endMessage, "M::8/1/a.hml/2/20260101\r");
  EXPECT_EQ(back->Job(1)->createdAt, source->Job(1)->createdAt);
  EXPECT_FALSE(back->Job(41)->completedAt);
  EXPECT_EQ(back->Rejections().value().at(1).identityLength, 300);
  EXPECT_EQ(back->Rejections().value().at(1).count, 2);
  EXPECT_EQ(back->Rejections().value().at(1).address, "10.0.0.9");
  // A stale notice for a copied job is still answered as the source would.
  EXPECT_EQ(back->Complete(1, "M::8", "again").value(), CompletionOutcome::AlreadyComplete);

  // New records on either copy take ids past the copied ones.
  for (JobStore* copy : {&*middle, &*back}) {
    EXPECT_EQ(copy->AddJob("M::8", "n.hml", "n.hml", 1, 0).value(), 42);
    copy->AddRejection("/e", "M::8", "n", 1, 400, "why").value();
    EXPECT_EQ(copy->Rejections().value().back().id, 3);
  }
}

// One job's records at a time and the rows in batches: a store larger than
// a batch comes over whole, in order.
TEST_P(StoreCopyTest, AStoreLargerThanABatchComesOverWhole) {
  const Path& path = GetParam();
  std::string a = databases_.New(path.first), b = databases_.New(path.second);
  constexpr int kRecords = 1100;
  {
    auto store = OpenJobStore(a);
    for (int i = 1; i <= kRecords; ++i) {
      std::vector<JobPicture> pictures;
      if (i % 100 == 0) pictures.push_back({1, "png", "image/png", kPng + std::to_string(i)});
      store->AddJob("M::8", "f.hml", "f.hml", i, 0, {}, pictures).value();
      // Each its own refusal, so that each is a row.
      store->AddRejection("/e", "M::8", "f", i, 400, "why " + std::to_string(i)).value();
    }
  }
  auto source = OpenJobStore(a), target = OpenJobStore(b);
  CopyCounts counts = CopyRecords(*source, *target).value();
  EXPECT_EQ(counts.jobs, kRecords);
  EXPECT_EQ(counts.rejections, kRecords);
  EXPECT_EQ(counts.pictures, kRecords / 100);
  EXPECT_EQ(Described(*target), Described(*source));
  EXPECT_EQ(target->Picture(1100, 1)->bytes, kPng + "1100");
}

// A warning on the document itself names no equation, on either side.
TEST_P(StoreCopyTest, DocumentWarningsComeOverWithoutAnEquation) {
  const Path& path = GetParam();
  std::string a = databases_.New(path.first), b = databases_.New(path.second);
  OpenJobStore(a)
      ->AddJob("M::8", "d.hml", "d.hml", 1, 1,
               {{0, "paragraph 2 (body): dropped U+0008"}, {1, "on the equation"}}, {},
               {{1, "x", "x"}})
      .value();
  auto source = OpenJobStore(a), target = OpenJobStore(b);
  EXPECT_EQ(CopyRecords(*source, *target).value().warnings, 2);
  EXPECT_EQ(Described(*target), Described(*source));
  JobWarnings warnings = target->Warnings(1).value();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings.warnings[0].equation, 0);
  EXPECT_EQ(warnings.warnings[1].equation, 1);
  EXPECT_EQ(path.second.scalar(b, "SELECT count(*) FROM warnings WHERE equation IS NULL"), "1");
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreCopyTest,
                         ::testing::Values(Path{"SqliteToPostgres", kSqlite, kPostgres},
                                           Path{"PostgresToSqlite", kPostgres, kSqlite}),
                         [](const auto& info) { return std::string(info.param.name); });

// The target's backend under test; the source is on the other one.
class CopyTargetTest : public ::testing::TestWithParam<Backend> {
 protected:
  const Backend& OtherBackend() const {
    return GetParam().name == kSqlite.name ? kPostgres : kSqlite;
  }
  Databases databases_;
};

TEST_P(CopyTargetTest, ATargetHoldingRecordsIsRefusedAndKeepsThem) {
  std::string source = databases_.New(OtherBackend());
  Fill(OtherBackend(), source);
  const std::vector<std::pair<std::string, std::function<void(JobStore&)>>> held = {
      {"jobs: 1, rejections: 0", [](JobStore& s) { s.AddJob("Z::8", "z", "z", 1, 0).value(); }},
      {"jobs: 0, rejections: 1",
       [](JobStore& s) { s.AddRejection("/e", "Z", "z", 1, 400, "z").value(); }},
  };
  for (const auto& [counts, add] : held) {
    std::string target = databases_.New(GetParam());
    auto from = OpenJobStore(source), into = OpenJobStore(target);
    add(*into);
    std::string before = Described(*into);
    auto copied = CopyRecords(*from, *into);
    if (copied)
      ADD_FAILURE() << "copied into a target holding " << counts;
    else
      EXPECT_EQ(copied.error().reason, "target " + into->Path() + ": it already holds records (" +
                                           counts +
                                           "); records are copied only into an empty database");
    EXPECT_EQ(Described(*into), before);
  }
}

// A constraint of the target refuses the second job's picture, after the
// first job and the second's own row are written: the target keeps none of
// it, and takes the whole copy once the constraint is gone.
TEST_P(CopyTargetTest, AFailurePartWayLeavesTheTargetEmpty) {
  std::string source = databases_.New(OtherBackend()), target = databases_.New(GetParam());
  Fill(OtherBackend(), source);
  auto from = OpenJobStore(source), into = OpenJobStore(target);
  bool sqlite = GetParam().name == kSqlite.name;
  GetParam().exec(target, sqlite ? "CREATE TRIGGER no_jpeg BEFORE INSERT ON pictures "
                                   "WHEN NEW.extension = 'jpg' BEGIN SELECT RAISE(ABORT, "
                                   "'no_jpeg refuses it'); END"
                                 : "ALTER TABLE pictures ADD CONSTRAINT no_jpeg "
                                   "CHECK (extension <> 'jpg')");
  auto refused = CopyRecords(*from, *into);
  ASSERT_FALSE(refused) << "copied past the constraint";
  const std::string& what = refused.error().reason;
  EXPECT_EQ(what.rfind("target " + into->Path() + ": database: ", 0), 0u) << what;
  EXPECT_NE(what.find("no_jpeg"), std::string::npos) << what;
  EXPECT_EQ(Described(*into), "");
  EXPECT_EQ(GetParam().scalar(target, "SELECT count(*) FROM pictures"), "0");
  EXPECT_EQ(GetParam().scalar(target, "SELECT count(*) FROM completions"), "0");

  GetParam().exec(target,
                  sqlite ? "DROP TRIGGER no_jpeg" : "ALTER TABLE pictures DROP CONSTRAINT no_jpeg");
  CopyRecords(*from, *into).value();
  EXPECT_EQ(Described(*into), Described(*from));
}

INSTANTIATE_TEST_SUITE_P(Backends, CopyTargetTest, ::testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param.name; });

// A source that is not there: refused, naming it, and nothing is created,
// neither the source nor a new target file.
TEST(StoreCopy, AMissingSourceIsRefusedAndNotCreated) {
  test::TempDir dir;
  std::string target = (dir.path() / "new.db").string();
  std::string missingDb = test::TestPostgres::Get().UrlOf("kelvo_test_missing");
  struct Case {
    std::string source, says;
  };
  const Case cases[] = {
      {(dir.path() / "typo.db").string(),
       "source " + (dir.path() / "typo.db").string() + ": there is no database at "},
      {missingDb, "source " + missingDb + ": cannot open the database "},
  };
  for (const auto& c : cases) {
    auto copied = CopyDatabase(c.source, target);
    if (copied)
      ADD_FAILURE() << "copied from " << c.source;
    else
      EXPECT_EQ(copied.error().reason.rfind(c.says, 0), 0u) << copied.error().reason;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "typo.db"));
  EXPECT_EQ(
      kPostgres.scalar(test::TestPostgres::Get().url(),
                       "SELECT count(*) FROM pg_database WHERE datname = 'kelvo_test_missing'"),
      "0");
}

// The program as an operator runs it, from a folder of its own.
test::ProgramRun RunServer(const test::TempDir& dir, const std::string& args) {
  return test::RunCommand(dir, "cd " + dir.path().string() + " && " KELVO_SERVER_EXE " " + args);
}

TEST(CopyCommand, CopiesEveryRecordAndSaysSoWithoutThePassword) {
  test::TempDir dir;
  std::string source = (dir.path() / "jobs.db").string();
  Fill(kSqlite, source);
  std::string target = test::TestPostgres::Get().NewDatabase();
  test::ProgramRun run =
      RunServer(dir, "--copy-from jobs.db --db '" + target + "&password=s3cret'");
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out,
            "kelvo-server: copied jobs=2 completions=1 warnings=2 pictures=4 equations=2 "
            "renderings=3 structures=1 rejections=2 from " +
                source + " to " + target + "&password=***\n");
  EXPECT_EQ(run.err, "");
  auto copied = OpenJobStore(target), original = OpenJobStore(source);
  EXPECT_EQ(Described(*copied), Described(*original));
}

// Each refusal: its exit code and what it says; none leaves a file it would
// have created (the source, a new target) or a record added.
TEST(CopyCommand, RefusalsSayWhichDatabaseAndWhyAndChangeNothing) {
  test::TempDir dir;
  auto at = [&](const char* name) { return (dir.path() / name).string(); };
  Fill(kSqlite, at("jobs.db"));
  OpenJobStore(at("full.db"))->AddJob("Z::8", "z", "z", 1, 0).value();
  // A text the store cannot hold, written behind its back, in the second job.
  Fill(kSqlite, at("nul.db"));
  test::SqliteExec(at("nul.db"), "UPDATE jobs SET identity = 'N' || char(0) || ':8' WHERE id = 41");
  struct Case {
    std::string args;
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {"--copy-from typo.db --db new.db", 1,
       "copy failed, nothing was copied: source " + at("typo.db") + ": there is no database at "},
      {"--copy-from jobs.db --db full.db", 1,
       "copy failed, nothing was copied: target " + at("full.db") +
           ": it already holds records (jobs: 1, rejections: 0)"},
      {"--copy-from nul.db --db new.db", 1,
       "copy failed, nothing was copied: target " + at("new.db") +
           ": database: a text holds a NUL character"},
      {"--copy-from 'postgresql://kelvo:s3cret@/kelvo?host=/nonexistent-dir/for/kelvo' --db "
       "new.db",
       1,
       "copy failed, nothing was copied: source "
       "postgresql://kelvo:***@/kelvo?host=/nonexistent-dir/for/kelvo: cannot open the database"},
      {"--copy-from jobs.db", 2, "--copy-from needs --db naming the target database"},
      {"--copy-from jobs.db --db new.db --jobs", 2, "--copy-from and --jobs are two commands"},
  };
  for (const auto& c : cases) {
    test::ProgramRun run = RunServer(dir, c.args);
    EXPECT_EQ(run.exit, c.exit) << c.args << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.args;
    EXPECT_EQ(run.err.rfind("kelvo-server: " + c.says, 0), 0u) << c.args << ": " << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    for (const char* created : {"typo.db", "new.db"})
      EXPECT_FALSE(std::filesystem::exists(at(created))) << c.args << ": " << created;
  }
  EXPECT_EQ(OpenJobStore(at("full.db"))->Jobs().value().size(), 1u);
}

// A stop (a signal) or the time limit ends a copy part way: the target
// keeps nothing, and says why.
TEST(StoreCopy, AStopOrItsTimeLimitKeepsNothing) {
  Databases databases;
  std::string source = databases.New(kSqlite);
  {
    auto store = OpenJobStore(source);
    for (int i = 1; i <= 1100; ++i) {
      store->AddJob("M::8", "f.hml", "f.hml", i, 0).value();
      store->AddRejection("/e", "M::8", "f", i, 400, "why").value();
    }
  }
  std::atomic<bool> stopped{true};
  struct Case {
    CopyBounds bounds;
    std::string says;
  } cases[] = {
      {{std::chrono::milliseconds(0), &stopped}, "the copy was stopped by a signal"},
      // 2,200 records are not written in a millisecond.
      {{std::chrono::milliseconds(1), nullptr},
       "the copy took longer than its time limit of 0.001 s"},
  };
  for (const Backend& backend : {kSqlite, kPostgres}) {
    for (const auto& c : cases) {
      std::string target = databases.New(backend);
      auto from = OpenJobStore(source, DatabaseOpening::Immutable), into = OpenJobStore(target);
      auto copied = CopyRecords(*from, *into, c.bounds);
      if (copied) {
        ADD_FAILURE() << backend.name << ": copied despite " << c.says;
      } else {
        EXPECT_EQ(copied.error().reason, c.says) << backend.name;
        EXPECT_EQ(copied.error().kind, ErrorKind::Stopped) << backend.name;
      }
      EXPECT_EQ(Described(*into), "") << backend.name;
    }
  }
}

// The bytes of a file, or "(none)".
std::string Bytes(const std::string& path) {
  return std::filesystem::exists(path) ? test::ReadFile(path) : "(none)";
}

// What a copy's source must be: a store this server wrote, whole. Each
// refusal says what is wrong, leaves the source byte for byte as it was
// and creates no target.
TEST(CopyCommand, ASourceThatIsNoWholeStoreIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string says;
  } cases[] = {
      {"an empty file", [](const std::string& p) { std::ofstream(p).flush(); },
       "it holds none of the server's tables (an empty file, or another program's database)"},
      {"another program's database",
       [](const std::string& p) { test::SqliteExec(p, "CREATE TABLE notes (text)"); },
       "it holds none of the server's tables"},
      // Read, the view would run for ever.
      {"a view for a table",
       [](const std::string& p) {
         Fill(kSqlite, p);
         test::SqliteExec(p,
                          "ALTER TABLE jobs RENAME TO old_jobs; CREATE VIEW jobs AS "
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                          "SELECT i AS id FROM n");
       },
       "jobs is not a table (a view?)"},
      // Copied, it would leave the target no id for its next upload.
      {"the highest id there is",
       [](const std::string& p) {
         Fill(kSqlite, p);
         test::SqliteExec(p, "UPDATE jobs SET id = 9223372036854775807 WHERE id = 41");
       },
       "jobs.id holds 9223372036854775807, which leaves too little room for new ids (a copy "
       "takes ids from 1 to 9007199254740991)"},
      {"an id below 1",
       [](const std::string& p) {
         Fill(kSqlite, p);
         test::SqliteExec(p, "UPDATE rejections SET id = -3 WHERE id = 2");
       },
       "rejections.id holds -3, which is no id"},
      {"a count past its column",
       [](const std::string& p) {
         Fill(kSqlite, p);
         test::SqliteExec(p, "UPDATE jobs SET equations = 1099511627776 WHERE id = 1");
       },
       "jobs.equations holds 1099511627776, not a whole number from 0 to 2147483647"},
      {"text for a number",
       [](const std::string& p) {
         Fill(kSqlite, p);
         test::SqliteExec(p, "UPDATE rejections SET status = 'x' WHERE id = 1");
       },
       "rejections.status holds 'x', not a whole number"},
      {"an older schema",
       [](const std::string& p) {
         Fill(kSqlite, p);
         test::SqliteExec(p, "DELETE FROM schema_version WHERE version > 1");
       },
       "its schema is at version 1, a copy takes version " +
           std::to_string(SqliteSchema().back().version) + ": start kelvo-server on it once"},
      {"a log not merged into the file",
       [](const std::string& p) {
         Fill(kSqlite, p);
         std::ofstream(p + "-wal") << "frames";
       },
       "-wal holds records not yet in the file: the server using it is still running"},
      // Opened, it would wait for a writer for ever.
      {"a named pipe", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
       "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string source = (dir.path() / "source.db").string();
    c.make(source);
    bool pipe = std::filesystem::is_fifo(source);
    std::string before = pipe ? "" : Bytes(source);
    test::ProgramRun run = RunServer(dir, "--copy-from source.db --db target.db");
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_EQ(
        run.err.rfind("kelvo-server: copy failed, nothing was copied: source " + source + ": ", 0),
        0u)
        << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    if (!pipe) EXPECT_TRUE(Bytes(source) == before) << "the source was written";
    for (const char* left : {"source.db-shm", "source.db-journal", "target.db", "target.db-wal"})
      EXPECT_FALSE(std::filesystem::exists(dir.path() / left)) << left;
  }
  // Each table of the schema, whichever step made it, is looked for.
  test::TempDir fresh;
  const std::string schema = (fresh.path() / "schema.db").string();
  OpenJobStore(schema).value();
  std::vector<std::string> tables;
  sqlite3* db = nullptr;
  sqlite3_open(schema.c_str(), &db);
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
      [](void* out, int, char** row, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(row[0]);
        return 0;
      },
      &tables, nullptr);
  sqlite3_close(db);
  ASSERT_GE(tables.size(), 8u);
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    test::TempDir dir;
    std::string source = (dir.path() / "source.db").string();
    Fill(kSqlite, source);
    test::SqliteExec(source, ("DROP TABLE " + table).c_str());
    test::ProgramRun run = RunServer(dir, "--copy-from source.db --db target.db");
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("it lacks the table(s) " + table + " of the server's store"),
              std::string::npos)
        << run.err;
  }
  // A PostgreSQL database without the tables is refused, and gets none.
  std::string empty = test::TestPostgres::Get().NewDatabase();
  test::TempDir dir;
  test::ProgramRun run = RunServer(dir, "--copy-from '" + empty + "' --db target.db");
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("source " + empty + ": it holds none of the server's tables"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(kPostgres.scalar(empty,
                             "SELECT count(*) FROM information_schema.tables WHERE "
                             "table_schema = current_schema()"),
            "0");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target.db"));
}

// The source is opened immutable: copied whatever its journal mode and
// whoever may write the file, and left byte for byte as it was, with no
// journal or shared-memory file made beside it.
TEST(CopyCommand, ASourceIsOnlyReadWhateverItsJournalOrPermissions) {
  struct Case {
    const char* name;
    const char* journal;  // the mode the source is left in
    std::filesystem::perms file, folder;
  } cases[] = {
      {"a rollback journal", "DELETE", std::filesystem::perms(0644), std::filesystem::perms(0755)},
      {"a read-only file", "WAL", std::filesystem::perms(0444), std::filesystem::perms(0755)},
      {"a read-only folder", "WAL", std::filesystem::perms(0644), std::filesystem::perms(0555)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto folder = dir.path() / "source";
    std::filesystem::create_directory(folder);
    std::string source = (folder / "jobs.db").string();
    Fill(kSqlite, source);
    test::SqliteExec(source, (std::string("PRAGMA journal_mode=") + c.journal).c_str());
    std::filesystem::permissions(source, c.file);
    std::filesystem::permissions(folder, c.folder);
    std::string before = Bytes(source);
    test::ProgramRun run = RunServer(dir, "--copy-from source/jobs.db --db target.db");
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out.rfind("kelvo-server: copied jobs=2 completions=1 ", 0), 0u) << run.out;
    EXPECT_TRUE(Bytes(source) == before) << "the source was written";
    EXPECT_EQ(std::filesystem::status(source).permissions(), c.file);
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"jobs.db"});
    auto copied = OpenJobStore((dir.path() / "target.db").string());
    auto original = OpenJobStore(source, DatabaseOpening::Immutable);
    EXPECT_EQ(Described(*copied), Described(*original));
  }
}

// SIGTERM part way through a copy: it stops, keeps nothing, and the target
// file it was making is gone.
TEST(CopyCommand, ASignalPartWayLeavesNoTarget) {
  test::TempDir dir;
  std::string source = (dir.path() / "big.db").string();
  {
    auto store = OpenJobStore(source);
    const std::string bytes(2u << 20, 'p');
    for (int i = 1; i <= 64; ++i)
      store->AddJob("M::8", "f.hml", "f.hml", i, 0, {}, {{1, "png", "image/png", bytes}}).value();
  }
  std::string before = Bytes(source);
  const std::string target = (dir.path() / "target.db").string();
  auto errors = dir.path() / "err.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execl(KELVO_SERVER_EXE, KELVO_SERVER_EXE, "--copy-from", source.c_str(), "--db", target.c_str(),
          nullptr);
    _exit(127);
  }
  // The target appears as the copy starts; 128 MB of pictures follow.
  bool started = false;
  for (int i = 0; i < 20000 && !started; ++i) {
    started = std::filesystem::exists(target);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << test::ReadFile(errors);
  EXPECT_EQ(test::ReadFile(errors),
            "kelvo-server: copy failed, nothing was copied: the copy was stopped by a signal\n");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(target + suffix)) << suffix;
  EXPECT_TRUE(Bytes(source) == before);
}

}  // namespace
}  // namespace kelvo::server
