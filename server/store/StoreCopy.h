// Copying every record of one store into another, as an operator moves the
// server from SQLite to PostgreSQL or keeps a backup of PostgreSQL in an
// SQLite file: ids, times and bytes as they are, in one transaction on the
// target, which must be empty.
#pragma once

#include <cstdint>
#include <string>

#include "JobStore.h"

namespace kelvo::server {

// What a copy moved, kind by kind.
struct CopyCounts {
  int64_t jobs = 0, completions = 0, warnings = 0, pictures = 0, equations = 0, renderings = 0,
          structures = 0, rejections = 0;
};

// Copies the records of source into target. Throws std::runtime_error
// naming the database that failed (the source or the target, without a
// password) and why; the target then keeps nothing of the copy.
CopyCounts CopyRecords(JobStore& source, JobStore& target);

// Opens the source (which must exist) and the target (created when it is a
// missing file, and removed again when the copy fails), copies, and returns
// the line that reports it: the counts, the source and the target.
std::string CopyDatabase(const std::string& source, const std::string& target);

}  // namespace kelvo::server
