// Limits on what one request may cost: field lengths the plug-in can never
// exceed, a time limit on a conversion, and the start-up check that the
// database takes writes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <optional>
#include <string>

#include "HmlConverter.h"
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

// Conversions with a time limit. A conversion over time cannot be stopped
// inside the parser: it finishes on a thread of its own and its result is
// dropped. The destructor waits for such late ones, so that none runs on
// while the process ends.
class TimedConverter {
 public:
  TimedConverter() = default;
  ~TimedConverter();
  TimedConverter(const TimedConverter&) = delete;
  TimedConverter& operator=(const TimedConverter&) = delete;

  // The conversion, or nothing when it took longer than the limit.
  std::optional<ConversionResult> Convert(const std::string& document,
                                          std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
};

// Throws std::runtime_error when the database cannot be written (a
// read-only file or folder), so that the server fails at start rather than
// at every upload.
void RequireWritableDatabase(const std::string& path);

}  // namespace kelvo::server
