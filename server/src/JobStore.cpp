/*
 * Stores jobs, their completions and warnings, and refused requests in an SQLite database. The
 * public calls that use the shared connection hold the mutex from start to finish; InsertWarnings
 * relies on the lock and transaction of AddJob, and Check opens a connection of its own. Statement
 * and Transaction turn SQLite errors into exceptions and clean up as the scope is left, so a
 * failed write leaves nothing half done. The constructor creates or extends the tables before any
 * other call can run.
 */
#include "JobStore.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Text.h"

namespace kelvo::server {
namespace {

std::runtime_error DatabaseError(sqlite3* db) {
  return std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
}

// Parameters count from 1, columns from 0. A Statement must be gone before its connection is
// closed, since sqlite3_close refuses while one is open.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // When this throws, the destructor does not run, but SQLite leaves stmt_ null on a failed
    // prepare, so nothing is left to release.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw DatabaseError(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as the result of Bounded
    // may be gone by the time Step runs.
    Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  // True while there is a row.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError(db_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    // The text is fetched before its length, because this call may convert the value and so change
    // the byte count. NULL becomes an empty string; callers that must tell the two apart ask Null
    // first.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  bool Null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // Ready to run again with new values.
  void Reset() {
    // A reset keeps the bound values, so they are cleared separately; otherwise a parameter not
    // bound again would keep the previous row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw DatabaseError(db_);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE until Commit; rolled back when left by an exception.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, where the busy timeout can wait for it, not
  // midway when a read turns into a write. If it fails, the constructor throws and no ROLLBACK is
  // sent.
  explicit Transaction(sqlite3* db) : db_(db) { Run("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    Run("COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
    done_ = true;
  }

 private:
  void Run(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw DatabaseError(db_);
  }
  sqlite3* db_;
  bool done_ = false;
};

// A connection that closes itself; throws when the file cannot be opened.
std::unique_ptr<sqlite3, int (*)(sqlite3*)> Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned before the result is looked at, because SQLite usually hands out a handle even when
  // opening fails, and that handle must be closed too. It is null only when memory ran out.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    throw std::runtime_error("cannot open the database " + path + ": " + msg);
  }
  return owner;
}

// UTC with milliseconds and a fixed width, so sorting the text sorts by time.
constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// The left join keeps jobs that have no completion yet; their completion columns are NULL. ReadJob
// reads by position, so a column added or moved here must change there too.
constexpr const char* kJobColumns =
    "SELECT j.id, j.identity, j.file_path, j.file_name, j.size, j.equations, j.created_at, "
    "c.completed_at, c.end_message, j.warnings FROM jobs j LEFT JOIN completions c ON c.job_id = j.id ";

JobRecord ReadJob(Statement& s) {
  JobRecord j;
  j.id = s.Int(0);
  j.identity = s.Text(1);
  j.filePath = s.Text(2);
  j.fileName = s.Text(3);
  j.size = s.Int(4);
  j.equations = static_cast<int>(s.Int(5));
  j.createdAt = s.Text(6);
  if (!s.Null(7)) j.completedAt = s.Text(7);
  if (!s.Null(8)) j.endMessage = s.Text(8);
  j.warnings = static_cast<int>(s.Int(9));
  return j;
}

// Positions follow the SELECT in Rejections and have to change with it.
RejectionRecord ReadRejection(Statement& s) {
  RejectionRecord r;
  r.id = s.Int(0);
  r.endpoint = s.Text(1);
  r.identity = s.Text(2);
  r.identityLength = s.Int(3);
  r.fileName = s.Text(4);
  r.fileNameLength = s.Int(5);
  r.size = s.Int(6);
  r.status = static_cast<int>(s.Int(7));
  r.reason = s.Text(8);
  r.reasonLength = s.Int(9);
  r.at = s.Text(10);
  return r;
}

std::string Bounded(const std::string& text) {
  return std::string(Utf8Prefix(text, kRejectionTextLimit));
}

}  // namespace

