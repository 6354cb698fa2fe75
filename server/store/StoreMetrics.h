// What the store did, for the service's metrics: statements run, their
// time, and errors, by backend, counted where each backend runs SQL. Plain
// atomics, so that counting costs next to nothing on any thread.
#pragma once

#include <chrono>
#include <cstdint>

struct sqlite3;

namespace kelvo::server {

enum class StoreBackend { Sqlite, Postgres };

struct StoreCounts {
  uint64_t statements = 0;  // transaction control included
  uint64_t errors = 0;      // statements or connections that failed
  double seconds = 0;       // spent running the statements
};

void CountStoreStatement(StoreBackend backend, std::chrono::nanoseconds took);
void CountStoreError(StoreBackend backend);
StoreCounts StoreCountsOf(StoreBackend backend);

// Counts every statement the SQLite connection runs, with its time.
void WatchSqliteConnection(sqlite3* db);

// Counts one statement with its time when it goes out of scope.
class StatementTimer {
 public:
  explicit StatementTimer(StoreBackend backend)
      : backend_(backend), start_(std::chrono::steady_clock::now()) {}
  ~StatementTimer() { CountStoreStatement(backend_, std::chrono::steady_clock::now() - start_); }
  StatementTimer(const StatementTimer&) = delete;
  StatementTimer& operator=(const StatementTimer&) = delete;

 private:
  StoreBackend backend_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kelvo::server
