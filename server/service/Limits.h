// Limits on what one request may cost: field lengths the plug-in can never
// exceed, a time limit on a conversion, and the start-up check that the
// database takes writes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Conversion.h"
#include "Messages.h"

namespace kelvo::server {

// In the client's code-page bytes, as sent. The plug-in refuses an identity
// of 256 bytes or more; a Windows path has at most 259 characters, two bytes
// each in code page 949; an end message is the identity and the status
// fields echoed back.
constexpr size_t kMaxIdentityBytes = 255;
constexpr size_t kMaxFilePathBytes = 1024;
constexpr size_t kMaxEndMessageBytes = 2048;

// A form field longer than the plug-in could send: which, and its limit.
struct Overlong {
  Reason reason;
  size_t limit;
};
std::optional<Overlong> OverlongField(const httplib::Request& req);
// The same for a form parsed elsewhere: a field's sizes as sent (its
// content, its file name), or nullopt when it is not there.
struct FieldSizes {
  size_t content = 0, fileName = 0;
};
std::optional<Overlong> OverlongField(
    const std::function<std::optional<FieldSizes>(const char* field)>& sizesOf);

// The most conversions past their time limit (told to stop and not stopped
// yet) at once; while there are as many, new uploads are refused.
constexpr size_t kMaxLateConversions = 4;

// Conversions on a fixed pool of threads, each with a time limit that
// counts from the call (a wait for its turn included). One over its time is
// told to stop and stops at its next node of the document; until it has, it
// is late and keeps its thread, but no longer counts against the
// conversions at once: the pool has a thread more for each that may be
// late. One still waiting for its turn when its time is up is dropped
// unstarted. A server that stops (or whose drain
// runs out) stops every conversion still running. The destructor stops
// them all and joins the threads, so that none runs on while the process ends.
class TimedConverter {
 public:
  using Clock = std::chrono::steady_clock;
  // The conversion proper, told by its flag to stop.
  using Work = std::function<Result<Conversion>(const std::atomic<bool>& stop)>;
  // Told when a late conversion has ended: its label (the request's id), how
  // long after it was told to stop, and how it ended (its refusal's reason).
  using LateEnded =
      std::function<void(const std::string& label, double seconds, const std::string& how)>;

  struct Outcome {
    enum Kind {
      Done,       // `result` holds the conversion
      TimeLimit,  // it took longer than its limit and was told to stop
      Stopped,    // the server stopped it
      Busy,       // not started: `late` conversions have not stopped yet
    } kind = Done;
    std::optional<Result<Conversion>> result;
    size_t late = 0;
  };

  // atOnce: conversions running at once, late ones not counted (at least
  // 1); the pool has atOnce + maxLate threads.
  explicit TimedConverter(size_t maxLate = kMaxLateConversions, LateEnded lateEnded = {},
                          size_t atOnce = 1);
  ~TimedConverter();
  TimedConverter(const TimedConverter&) = delete;
  TimedConverter& operator=(const TimedConverter&) = delete;

  // Runs work on a thread of the pool and waits at most `limit` for it (or
  // until a stop asked for). What work throws is thrown here. The work is
  // let go (and what it holds with it) once it has run.
  Outcome Run(Work work, std::chrono::milliseconds limit, std::string label = {});
  // ConvertDocument on the document in place, at most maxText bytes of
  // text; `owner` keeps the document's bytes while the conversion runs,
  // which may be after the caller has gone. With `writable` (the
  // document's own bytes), the conversion may write over them once it has
  // read them (ConvertLimits::writable).
  Outcome Convert(std::string_view document, std::shared_ptr<const void> owner,
                  std::chrono::milliseconds limit, size_t maxText = SIZE_MAX,
                  std::string label = {}, char* writable = nullptr);
  size_t Threads() const { return threads_.size(); }
  // From `at` on, every conversion still running is stopped and its caller
  // told so; an earlier time than one asked before takes its place.
  void StopBy(Clock::time_point at);
  size_t Late();

 private:
  struct Task;
  void PoolLoop();

  size_t maxLate_;
  LateEnded lateEnded_;
  std::mutex mutex_;
  std::condition_variable changed_;          // a task done, or a stop asked for
  std::condition_variable workReady_;        // a task queued, or the pool closing
  std::set<std::shared_ptr<Task>> running_;  // queued or at a thread
  std::deque<std::shared_ptr<Task>> queue_;
  size_t late_ = 0;
  size_t atOnce_;
  size_t active_ = 0;  // started and not late
  bool closing_ = false;
  Clock::time_point stopBy_ = Clock::time_point::max();
  std::vector<std::thread> threads_;  // last: they use the members above
};

// The identity as the plug-in forms it, "MACHINE::CODE": true when its
// machine part is empty or blank (a machine without a MachineGuid sends "::8").
bool LacksMachine(const std::string& identity);

// Refused when the database cannot be written (a read-only file or
// folder), so that the server fails at start rather than at every upload.
Result<void> RequireWritableDatabase(const std::string& path);

}  // namespace kelvo::server
