/*
 * Copies a live SQLite database into a new file and verifies the copy before anyone relies on it.
 * Both entry points take the same path: Claim reserves a file name, CopyPages fills the file,
 * Finish reopens and checks it, and SyncFile pushes it to disk. The operator's backup works under
 * a partial name and links it to the target at the end, while the copy before a schema change
 * claims its final name at once and reads through the caller's connection. Failures travel as
 * exceptions; BackUpSqlite turns them into a Result, and BackUpBeforeSchemaSteps lets them reach
 * its caller.
 */
#include "Backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "StoreMetrics.h"
#include "StoreNotices.h"

namespace kelvo::server {
namespace {

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// Normalizes by text alone, without resolving symbolic links: "data/../x.db" under /srv becomes
// /srv/x.db. If the current directory cannot be had, the path stays as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

Db Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned before rc is looked at, because SQLite usually hands back a handle even when opening
  // fails, and that handle must be closed too.
  Db owner(db, sqlite3_close);
  if (rc != SQLITE_OK) {
    CountStoreError(StoreBackend::Sqlite);
    throw std::runtime_error("cannot open the database " + path + ": " +
                             (db ? sqlite3_errmsg(db) : "out of memory"));
  }
  WatchSqliteConnection(db);
  sqlite3_busy_timeout(db, 10000);
  return owner;
}

// The first column of the first row as text. A failed query, no row and NULL all come back as an
// empty string, so the caller decides what that means.
std::string Scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
      sqlite3_column_text(s, 0))
    value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return value;
}

void Exec(sqlite3* db, const char* sql, const std::string& what) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    CountStoreError(StoreBackend::Sqlite);
    throw std::runtime_error(what + ": " + msg);
  }
}

// The whole database in one step, so in one read transaction of the
// source: one snapshot, whatever is written meanwhile. A step that finds
// the source locked (a writer in rollback mode) is tried again.
void CopyPages(sqlite3* from, sqlite3* to, const std::string& what) {
  // SQLite takes the destination first and leaves an error of this call on the destination's
  // connection, which is why the message is read from there.
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) throw std::runtime_error(what + ": " + sqlite3_errmsg(to));
  int rc;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With -1 a successful step copies all pages and returns SQLITE_DONE, not SQLITE_OK. Only a lock
  // leads to another try, 50 ms later; other errors leave the loop at once. A try may itself wait
  // for the busy timeout, so the whole can take longer than the 30 seconds.
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    CountStoreError(StoreBackend::Sqlite);
    throw std::runtime_error(what + ": " + sqlite3_errstr(rc));
  }
}

// The copy, opened afresh (the pages copied carry the source's WAL mark,
// which the connection that wrote them does not read again), as a file of
// its own, checked; its job count.
int64_t Finish(const std::string& path, const std::string& what) {
  Db db = Open(path, SQLITE_OPEN_READWRITE);
  sqlite3* copy = db.get();
  // Leaving WAL mode means the copy needs no -wal file beside it, which would not follow when only
  // the main file is linked to another name.
  Exec(copy, "PRAGMA journal_mode=DELETE", what);
  // quick_check answers with the single row "ok" or with the problems it found. A query that fails
  // gives "", which is refused as well.
  std::string check = Scalar(copy, "PRAGMA quick_check");
  if (check != "ok") throw std::runtime_error(what + ": the copy does not check: " + check);
  std::string jobs = Scalar(copy, "SELECT count(*) FROM jobs");
  return jobs.empty() ? 0 : std::stoll(jobs);
}

void SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A file made for us alone: fails when the name is taken.
bool Claim(const std::string& path) {
  // O_EXCL makes the test and the creation one step, so two processes cannot both get the name. On
  // failure errno is still the one from open, and the callers read it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// Throws std::runtime_error, as the SQLite calls it makes do.
static BackupOutcome BackUp(const std::string& sourcePath, const std::string& targetPath) {
  auto start = std::chrono::steady_clock::now();
  BackupOutcome out;
  out.source = Absolute(sourcePath);
  out.target = Absolute(targetPath);
  std::error_code ec;
  if (!std::filesystem::exists(out.source, ec))
    throw std::runtime_error("there is no database at " + out.source);
  // symlink_status does not follow links, so a dangling link also counts as a name already taken.
  if (std::filesystem::exists(std::filesystem::symlink_status(out.target, ec)))
    throw std::runtime_error("the backup file " + out.target +
                             " exists already; give a new name (a backup never overwrites a file)");
  // Written under a name of its own, then linked to the target's name,
  // which fails rather than replace a file that appeared meanwhile.
  std::string partial = out.target + ".partial-" + std::to_string(::getpid());
  if (!Claim(partial))
    throw std::runtime_error("cannot write the backup " + partial + ": " + std::strerror(errno));
  try {
    std::string what = "backup of " + out.source + " to " + out.target;
    {
      // This block closes both connections before Finish opens the copy anew.
      Db source = Open(out.source, SQLITE_OPEN_READWRITE);
      Db copy = Open(partial, SQLITE_OPEN_READWRITE);
      CopyPages(source.get(), copy.get(), what);
    }
    out.jobs = Finish(partial, what);
    SyncFile(partial);
    // Comes after the check and the sync, so the target's name appears only on a complete copy.
    // Both names then mean the same file, and removing the partial one leaves the target.
    if (::link(partial.c_str(), out.target.c_str()) != 0)
      throw std::runtime_error(errno == EEXIST ? "the backup file " + out.target +
                                                     " appeared while the copy was made; "
                                                     "it was left as it is"
                                               : "cannot write the backup " + out.target + ": " +
                                                     std::strerror(errno));
    ::unlink(partial.c_str());
    // Syncs the directory, since the new name is recorded there and not in the file.
    SyncFile(std::filesystem::path(out.target).parent_path().string());
  } catch (...) {
    ::unlink(partial.c_str());
    throw;
  }
  out.bytes = static_cast<int64_t>(std::filesystem::file_size(out.target, ec));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

Result<BackupOutcome> BackUpSqlite(const std::string& source, const std::string& target) {
  try {
    return BackUp(source, target);
  } catch (const std::exception& e) {
    return Error(ErrorKind::Internal, e.what());
  }
}

int SqliteSchemaVersion(sqlite3* db) {
  if (Scalar(db,
             "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
             "name = 'schema_version'") == "1") {
    // coalesce makes a version table without rows count as version 0.
    std::string v = Scalar(db, "SELECT coalesce(max(version), 0) FROM schema_version");
    return v.empty() ? 0 : std::stoi(v);
  }
  return Scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'") == "0" ? -1 : 0;
}

std::string BackUpBeforeSchemaSteps(sqlite3* db, const std::string& path, int toVersion) {
  int at = SqliteSchemaVersion(db);
  // A new file has nothing to save, and one at toVersion or past it has no step due. With
  // toVersion 5, a database at 3 is copied and one at 5 is not.
  if (at < 0 || at >= toVersion) return "";
  std::string base = path + ".before-schema-" + std::to_string(toVersion), target = base;
  // Each round tries to create the file itself, so earlier copies are kept. Only a taken name
  // leads to the next number; another error would meet that one too.
  for (int n = 2; !Claim(target); ++n) {
    if (errno != EEXIST)
      throw std::runtime_error(
          "cannot write the copy " + target +
          " before the schema change, so the change is not made: " + std::strerror(errno));
    target = base + "." + std::to_string(n);
  }
  try {
    std::string what = "the copy of " + path + " before the schema change";
    {
      Db copy = Open(target, SQLITE_OPEN_READWRITE);
      CopyPages(db, copy.get(), what);
    }
    Finish(target, what);
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
  // On disk before the caller gets the path and goes on to change the schema.
  SyncFile(target);
  StoreNotice("schema_backup", "the database " + path + " is at schema version " +
                                   std::to_string(at) + " and this server takes it to " +
                                   std::to_string(toVersion) + "; a copy from before is at " +
                                   target);
  return target;
}

}  // namespace kelvo::server
