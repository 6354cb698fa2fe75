#include "StoreFactory.h"

#include "PgStore.h"
#include "SqliteStore.h"

namespace kelvo::server {

bool IsPostgresUrl(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<JobStore> OpenJobStore(const std::string& database, DatabaseOpening opening,
                                       int connections) {
  if (IsPostgresUrl(database)) return std::make_unique<PgStore>(database, connections, opening);
  return std::make_unique<SqliteStore>(database, opening);
}

}  // namespace kelvo::server
