/*
 * Copies the records of one job store into another, SQLite or PostgreSQL on either side.
 * CopyDatabase takes names: it checks that the source has the expected tables, schema version and
 * id ranges, opens both stores and runs the copy, while CopyRecords starts from two stores already
 * open. The copy is one nested call: the target's Load hands out a sink, the source's Walk pushes
 * records into it, and CountingSink sits between them to count and to look at the bounds. One
 * Guard, made at the start, carries the stop flag and the deadline through these steps. Failures
 * travel as exceptions whose type tells source, target and stop apart, until Caught turns them
 * into a Result.
 */
#include "StoreCopy.h"

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Pg.h"
#include "Schema.h"
#include "SqliteStore.h"
#include "StoreFactory.h"

namespace kelvo::server {
namespace {

// The two sides' failures, told apart as they come back up through the
// target's load and the source's walk, which run one inside the other.
struct SourceFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown by CountingSink and passes through the source's Walk on its way out, so its own type is
// what keeps a failed write from being reported as a failed read.
struct TargetFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Neither side's: the copy was stopped or ran out of time.
struct CopyStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Clock = std::chrono::steady_clock;

// The bounds of one copy, from its start.
class Guard {
 public:
  // A limit of zero or less means no limit: the deadline becomes the clock's largest value, which
  // Why never reaches.
  explicit Guard(const CopyBounds& bounds)
      : bounds_(bounds),
        until_(bounds.timeLimit.count() > 0 ? Clock::now() + bounds.timeLimit
                                            : Clock::time_point::max()) {}
  // Empty while the copy may go on; else why it may not.
  std::string Why() const {
    // The stop flag is optional, and is looked at before the clock, so a copy both stopped and
    // late is reported as stopped.
    if (bounds_.stop && bounds_.stop->load()) return "the copy was stopped by a signal";
    if (Clock::now() < until_) return "";
    char limit[32];
    // The limit is held in milliseconds and shown in seconds, without trailing zeros: 1500 gives
    // "1.5 s", 60000 gives "60 s".
    std::snprintf(limit, sizeof limit, "%g", static_cast<double>(bounds_.timeLimit.count()) / 1000);
    return std::string("the copy took longer than its time limit of ") + limit + " s";
  }
  // Why as an exception. Code that may not throw, such as SQLite's progress callback, asks Why
  // itself.
  void Check() const {
    std::string why = Why();
    if (!why.empty()) throw CopyStopped(why);
  }

 private:
  CopyBounds bounds_;
  Clock::time_point until_;
};

// Passes each record on to the target, counting it.
class CountingSink final : public RecordSink {
 public:
  CountingSink(RecordSink& into, CopyCounts& counts, const Guard& guard)
      : into_(into), counts_(counts), guard_(guard) {}

  // The guard is asked outside Write; inside, its CopyStopped would be caught there and turned
  // into a TargetFailure. The counts grow only after the target has taken the record, so a failed
  // Put counts nothing.
  void Put(const StoredJob& s) override {
    guard_.Check();
    Write([&] { into_.Put(s); });
    ++counts_.jobs;
    if (s.job.completedAt) ++counts_.completions;
    counts_.warnings += static_cast<int64_t>(s.warnings.size());
    counts_.pictures += static_cast<int64_t>(s.pictures.size());
    counts_.equations += static_cast<int64_t>(s.equations.size());
    counts_.renderings += static_cast<int64_t>(s.renderings.size());
    // An empty structure means the job has none, so it is not counted.
    if (!s.structure.empty()) ++counts_.structures;
  }
  void Put(const RejectionRecord& r) override {
    guard_.Check();
    Write([&] { into_.Put(r); });
    ++counts_.rejections;
  }

