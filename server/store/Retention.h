// Removing old jobs (kelvo-server --keep-days N): every job created more
// than N days ago goes, with every row that names it, in transactions of a
// bounded number of jobs, so that the store is never held for long. Rows
// that jobs share by content (a picture's bytes kept once by their hash)
// go only with the last job that names them.
//
// The tables are found in the database, not listed here: each table with a
// job_id column holds rows of a job, removed before the tables they refer
// to; a table such a row refers to by another column (the pictures' bytes)
// is shared, and its rows go once nothing names them. So a schema step that
// adds a table of a job's rows is covered without a change here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Result.h"

namespace kelvo::server {

struct RetentionOutcome {
  int64_t jobs = 0;      // removed
  int batches = 0;       // transactions that removed some
  double seconds = 0;    // the whole run
  double longest = 0;    // the longest transaction, seconds
  bool skipped = false;  // PostgreSQL: another instance was at it
};

// On the database a --db value names (an SQLite file or a PostgreSQL URL),
// through a connection of its own; `stop`, asked between batches, ends the
// run early. The error says why it failed (Unavailable: PostgreSQL did not
// answer in time).
Result<RetentionOutcome> RemoveOldJobs(const std::string& database, int days, int batch = 500,
                                       const std::function<bool()>& stop = {});

}  // namespace kelvo::server
