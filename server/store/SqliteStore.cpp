#include "SqliteStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "Schema.h"
#include "StoreRows.h"

namespace kelvo::server {
namespace {

std::runtime_error DatabaseError(sqlite3* db) {
  return std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw DatabaseError(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, const std::string& v) {
    // PostgreSQL cannot keep a NUL in text: refused here too, so both agree.
    if (v.find('\0') != std::string::npos)
      throw std::runtime_error("database: a text holds a NUL character");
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
  Statement& BindBytes(int i, const std::string& v) {
    Check(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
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
    Step();
    sqlite3_reset(stmt_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  double Real(int col) { return sqlite3_column_double(stmt_, col); }
  std::string Text(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::string Bytes(int col) {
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

// A connection that closes itself; throws when the file cannot be opened.
std::unique_ptr<sqlite3, int (*)(sqlite3*)> Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    throw std::runtime_error("cannot open the database " + path + ": " + msg);
  }
  return owner;
}

}  // namespace

std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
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

#define KELVO_SQLITE_JOB_FIELDS                                                            \
  "SELECT j.id, j.identity, j.file_path, j.file_name, j.size, j.equations, j.created_at, " \
  "c.completed_at, c.end_message, j.warnings"
#define KELVO_SQLITE_JOB_FROM " FROM jobs j LEFT JOIN completions c ON c.job_id = j.id "
#define KELVO_SQLITE_JOB_COLUMNS KELVO_SQLITE_JOB_FIELDS KELVO_SQLITE_JOB_FROM

#define KELVO_SQLITE_REJECTIONS                                                   \
  "SELECT id, endpoint, identity, identity_length, file_name, file_name_length, " \
  "size, status, reason, reason_length, at FROM rejections "

// A job's records of one table, in the query's order, read on a connection
// already held.
template <class Record>
std::vector<Record> RowsOf(sqlite3* db, const char* sql, int64_t jobId,
                           Record (*read)(Statement&)) {
  Statement s(db, sql);
  s.Bind(1, jobId);
  std::vector<Record> rows;
  while (s.Step()) rows.push_back(read(s));
  return rows;
}

std::vector<EquationWarning> WarningsOf(sqlite3* db, int64_t jobId) {
  return RowsOf(db,
                "SELECT equation, script, tex, message FROM warnings WHERE job_id = ? "
                "ORDER BY equation, rowid",
                jobId, ReadWarning<Statement&>);
}

std::vector<JobEquation> EquationsOf(sqlite3* db, int64_t jobId) {
  return RowsOf(db, "SELECT number, script, tex FROM equations WHERE job_id = ? ORDER BY number",
                jobId, ReadEquation<Statement&>);
}

std::vector<JobPicture> PicturesOf(sqlite3* db, int64_t jobId) {
  return RowsOf(db,
                "SELECT number, extension, media_type, bytes, linked_file FROM pictures "
                "WHERE job_id = ? ORDER BY number",
                jobId, ReadPicture<Statement&>);
}

std::vector<EquationRendering> RenderingsOf(sqlite3* db, int64_t jobId) {
  return RowsOf(db,
                "SELECT equation, format, bytes, width, height, depth FROM renderings "
                "WHERE job_id = ? ORDER BY equation, format",
                jobId, ReadRendering<Statement&>);
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path, DatabaseOpening opening) {
  std::error_code ec;
  path_ = std::filesystem::absolute(path, ec).string();
  if (ec) path_ = path;
  if (opening != DatabaseOpening::CreateIfMissing && !std::filesystem::exists(path_, ec))
    throw std::runtime_error("there is no database at " + path_);
  if (opening == DatabaseOpening::ReadOnly) {
    // Immutable: no lock taken, no journal looked for or made, so the file
    // stays byte for byte as it is, whatever its journal mode.
    db_ = Open(ImmutableUri(path_), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX)
              .release();
    return;
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (opening == DatabaseOpening::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  db_ = Open(path_, flags).release();
  try {
    sqlite3_busy_timeout(db_, 10000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("PRAGMA foreign_keys=ON");
    Migrate();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

void SqliteStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw std::runtime_error("database: " + msg);
  }
}

template <class F>
auto SqliteStore::InTransaction(F f, const char* begin) {
  std::lock_guard<std::mutex> lock(mutex_);
  Exec(begin);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      Exec("COMMIT");
    } else {
      auto result = f();
      Exec("COMMIT");
      return result;
    }
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteStore::Migrate() {
  InTransaction([&] {
    Exec(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
    int at = 0;
    {
      Statement current(db_, "SELECT coalesce(max(version), 0) FROM schema_version");
      current.Step();
      at = static_cast<int>(current.Int(0));
    }
    Statement record(
        db_, "INSERT INTO schema_version (version, applied_at) VALUES (?, " KELVO_SQLITE_NOW ")");
    TakeMissingSteps(at, SqliteSchema(), [&](const SchemaStep& step) {
      Exec(step.sql);
      record.Bind(1, int64_t{step.version}).Run();
    });
  });
}

int64_t SqliteStore::InsertJob(const NewJob& job) {
  return InTransaction([&] {
    Statement s(db_,
                "INSERT INTO jobs (identity, file_path, file_name, size, "
                "equations, warnings, created_at) VALUES (?, ?, ?, ?, ?, ?, " KELVO_SQLITE_NOW
                ") RETURNING id");
    s.Bind(1, job.identity).Bind(2, job.filePath).Bind(3, job.fileName).Bind(4, job.size);
    s.Bind(5, int64_t{job.equations}).Bind(6, static_cast<int64_t>(job.warnings.size()));
    if (!s.Step()) throw std::runtime_error("database: no job id returned");
    int64_t id = s.Int(0);
    while (s.Step()) {
    }
    InsertWarnings(id, job.warnings);
    InsertPictures(id, job.pictures);
    InsertEquations(id, job.equationList);
    return id;
  });
}

CompletionOutcome SqliteStore::Complete(int64_t jobId, const std::string& identity,
                                        const std::string& endMessage) {
  return InTransaction([&] {
    Statement find(db_, "SELECT identity FROM jobs WHERE id = ?");
    find.Bind(1, jobId);
    if (!find.Step()) return CompletionOutcome::UnknownJob;
    if (find.Text(0) != identity) return CompletionOutcome::OtherClient;
    Statement add(db_,
                  "INSERT INTO completions (job_id, identity, end_message, "
                  "completed_at) VALUES (?, ?, ?, " KELVO_SQLITE_NOW
                  ") ON CONFLICT(job_id) DO NOTHING");
    add.Bind(1, jobId).Bind(2, identity).Bind(3, endMessage);
    add.Step();
    return sqlite3_changes(db_) == 1 ? CompletionOutcome::Recorded
                                     : CompletionOutcome::AlreadyComplete;
  });
}

void SqliteStore::InsertRejection(const RejectionRecord& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_,
              "INSERT INTO rejections (endpoint, identity, identity_length, "
              "file_name, file_name_length, size, status, reason, "
              "reason_length, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, " KELVO_SQLITE_NOW ")");
  s.Bind(1, r.endpoint).Bind(2, r.identity).Bind(3, r.identityLength);
  s.Bind(4, r.fileName).Bind(5, r.fileNameLength).Bind(6, r.size).Bind(7, int64_t{r.status});
  s.Bind(8, r.reason).Bind(9, r.reasonLength).Run();
}

std::optional<JobRecord> SqliteStore::Job(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, KELVO_SQLITE_JOB_COLUMNS "WHERE j.id = ?");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  return ReadJob(s);
}

std::vector<JobRecord> SqliteStore::Jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, KELVO_SQLITE_JOB_COLUMNS "ORDER BY j.id");
  std::vector<JobRecord> jobs;
  while (s.Step()) jobs.push_back(ReadJob(s));
  return jobs;
}

std::vector<EquationWarning> SqliteStore::Warnings(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WarningsOf(db_, jobId);
}

std::vector<RejectionRecord> SqliteStore::Rejections() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, KELVO_SQLITE_REJECTIONS "ORDER BY id");
  std::vector<RejectionRecord> rejections;
  while (s.Step()) rejections.push_back(ReadRejection(s));
  return rejections;
}

// A fresh connection sees what the open one cannot: the file removed or
// replaced under the server.
void SqliteStore::Check() {
  auto db = Open(path_, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(db.get(), 2000);
  Statement s(db.get(), "SELECT 1 FROM jobs LIMIT 1");
  s.Step();
}

int64_t SqliteStore::RejectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT count(*) FROM rejections");
  s.Step();
  return s.Int(0);
}

void SqliteStore::AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures) {
  InTransaction([&] { InsertPictures(jobId, pictures); });
}

void SqliteStore::InsertPictures(int64_t jobId, const std::vector<JobPicture>& pictures) {
  Statement s(db_,
              "INSERT INTO pictures (job_id, number, extension, media_type, bytes, "
              "linked_file) VALUES (?, ?, ?, ?, ?, ?)");
  for (const auto& p : pictures) {
    s.Bind(1, jobId).Bind(2, int64_t{p.number}).Bind(3, p.extension).Bind(4, p.mediaType);
    s.BindBytes(5, p.bytes).Bind(6, p.linkedFile).Run();
  }
}

std::optional<JobPicture> SqliteStore::Picture(int64_t jobId, int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_,
              "SELECT extension, media_type, bytes, linked_file FROM pictures "
              "WHERE job_id = ? AND number = ?");
  s.Bind(1, jobId).Bind(2, int64_t{number});
  if (!s.Step()) return std::nullopt;
  return JobPicture{number, s.Text(0), s.Text(1), s.Bytes(2), s.Text(3)};
}

void SqliteStore::AddEquations(int64_t jobId, const std::vector<JobEquation>& equations) {
  InTransaction([&] { InsertEquations(jobId, equations); });
}

void SqliteStore::InsertEquations(int64_t jobId, const std::vector<JobEquation>& equations) {
  Statement s(db_, "INSERT INTO equations (job_id, number, script, tex) VALUES (?, ?, ?, ?)");
  for (const auto& e : equations)
    s.Bind(1, jobId).Bind(2, int64_t{e.number}).Bind(3, e.script).Bind(4, e.tex).Run();
}

std::vector<JobEquation> SqliteStore::Equations(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return EquationsOf(db_, jobId);
}

void SqliteStore::AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings) {
  InTransaction([&] { InsertRenderings(jobId, renderings); });
}

void SqliteStore::InsertWarnings(int64_t jobId, const std::vector<EquationWarning>& warnings) {
  Statement s(db_,
              "INSERT INTO warnings (job_id, equation, script, tex, message) "
              "VALUES (?, ?, ?, ?, ?)");
  for (const auto& w : warnings) {
    s.Bind(1, jobId).Bind(2, int64_t{w.equation}).Bind(3, w.script).Bind(4, w.tex);
    s.Bind(5, w.message).Run();
  }
}

void SqliteStore::InsertRenderings(int64_t jobId,
                                   const std::vector<EquationRendering>& renderings) {
  Statement s(db_,
              "INSERT INTO renderings (job_id, equation, format, bytes, width, height, depth) "
              "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
  for (const auto& r : renderings) {
    s.Bind(1, jobId).Bind(2, int64_t{r.equation}).Bind(3, r.format).BindBytes(4, r.bytes);
    s.BindReal(5, r.width).BindReal(6, r.height).BindReal(7, r.depth).Run();
  }
}

std::optional<EquationRendering> SqliteStore::Rendering(int64_t jobId, int equation,
                                                        const std::string& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_,
              "SELECT bytes, width, height, depth FROM renderings "
              "WHERE job_id = ? AND equation = ? AND format = ?");
  s.Bind(1, jobId).Bind(2, int64_t{equation}).Bind(3, format);
  if (!s.Step()) return std::nullopt;
  return EquationRendering{equation, format, s.Bytes(0), s.Real(1), s.Real(2), s.Real(3)};
}

// A read transaction: one snapshot of the file, whoever writes meanwhile.
void SqliteStore::Walk(RecordSink& to) {
  InTransaction(
      [&] {
        Statement jobs(
            db_, KELVO_SQLITE_JOB_FIELDS ", c.identity" KELVO_SQLITE_JOB_FROM "ORDER BY j.id");
        while (jobs.Step()) {
          StoredJob s;
          s.job = ReadJob(jobs);
          s.completedBy = jobs.Text(10);
          s.warnings = WarningsOf(db_, s.job.id);
          s.pictures = PicturesOf(db_, s.job.id);
          s.equations = EquationsOf(db_, s.job.id);
          s.renderings = RenderingsOf(db_, s.job.id);
          to.Put(s);
        }
        Statement rejections(db_, KELVO_SQLITE_REJECTIONS "ORDER BY id");
        while (rejections.Step()) to.Put(ReadRejection(rejections));
      },
      "BEGIN");
}

// Explicit ids raise AUTOINCREMENT's sequence (and a rowid's next value)
// past them by themselves.
class SqliteStore::Loader final : public RecordSink {
 public:
  explicit Loader(SqliteStore& store)
      : store_(store),
        job_(store.db_,
             "INSERT INTO jobs (id, identity, file_path, file_name, size, equations, warnings, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        completion_(store.db_,
                    "INSERT INTO completions (job_id, identity, end_message, completed_at) "
                    "VALUES (?, ?, ?, ?)"),
        rejection_(store.db_,
                   "INSERT INTO rejections (id, endpoint, identity, identity_length, file_name, "
                   "file_name_length, size, status, reason, reason_length, at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)") {}

