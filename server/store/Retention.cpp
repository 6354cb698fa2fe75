/*
 * Removes jobs older than a number of days, in batches, with their rows in other tables and the
 * shared rows they leave unused. The tables are found in the database's own catalogue at the start
 * of each run, and LayoutOf turns them into a deletion order that both backends follow.
 * RemoveOldJobs picks the backend by the form of the database name, loops over batches until none
 * is left, the caller asks to stop or another instance holds the PostgreSQL lock, and turns
 * exceptions into errors. Each SQLite batch is a transaction of its own, so a failure leaves
 * earlier batches removed.
 */
#include "Retention.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "Pg.h"
#include "StoreFactory.h"
#include "StoreMetrics.h"

namespace kelvo::server {
namespace {

using Clock = std::chrono::steady_clock;

// A table's column that refers to another table's.
struct Reference {
  // With a key of several columns, column and parentColumn hold the first pair found, so such a
  // key serves for ordering tables but not for finding shared rows.
  std::string table, column, parent, parentColumn;
  int columns = 1;  // of the whole key
};

// The tables of a job's rows, children before the tables they refer to,
// and the shared tables they refer to by a column of their own.
struct Layout {
  std::vector<std::string> jobTables;
  std::vector<Reference> shared;
};

// Table and column names cannot be bound as parameters, so they are quoted into the SQL, with
// inner quotes doubled: a"b becomes "a""b".
std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Takes the tables with a job_id column and every foreign key found. The jobs table is left out of
// the order because both backends delete from it last, by id.
Layout LayoutOf(const std::vector<std::string>& withJobId, const std::vector<Reference>& refs) {
  Layout layout;
  std::set<std::string> jobTables(withJobId.begin(), withJobId.end());
  jobTables.erase("jobs");
  // Children first: a table goes once every job table that refers to it has gone.
  std::set<std::string> placed;
  // Each pass places the tables that no unplaced job table refers to. If b refers to a, the first
  // pass skips a and places b, and the second places a, giving b, a. A table's reference to itself
  // is ignored, or it could never be placed.
  while (placed.size() < jobTables.size()) {
    bool progress = false;
    for (const auto& t : jobTables) {
      if (placed.count(t)) continue;
      bool referred = std::any_of(refs.begin(), refs.end(), [&](const Reference& r) {
        return r.parent == t && r.table != t && jobTables.count(r.table) && !placed.count(r.table);
      });
      if (referred) continue;
      layout.jobTables.push_back(t);
      placed.insert(t);
      progress = true;
    }
    // Without this the loop would not end: two tables that refer to each other would each wait for
    // the other.
    if (!progress)  // a cycle: keep the rest in name order
      for (const auto& t : jobTables)
        if (placed.insert(t).second) layout.jobTables.push_back(t);
  }
  // A shared table has no job_id itself, so its rows can belong to several jobs and may go only
  // when unused. Keys to jobs or to another job table are left out, since those rows are deleted
  // by job anyway.
  for (const auto& r : refs)
    if (jobTables.count(r.table) && r.columns == 1 && r.column != "job_id" && r.parent != "jobs" &&
        !jobTables.count(r.parent))
      layout.shared.push_back(r);
  return layout;
}

// "[1,2,3]" for SQLite's json_each, "{1,2,3}" for a PostgreSQL array.
std::string IdList(const std::vector<int64_t>& ids, char open, char close) {
  std::string s(1, open);
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + close;
}

class SqliteRemoval {
 public:
  explicit SqliteRemoval(const std::string& path) : db_(nullptr, sqlite3_close) {
    // The handle goes into db_ before the result is checked, because SQLite can return one even
    // when opening fails: Fail reads its message and the owner closes it. Without the create flag,
    // a missing file is an error, not a new empty database.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) Fail("cannot open the database " + path);
    WatchSqliteConnection(db);
    sqlite3_busy_timeout(db, 10000);
    // SQLite sets this per connection and ignores it inside a transaction, so it has to come
    // before the first BEGIN.
    Exec("PRAGMA foreign_keys=ON");
  }