JobStore::JobStore(const std::string& path, DatabaseOpening opening) {
  std::error_code ec;
  // Made absolute so that Check opens the same file even if the working directory changes later;
  // if that fails, the path is used as given.
  path_ = std::filesystem::absolute(path, ec).string();
  if (ec) path_ = path;
  if (opening == DatabaseOpening::MustExist && !std::filesystem::exists(path_, ec))
    throw std::runtime_error("there is no database at " + path_);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (opening == DatabaseOpening::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  // From here db_ is a bare handle. A constructor that throws never reaches the destructor, so the
  // catch block below has to close it.
  db_ = Open(path_, flags).release();
  try {
    // Set first, so the journal change and the table creation already wait up to 10 seconds for
    // another process's lock instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
    // With a write-ahead log, readers in other processes are not blocked by a writer. NORMAL then
    // syncs less often: a power failure may lose the latest commits but does not damage the
    // database.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    // Off by default and set per connection; without it the REFERENCES clauses below are not
    // enforced.
    Exec("PRAGMA foreign_keys=ON");
    CreateTables();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

void JobStore::CreateTables() {
  // AUTOINCREMENT never gives out an id twice, so an old end message cannot match a newer job. The
  // primary key on completions.job_id allows one completion per job, which Complete relies on.
  Exec(
      "CREATE TABLE IF NOT EXISTS jobs ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " identity TEXT NOT NULL,"
      " file_path TEXT NOT NULL,"
      " file_name TEXT NOT NULL,"
      " size INTEGER NOT NULL,"
      " equations INTEGER NOT NULL,"
      " created_at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS completions ("
      " job_id INTEGER PRIMARY KEY REFERENCES jobs(id),"
      " identity TEXT NOT NULL,"
      " end_message TEXT NOT NULL,"
      " completed_at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS rejections ("
      " id INTEGER PRIMARY KEY,"
      " endpoint TEXT NOT NULL,"
      " identity TEXT NOT NULL,"
      " file_name TEXT NOT NULL,"
      " size INTEGER NOT NULL,"
      " status INTEGER NOT NULL,"
      " reason TEXT NOT NULL,"
      " at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS warnings ("
      " job_id INTEGER NOT NULL REFERENCES jobs(id),"
      " equation INTEGER NOT NULL,"
      " script TEXT NOT NULL,"
      " tex TEXT NOT NULL,"
      " message TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS warnings_by_job ON warnings(job_id);");
  // Databases written before these columns existed get them here.
  AddColumnIfMissing("jobs", "warnings", "INTEGER NOT NULL DEFAULT 0");
  // SQLite adds a NOT NULL column only with a default other than NULL, so rejections recorded
  // before this column existed show a length of 0.
  AddColumnIfMissing("rejections", "identity_length", "INTEGER NOT NULL DEFAULT 0");
  AddColumnIfMissing("rejections", "file_name_length", "INTEGER NOT NULL DEFAULT 0");
  AddColumnIfMissing("rejections", "reason_length", "INTEGER NOT NULL DEFAULT 0");
}

// Table and column names are this file's constants, never a client's text.
void JobStore::AddColumnIfMissing(const char* table, const char* column,
                                  const char* declaration) {
  Statement s(db_, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
  s.Bind(1, std::string(table)).Bind(2, std::string(column));
  if (s.Step() && s.Int(0) > 0) return;
  Exec((std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration).c_str());
}

JobStore::~JobStore() { sqlite3_close(db_); }

void JobStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before the free, since err is SQLite's own allocation.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw std::runtime_error("database: " + msg);
  }
}

int64_t JobStore::AddJob(const std::string& identity, const std::string& filePath,
                         const std::string& fileName, int64_t size, int equations,
                         const std::vector<EquationWarning>& warnings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Declared after the lock, so it is destroyed first: the commit or rollback is over before
  // another thread can use the connection.
  Transaction t(db_);
  int64_t id;
  {
    Statement s(db_, (std::string("INSERT INTO jobs (identity, file_path, file_name, size, "
                                  "equations, warnings, created_at) VALUES (?, ?, ?, ?, ?, ?, ") +
                      kNow + ") RETURNING id")
                         .c_str());
    s.Bind(1, identity).Bind(2, filePath).Bind(3, fileName).Bind(4, size);
    s.Bind(5, int64_t{equations}).Bind(6, static_cast<int64_t>(warnings.size()));
    if (!s.Step()) throw std::runtime_error("database: no job id returned");
    id = s.Int(0);
    // Runs the INSERT to its end, and the inner scope then finalizes it, so no write statement is
    // still pending when COMMIT runs.
    while (s.Step()) {
    }
  }
  // In the same transaction as the job row, so the warning count stored there and the rows here
  // appear together or not at all.
  InsertWarnings(id, warnings);
  t.Commit();
  return id;
}

void JobStore::InsertWarnings(int64_t jobId, const std::vector<EquationWarning>& warnings) {
  Statement s(db_, "INSERT INTO warnings (job_id, equation, script, tex, message) "
                   "VALUES (?, ?, ?, ?, ?)");
  for (const auto& w : warnings) {
    s.Bind(1, jobId).Bind(2, int64_t{w.equation}).Bind(3, w.script).Bind(4, w.tex);
    s.Bind(5, w.message);
    s.Step();
    // The one prepared statement serves all the rows, and SQLite refuses new values on a statement
    // that was stepped and not reset.
    s.Reset();
  }
}

CompletionOutcome JobStore::Complete(int64_t jobId, const std::string& identity,
                                     const std::string& endMessage) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction t(db_);
  Statement find(db_, "SELECT identity FROM jobs WHERE id = ?");
  find.Bind(1, jobId);
  CompletionOutcome outcome;
  // The lookup and the insert share one immediate transaction, so no other process can write
  // between them.
  if (!find.Step()) {
    outcome = CompletionOutcome::UnknownJob;
  } else if (find.Text(0) != identity) {
    outcome = CompletionOutcome::OtherClient;
  } else {
    Statement add(db_, (std::string("INSERT INTO completions (job_id, identity, end_message, "
                                    "completed_at) VALUES (?, ?, ?, ") +
                        kNow + ") ON CONFLICT(job_id) DO NOTHING")
                           .c_str());
    add.Bind(1, jobId).Bind(2, identity).Bind(3, endMessage);
    add.Step();
    // With DO NOTHING, a job already completed counts 0 changed rows and keeps its first end
    // message and time; a new completion counts 1.
    outcome = sqlite3_changes(db_) == 1 ? CompletionOutcome::Recorded
                                        : CompletionOutcome::AlreadyComplete;
  }
  t.Commit();
  return outcome;
}

void JobStore::AddRejection(const std::string& endpoint, const std::string& identity,
                            const std::string& fileName, int64_t size, int status,
                            const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string("INSERT INTO rejections (endpoint, identity, identity_length, "
                                "file_name, file_name_length, size, status, reason, "
                                "reason_length, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ") +
                    kNow + ")")
                       .c_str());
  s.Bind(1, Bounded(endpoint));
  // The text may be cut, but its full length in bytes is stored beside it, so a reader can tell
  // that something was left out and how much. The file name and the reason work the same way.
  s.Bind(2, Bounded(identity)).Bind(3, static_cast<int64_t>(identity.size()));
  s.Bind(4, Bounded(fileName)).Bind(5, static_cast<int64_t>(fileName.size()));
  s.Bind(6, size).Bind(7, int64_t{status});
  s.Bind(8, Bounded(reason)).Bind(9, static_cast<int64_t>(reason.size()));
  s.Step();
}

