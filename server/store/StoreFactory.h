// Opens the store a database name or URL stands for, with its backend.
#pragma once

#include <memory>
#include <string>

#include "JobStore.h"

namespace kelvo::server {

// A postgresql:// (or postgres://) URL opens PostgreSQL with up to
// `connections` connections (its database always must exist); anything else
// is an SQLite file. Applies the schema's missing steps; the error says
// which database (without its password) and why it cannot be opened
// (Unavailable for a PostgreSQL that did not answer in time).
Result<JobStore> OpenJobStore(const std::string& database,
                              DatabaseOpening opening = DatabaseOpening::CreateIfMissing,
                              int connections = 8);

// The same with the backend itself, throwing std::runtime_error: for the
// store's own tools.
std::unique_ptr<JobStoreBackend> OpenStoreBackend(
    const std::string& database, DatabaseOpening opening = DatabaseOpening::CreateIfMissing,
    int connections = 8);

bool IsPostgresUrl(const std::string& database);

}  // namespace kelvo::server
