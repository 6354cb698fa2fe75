// The server's own upkeep of its store: with --keep-days N, the jobs older
// than N days are removed at start-up and then every hour, on a thread of
// its own, each run logged and counted in the metrics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Log.h"
#include "Metrics.h"

namespace kelvo::server {

class Housekeeping {
 public:
  // Starts the first run at once.
  Housekeeping(std::string database, int keepDays, const Logger& log, ServiceMetrics& metrics,
               std::chrono::milliseconds every = std::chrono::hours(1));
  // Ends a run in progress after its current batch, and joins.
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

 private:
  void Loop();
  void RunOnce();

  std::string database_;
  int keepDays_;
  const Logger& log_;
  ServiceMetrics& metrics_;
  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvo::server