 private:
  // Runs one write to the target and renames whatever it throws to TargetFailure. This is the only
  // place where a target's error can be told from the source's, since both then leave through the
  // same Walk.
  template <class F>
  void Write(F write) {
    try {
      write();
    } catch (const std::exception& e) {
      throw TargetFailure(e.what());
    }
  }
  RecordSink& into_;
  CopyCounts& counts_;
  const Guard& guard_;
};

// The database as the store shows it, before it is open.
std::string Shown(const std::string& database) {
  // The name goes into error messages, so a PostgreSQL URL is passed through pg::Redacted first. A
  // file path is made absolute, or shown as given if that fails.
  if (IsPostgresUrl(database)) return pg::Redacted(database);
  std::error_code ec;
  auto path = std::filesystem::absolute(database, ec);
  return ec ? database : path.string();
}

// Opens one side and puts the side and the database's name before any failure, as in "target
// /data/jobs.db: ...", because the backend's own message need not say which of the two it was.
std::unique_ptr<JobStoreBackend> Open(const char* side, const std::string& database,
                                      DatabaseOpening opening) {
  try {
    return OpenStoreBackend(database, opening, 1);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(side) + " " + Shown(database) + ": " + e.what());
  }
}

// The tables a store of the current schema has, and the integer columns
// whose values a copy must be able to carry over: ids within kMaxCopiedId
// (and so with room after them), counts and numbers within their columns'
// types (the records hold int where PostgreSQL has integer).
const char* const kTables[] = {"schema_version", "jobs",           "completions",  "rejections",
                               "warnings",       "pictures",       "picture_data", "equations",
                               "renderings",     "rendering_uses", "structures"};
// A column and the range its values must lie in, both ends included.
struct IntegerColumn {
  const char* table;
  const char* column;
  int64_t low, high;
};
constexpr int64_t kInt32 = INT32_MAX;
constexpr IntegerColumn kJobIds{"jobs", "id", 1, kMaxCopiedId};
constexpr IntegerColumn kRejectionIds{"rejections", "id", 1, kMaxCopiedId};
// Where the range is all of int64_t, only the type test of CheckSqliteSource can fail: an SQLite
// column may hold text, a real or NULL despite its declared type.
const IntegerColumn kIntegerColumns[] = {
    kJobIds,
    kRejectionIds,
    {"jobs", "size", INT64_MIN, INT64_MAX},
    {"jobs", "equations", 0, kInt32},
    {"jobs", "warnings", 0, kInt32},
    {"completions", "job_id", 1, kMaxCopiedId},
    {"rejections", "size", INT64_MIN, INT64_MAX},
    {"rejections", "status", INT32_MIN, kInt32},
    {"rejections", "identity_length", INT64_MIN, INT64_MAX},
    {"rejections", "file_name_length", INT64_MIN, INT64_MAX},
    {"rejections", "reason_length", INT64_MIN, INT64_MAX},
    {"rejections", "count", INT64_MIN, INT64_MAX},
    {"warnings", "job_id", 1, kMaxCopiedId},
    {"warnings", "equation", INT32_MIN, kInt32},
    {"pictures", "job_id", 1, kMaxCopiedId},
    {"pictures", "number", INT32_MIN, kInt32},
    {"equations", "job_id", 1, kMaxCopiedId},
    {"equations", "number", INT32_MIN, kInt32},
    {"renderings", "job_id", 1, kMaxCopiedId},
    {"renderings", "equation", INT32_MIN, kInt32},
    {"structures", "job_id", 1, kMaxCopiedId},
};

// Words the complaint about one bad value, given as text. From SQLite it comes out of quote(), so
// a string keeps its quotes and NULL reads as NULL.
std::string OutOfRange(const IntegerColumn& c, const std::string& value) {
  std::string where = std::string(c.table) + "." + c.column + " holds " + value;
  // Id columns are recognised by their upper bound alone; a column that is no id must not be given
  // kMaxCopiedId as its high.
  if (c.high == kMaxCopiedId) {
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    // Only a value that is a number to its last character can be "past" the limit. 0, 1.5 or 'abc'
    // is reported as no id.
    bool past = *end == '\0' && n > kMaxCopiedId;
    return where + (past ? ", which leaves too little room for new ids" : ", which is no id") +
           " (a copy takes ids from 1 to " + std::to_string(kMaxCopiedId) + ")";
  }
  return where + ", not a whole number from " + std::to_string(c.low) + " to " +
         std::to_string(c.high);
}

// What the tables found say, given their names and kinds ("table" or not).
void CheckTables(const std::vector<std::pair<std::string, bool>>& found) {
  std::string missing, notTables;
  // A view with a right name counts as present, so it is reported as a view and not as a missing
  // table.
  size_t present = 0;
  for (const char* table : kTables) {
    bool seen = false;
    for (const auto& [name, isTable] : found) {
      if (name != table) continue;
      seen = true;
      ++present;
      if (!isTable) notTables += std::string(notTables.empty() ? "" : ", ") + table;
    }
    if (!seen) missing += std::string(missing.empty() ? "" : ", ") + table;
  }
  if (!notTables.empty())
    throw std::runtime_error(notTables +
                             (notTables.find(',') == std::string::npos ? " is" : " are") +
                             " not a table (a view?); a copy reads only a store this server wrote");
  // With none of the names found, the file is taken for something else entirely, and one plain
  // message replaces a list of all the tables.
  if (present == 0)
    throw std::runtime_error(
        "it holds none of the server's tables (an empty file, or another program's database)");
  if (!missing.empty())
    throw std::runtime_error("it lacks the table(s) " + missing + " of the server's store");
}

// Only an exact match passes. The steps must not be empty and must end with the newest version; a
// store with no version row arrives here as 0 and is told to be brought up to date.
void CheckVersion(int64_t at, const std::vector<SchemaStep>& steps) {
  int latest = steps.back().version;
  if (at > latest) throw std::runtime_error(NewerSchemaMessage(static_cast<int>(at), latest));
  if (at < latest)
    throw std::runtime_error("its schema is at version " + std::to_string(at) +
                             ", a copy takes version " + std::to_string(latest) +
                             ": start kelvo-server on it once, which brings it up to date, and "
                             "copy again");
}

// A raw read-only connection to the source file, interrupted when the
// copy's bounds run out (a check scans whole tables).
class SqliteReader {
 public:
  SqliteReader(const std::string& path, const Guard& guard) : guard_(guard) {
    int rc = sqlite3_open_v2(ImmutableUri(path).c_str(), &db_,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite makes a handle even when the open fails; it is ours to close.
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      // The destructor does not run when a constructor throws, so the handle is closed here. The
      // message was copied first because its text belongs to the handle.
      sqlite3_close(db_);
      throw std::runtime_error("cannot open the database: " + why);
    }
    // SQLite calls this about every 10000 steps of its virtual machine, and a result other than 0
    // interrupts the running statement. The callback must not throw through SQLite's C code, so it
    // only signals; Rows throws once the statement has ended. The guard is held by address and
    // must outlive the reader.
    sqlite3_progress_handler(
        db_, 10000, [](void* g) { return static_cast<const Guard*>(g)->Why().empty() ? 0 : 1; },
        const_cast<Guard*>(&guard_));
  }
  ~SqliteReader() { sqlite3_close(db_); }
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;

