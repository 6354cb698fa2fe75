// Copying every record of one store into another, as an operator moves the
// server from SQLite to PostgreSQL or keeps a backup of PostgreSQL in an
// SQLite file: ids, times and bytes as they are, in one transaction on the
// target, which must be empty. The source is only read, and only once it
// has been found to be a store this server wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "JobStore.h"

namespace kelvo::server {

// What a copy moved, kind by kind.
struct CopyCounts {
  int64_t jobs = 0, completions = 0, warnings = 0, pictures = 0, equations = 0, renderings = 0,
          structures = 0, rejections = 0;
};

// The highest id a copy takes over: the largest integer a JSON reader keeps
// exactly (--jobs prints ids as numbers), which leaves 2^63 - 2^53 ids for
// the records that come after.
constexpr int64_t kMaxCopiedId = (int64_t{1} << 53) - 1;

// When a copy gives up: at a time limit, or when a flag is set (a signal).
struct CopyBounds {
  std::chrono::milliseconds timeLimit{0};  // 0: none
  const std::atomic<bool>* stop = nullptr;
};

// Copies the records of source into target. The error names the database
// that failed (the source or the target, without a password) and why, or
// says the copy was stopped or ran out of time (Stopped); the target then
// keeps nothing of the copy.
Result<CopyCounts> CopyRecords(JobStore& source, JobStore& target, const CopyBounds& bounds = {});

// Checks that the source is a store of this server that a copy can take
// whole, before anything is opened for writing: an SQLite file (a regular
// file, no unmerged journal) or a PostgreSQL database with every table of
// the schema (tables, not views), at the current schema version, ids from 1
// to kMaxCopiedId and numbers in the ranges of the schema's columns; then
// opens the source (read-only: an SQLite file immutable, never
// written whatever its journal mode), opens the target (created when it is
// a missing file, and removed again when the copy fails or is stopped),
// copies, and returns the line that reports it: the counts, the source and
// the target; the error as CopyRecords', or what is wrong with the source.
Result<std::string> CopyDatabase(const std::string& source, const std::string& target,
                                 const CopyBounds& bounds = {});

}  // namespace kelvo::server