std::optional<JobRecord> JobStore::Job(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string(kJobColumns) + "WHERE j.id = ?").c_str());
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  return ReadJob(s);
}

std::vector<JobRecord> JobStore::Jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string(kJobColumns) + "ORDER BY j.id").c_str());
  std::vector<JobRecord> jobs;
  while (s.Step()) jobs.push_back(ReadJob(s));
  return jobs;
}

std::vector<EquationWarning> JobStore::Warnings(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ordering by rowid as well keeps several warnings on one equation in the order they were
  // inserted.
  Statement s(db_, "SELECT equation, script, tex, message FROM warnings WHERE job_id = ? "
                   "ORDER BY equation, rowid");
  s.Bind(1, jobId);
  std::vector<EquationWarning> warnings;
  while (s.Step())
    warnings.push_back({static_cast<int>(s.Int(0)), s.Text(1), s.Text(2), s.Text(3)});
  return warnings;
}

std::vector<RejectionRecord> JobStore::Rejections() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT id, endpoint, identity, identity_length, file_name, file_name_length, "
                   "size, status, reason, reason_length, at FROM rejections ORDER BY id");
  std::vector<RejectionRecord> rejections;
  while (s.Step()) rejections.push_back(ReadRejection(s));
  return rejections;
}

void JobStore::Check() {
  // A fresh connection tests the file as it is now, whereas the shared one could go on using a
  // file that was deleted. Without the create flag a missing file throws instead of being made
  // anew.
  auto db = Open(path_, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(db.get(), 2000);
  // Throws when the jobs table is missing or cannot be read. An empty table passes, as the result
  // of Step is not looked at.
  Statement s(db.get(), "SELECT 1 FROM jobs LIMIT 1");
  s.Step();
}

int64_t JobStore::RejectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT count(*) FROM rejections");
  // A count always yields exactly one row, even for an empty table, so the result needs no test.
  s.Step();
  return s.Int(0);
}

}  // namespace kelvo::server
