// The server's log: one line an event, on standard error (the journal under
// systemd), in one of two forms that hold the same:
//
//   text: 2027-01-02T01:02:03.456Z info event=request id=K7f3a status=200 file="시험.hml"
//   json: {"time":"2027-01-02T01:02:03.456Z","level":"info","event":"request","id":"K7f3a",...}
//
// The time is UTC with milliseconds; the level is info, warn or error. In
// the text form a value is written bare when it is printable ASCII without
// blanks, quotes, backslashes or "=", else quoted with C-like escapes
// (\" \\ \n \r \t, \u00XX for other control characters, \xHH for a byte
// that is not UTF-8); other UTF-8, Hangul included, stays as it is. So any value
// reads back as it was written. JSON cannot hold bytes that are not UTF-8:
// there they become U+FFFD.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

enum class LogLevel { Info, Warn, Error };
enum class LogFormat { Text, Json };

// "info", "warn", "error".
const char* LogLevelName(LogLevel level);

// "text" or "json"; false for anything else.
bool ParseLogFormat(std::string_view name, LogFormat& format);

struct LogField {
  std::string key;      // letters, digits and "_"
  std::string value;    // any bytes
  bool number = false;  // a JSON number (the value is its decimal digits)
};
using LogFields = std::vector<LogField>;

inline LogField LogText(std::string key, std::string value) {
  return {std::move(key), std::move(value), false};
}
inline LogField LogNumber(std::string key, int64_t value) {
  return {std::move(key), std::to_string(value), true};
}

// 2027-01-02T01:02:03.456Z
std::string IsoTimeMs(std::chrono::system_clock::time_point t);

// One event's line, ending in a line feed; the event is the first field.
std::string FormatLogLine(LogFormat format, std::chrono::system_clock::time_point time,
                          LogLevel level, std::string_view event, const LogFields& fields);

// A value as the text form writes it: bare, or quoted and escaped.
std::string LogValue(std::string_view value);

// Writes events, whole lines one at a time, to standard error or to a sink
// of the caller's. Safe from any thread.
class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;
  // An empty sink is standard error; enabled false writes nothing.
  explicit Logger(LogFormat format = LogFormat::Text, Sink sink = {}, bool enabled = true);

  void Write(LogLevel level, std::string_view event, const LogFields& fields) const;
  void Info(std::string_view event, const LogFields& fields) const {
    Write(LogLevel::Info, event, fields);
  }
  void Warn(std::string_view event, const LogFields& fields) const {
    Write(LogLevel::Warn, event, fields);
  }
  void Error(std::string_view event, const LogFields& fields) const {
    Write(LogLevel::Error, event, fields);
  }
  bool enabled() const { return enabled_; }
  LogFormat format() const { return format_; }

 private:
  LogFormat format_;
  Sink sink_;
  bool enabled_;
};

// Request ids: a client's X-Request-Id is kept when it is a sane token
// (letters, digits, ".", "_", ":", "-"; 1 to 64 of them), as the balancer
// keeps it; otherwise the request gets a new one.
bool SaneRequestId(std::string_view id);
std::string NewRequestId();
inline std::string RequestIdFrom(std::string_view header) {
  return SaneRequestId(header) ? std::string(header) : NewRequestId();
}

}  // namespace kelvo::server
