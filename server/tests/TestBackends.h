// The store's two backends, for the tests that run on both.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "Pg.h"
#include "Schema.h"
#include "TestPostgres.h"
#include "TestSupport.h"

namespace kelvo::server::test {

// One backend under test: how to make a fresh database for it, and how to
// reach that database behind the store's back.
struct Backend {
  std::string name;
  std::function<std::string(const TempDir&)> newDatabase;
  std::function<void(const std::string& database, const char* sql)> exec;
  // The first column of the first row, as text.
  std::function<std::string(const std::string& database, const char* sql)> scalar;
  // Bytes the database takes on disk.
  std::function<int64_t(const std::string& database)> bytesUsed;
  int latestVersion;
};

// Its name in a failing test's message.
inline void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

inline std::string SqliteScalar(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string value = "(no row)";
  sqlite3_open(path.c_str(), &db);
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

inline const Backend kSqlite{
    "SQLite",
    [](const TempDir& dir) { return (dir.path() / "jobs.db").string(); },
    SqliteExec,
    SqliteScalar,
    [](const std::string& path) {
      return static_cast<int64_t>(std::filesystem::file_size(path) +
                                  std::filesystem::file_size(path + "-wal"));
    },
    SqliteSchema().back().version};
inline const Backend kPostgres{
    "PostgreSQL",
    [](const TempDir&) { return TestPostgres::Get().NewDatabase(); },
    [](const std::string& url, const char* sql) { pg::Connection(url).Exec(sql); },
    [](const std::string& url, const char* sql) {
      return pg::Connection(url).Run({"scalar", sql}).Text(0, 0);
    },
    [](const std::string& url) {
      return pg::Connection(url)
          .Run({"size", "SELECT pg_database_size(current_database())"})
          .Int(0, 0);
    },
    PostgresSchema().back().version};

}  // namespace kelvo::server::test
