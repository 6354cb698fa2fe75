/*
 * Chooses the PostgreSQL or SQLite backend by the database string's prefix, and turns exceptions
 * from opening it into error results.
 */
#include "StoreFactory.h"

#include "PgStore.h"
#include "SqliteStore.h"

namespace kelvo::server {

bool IsPostgresUrl(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<JobStoreBackend> OpenStoreBackend(const std::string& database,
                                                  DatabaseOpening opening, int connections) {
  if (IsPostgresUrl(database)) return std::make_unique<PgStore>(database, connections, opening);
  return std::make_unique<SqliteStore>(database, opening);
}

Result<JobStore> OpenJobStore(const std::string& database, DatabaseOpening opening,
                              int connections) {
  try {
    return JobStore(OpenStoreBackend(database, opening, connections));
  } catch (const pg::TimedOut& e) {
    // This handler must stay ahead of the general one, which would otherwise report a timeout as
    // Internal.
    return Error(ErrorKind::Unavailable, e.what());
  } catch (const std::exception& e) {
    return Error(ErrorKind::Internal, e.what());
  }
}

}  // namespace kelvo::server
