/*
 * Keeps jobs, what belongs to them and refused requests in one SQLite file, over one long-lived
 * connection. Callers enter through methods that take mutex_, directly or by InTransaction, and
 * then use helpers (the Insert... and ...Of methods) that take no lock and rely on the caller's.
 * SQL text goes through Prepared, which hands out a cached statement wrapped so that it is reset
 * after use. Opening brings the schema up to date before other work, since the statements name the
 * newest layout. Walk reads the whole store into a sink, and Load fills an empty store through
 * one, both in a single transaction.
 */
#include "SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "Backup.h"
#include "Schema.h"
#include "StoreMetrics.h"
#include "StoreNotices.h"
#include "StoreRows.h"

namespace kelvo::server {
namespace sqlite {

// Takes the message from the connection's latest failed call, so it has to be called before
// anything else is done on that connection. It returns the error for the caller to throw, and
// counts it at once.
std::runtime_error DatabaseError(sqlite3* db) {
  CountStoreError(StoreBackend::Sqlite);
  return std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
}

// Owns one prepared statement. Parameters are numbered from 1 and result columns from 0, as in
// SQLite itself; the Bind methods return the statement so that calls can be chained, and a failed
// call throws.
class Statement {
 public:
  // A persistent one is kept by the connection and run many times.
  Statement(sqlite3* db, const char* sql, bool persistent = false) : db_(db) {
    // Only the first statement in the SQL is compiled; scripts of several go through
    // SqliteStore::Exec. On failure SQLite leaves stmt_ null, so throwing here, where the
    // destructor will not run, leaks nothing.
    if (sqlite3_prepare_v3(db, sql, -1, persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_,
                           nullptr) != SQLITE_OK)
      throw DatabaseError(db);
  }
  // Must run before the connection is closed: sqlite3_close refuses while a statement is still
  // unfinalized.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, const std::string& v) {
    // PostgreSQL cannot keep a NUL in text: refused here too, so both agree.
    if (v.find('\0') != std::string::npos)
      throw std::runtime_error("database: a text holds a NUL character");
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
    Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& BindReal(int i, double v) {
    Check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  // The bytes stay where they are until the statement has run.
  Statement& BindBytes(int i, const std::string& v) {
    // SQLITE_STATIC makes no copy: the string must outlive the run, and the pointer stays bound
    // until it is replaced or cleared by Reset.
    Check(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_STATIC));
    return *this;
  }
  // A text, or NULL for an empty one.
  Statement& BindOrNull(int i, const std::string& v) {
    if (!v.empty()) return Bind(i, v);
    Check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // True while there is a row.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError(db_);
  }
  // Runs a statement that returns no rows, ready to run again with new values.
  void Run() {
    // One step is enough for a statement that returns nothing. The result is kept and the
    // statement reset before the check, so that it can be used again even after a failure. Bound
    // values survive the reset; callers bind the full set for each row.
    int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw DatabaseError(db_);
  }
  // Clearing the bindings also drops the pointers BindBytes left, which may refer to strings that
  // are gone by the next use.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  double Real(int col) { return sqlite3_column_double(stmt_, col); }
  std::string Text(int col) {
    // The text is asked for before its length: this call may convert the value, and the byte count
    // has to be that of the converted text. NULL comes back as an empty string; Null tells the two
    // apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::string Bytes(int col) {
    // SQLite gives a null pointer for a blob of no bytes as well as for NULL, so both become an
    // empty string.
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  bool Null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw DatabaseError(db_);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement of the connection's, reset for its next use when this goes,
// so that none holds a read snapshot open.
class Reused {
 public:
  explicit Reused(Statement& s) : s_(s) {}
  ~Reused() { s_.Reset(); }
  // Without a copy or move, Prepared can still return one by value, because C++17 builds the
  // result directly in the caller's variable.
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;
  Statement& operator*() const { return s_; }
  Statement* operator->() const { return &s_; }

 private:
  Statement& s_;
};

}  // namespace sqlite

namespace {

using sqlite::DatabaseError;
using sqlite::Statement;

// A connection that closes itself; throws when the file cannot be opened.
std::unique_ptr<sqlite3, int (*)(sqlite3*)> Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned before the result is looked at: SQLite usually hands back a connection even when opening
  // fails, and that one has to be closed too. The error message is read from it while it is still
  // open.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  if (rc != SQLITE_OK) {
    CountStoreError(StoreBackend::Sqlite);
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    throw std::runtime_error("cannot open the database " + path + ": " + msg);
  }
  return owner;
}

// kelvo_sha256(bytes): ContentHash in SQL, for the schema step that keeps
// pictures' bytes by their hash.
void Sha256Function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The blob is fetched before its length, as SQLite requires for a value that may be converted.
  // NULL is hashed like an empty value.
  const auto* p = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  std::string bytes = p ? std::string(p, sqlite3_value_bytes(argv[0])) : std::string();
  // SQLite calls this from C code, which a C++ exception must not pass through, so a failure is
  // turned into an SQL error and the running statement fails with it.
  try {
    std::string hash = ContentHash(bytes);
    sqlite3_result_text(ctx, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

// Builds a file: URI, escaping the characters that would otherwise end the path or start an
// escape. For example, "a?b#1.db" becomes "file:a%3Fb%231.db?mode=ro&immutable=1".
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  // Unsigned, so that bytes of 0x80 and above (UTF-8) pass through as they are; as negative chars
  // they would test below 0x20.
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      // Room for the percent sign, two hex digits and the closing NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?mode=ro&immutable=1";
}

namespace {

// Spliced into the SQL constants, so that each statement is one literal.
#define KELVO_SQLITE_NOW "strftime('%Y-%m-%dT%H:%M:%fZ','now')"

// Read by position: these are columns 0 to 9, and Walk appends one more as column 10. A field
// added here moves that one. The completion's columns are NULL for a job that has not been
// completed.
#define KELVO_SQLITE_JOB_FIELDS                                                            \
  "SELECT j.id, j.identity, j.file_path, j.file_name, j.size, j.equations, j.created_at, " \
  "c.completed_at, c.end_message, j.warnings"
#define KELVO_SQLITE_JOB_FROM " FROM jobs j LEFT JOIN completions c ON c.job_id = j.id "
#define KELVO_SQLITE_JOB_COLUMNS KELVO_SQLITE_JOB_FIELDS KELVO_SQLITE_JOB_FROM

#define KELVO_SQLITE_REJECTIONS                                                   \
  "SELECT id, endpoint, identity, identity_length, file_name, file_name_length, " \
  "size, status, reason, reason_length, at, address, count, last_at FROM rejections "

// The SQL both the upload and the copy run.
// A warning on the document itself (equation 0) names no equation: NULL.
constexpr const char* kAddWarning =
    "INSERT INTO warnings (job_id, equation, message) VALUES (?, NULLIF(?, 0), ?)";
// At four values a row, a full block binds 128 parameters.
constexpr size_t kEquationBlock = 32;
constexpr const char* kAddEquation =
    "INSERT INTO equations (job_id, number, script, tex) VALUES (?, ?, ?, ?)";
// The row made with room for the bytes, which are then written into it in
// place: binding them would copy the whole picture into the row's record first.
constexpr const char* kAddPictureData =
    "INSERT INTO picture_data (hash, bytes) VALUES (?, zeroblob(?)) ON CONFLICT (hash) DO NOTHING";
constexpr const char* kAddPicture =
    "INSERT INTO pictures (job_id, number, extension, media_type, linked_file, data_hash) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kAddStructure = "INSERT INTO structures (job_id, kinds) VALUES (?, ?)";
// A rendering already kept is left as it is; the count of changed rows then tells InsertRenderings
// whether a row was added.
constexpr const char* kAddRendering =
    "INSERT INTO renderings (job_id, equation, format, bytes, width, height, depth) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING";
// Each use takes the next number, the highest one being the latest.
constexpr const char* kAddRenderingUse =
    "INSERT INTO rendering_uses (job_id, equation, format, size, used) "
    "VALUES (?, ?, ?, ?, (SELECT coalesce(max(used), 0) + 1 FROM rendering_uses))";
// Renderings from the most recently used back, past the bound on their
// bytes, go; their uses go with them.
constexpr const char* kEvictRenderings =
    "DELETE FROM renderings WHERE (job_id, equation, format) IN (SELECT job_id, equation, format "
    "FROM (SELECT job_id, equation, format, sum(size) OVER (ORDER BY used DESC) AS kept "
    "FROM rendering_uses) WHERE kept > ?)";

// A job's records of one table, in the query's order.
template <class Record, class Read>
std::vector<Record> Rows(Statement& s, int64_t jobId, Read read) {
  // The query's first parameter must be the job id, and it must have no other parameter left to
  // bind.
  s.Bind(1, jobId);
  std::vector<Record> rows;
  while (s.Step()) rows.push_back(read(s));
  return rows;
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path, DatabaseOpening opening) {
  std::error_code ec;
  // Made absolute so that Check reopens the same file even if the working directory changes later.
  // If that fails, the path is used as given.
  path_ = std::filesystem::absolute(path, ec).string();
  if (ec) path_ = path;
  if (opening != DatabaseOpening::CreateIfMissing && !std::filesystem::exists(path_, ec))
    throw std::runtime_error("there is no database at " + path_);
  // The file must not change while it is open this way, as SQLite then neither locks it nor looks
  // for changes.
  if (opening == DatabaseOpening::Immutable) {
    // Immutable: no lock taken, no journal looked for or made, so the file
    // stays byte for byte as it is, whatever its journal mode.
    db_ = Open(ImmutableUri(path_), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX)
              .release();
    return;
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (opening == DatabaseOpening::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  // From here the raw pointer is the store's. A constructor that throws does not run the
  // destructor, hence the catch block below that closes it.
  db_ = Open(path_, flags).release();
  WatchSqliteConnection(db_);
  try {
    // Wait up to 10 seconds for another connection's lock instead of failing at once; set before
    // the first read of the file.
    sqlite3_busy_timeout(db_, 10000);
    // Listing the records of a database a newer server has moved on reads
    // it as it is, read-only, rather than refuse it.
    int latest = SqliteSchema().back().version, at = SqliteSchemaVersion(db_);
    if (opening == DatabaseOpening::Reading && at > latest) {
      sqlite3_close(db_);
      // Cleared before reopening: if Open throws, the catch block closes db_ again, which does
      // nothing on null but must not meet the closed connection.
      db_ = nullptr;
      db_ = Open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX).release();
      WatchSqliteConnection(db_);
      sqlite3_busy_timeout(db_, 10000);
      StoreNotice("read_only", "the database " + path_ + " is at schema version " +
                                   std::to_string(at) + ", newer than this server's " +
                                   std::to_string(latest) + ": reading it read-only");
      return;
    }
    // Registered before Migrate, since schema step 5 calls it to move pictures' bytes under their
    // hash.
    if (sqlite3_create_function_v2(db_, "kelvo_sha256", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, Sha256Function, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
      throw DatabaseError(db_);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("PRAGMA foreign_keys=ON");
    // Has to come before Migrate: after it the file no longer has the layout it arrived with.
    BackUpBeforeSchemaSteps(db_, path_, latest);
    Migrate();
  } catch (...) {
    // The cached statements go first, or sqlite3_close would refuse and leave the connection open.
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStore::~SqliteStore() {
  // Statements before connection, as in the constructor's catch block; the members' own
  // destruction would come too late.
  statements_.clear();
  sqlite3_close(db_);
}

// Runs a whole script of statements separated by semicolons, which is what a schema step is. Rows
// are discarded.
void SqliteStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before the free: err is memory SQLite allocated for this call.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    CountStoreError(StoreBackend::Sqlite);
    throw std::runtime_error("database: " + msg);
  }
}

// Returns the connection's statement for this SQL, prepared at first use. The caller holds mutex_,
// and must let go of one use before asking for the same SQL again, as both would share bindings
// and position. If preparing throws, the empty entry stays and the next call tries again.
sqlite::Reused SqliteStore::Prepared(const char* sql) {
  auto& s = statements_[sql];
  if (!s) s = std::make_unique<Statement>(db_, sql, true);
  return sqlite::Reused(*s);
}

// Runs f between `begin` and COMMIT, under the lock. An early return from f still commits; only an
// exception rolls back. The statements f borrowed are reset when it ends, before COMMIT or
// ROLLBACK runs. The mutex is not recursive, so f may call only helpers that do not lock.
template <class F>
auto SqliteStore::InTransaction(F f, const char* begin) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Outside the try: if the transaction never began, there is nothing to roll back.
  Exec(begin);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      Exec("COMMIT");
    } else {
      // The result is held until COMMIT has succeeded, so a caller never gets, say, a job id whose
      // row was not stored.
      auto result = f();
      Exec("COMMIT");
      return result;
    }
  } catch (...) {
    // Called directly rather than through Exec, so that a failing rollback (SQLite may have rolled
    // back by itself) does not replace the error that led here.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Reads the version and takes the missing steps in one transaction, so a step that fails leaves
// the database at the version it had. A database at version 9 takes steps 10 and 11; a new one
// starts from 0 and takes them all.
void SqliteStore::Migrate() {
  InTransaction([&] {
    Exec(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
    int at = 0;
    {
      // In a block of its own, so that this read is finished before the steps alter or drop
      // tables.
      Statement current(db_, "SELECT coalesce(max(version), 0) FROM schema_version");
      current.Step();
      at = static_cast<int>(current.Int(0));
    }
    // Prepared only now because the table must exist first. The steps change the schema under it,
    // and SQLite recompiles the statement by itself when it next runs.
    Statement record(
        db_, "INSERT INTO schema_version (version, applied_at) VALUES (?, " KELVO_SQLITE_NOW ")");
    TakeMissingSteps(at, SqliteSchema(), [&](const SchemaStep& step) {
      Exec(step.sql);
      record.Bind(1, int64_t{step.version}).Run();
    });
  });
}

// One transaction; each table's statement prepared once for the connection
// and run for every row.
int64_t SqliteStore::InsertJob(const NewJob& job) {
  return InTransaction([&] {
    int64_t id;
    {
      // RETURNING hands back the new id from the same statement, so no second query is needed.
      auto s = Prepared(
          "INSERT INTO jobs (identity, file_path, file_name, size, equations, warnings, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, " KELVO_SQLITE_NOW ") RETURNING id");
      s->Bind(1, job.identity).Bind(2, job.filePath).Bind(3, job.fileName).Bind(4, job.size);
      s->Bind(5, int64_t{job.equations}).Bind(6, static_cast<int64_t>(job.warnings.size()));
      if (!s->Step()) throw std::runtime_error("database: no job id returned");
      id = s->Int(0);
      // Steps the INSERT through to its end before the rows that refer to the job are written.
      while (s->Step()) {
      }
    }
    // Equations before warnings: a warning's foreign key is checked as its row goes in, and names
    // an equation of this job.
    InsertEquations(id, job.equationList);
    InsertWarnings(id, job.warnings);
    InsertPictures(id, job.pictures);
    InsertStructure(id, job.structure);
    return id;
  });
}

// Records a completion only for the identity that uploaded the job. The first one stands: a repeat
// changes neither its message nor its time.
CompletionOutcome SqliteStore::Complete(int64_t jobId, const std::string& identity,
                                        const std::string& endMessage) {
  return InTransaction([&] {
    {
      auto find = Prepared("SELECT identity FROM jobs WHERE id = ?");
      find->Bind(1, jobId);
      if (!find->Step()) return CompletionOutcome::UnknownJob;
      if (find->Text(0) != identity) return CompletionOutcome::OtherClient;
    }
    auto add = Prepared(
        "INSERT INTO completions (job_id, identity, end_message, "
        "completed_at) VALUES (?, ?, ?, " KELVO_SQLITE_NOW ") ON CONFLICT(job_id) DO NOTHING");
    add->Bind(1, jobId).Bind(2, identity).Bind(3, endMessage).Run();
    // DO NOTHING leaves the change count at 0 when the job already has a completion, and a new row
    // makes it 1.
    return sqlite3_changes(db_) == 1 ? CompletionOutcome::Recorded
                                     : CompletionOutcome::AlreadyComplete;
  });
}

// The same refusal again within a minute of its row's first counts there;
// a new row pushes the oldest out past the bound (rows of the last
// limits_.rejections ids are kept).
void SqliteStore::InsertRejection(const RejectionRecord& r) {
  InTransaction([&] {
    {
      // The minute is counted from the row's first refusal, not its latest. With a first one at
      // 12:00:00, repeats at 12:00:30 and 12:00:59 raise the count, while one at 12:01:10 gets a
      // new row. File name and size are not compared, so the row keeps those of the first.
      auto again = Prepared(
          "UPDATE rejections SET count = count + 1, last_at = " KELVO_SQLITE_NOW
          " WHERE id = (SELECT id FROM rejections WHERE address = ? AND endpoint = ? AND "
          "status = ? AND identity = ? AND reason = ? AND at >= "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-60 seconds') ORDER BY at DESC LIMIT 1)");
      again->Bind(1, r.address).Bind(2, r.endpoint).Bind(3, int64_t{r.status});
      again->Bind(4, r.identity).Bind(5, r.reason).Run();
      // No match makes the subquery NULL, which equals no id, so nothing changes and a row is
      // added below. After a match the table has not grown and needs no trimming.
      if (sqlite3_changes(db_) == 1) return;
    }
    {
      auto s = Prepared(
          "INSERT INTO rejections (endpoint, identity, identity_length, file_name, "
          "file_name_length, size, status, reason, reason_length, address, count, at, last_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, " KELVO_SQLITE_NOW ", " KELVO_SQLITE_NOW ")");
      s->Bind(1, r.endpoint).Bind(2, r.identity).Bind(3, r.identityLength);
      s->Bind(4, r.fileName).Bind(5, r.fileNameLength).Bind(6, r.size).Bind(7, int64_t{r.status});
      s->Bind(8, r.reason).Bind(9, r.reasonLength).Bind(10, r.address).Run();
    }
    // Works by id rather than by counting rows: with a highest id of 1050 and a bound of 1000, ids
    // up to 50 go and 51 to 1050 stay.
    auto trim =
        Prepared("DELETE FROM rejections WHERE id <= (SELECT max(id) FROM rejections) - ?");
    trim->Bind(1, limits_.rejections).Run();
  });
}

std::optional<JobRecord> SqliteStore::Job(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto s = Prepared(KELVO_SQLITE_JOB_COLUMNS "WHERE j.id = ?");
  s->Bind(1, id);
  // An unknown id gives nullopt, not an error.
  if (!s->Step()) return std::nullopt;
  return ReadJob(*s);
}

std::vector<JobRecord> SqliteStore::Jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto s = Prepared(KELVO_SQLITE_JOB_COLUMNS "ORDER BY j.id");
  std::vector<JobRecord> jobs;
  while (s->Step()) jobs.push_back(ReadJob(*s));
  return jobs;
}

// Turns the stored NULL back into equation 0, the reverse of kAddWarning, so warnings on the
// document itself come first; within an equation they keep the order they were added in. The
// caller holds the lock.
std::vector<EquationWarning> SqliteStore::WarningRowsOf(int64_t jobId) {
  auto s = Prepared(
      "SELECT coalesce(equation, 0), message FROM warnings WHERE job_id = ? "
      "ORDER BY coalesce(equation, 0), id");
  return Rows<EquationWarning>(*s, jobId, ReadWarning<Statement&>);
}

JobWarnings SqliteStore::WarningsOf(int64_t jobId) {
  JobWarnings w;
  w.warnings = WarningRowsOf(jobId);
  if (w.warnings.empty()) return w;
  // Fetches only the equations that some warning names, each once. ?1 stands in both places, so
  // one bind fills both. The NULLs of document warnings match no number.
  auto s = Prepared(
      "SELECT number, script, tex FROM equations WHERE job_id = ?1 AND number IN "
      "(SELECT equation FROM warnings WHERE job_id = ?1) ORDER BY number");
  w.equations = Rows<JobEquation>(*s, jobId, ReadEquation<Statement&>);
  return w;
}

JobWarnings SqliteStore::Warnings(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WarningsOf(jobId);
}

std::vector<RejectionRecord> SqliteStore::Rejections() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto s = Prepared(KELVO_SQLITE_REJECTIONS "ORDER BY id");
  std::vector<RejectionRecord> rejections;
  while (s->Step()) rejections.push_back(ReadRejection(*s));
  return rejections;
}

// A fresh connection sees what the open one cannot: the file removed or
// replaced under the server.
void SqliteStore::Check() {
  // Opened without the create flag, so a missing file is an error rather than a new empty
  // database. It uses only path_ and its own connection, so it takes no lock and does not wait for
  // a long transaction of the store's.
  auto db = Open(path_, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(db.get(), 2000);
  // SQLite puts off reading the file until a statement needs it, so opening alone would prove
  // little. Whether there is a job does not matter, only that the table can be read.
  Statement s(db.get(), "SELECT 1 FROM jobs LIMIT 1");
  s.Step();
}

int64_t SqliteStore::RejectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adds up the repeats, so a row with count 5 adds 5. Rows already trimmed are no longer
  // included.
  auto s = Prepared("SELECT coalesce(sum(count), 0) FROM rejections");
  s->Step();
  return s->Int(0);
}

void SqliteStore::AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures) {
  InTransaction([&] { InsertPictures(jobId, pictures); });
}

// Each distinct picture's bytes once (and not at all when the store has
// them already), then a small row a placement.
// Into a row's zeroblob, in pieces, within the transaction that made the row.
void SqliteStore::WriteBlob(const char* table, const char* column, int64_t row,
                            std::string_view bytes) {
  sqlite3_blob* blob = nullptr;
  // The 1 asks for write access. A blob opened this way cannot change size, so the row must have
  // been made with exactly bytes.size() bytes.
  if (sqlite3_blob_open(db_, "main", table, column, row, 1, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    throw DatabaseError(db_);
  }
  // Pieces of 1 MiB: a picture of 2.5 MiB is written as 1, 1 and 0.5, the last cut to what is
  // left.
  constexpr size_t kPiece = 1 << 20;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    size_t n = std::min(kPiece, bytes.size() - at);
    if (sqlite3_blob_write(blob, bytes.data() + at, static_cast<int>(n), static_cast<int>(at)) !=
        SQLITE_OK) {
      // Built before the close, which could replace the connection's error message.
      std::runtime_error error = DatabaseError(db_);
      sqlite3_blob_close(blob);
      throw error;
    }
  }
  // Closing can itself report a failed write, so its result counts as well.
  if (sqlite3_blob_close(blob) != SQLITE_OK) throw DatabaseError(db_);
}

void SqliteStore::InsertPictures(int64_t jobId, const std::vector<JobPicture>& pictures) {
  // Gives the distinct contents by hash, and for each picture, at the same index, the hash it
  // names.
  PictureRows rows = PictureRowsOf(pictures);
  {
    // The bytes go in before the placements, whose data_hash refers to them.
    auto data = Prepared(kAddPictureData);
    for (const auto& [hash, bytes] : rows.data) {
      data->Bind(1, hash).Bind(2, static_cast<int64_t>(bytes.size())).Run();
      // Only when a row was really added does the last rowid belong to it. With the hash already
      // present, it would still be that of some earlier insert, and the bytes would be written to
      // the wrong row.
      if (sqlite3_changes64(db_) == 1)
        WriteBlob("picture_data", "bytes", sqlite3_last_insert_rowid(db_), bytes);
    }
  }
  auto s = Prepared(kAddPicture);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto& p = pictures[i];
    s->Bind(1, jobId).Bind(2, int64_t{p.number}).Bind(3, p.extension).Bind(4, p.mediaType);
    // A picture without a hash must store NULL, which the foreign key accepts; an empty text would
    // be looked up in picture_data and refused.
    s->Bind(5, p.linkedFile).BindOrNull(6, rows.hashes[i]).Run();
  }
}

std::optional<JobPicture> SqliteStore::Picture(int64_t jobId, int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // LEFT JOIN, so that a linked picture, which has no data row, is still found, with empty bytes
  // and its file name.
  auto s = Prepared(
      "SELECT p.extension, p.media_type, d.bytes, p.linked_file FROM pictures p "
      "LEFT JOIN picture_data d ON d.hash = p.data_hash WHERE p.job_id = ? AND p.number = ?");
  s->Bind(1, jobId).Bind(2, int64_t{number});
  if (!s->Step()) return std::nullopt;
  return JobPicture{number, s->Text(0), s->Text(1), s->Bytes(2), s->Text(3)};
}

// Reads placements and bytes apart, so that a picture placed ten times in a job is read from the
// file once; WithBytes then joins them by hash.
std::vector<JobPicture> SqliteStore::PicturesOf(int64_t jobId) {
  std::vector<PicturePlacement> placements;
  {
    auto s = Prepared(
        "SELECT number, extension, media_type, linked_file, data_hash FROM pictures "
        "WHERE job_id = ? ORDER BY number");
    placements = Rows<PicturePlacement>(*s, jobId, ReadPlacement<Statement&>);
  }
  std::map<std::string, SharedBytes> data;
  auto s = Prepared(
      "SELECT hash, bytes FROM picture_data WHERE hash IN "
      "(SELECT data_hash FROM pictures WHERE job_id = ?)");
  s->Bind(1, jobId);
  while (s->Step()) data.emplace(s->Text(0), s->Bytes(1));
  return WithBytes(std::move(placements), data);
}

void SqliteStore::AddEquations(int64_t jobId, const std::vector<JobEquation>& equations) {
  InTransaction([&] { InsertEquations(jobId, equations); });
}

void SqliteStore::InsertEquations(int64_t jobId, const std::vector<JobEquation>& equations) {
  // Rows go in blocks of kEquationBlock, one statement each: a document has
  // hundreds, and a statement's own cost is most of a small row's.
  static const std::string block = [] {
    // One INSERT with 32 groups of four parameters, put together once and kept for the life of the
    // process.
    std::string sql = "INSERT INTO equations (job_id, number, script, tex) VALUES ";
    for (size_t i = 0; i < kEquationBlock; ++i) sql += i ? ",(?, ?, ?, ?)" : "(?, ?, ?, ?)";
    return sql;
  }();
  // Carried from the block loop into the single-row loop. 70 equations go as two blocks of 32,
  // then 6 rows one at a time.
  size_t i = 0;
  if (equations.size() >= kEquationBlock) {
    auto s = Prepared(block.c_str());
    for (; equations.size() - i >= kEquationBlock; i += kEquationBlock) {
      for (size_t k = 0; k < kEquationBlock; ++k) {
        const auto& e = equations[i + k];
        // Parameters before this row's own: the row with k = 2 starts after 8 and binds 9 to 12.
        const int at = static_cast<int>(4 * k);
        s->Bind(at + 1, jobId).Bind(at + 2, int64_t{e.number}).Bind(at + 3, e.script);
        s->Bind(at + 4, e.tex);
      }
      s->Run();
    }
  }
  auto s = Prepared(kAddEquation);
  for (; i < equations.size(); ++i) {
    const auto& e = equations[i];
    s->Bind(1, jobId).Bind(2, int64_t{e.number}).Bind(3, e.script).Bind(4, e.tex).Run();
  }
}

std::vector<JobEquation> SqliteStore::EquationsOf(int64_t jobId) {
  auto s = Prepared("SELECT number, script, tex FROM equations WHERE job_id = ? ORDER BY number");
  return Rows<JobEquation>(*s, jobId, ReadEquation<Statement&>);
}

std::vector<JobEquation> SqliteStore::Equations(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return EquationsOf(jobId);
}

void SqliteStore::InsertStructure(int64_t jobId, const std::string& structure) {
  // No row is stored for an empty structure, so Structure answers nullopt for it, just as for an
  // unknown job.
  if (structure.empty()) return;
  auto s = Prepared(kAddStructure);
  s->Bind(1, jobId).Bind(2, structure).Run();
}

std::optional<std::string> SqliteStore::StructureOf(int64_t jobId) {
  auto s = Prepared("SELECT kinds FROM structures WHERE job_id = ?");
  s->Bind(1, jobId);
  if (!s->Step()) return std::nullopt;
  return s->Text(0);
}

std::optional<std::string> SqliteStore::Structure(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return StructureOf(jobId);
}

void SqliteStore::AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings) {
  InTransaction([&] {
    InsertRenderings(jobId, renderings);
    // Runs in the same transaction as the insert, over the renderings of all jobs. With a bound of
    // 100 and sizes 60, 30 and 20 from the latest use back, the running sums are 60, 90 and 110,
    // so only the last goes. A latest one larger than the bound goes too, and all older ones with
    // it.
    auto evict = Prepared(kEvictRenderings);
    evict->Bind(1, limits_.renderingBytes).Run();
  });
}

void SqliteStore::InsertWarnings(int64_t jobId, const std::vector<EquationWarning>& warnings) {
  auto s = Prepared(kAddWarning);
  for (const auto& w : warnings)
    s->Bind(1, jobId).Bind(2, int64_t{w.equation}).Bind(3, w.message).Run();
}

// Adds each rendering with a row for its use. The equation must be stored already, as the foreign
// key refuses one that is not; DO NOTHING covers only duplicates.
void SqliteStore::InsertRenderings(int64_t jobId,
                                   const std::vector<EquationRendering>& renderings) {
  auto s = Prepared(kAddRendering);
  auto use = Prepared(kAddRenderingUse);
  for (const auto& r : renderings) {
    // r.bytes is bound without a copy; it belongs to the caller's vector, which outlives the run.
    s->Bind(1, jobId).Bind(2, int64_t{r.equation}).Bind(3, r.format).BindBytes(4, r.bytes);
    s->BindReal(5, r.width).BindReal(6, r.height).BindReal(7, r.depth).Run();
    if (sqlite3_changes(db_) != 1) continue;  // kept already
    // The size is kept beside the use, so that eviction can add up sizes without reading the
    // renderings' bytes.
    use->Bind(1, jobId).Bind(2, int64_t{r.equation}).Bind(3, r.format);
    use->Bind(4, static_cast<int64_t>(r.bytes.size())).Run();
  }
}

// A lookup that also writes: a hit moves the rendering to the front of the use order, which is why
// it needs a transaction.
std::optional<EquationRendering> SqliteStore::Rendering(int64_t jobId, int equation,
                                                        const std::string& format) {
  return InTransaction([&]() -> std::optional<EquationRendering> {
    std::optional<EquationRendering> found;
    {
      auto s = Prepared(
          "SELECT bytes, width, height, depth FROM renderings "
          "WHERE job_id = ? AND equation = ? AND format = ?");
      s->Bind(1, jobId).Bind(2, int64_t{equation}).Bind(3, format);
      if (!s->Step()) return std::nullopt;
      found = EquationRendering{equation,    format,      s->Bytes(0),
                                s->Real(1), s->Real(2), s->Real(3)};
    }
    // Takes the number after the highest: with uses 4, 7 and 9, a hit on 4 makes it 10, and 7 is
    // now the first to be evicted.
    auto used = Prepared(
        "UPDATE rendering_uses SET used = (SELECT max(used) + 1 FROM rendering_uses) "
        "WHERE job_id = ? AND equation = ? AND format = ?");
    used->Bind(1, jobId).Bind(2, int64_t{equation}).Bind(3, format).Run();
    return found;
  });
}

// Leaves the use numbers alone, so copying a store does not change which renderings are evicted
// next.
std::vector<EquationRendering> SqliteStore::RenderingsOf(int64_t jobId) {
  auto s = Prepared(
      "SELECT equation, format, bytes, width, height, depth FROM renderings "
      "WHERE job_id = ? ORDER BY equation, format");
  return Rows<EquationRendering>(*s, jobId, ReadRendering<Statement&>);
}

// A read transaction: one snapshot of the file, whoever writes meanwhile.
void SqliteStore::Walk(RecordSink& to) {
  // The lock is held until the last record is out, so the sink must not call back into this store:
  // it would wait for itself.
  InTransaction(
      [&] {
        auto jobs = Prepared(KELVO_SQLITE_JOB_FIELDS ", c.identity" KELVO_SQLITE_JOB_FROM
                                                     "ORDER BY j.id");
        // This statement stays open while the helpers run theirs. That works because their SQL
        // differs, so none of them resets it. One job at a time is held in memory.
        while (jobs->Step()) {
          StoredJob s;
          s.job = ReadJob(*jobs);
          // The column added after the ten shared fields; empty for a job that has not been
          // completed.
          s.completedBy = jobs->Text(10);
          s.warnings = WarningRowsOf(s.job.id);
          s.pictures = PicturesOf(s.job.id);
          s.equations = EquationsOf(s.job.id);
          s.renderings = RenderingsOf(s.job.id);
          s.structure = StructureOf(s.job.id).value_or("");
          to.Put(s);
        }
        auto rejections = Prepared(KELVO_SQLITE_REJECTIONS "ORDER BY id");
        while (rejections->Step()) to.Put(ReadRejection(*rejections));
      },
      "BEGIN");
}

// Explicit ids raise AUTOINCREMENT's sequence (and a rowid's next value)
// past them by themselves.
class SqliteStore::Loader final : public RecordSink {
 public:
  // Used only inside Load's transaction and lock, so it calls the helpers that do not lock.
  explicit Loader(SqliteStore& store) : store_(store) {}

  void Put(const StoredJob& s) override {
    const JobRecord& j = s.job;
    {
      // The job's row goes in first, as the rows that follow refer to it. Id, creation time and
      // warning count are taken over as recorded, not made anew.
      auto job = store_.Prepared(
          "INSERT INTO jobs (id, identity, file_path, file_name, size, equations, warnings, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      job->Bind(1, j.id).Bind(2, j.identity).Bind(3, j.filePath).Bind(4, j.fileName);
      job->Bind(5, j.size).Bind(6, int64_t{j.equations}).Bind(7, int64_t{j.warnings});
      job->Bind(8, j.createdAt).Run();
    }
    if (j.completedAt) {
      auto completion = store_.Prepared(
          "INSERT INTO completions (job_id, identity, end_message, completed_at) "
          "VALUES (?, ?, ?, ?)");
      completion->Bind(1, j.id).Bind(2, s.completedBy).Bind(3, j.endMessage.value_or(""));
      completion->Bind(4, *j.completedAt).Run();
    }
    // Equations come before warnings and renderings, which both refer to them.
    store_.InsertEquations(j.id, s.equations);
    store_.InsertWarnings(j.id, s.warnings);
    store_.InsertPictures(j.id, s.pictures);
    // Renderings get new use numbers in the order they arrive. Nothing is evicted here; the bound
    // is applied at the next AddRenderings.
    store_.InsertRenderings(j.id, s.renderings);
    store_.InsertStructure(j.id, s.structure);
  }

  void Put(const RejectionRecord& r) override {
    // Stored as it was, with its id, count and both times: no merging with a similar row and no
    // trimming, unlike InsertRejection.
    auto rejection = store_.Prepared(
        "INSERT INTO rejections (id, endpoint, identity, identity_length, file_name, "
        "file_name_length, size, status, reason, reason_length, at, address, count, last_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    rejection->Bind(1, r.id).Bind(2, r.endpoint).Bind(3, r.identity).Bind(4, r.identityLength);
    rejection->Bind(5, r.fileName).Bind(6, r.fileNameLength).Bind(7, r.size);
    rejection->Bind(8, int64_t{r.status}).Bind(9, r.reason).Bind(10, r.reasonLength);
    rejection->Bind(11, r.at).Bind(12, r.address).Bind(13, r.count).Bind(14, r.lastAt).Run();
  }

 private:
  SqliteStore& store_;
};

// The check for an empty store and the filling share one transaction, so if `fill` throws halfway,
// the store is left as it was.
void SqliteStore::Load(const std::function<void(RecordSink&)>& fill) {
  InTransaction([&] {
    {
      auto count = Prepared("SELECT (SELECT count(*) FROM jobs), (SELECT count(*) FROM rejections)");
      count->Step();
      RefuseUnlessEmpty(count->Int(0), count->Int(1));
    }
    Loader loader(*this);
    fill(loader);
  });
}

}  // namespace kelvo::server
