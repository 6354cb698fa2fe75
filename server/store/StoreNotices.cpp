/*
 * Passes notices to one process-wide sink, or to standard error when none is set.
 */
#include "StoreNotices.h"

#include <cstdio>
#include <mutex>

namespace kelvo::server {
namespace {

std::mutex mutex;
StoreNoticeSink& Sink() {
  static StoreNoticeSink sink;
  return sink;
}

}  // namespace

void SetStoreNotices(StoreNoticeSink sink) {
  std::lock_guard<std::mutex> lock(mutex);
  Sink() = std::move(sink);
}

void StoreNotice(const std::string& event, const std::string& text) {
  StoreNoticeSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied so that the sink runs unlocked: one that calls StoreNotice itself would otherwise
    // lock the mutex twice.
    sink = Sink();
  }
  if (sink) return sink(event, text);
  std::fprintf(stderr, "kelvo-server: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace kelvo::server