  // Each row's columns as text; SQL constant but for names of ours.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::string>> rows;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    // The result of the prepare starts the loop and that of each step keeps it going. A failed
    // prepare skips it and falls to the error below with no rows read.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      if ((rc = sqlite3_step(stmt)) != SQLITE_ROW) break;
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // NULL becomes an empty string, so a query that must tell the two apart has to do so in
        // its SQL, as with quote() or coalesce().
        row.push_back(text ? text : "");
      }
      rows.push_back(std::move(row));
    }
    // Finalized before either throw below, so that the statement is not left open on the
    // connection.
    sqlite3_finalize(stmt);
    // An interrupt normally comes from the progress handler, and Check then throws the reason as
    // CopyStopped instead of a database error.
    if (rc == SQLITE_INTERRUPT) guard_.Check();
    if (rc != SQLITE_DONE)
      throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    return rows;
  }

 private:
  const Guard& guard_;
  sqlite3* db_ = nullptr;
};

// A file that does not exist counts as size 0, which is the usual case for the journals asked
// about.
int64_t NonEmptyFileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// The order matters: each check relies on the ones before. The version can be read only once
// schema_version is known to exist, and the column checks name columns that only the current
// schema is sure to have.
void CheckSqliteSource(const std::string& path, const Guard& guard) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) throw std::runtime_error("there is no database at " + path);
  if (!std::filesystem::is_regular_file(status))
    throw std::runtime_error("it is not a regular file (an SQLite database is one)");
  // Read as the file alone, a database would lose what its journal holds.
  if (NonEmptyFileSize(path + "-wal") > 0)
    throw std::runtime_error(
        "its write-ahead log " + path +
        "-wal holds records not yet in the file: the server using it is still running, or was "
        "stopped abruptly; stop it (or start and stop kelvo-server on the file once) and copy "
        "again");
  if (NonEmptyFileSize(path + "-journal") > 0)
    throw std::runtime_error("it has an unfinished transaction (" + path +
                             "-journal): open it once with kelvo-server to roll that back, and "
                             "copy again");
  SqliteReader db(path, guard);
  std::vector<std::pair<std::string, bool>> found;
  for (const auto& row : db.Rows("SELECT name, type FROM sqlite_master"))
    found.push_back({row[0], row[1] == "table"});
  CheckTables(found);
  // An aggregate without GROUP BY gives exactly one row even for an empty table, so [0][0] exists,
  // and coalesce turns the NULL of an empty table into 0.
  CheckVersion(std::stoll(db.Rows("SELECT coalesce(max(version), 0) FROM schema_version")[0][0]),
               SqliteSchema());
  for (const auto& c : kIntegerColumns) {
    // For jobs.equations this asks for one value that is not an integer, is below 0 or is above
    // 2147483647. A row holding -1 gives "jobs.equations holds -1, not a whole number from 0 to
    // 2147483647". One bad value is enough to refuse the source, hence LIMIT 1.
    auto bad =
        db.Rows(std::string("SELECT quote(") + c.column + ") FROM " + c.table + " WHERE typeof(" +
                c.column + ") <> 'integer' OR " + c.column + " < " + std::to_string(c.low) +
                " OR " + c.column + " > " + std::to_string(c.high) + " LIMIT 1");
    if (!bad.empty()) throw std::runtime_error(OutOfRange(c, bad[0][0]));
  }
}

