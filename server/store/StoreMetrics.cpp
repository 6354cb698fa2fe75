/*
 * Keeps process-wide totals of statements, errors and time for each backend in atomics. SQLite
 * statements arrive through a trace callback, other counts by direct calls, and readers get a
 * snapshot.
 */
#include "StoreMetrics.h"

#include <sqlite3.h>

#include <atomic>

namespace kelvo::server {
namespace {

struct Counters {
  std::atomic<uint64_t> statements{0}, errors{0}, nanoseconds{0};
};
Counters counters[2];

Counters& Of(StoreBackend backend) { return counters[backend == StoreBackend::Sqlite ? 0 : 1]; }

// SQLITE_TRACE_PROFILE: a statement has finished; x holds its nanoseconds.
int Profiled(unsigned type, void*, void*, void* x) {
  if (type == SQLITE_TRACE_PROFILE)
    CountStoreStatement(StoreBackend::Sqlite,
                        std::chrono::nanoseconds(*static_cast<sqlite3_int64*>(x)));
  return 0;
}

}  // namespace

void CountStoreStatement(StoreBackend backend, std::chrono::nanoseconds took) {
  Counters& c = Of(backend);
  c.statements.fetch_add(1, std::memory_order_relaxed);
  c.nanoseconds.fetch_add(static_cast<uint64_t>(took.count()), std::memory_order_relaxed);
}

void CountStoreError(StoreBackend backend) {
  Of(backend).errors.fetch_add(1, std::memory_order_relaxed);
}

// The loads are separate, so a snapshot taken during an update can include a statement without its
// time. A total of 1,500,000,000 ns reads as 1.5 seconds.
StoreCounts StoreCountsOf(StoreBackend backend) {
  const Counters& c = Of(backend);
  StoreCounts s;
  s.statements = c.statements.load(std::memory_order_relaxed);
  s.errors = c.errors.load(std::memory_order_relaxed);
  s.seconds = static_cast<double>(c.nanoseconds.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

void WatchSqliteConnection(sqlite3* db) {
  // A connection holds one trace callback, so a later sqlite3_trace_v2 call on db would replace
  // this one and end the counting.
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, Profiled, nullptr);
}

}  // namespace kelvo::server
