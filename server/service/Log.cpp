/*
 * Turns an event and its fields into one line, as text or JSON, and writes it to a sink or to
 * standard error. Logger::Write calls FormatLogLine, which passes values through LogValue for text
 * and JsonValue for JSON; both walk the bytes by UTF-8 sequence, so that a bad byte or a control
 * character cannot break the line. The request ids made or accepted here use characters that the
 * text form writes without quotes.
 */
#include "Log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "Text.h"
#include "text/Utf8.h"

namespace kelvo::server {
namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  char32_t cp;
  return text::DecodeUtf8(s, i, &cp);
}

void AppendHex(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// C1 controls (U+0080..U+009F) steer terminals as C0 ones do.
bool C1Control(std::string_view s, size_t i, size_t n) {
  // These controls are the pairs C2 80 to C2 9F, whose second byte equals the code point: C2 85 is
  // U+0085. So callers can print s[i + 1] as the number. Testing n first keeps that read inside
  // the string.
  return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

bool Bare(std::string_view value) {
  // An empty value is quoted, so it shows as key="" and not as a key with nothing after the sign.
  if (value.empty()) return false;
  for (unsigned char c : value)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '=') return false;
  return true;
}

std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    size_t n = Utf8Length(value, i);
    if (n == 0) {
      // Just this one byte is escaped and the scan resumes at the next, so valid text after a
      // stray byte is kept.
      AppendHex(out, "\\x%02X", c);
      ++i;
      continue;
    }
    if (C1Control(value, i, n)) {
      AppendHex(out, "\\u%04X", static_cast<unsigned char>(value[i + 1]));
    } else if (n > 1) {
      out.append(value.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, "\\u%04X", c);
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

// JSON takes only Unicode: a byte that is not UTF-8 becomes U+FFFD, and C1
// controls are escaped as the text form escapes them.
std::string JsonValue(std::string_view value) {
  std::string clean;
  for (size_t i = 0; i < value.size();) {
    size_t n = Utf8Length(value, i);
    if (n == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(value.substr(i, n));
      i += n;
    }
  }
  // The controls are escaped after this call, not before, because JsonString would escape the
  // backslash of an escape already written.
  std::string json = JsonString(clean);
  std::string out;
  for (size_t i = 0; i < json.size();) {
    size_t n = Utf8Length(json, i);
    if (C1Control(json, i, n))
      AppendHex(out, "\\u%04x", static_cast<unsigned char>(json[i + 1]));
    else if (json[i] == 0x7F)
      out += "\\u007f";
    else
      out.append(json, i, n);
    // Moving on by n relies on json being valid UTF-8, which the first loop prepares: a length of
    // 0 would keep i where it is.
    i += n;
  }
  return out;
}

// One for the whole process, not one a Logger, since all of them share standard error.
std::mutex stderrMutex;

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::Info:
      break;
  }
  return "info";
}

bool ParseLogFormat(std::string_view name, LogFormat& format) {
  // On an unknown name format keeps the value it had.
  if (name == "text")
    format = LogFormat::Text;
  else if (name == "json")
    format = LogFormat::Json;
  else
    return false;
  return true;
}

std::string IsoTimeMs(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  // Division rounds toward zero, so times before 1970 need a step down: -1 ms gives second 0 and
  // remainder -1, which becomes second -1 and 999 ms, that is 1969-12-31T23:59:59.999Z.
  if (ms % 1000 < 0) --seconds;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((ms % 1000 + 1000) % 1000));
  return buf;
}

std::string LogValue(std::string_view value) {
  return Bare(value) ? std::string(value) : Quoted(value);
}

std::string FormatLogLine(LogFormat format, std::chrono::system_clock::time_point time,
                          LogLevel level, std::string_view event, const LogFields& fields) {
  std::string line;
  // A field marked as a number goes into the JSON unquoted and unchecked, so its value must
  // already be a valid JSON number; the text form ignores the mark.
  if (format == LogFormat::Json) {
    line = "{\"time\":\"" + IsoTimeMs(time) + "\",\"level\":\"" + LogLevelName(level) +
           "\",\"event\":" + JsonValue(event);
    for (const auto& f : fields)
      line += "," + JsonString(f.key) + ":" + (f.number ? f.value : JsonValue(f.value));
    return line + "}\n";
  }
  line = IsoTimeMs(time) + " " + LogLevelName(level) + " event=" + LogValue(event);
  for (const auto& f : fields) line += " " + f.key + "=" + LogValue(f.value);
  return line + "\n";
}

Logger::Logger(LogFormat format, Sink sink, bool enabled)
    : format_(format), sink_(std::move(sink)), enabled_(enabled) {}

void Logger::Write(LogLevel level, std::string_view event, const LogFields& fields) const {
  if (!enabled_) return;
  // Formatted before the lock is taken, so threads wait for each other only while writing.
  std::string line = FormatLogLine(format_, std::chrono::system_clock::now(), level, event, fields);
  if (sink_) return sink_(line);
  std::lock_guard<std::mutex> lock(stderrMutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

bool SaneRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == ':' || c == '-'))
      return false;
  return true;
}

// 16 hex digits from a generator seeded once a thread: unique enough across
// instances and restarts that two requests of a day never share one.
std::string NewRequestId() {
  // A generator for each thread needs no lock; the random device is read just once, when the
  // thread makes its first id.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random()));
  return buf;
}

}  // namespace kelvo::server
