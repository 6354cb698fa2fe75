// Opens the store a database name or URL stands for, with its backend.
#pragma once

#include <memory>
#include <string>

#include "JobStore.h"

namespace kelvo::server {

// A postgresql:// (or postgres://) URL opens PostgreSQL with up to
// `connections` connections (its database always must exist); anything else
// is an SQLite file. Applies the schema's missing steps; throws
// std::runtime_error saying which database (without its password) and why.
std::unique_ptr<JobStore> OpenJobStore(const std::string& database,
                                       DatabaseOpening opening = DatabaseOpening::CreateIfMissing,
                                       int connections = 8);

bool IsPostgresUrl(const std::string& database);

}  // namespace kelvo::server
