#include "JobStore.h"

#include <sqlite3.h>

#include <stdexcept>

namespace kelvo::server {
namespace {

// The message is that of the connection's latest failure, so build this before making another call
// on the same connection.
std::runtime_error DatabaseError(sqlite3* db) {
  return std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
}

// Owns one prepared statement. Parameters are numbered from 1 but columns from 0, as in SQLite
// itself, and columns may be read only after Step has returned true.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw DatabaseError(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the statement
    // runs. The explicit length keeps embedded zero bytes.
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
    // The text is fetched before its length, since fetching may convert the value and the byte
    // count must describe the converted form. NULL becomes an empty string; use Null to tell them
    // apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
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

// An SQL expression, joined into the statement text because a bound value would be stored as plain
// text. It gives UTC with milliseconds, in a fixed width that sorts by time.
constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

constexpr const char* kJobColumns =
    "SELECT j.id, j.identity, j.file_path, j.file_name, j.size, j.equations, j.created_at, "
    "c.completed_at, c.end_message FROM jobs j LEFT JOIN completions c ON c.job_id = j.id ";

// Reads by position, so the order must match kJobColumns. For a job without a completion the left
// join gives NULL in columns 7 and 8, and both optionals stay empty.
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
  return j;
}

}  // namespace

JobStore::JobStore(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. It holds the message and
    // must still be closed; without one, memory ran out.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the database " + path + ": " + msg);
  }
  try {
    sqlite3_busy_timeout(db_, 10000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    // SQLite keeps this setting per connection and normally has it off; without it the REFERENCES
    // clause below is not enforced.
    Exec("PRAGMA foreign_keys=ON");
    // AUTOINCREMENT keeps a job id from being reused even after its row is deleted. The primary
    // key on job_id allows one completion per job, which Complete relies on.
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
        " at TEXT NOT NULL);");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

JobStore::~JobStore() { sqlite3_close(db_); }

// Takes no lock: Complete calls it with the mutex held, and locking a std::mutex again from the
// same thread is undefined. The error text is copied before it is freed.
void JobStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw std::runtime_error("database: " + msg);
  }
}

int64_t JobStore::AddJob(const std::string& identity, const std::string& filePath,
                         const std::string& fileName, int64_t size, int equations) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string("INSERT INTO jobs (identity, file_path, file_name, size, "
                                "equations, created_at) VALUES (?, ?, ?, ?, ?, ") +
                    kNow + ") RETURNING id")
                       .c_str());
  s.Bind(1, identity).Bind(2, filePath).Bind(3, fileName).Bind(4, size).Bind(5, int64_t{equations});
  if (!s.Step()) throw std::runtime_error("database: no job id returned");
  int64_t id = s.Int(0);
  // Runs the statement to its end, so that the insert commits here and an error in doing so is
  // thrown; the destructor would ignore it.
  while (s.Step()) {
  }
  return id;
}

CompletionOutcome JobStore::Complete(int64_t jobId, const std::string& identity,
                                     const std::string& endMessage) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes the write lock before the read, so that no other process can change the job between the
  // owner check and the insert.
  Exec("BEGIN IMMEDIATE");
  try {
    Statement find(db_, "SELECT identity FROM jobs WHERE id = ?");
    find.Bind(1, jobId);
    CompletionOutcome outcome;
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
      // A job already completed hits the conflict clause and changes 0 rows; a first notice
      // changes 1.
      outcome = sqlite3_changes(db_) == 1 ? CompletionOutcome::Recorded
                                          : CompletionOutcome::AlreadyComplete;
    }
    Exec("COMMIT");
    return outcome;
  } catch (...) {
    // The statements were finalized as the exception left the try block. The rollback's own result
    // is ignored, so the first error is the one rethrown.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void JobStore::AddRejection(const std::string& endpoint, const std::string& identity,
                            const std::string& fileName, int64_t size, int status,
                            const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string("INSERT INTO rejections (endpoint, identity, file_name, size, "
                                "status, reason, at) VALUES (?, ?, ?, ?, ?, ?, ") +
                    kNow + ")")
                       .c_str());
  s.Bind(1, endpoint).Bind(2, identity).Bind(3, fileName).Bind(4, size);
  s.Bind(5, int64_t{status}).Bind(6, reason);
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

int64_t JobStore::RejectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT count(*) FROM rejections");
  // count(*) without grouping gives exactly one row, even for an empty table, so the result of
  // Step needs no test.
  s.Step();
  return s.Int(0);
}

}  // namespace kelvo::server
