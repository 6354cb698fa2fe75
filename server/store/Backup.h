// Copies of an SQLite store: a backup an operator asks for while the server
// runs (kelvo-server --backup FILE --db PATH), and the one the store takes
// itself before it changes an existing file's schema. Both use SQLite's
// online backup, which copies one snapshot of the database page by page
// while other connections go on writing (the file is in WAL mode).
#pragma once

#include <cstdint>
#include <string>

#include "core/Result.h"

struct sqlite3;

namespace kelvo::server {

struct BackupOutcome {
  std::string source, target;  // absolute paths
  int64_t bytes = 0;           // of the copy
  int64_t jobs = 0;            // the jobs it holds
  double seconds = 0;
};

// A consistent copy of the live database `source` in the new file
// `target`: every transaction committed before the copy's snapshot is in
// it, none after. The copy is checked (PRAGMA quick_check) and made one
// self-contained file (rollback journal). A target that exists is refused
// and never overwritten; on any failure there is no target, and the error
// says why.
Result<BackupOutcome> BackUpSqlite(const std::string& source, const std::string& target);

// The schema version the database has recorded: 0 for a database from
// before the version table (it has tables, but not that one), -1 for a new,
// empty file.
int SqliteSchemaVersion(sqlite3* db);

// Before schema steps on an existing file: when the database is older than
// `toVersion`, a copy of it beside the file, PATH.before-schema-N with N
// that version (".2", ".3", ... after it when the name is taken), made
// through the connection the store has open, and said with StoreNotice.
// Returns the copy's path, empty when no step is due. Throws when the copy
// cannot be made: no schema step is taken without one.
std::string BackUpBeforeSchemaSteps(sqlite3* db, const std::string& path, int toVersion);

}  // namespace kelvo::server