  Layout Discover() {
    std::vector<std::string> withJobId;
    Query(
        "SELECT m.name FROM sqlite_master m JOIN pragma_table_info(m.name) c "
        "WHERE m.type = 'table' AND c.name = 'job_id' ORDER BY m.name",
        {}, [&](sqlite3_stmt* s) { withJobId.push_back(Text(s, 0)); });
    // SQLite returns one row per column of a key, and key ids are unique only within a table. The
    // entry starts at 0 columns and each row adds one, so a two-column key ends at 2.
    std::map<std::pair<std::string, int>, Reference> keys;  // by table and key id
    Query(
        "SELECT m.name, f.id, f.\"table\", f.\"from\", f.\"to\" FROM sqlite_master m "
        "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table'",
        {}, [&](sqlite3_stmt* s) {
          auto key = std::make_pair(Text(s, 0), sqlite3_column_int(s, 1));
          auto it =
              keys.try_emplace(key, Reference{Text(s, 0), Text(s, 3), Text(s, 2), Text(s, 4), 0})
                  .first;
          ++it->second.columns;
        });
    std::vector<Reference> refs;
    for (auto& [k, r] : keys) refs.push_back(r);
    return LayoutOf(withJobId, refs);
  }

  // The oldest jobs past the cut, read outside any write transaction.
  std::vector<int64_t> OldJobs(int days, int batch) {
    // The cut is made as UTC text, such as now with "-30 days" applied, and compared as text,
    // which relies on created_at having the same layout. Batches go by lowest id, not by date.
    std::vector<int64_t> ids;
    Query(
        "SELECT id FROM jobs WHERE created_at < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
        "'-' || ?1 || ' days') ORDER BY id LIMIT ?2",
        {std::to_string(days), std::to_string(batch)},
        [&](sqlite3_stmt* s) { ids.push_back(sqlite3_column_int64(s, 0)); });
    return ids;
  }