// PostgreSQL's columns have their types: only the tables and the ids are checked.
void CheckPostgresSource(const std::string& url, const Guard& guard) {
  pg::Connection db(url);
  // Repeatable read gives the queries one snapshot, so the tables, the version and the ids are
  // judged as of the same moment.
  pg::InTransaction(
      db,
      [&](pg::Connection& c) {
        std::vector<std::pair<std::string, bool>> found;
        auto tables = c.Run({"copy_tables",
                             "SELECT table_name, table_type = 'BASE TABLE' FROM "
                             "information_schema.tables WHERE table_schema = current_schema()"});
        for (int i = 0; i < tables.Rows(); ++i)
          found.push_back({tables.Text(i, 0), tables.Text(i, 1) == "t"});
        CheckTables(found);
        CheckVersion(c.Run({"copy_version", "SELECT coalesce(max(version), 0) FROM schema_version"})
                         .Int(0, 0),
                     PostgresSchema());
        guard.Check();
        // The smallest and largest id suffice: if both are in range, so are those between them.
        const pg::Query ids[] = {
            {"copy_job_ids", "SELECT min(id)::text, max(id)::text FROM jobs"},
            {"copy_rejection_ids", "SELECT min(id)::text, max(id)::text FROM rejections"}};
        for (int t = 0; t < 2; ++t) {
          const IntegerColumn& column = t == 0 ? kJobIds : kRejectionIds;
          auto r = c.Run(ids[t]);
          for (int col = 0; col < 2; ++col) {
            // Both are NULL when the table is empty, which is no fault in a source.
            if (r.Null(0, col)) continue;
            int64_t id = r.Int(0, col);
            if (id < column.low || id > column.high)
              throw std::runtime_error(OutOfRange(column, r.Text(0, col)));
          }
        }
      },
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

// An SQLite target the copy creates goes again when the copy fails, so that
// a failed copy leaves nothing behind.
class CreatedFile {
 public:
  // Remembers the path only if the file is known not to exist. If that cannot be found out, the
  // path stays empty and nothing is ever removed, so a file that was there before is left alone.
  explicit CreatedFile(const std::string& database) {
    std::error_code ec;
    if (!IsPostgresUrl(database) && !std::filesystem::exists(database, ec) && !ec) path_ = database;
  }
  ~CreatedFile() {
    if (path_.empty()) return;
    std::error_code ec;
    // SQLite may have put its side files next to the database. Errors are ignored, since a
    // destructor run by a failing copy must not throw and some of these files may not exist.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(path_ + suffix, ec);
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string CopySummary(const CopyCounts& c, const JobStoreBackend& source,
                        const JobStoreBackend& target) {
  return "copied jobs=" + std::to_string(c.jobs) + " completions=" + std::to_string(c.completions) +
         " warnings=" + std::to_string(c.warnings) + " pictures=" + std::to_string(c.pictures) +
         " equations=" + std::to_string(c.equations) +
         " renderings=" + std::to_string(c.renderings) +
         " structures=" + std::to_string(c.structures) +
         " rejections=" + std::to_string(c.rejections) + " from " + source.Path() + " to " +
         target.Path();
}

// The source's Walk runs inside the target's Load, so a throw from either side unwinds through
// Load and tells it that the fill failed. Counts are returned only if Load returns normally.
CopyCounts CopyRecordsWithin(JobStoreBackend& source, JobStoreBackend& target, const Guard& guard) {
  CopyCounts counts;
  try {
    target.Load([&](RecordSink& into) {
      CountingSink sink(into, counts, guard);
      try {
        source.Walk(sink);
      } catch (const TargetFailure&) {
        throw;
      } catch (const CopyStopped&) {
        throw;
      } catch (const std::exception& e) {
        // What reaches this handler came from neither the sink nor the guard, so it is the
        // source's own. The three types share a base with ordinary errors, so the narrower
        // handlers have to come first.
        throw SourceFailure(e.what());
      }
      // A stop that came with the last record still keeps nothing.
      guard.Check();
    });
  } catch (const CopyStopped&) {
    throw;
  } catch (const SourceFailure& e) {
    throw std::runtime_error("source " + source.Path() + ": " + e.what());
  } catch (const std::exception& e) {
    // Takes TargetFailure and also what Load throws itself, such as a failure to begin or commit.
    throw std::runtime_error("target " + target.Path() + ": " + e.what());
  }
  return counts;
}

// Puts the source's name before what a check found, but lets a stop through unchanged, since that
// is not the source's doing.
void CheckSource(const std::string& source, const Guard& guard) {
  try {
    if (IsPostgresUrl(source))
      CheckPostgresSource(source, guard);
    else
      CheckSqliteSource(Shown(source), guard);
  } catch (const CopyStopped&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error("source " + Shown(source) + ": " + e.what());
  }
}

// The copy's boundary: its failures, each already saying which database
// and why, as a Result; a stop or the time limit as Stopped.
template <class F>
auto Caught(F work) -> Result<decltype(work())> {
  // CopyStopped is a std::exception too, so its handler must come first or a stop would be
  // returned as Internal.
  try {
    return ResultOf(work);
  } catch (const CopyStopped& e) {
    return Error(ErrorKind::Stopped, e.what());
  } catch (const std::exception& e) {
    return Error(ErrorKind::Internal, e.what());
  }
}

}  // namespace

namespace {

std::string CopyDatabaseWithin(const std::string& sourceName, const std::string& targetName,
                               const CopyBounds& bounds) {
  // Made before the checks, so the time they take counts against the limit as well.
  Guard guard(bounds);
  // The source first: a mistyped source must not leave a new target file.
  CheckSource(sourceName, guard);
  if (!IsPostgresUrl(sourceName) && !IsPostgresUrl(targetName)) {
    std::error_code ec;
    // Compares the files themselves, not their names, so a link or another spelling of the path is
    // caught. A target that does not exist yet makes this false, and the copy goes on.
    if (std::filesystem::equivalent(sourceName, targetName, ec))
      throw std::runtime_error("target " + Shown(targetName) + ": it is the source itself");
  }
  auto source = Open("source", sourceName, DatabaseOpening::Immutable);
  // Has to come before the target is opened, which creates the file. Being declared before the
  // target, it is also destroyed after it, so the store is closed by the time its files are
  // removed.
  CreatedFile created(targetName);
  auto target = Open("target", targetName, DatabaseOpening::CreateIfMissing);
  CopyCounts counts = CopyRecordsWithin(*source, *target, guard);
  // Reached only when the records are in; any exception before this line removes a target file
  // that this copy created.
  created.Keep();
  return CopySummary(counts, *source, *target);
}

}  // namespace

// Does none of CheckSource's checks and removes no file: both stores are the caller's. The
// temporary Guard lives until CopyRecordsWithin returns.
Result<CopyCounts> CopyRecords(JobStore& source, JobStore& target, const CopyBounds& bounds) {
  return Caught(
      [&] { return CopyRecordsWithin(source.backend(), target.backend(), Guard(bounds)); });
}

Result<std::string> CopyDatabase(const std::string& sourceName, const std::string& targetName,
                                 const CopyBounds& bounds) {
  return Caught([&] { return CopyDatabaseWithin(sourceName, targetName, bounds); });
}

}  // namespace kelvo::server
