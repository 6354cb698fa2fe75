/*
 * Bounds what a request may cost: form fields are measured against a table of limits, and
 * conversions run under a time limit. Run puts a Task in queue_ and waits on changed_; a thread in
 * PoolLoop takes the task, works on it without the lock and hands the result back through it. One
 * mutex guards the queue, the counts and the tasks' progress, while the stop flag is atomic
 * because the work reads it without that mutex. A caller that gives up leaves its started task to
 * the pool, which drops the result when it comes.
 */
#include "Limits.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <functional>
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

// Tried in this order, so when several fields are too long the first one listed here is the one
// reported.
constexpr FieldLimit kFieldLimits[] = {
    {"user_info", kMaxIdentityBytes, false, Reason::IdentityTooLong},
    {"end_message", kMaxEndMessageBytes, false, Reason::EndMessageTooLong},
    {"fileUpload", kMaxFilePathBytes, true, Reason::FileNameTooLong},
};

}  // namespace

std::optional<Overlong> OverlongField(
    const std::function<std::optional<FieldSizes>(const char* field)>& sizesOf) {
  for (const auto& limit : kFieldLimits) {
    std::optional<FieldSizes> sizes = sizesOf(limit.field);
    if (!sizes) continue;
    size_t size = limit.fileName ? sizes->fileName : sizes->content;
    // A size equal to the limit passes: a user_info of 255 bytes is accepted, one of 256 gives
    // IdentityTooLong with the limit 255.
    if (size > limit.max) return Overlong{limit.reason, limit.max};
  }
  return std::nullopt;
}

std::optional<Overlong> OverlongField(const httplib::Request& req) {
  return OverlongField([&](const char* field) -> std::optional<FieldSizes> {
    auto it = req.files.find(field);
    if (it == req.files.end()) return std::nullopt;
    return FieldSizes{it->second.content.size(), it->second.filename.size()};
  });
}

// Held by shared_ptr in both Run and PoolLoop, because a late conversion goes on reading its stop
// flag after Run has returned.
struct TimedConverter::Task {
  std::atomic<bool> stop{false};
  Work work;
  std::string label;
  // Under the converter's mutex:
  bool started = false;
  bool done = false;
  bool late = false;  // its caller has gone; the result is dropped
  Clock::time_point toldAt;
  std::optional<Result<Conversion>> result;
  std::exception_ptr error;
};

TimedConverter::TimedConverter(size_t maxLate, LateEnded lateEnded, size_t atOnce)
    : maxLate_(maxLate), lateEnded_(std::move(lateEnded)), atOnce_(std::max<size_t>(1, atOnce)) {
  // With atOnce 2 and maxLate 4 six threads start, yet active_ lets only two take tasks that
  // count; the others are there to take over when a task turns late.
  for (size_t i = 0; i < atOnce_ + maxLate_; ++i) threads_.emplace_back([this] { PoolLoop(); });
}

TimedConverter::~TimedConverter() {
  StopBy(Clock::now());
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Everything in running_ must end before closing_ is set, since a thread that sees closing_
    // leaves without looking at the queue.
    for (const auto& task : running_) task->stop = true;
    changed_.wait(lock, [&] { return running_.empty(); });
    closing_ = true;
  }
  workReady_.notify_all();
  for (auto& t : threads_) t.join();
}

void TimedConverter::PoolLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A queued task alone is not enough to wake for: with active_ at atOnce_ it stays in the queue
    // until a task ends or turns late.
    workReady_.wait(lock, [&] { return (!queue_.empty() && active_ < atOnce_) || closing_; });
    if (closing_) return;
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    task->started = true;
    ++active_;
    Work work = std::move(task->work);
    lock.unlock();
    std::optional<Result<Conversion>> result;
    std::exception_ptr error;
    try {
      result = work(task->stop);
    } catch (...) {
      error = std::current_exception();
    }
    work = nullptr;  // what it held (the upload's bytes) goes now, not at the next task
    lock.lock();
    task->done = true;
    if (task->late) {
      // active_ stays as it is here: Run already took this task off it when it marked the task
      // late, and a second decrement would let too many run at once.
      --late_;
      double after = std::chrono::duration<double>(Clock::now() - task->toldAt).count();
      std::string how = error ? "it failed" : result->ok() ? "it finished" : result->error().reason;
      // Called with mutex_ held, so the callback must not call Late, StopBy or Run on this
      // converter: it would wait for itself.
      if (lateEnded_) lateEnded_(task->label, after, how);
      // Dropped outside the lock: a late result may hold a large picture.
      lock.unlock();
      result.reset();
      lock.lock();
    } else {
      --active_;
      workReady_.notify_one();
      task->result = std::move(result);
      task->error = error;
    }
    running_.erase(task);
    changed_.notify_all();
  }
}

