/*
 * A worker thread alternates between a removal run and a timed wait, reporting each run's outcome
 * to the metrics and the log. The flag stopping_, guarded by mutex_, ends the wait early and is
 * also polled by the removal through a callback. After a failed removal the loop simply waits and
 * tries again.
 */
#include "Housekeeping.h"

#include <cstdio>
#include <exception>

#include "Pg.h"
#include "Retention.h"
#include "StoreFactory.h"

namespace kelvo::server {
namespace {

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

}  // namespace

// thread_ is declared last, so the mutex, condition variable and flag that Loop uses exist before
// it starts.
Housekeeping::Housekeeping(std::string database, int keepDays, const Logger& log,
                           ServiceMetrics& metrics, std::chrono::milliseconds every)
    : database_(std::move(database)),
      keepDays_(keepDays),
      log_(log),
      metrics_(metrics),
      every_(every),
      thread_([this] { Loop(); }) {}

Housekeeping::~Housekeeping() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Housekeeping::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // RunOnce's stop callback locks mutex_ itself, so holding it here would deadlock.
    lock.unlock();
    RunOnce();
    lock.lock();
    // The pause counts from the end of a run, so starts lie further apart than every_.
    wake_.wait_for(lock, every_, [&] { return stopping_; });
  }
}

void Housekeeping::RunOnce() {
  auto start = std::chrono::steady_clock::now();
  std::string shown = IsPostgresUrl(database_) ? pg::Redacted(database_) : database_;
  auto removed = RemoveOldJobs(database_, keepDays_, 500, [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  });
  if (removed) {
    const RetentionOutcome& r = *removed;
    metrics_.Retention(static_cast<uint64_t>(r.jobs), r.seconds, false);
    log_.Info("old_jobs_removed",
              {LogNumber("jobs", r.jobs), LogNumber("keep_days", keepDays_),
               LogNumber("batches", r.batches), LogText("seconds", Seconds(r.seconds)),
               LogText("longest_batch_seconds", Seconds(r.longest)),
               LogText("another_instance_at_it", r.skipped ? "true" : "false"),
               LogText("database", shown)});
  } else {
    // A failure yields no RetentionOutcome, so the duration is measured here.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    metrics_.Retention(0, took.count(), true);
    log_.Error("old_jobs_not_removed",
               {LogNumber("keep_days", keepDays_), LogText("reason", removed.error().reason),
                LogText("database", shown)});
  }
}

}  // namespace kelvo::server
