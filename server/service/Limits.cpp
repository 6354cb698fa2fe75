#include "Limits.h"

#include <sqlite3.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "DocumentConverter.h"

namespace kelvo::server {

namespace {

struct FieldLimit {
  const char* field;
  size_t max;
  bool fileName;  // the part's file name rather than its content
  Reason reason;
};

constexpr FieldLimit kFieldLimits[] = {
    {"user_info", kMaxIdentityBytes, false, Reason::IdentityTooLong},
    {"end_message", kMaxEndMessageBytes, false, Reason::EndMessageTooLong},
    {"fileUpload", kMaxFilePathBytes, true, Reason::FileNameTooLong},
};

}  // namespace

std::optional<Overlong> OverlongField(const httplib::Request& req) {
  for (const auto& limit : kFieldLimits) {
    auto it = req.files.find(limit.field);
    if (it == req.files.end()) continue;
    size_t size = limit.fileName ? it->second.filename.size() : it->second.content.size();
    if (size > limit.max) return Overlong{limit.reason, limit.max};
  }
  return std::nullopt;
}

TimedConverter::~TimedConverter() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
}

std::optional<ConversionResult> TimedConverter::Convert(const std::string& document,
                                                        std::chrono::milliseconds limit) {
  auto doc = std::make_shared<const std::string>(document);
  std::packaged_task<ConversionResult()> task([doc] { return ConvertDocument(*doc); });
  auto result = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    // Told under the lock: once it is released this thread touches nothing of ours.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    done_.notify_all();
  }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

void RequireWritableDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "cannot open";
  } else if (sqlite3_db_readonly(db, "main") == 1) {
    error = "the file is read-only";
  } else {
    // Taking the write lock is what a read-only folder (no journal) refuses.
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK)
      error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (!error.empty())
    throw std::runtime_error("the database " + path + " cannot be written: " + error);
}

}  // namespace kelvo::server
