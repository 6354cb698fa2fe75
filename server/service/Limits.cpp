#include "Limits.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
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

struct TimedConverter::Task {
  std::atomic<bool> stop{false};
  // Under the converter's mutex:
  bool done = false;
  bool late = false;  // its caller has gone; the result is dropped
  Clock::time_point toldAt;
  std::optional<Result<Conversion>> result;
  std::exception_ptr error;
};

TimedConverter::TimedConverter(size_t maxLate, LateEnded lateEnded)
    : maxLate_(maxLate), lateEnded_(std::move(lateEnded)) {}

TimedConverter::~TimedConverter() {
  StopBy(Clock::now());
  std::unique_lock<std::mutex> lock(mutex_);
  for (const auto& task : running_) task->stop = true;
  changed_.wait(lock, [&] { return running_.empty(); });
}

TimedConverter::Outcome TimedConverter::Run(Work work, std::chrono::milliseconds limit,
                                            std::string label) {
  auto task = std::make_shared<Task>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (late_ >= maxLate_) return {Outcome::Busy, std::nullopt, late_};
    if (Clock::now() >= stopBy_) return {Outcome::Stopped, std::nullopt, late_};
    running_.insert(task);
  }
  std::thread([this, task, work = std::move(work), label = std::move(label)] {
    std::optional<Result<Conversion>> result;
    std::exception_ptr error;
    try {
      result = work(task->stop);
    } catch (...) {
      error = std::current_exception();
    }
    std::string how;
    double after = 0;
    bool late;
    {
      // Told under the lock: once it is released this thread touches nothing of ours.
      std::lock_guard<std::mutex> lock(mutex_);
      task->done = true;
      late = task->late;
      if (late) {
        --late_;
        after = std::chrono::duration<double>(Clock::now() - task->toldAt).count();
        how = error ? "it failed" : result->ok() ? "it finished" : result->error().reason;
        if (lateEnded_) lateEnded_(label, after, how);
      } else {
        task->result = std::move(result);
        task->error = error;
      }
      running_.erase(task);
      changed_.notify_all();
    }
  }).detach();

  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (task->done) {
      if (task->error) std::rethrow_exception(task->error);
      return {Outcome::Done, std::move(task->result), late_};
    }
    auto until = std::min(deadline, stopBy_);
    if (Clock::now() >= until) break;
    changed_.wait_until(lock, until);
  }
  task->stop = true;
  task->late = true;
  task->toldAt = Clock::now();
  ++late_;
  return {Clock::now() >= stopBy_ ? Outcome::Stopped : Outcome::TimeLimit, std::nullopt, late_};
}

TimedConverter::Outcome TimedConverter::Convert(const std::string& document,
                                                std::chrono::milliseconds limit, size_t maxText,
                                                std::string label) {
  // The thread may outlive the request that holds the document.
  auto doc = std::make_shared<const std::string>(document);
  return Run(
      [doc, maxText](const std::atomic<bool>& stop) {
        return ConvertDocument(*doc, ConvertLimits{&stop, maxText});
      },
      limit, std::move(label));
}

void TimedConverter::StopBy(Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (at < stopBy_) stopBy_ = at;
  changed_.notify_all();
}

size_t TimedConverter::Late() {
  std::lock_guard<std::mutex> lock(mutex_);
  return late_;
}

bool LacksMachine(const std::string& identity) {
  size_t cut = identity.find("::");
  if (cut == std::string::npos) return false;
  return identity.find_first_not_of(" \t", 0) >= cut;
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