  int64_t Remove(const Layout& layout, const std::vector<int64_t>& ids) {
    std::string list = IdList(ids, '[', ']');
    const std::string in = " IN (SELECT value FROM json_each(?1))";
    // Takes the write lock at once, so waiting happens here under the busy timeout and not midway,
    // when a read would have to turn into a write. It stands outside the try because a failed
    // BEGIN leaves nothing to roll back.
    Exec("BEGIN IMMEDIATE");
    try {
      // Puts foreign key checks off until COMMIT, so tables in a cycle can be emptied one by one.
      // SQLite clears the setting when the transaction ends, so each batch sets it again.
      Exec("PRAGMA defer_foreign_keys=ON");
      // What the jobs' rows name in the shared tables, before the rows go.
      std::vector<std::string> sharedKeys;
      for (const auto& r : layout.shared) {
        std::string keys = "[";
        // json_quote keeps each key's type, so 7 stays a number and text stays a quoted string
        // when json_each unpacks the list below.
        Query("SELECT DISTINCT json_quote(" + Quoted(r.column) + ") FROM " + Quoted(r.table) +
                  " WHERE job_id" + in + " AND " + Quoted(r.column) + " IS NOT NULL",
              {list}, [&](sqlite3_stmt* s) { keys += (keys.size() > 1 ? "," : "") + Text(s, 0); });
        sharedKeys.push_back(keys + "]");
      }
      for (const auto& t : layout.jobTables)
        Run("DELETE FROM " + Quoted(t) + " WHERE job_id" + in, {list});
      int64_t removed = Run("DELETE FROM jobs WHERE id" + in, {list});
      // sharedKeys runs parallel to layout.shared. With jobs 1 and 2 removed, a key also named by
      // job 5 stays, and one named by job 2 alone goes. Shared rows this batch did not name are
      // left alone.
      for (size_t i = 0; i < layout.shared.size(); ++i) {
        const Reference& r = layout.shared[i];
        Run("DELETE FROM " + Quoted(r.parent) + " WHERE " + Quoted(r.parentColumn) + in +
                " AND NOT EXISTS (SELECT 1 FROM " + Quoted(r.table) + " x WHERE x." +
                Quoted(r.column) + " = " + Quoted(r.parent) + "." + Quoted(r.parentColumn) + ")",
            {sharedKeys[i]});
      }
      Exec("COMMIT");
      return removed;
    } catch (...) {
      // Calls SQLite directly, since Exec would throw and replace the error being passed on. A
      // failed COMMIT also lands here with the transaction still open.
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    CountStoreError(StoreBackend::Sqlite);
    throw std::runtime_error(what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("database");
  }
  static std::string Text(sqlite3_stmt* s, int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? p : "";
  }
  // Runs sql with text values; each row goes to `row`. Returns the rows changed.
  int64_t Query(const std::string& sql, const std::vector<std::string>& values,
                const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail("database");
    // Finalizes the statement on every way out, including an exception from row or Fail.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(s, sqlite3_finalize);
    for (size_t i = 0; i < values.size(); ++i)
      sqlite3_bind_text(s, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
      if (row) row(s);
    if (rc != SQLITE_DONE) Fail("database");
    // Meaningful after a write only: SQLite does not reset this count for a SELECT, and the
    // callers that read rows ignore it.
    return sqlite3_changes64(db_.get());
  }
  int64_t Run(const std::string& sql, const std::vector<std::string>& values) {
    return Query(sql, values, nullptr);
  }

  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
};

// Several instances may run it at once: one at a time takes a batch, the
// others find the lock taken and leave the run to it.
constexpr const char* kRetentionLock = "SELECT pg_try_advisory_xact_lock(7346022)";

// Holds one connection for the whole run, so the statements prepared for the first batch serve the
// later ones.
class PgRemoval {
 public:
  explicit PgRemoval(const std::string& url) : db_(url) {}

  Layout Discover() {
    std::vector<std::string> withJobId;
    pg::Result tables =
        db_.Run({"retention_tables",
                 "SELECT table_name FROM information_schema.columns WHERE column_name = 'job_id' "
                 "AND table_schema = current_schema() ORDER BY table_name"});
    for (int i = 0; i < tables.Rows(); ++i) withJobId.push_back(tables.Text(i, 0));
    pg::Result keys =
        db_.Run({"retention_keys",
                 "SELECT cl.relname, a.attname, pl.relname, af.attname, array_length(c.conkey, 1) "
                 "FROM pg_constraint c JOIN pg_class cl ON cl.oid = c.conrelid "
                 "JOIN pg_class pl ON pl.oid = c.confrelid "
                 "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
                 "JOIN pg_attribute af ON af.attrelid = c.confrelid AND af.attnum = c.confkey[1] "
                 "WHERE c.contype = 'f' AND cl.relnamespace = current_schema()::regnamespace"});
    std::vector<Reference> refs;
    // The query reads just the first column pair of each key, with the key's full width beside it,
    // so LayoutOf can leave wider keys out of the shared list.
    for (int i = 0; i < keys.Rows(); ++i)
      refs.push_back({keys.Text(i, 0), keys.Text(i, 1), keys.Text(i, 2), keys.Text(i, 3),
                      static_cast<int>(keys.Int(i, 4))});
    return LayoutOf(withJobId, refs);
  }

  // Removes one batch; -1 when another instance holds the lock.
  int64_t RemoveBatch(const Layout& layout, int days, int batch, int64_t& found) {
    return pg::InTransaction(db_, [&](pg::Connection& db) -> int64_t {
      // The lock attempt returns at once instead of waiting, and the lock lasts until this
      // transaction ends. It therefore covers one batch, and another instance may take it between
      // two.
      if (db.Run({"retention_lock", kRetentionLock}).Text(0, 0) != "t") return -1;
      pg::Result old = db.Run({"retention_old",
                               "SELECT id FROM jobs WHERE created_at < now() - "
                               "make_interval(days => $1::int) ORDER BY id LIMIT $2"},
                              pg::Params().Int(days).Int(batch));
      std::vector<int64_t> ids;
      for (int i = 0; i < old.Rows(); ++i) ids.push_back(old.Int(i, 0));
      // Tells the caller whether any old job was left, apart from the count of rows deleted; 0
      // ends the run.
      found = static_cast<int64_t>(ids.size());
      if (ids.empty()) return 0;
      pg::Params list = pg::Params().Text(IdList(ids, '{', '}'));
      for (const auto& t : layout.jobTables) {
        auto shared = std::find_if(layout.shared.begin(), layout.shared.end(),
                                   [&](const Reference& r) { return r.table == t; });
        std::string gone = "DELETE FROM " + Quoted(t) + " WHERE job_id = ANY($1::bigint[])";
        if (shared == layout.shared.end()) {
          Exec(db, gone, list);
          continue;
        }
        // The rows go and, in the same statement, the shared rows that only
        // they named (the outer statement sees the rows as they were).
        const Reference& r = *shared;
        // The outer statement still sees the rows that gone deletes, so the last condition
        // discounts them. With jobs 1 and 2 in the batch, a key also named by job 5 is kept, while
        // one named by job 2 alone goes.
        Exec(db,
             "WITH gone AS (" + gone + " RETURNING " + Quoted(r.column) + " AS k) DELETE FROM " +
                 Quoted(r.parent) + " p WHERE p." + Quoted(r.parentColumn) +
                 " IN (SELECT k FROM gone) AND NOT EXISTS (SELECT 1 FROM " + Quoted(r.table) +
                 " x WHERE x." + Quoted(r.column) + " = p." + Quoted(r.parentColumn) +
                 " AND NOT (x.job_id = ANY($1::bigint[])))",
             list);
      }
      return Exec(db, "DELETE FROM jobs WHERE id = ANY($1::bigint[])", list);
    });
  }

 private:
  // Statements built from the tables found, each prepared once on this
  // run's connection under a name of its own.
  int64_t Exec(pg::Connection& db, const std::string& sql, const pg::Params& params) {
    // The ids travel as a parameter, so the SQL is the same in every batch and finds its name
    // again. New statements become retention_0, retention_1 and so on, and map entries do not
    // move, so the pointers stay valid.
    auto it = names_.try_emplace(sql, "retention_" + std::to_string(names_.size())).first;
    return db.Run({it->second.c_str(), it->first.c_str()}, params).Changed();
  }
  pg::Connection db_;
  std::map<std::string, std::string> names_;  // SQL -> statement name
};

}  // namespace

// Throws std::runtime_error, as the database libraries it calls do.
static RetentionOutcome Remove(const std::string& database, int days, int batch,
                               const std::function<bool()>& stop) {
  // An empty stop function means the run is not interrupted. It is asked between batches, so a
  // batch under way finishes.
  auto stopped = [&] { return stop && stop(); };
  auto start = Clock::now();
  RetentionOutcome out;
  // Keeps the longest single batch. For PostgreSQL that includes finding the old jobs, for SQLite
  // the removal alone.
  auto timed = [&](auto step) {
    auto t = Clock::now();
    auto result = step();
    out.longest = std::max(out.longest, std::chrono::duration<double>(Clock::now() - t).count());
    return result;
  };
  if (IsPostgresUrl(database)) {
    PgRemoval removal(database);
    Layout layout = removal.Discover();
    while (!stopped()) {
      int64_t found = 0;
      int64_t removed = timed([&] { return removal.RemoveBatch(layout, days, batch, found); });
      // Another instance has the lock: the run ends as skipped, keeping the counts of batches it
      // has already done.
      if (removed < 0) {
        out.skipped = true;
        break;
      }
      if (found == 0) break;
      out.jobs += removed;
      ++out.batches;
    }
  } else {
    SqliteRemoval removal(database);
    Layout layout = removal.Discover();
    while (!stopped()) {
      std::vector<int64_t> ids = removal.OldJobs(days, batch);
      if (ids.empty()) break;
      out.jobs += timed([&] { return removal.Remove(layout, ids); });
      ++out.batches;
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

Result<RetentionOutcome> RemoveOldJobs(const std::string& database, int days, int batch,
                                       const std::function<bool()>& stop) {
  // Handlers are tried in order, so the timeout's stands before the general one. On either error
  // the outcome is lost, including the counts of batches already committed.
  try {
    return Remove(database, days, batch, stop);
  } catch (const pg::TimedOut& e) {
    return Error(ErrorKind::Unavailable, e.what());
  } catch (const std::exception& e) {
    return Error(ErrorKind::Internal, e.what());
  }
}

}  // namespace kelvo::server