TimedConverter::Outcome TimedConverter::Run(Work work, std::chrono::milliseconds limit,
                                            std::string label) {
  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  task->label = std::move(label);
  // Taken before the lock, so time spent waiting for the mutex counts against the limit too.
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  if (late_ >= maxLate_) return {Outcome::Busy, std::nullopt, late_};
  if (Clock::now() >= stopBy_) return {Outcome::Stopped, std::nullopt, late_};
  running_.insert(task);
  queue_.push_back(task);
  workReady_.notify_one();
  for (;;) {
    // Looked at before the clock, so a result that is ready just as the time runs out is still
    // handed over.
    if (task->done) {
      if (task->error) std::rethrow_exception(task->error);
      return {Outcome::Done, std::move(task->result), late_};
    }
    // Worked out anew on each pass, because StopBy may have brought the end forward during the
    // wait.
    auto until = std::min(deadline, stopBy_);
    if (Clock::now() >= until) break;
    changed_.wait_until(lock, until);
  }
  Outcome::Kind kind = Clock::now() >= stopBy_ ? Outcome::Stopped : Outcome::TimeLimit;
  if (!task->started) {
    // Never begun: nothing to stop, nothing late.
    queue_.erase(std::find(queue_.begin(), queue_.end(), task));
    running_.erase(task);
    // Moved out so that what the work holds is released after the unlock; Late() takes the mutex
    // itself and needs it free as well.
    Work dropped = std::move(task->work);
    lock.unlock();
    return {kind, std::nullopt, Late()};
  }
  task->stop = true;
  task->late = true;
  task->toldAt = Clock::now();
  ++late_;
  // Its turn passes to the next: a thread of the pool is there for each late one.
  --active_;
  workReady_.notify_one();
  return {kind, std::nullopt, late_};
}

TimedConverter::Outcome TimedConverter::Convert(std::string_view document,
                                                std::shared_ptr<const void> owner,
                                                std::chrono::milliseconds limit, size_t maxText,
                                                std::string label, char* writable) {
  return Run(
      [document, owner = std::move(owner), maxText, writable](const std::atomic<bool>& stop) {
        ConvertLimits limits;
        limits.stop = &stop;
        limits.maxText = maxText;
        if (writable) limits.writable = writable, limits.owner = owner;
        return ConvertDocument(document, limits);
      },
      limit, std::move(label));
}

void TimedConverter::StopBy(Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only ever moves earlier; the notification makes the callers waiting in Run work out their end
  // again.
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
  // For "::8" the search gives 0 and cut is 0, so the machine is lacking; "PC::8" gives 0 against
  // 2 and has one; "  ::8" gives 2 against 2 and lacks it.
  return identity.find_first_not_of(" \t", 0) >= cut;
}

Result<void> RequireWritableDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc != SQLITE_OK) {
    // SQLite leaves the handle null when it cannot allocate one; otherwise even a failed open
    // gives a handle that holds the message and has to be closed.
    error = db ? sqlite3_errmsg(db) : "cannot open";
  } else if (sqlite3_db_readonly(db, "main") == 1) {
    error = "the file is read-only";
  } else {
    // Taking the write lock is what a read-only folder (no journal) refuses.
    sqlite3_busy_timeout(db, 10000);
    // Rolled back at once, so the check changes no data; the timeout above lets it wait up to ten
    // seconds for another connection's lock.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK)
      error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (!error.empty())
    return Error(ErrorKind::Refused, "the database " + path + " cannot be written: " + error);
  return Ok();
}

}  // namespace kelvo::server