  void Put(const StoredJob& s) override {
    const JobRecord& j = s.job;
    job_.Bind(1, j.id).Bind(2, j.identity).Bind(3, j.filePath).Bind(4, j.fileName);
    job_.Bind(5, j.size).Bind(6, int64_t{j.equations}).Bind(7, int64_t{j.warnings});
    job_.Bind(8, j.createdAt).Run();
    if (j.completedAt) {
      completion_.Bind(1, j.id).Bind(2, s.completedBy).Bind(3, j.endMessage.value_or(""));
      completion_.Bind(4, *j.completedAt).Run();
    }
    store_.InsertWarnings(j.id, s.warnings);
    store_.InsertPictures(j.id, s.pictures);
    store_.InsertEquations(j.id, s.equations);
    store_.InsertRenderings(j.id, s.renderings);
  }

  void Put(const RejectionRecord& r) override {
    rejection_.Bind(1, r.id).Bind(2, r.endpoint).Bind(3, r.identity).Bind(4, r.identityLength);
    rejection_.Bind(5, r.fileName).Bind(6, r.fileNameLength).Bind(7, r.size);
    rejection_.Bind(8, int64_t{r.status}).Bind(9, r.reason).Bind(10, r.reasonLength);
    rejection_.Bind(11, r.at).Run();
  }

 private:
  SqliteStore& store_;
  Statement job_, completion_, rejection_;
};

void SqliteStore::Load(const std::function<void(RecordSink&)>& fill) {
  InTransaction([&] {
    Statement count(db_, "SELECT (SELECT count(*) FROM jobs), (SELECT count(*) FROM rejections)");
    count.Step();
    RefuseUnlessEmpty(count.Int(0), count.Int(1));
    Loader loader(*this);
    fill(loader);
  });
}

}  // namespace kelvo::server
