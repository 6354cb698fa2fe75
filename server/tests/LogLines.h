// A strict reader of the server's log lines, both forms, for the tests: a
// line that does not follow the form exactly is an error, not a guess.
//
//   text: TIME SP LEVEL SP event=VALUE (SP KEY=VALUE)* LF
//         VALUE bare (printable ASCII but " \ =) or "quoted" with \" \\ \n \r \t
//         \uXXXX \xHH; raw bytes below 0x20, DEL and C1 controls are errors
//   json: {"time":"TIME","level":"LEVEL","event":"...",KEY:STRING|INTEGER...} LF
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "text/Utf8.h"

namespace kelvo::server::test {

struct LogLine {
  std::string time, level;
  std::vector<std::pair<std::string, std::string>> fields;  // event first

  // The value of a field; throws when the line has none of that name.
  const std::string& operator[](const std::string& key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    throw std::out_of_range("no field " + key);
  }
  bool Has(const std::string& key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return true;
    return false;
  }
};

// For a failing test's message: level, then key=[value] each.
inline std::ostream& operator<<(std::ostream& o, const LogLine& line) {
  o << line.time << " " << line.level;
  for (const auto& [k, v] : line.fields) o << " " << k << "=[" << v << "]";
  return o;
}

namespace logparse {

[[noreturn]] inline void Bad(const std::string& why, size_t at) {
  throw std::invalid_argument(why + " at byte " + std::to_string(at));
}

inline bool Digit(char c) { return c >= '0' && c <= '9'; }

using text::AppendUtf8;

inline uint32_t Hex(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) Bad("a short escape", at);
  uint32_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    char c = s[i];
    int d = Digit(c)                 ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) Bad("not a hex digit", i);
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// 2027-01-02T01:02:03.456Z
inline void CheckTime(const std::string& t, size_t at) {
  const char* form = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != 24) Bad("not a time in milliseconds", at);
  for (size_t i = 0; i < t.size(); ++i)
    if (form[i] == 'd' ? !Digit(t[i]) : t[i] != form[i]) Bad("not a time in milliseconds", at + i);
}

inline void CheckLevel(const std::string& level, size_t at) {
  if (level != "info" && level != "warn" && level != "error") Bad("not a level: " + level, at);
}

// A raw byte inside a value: valid UTF-8, no control character.
inline size_t RawCharacter(const std::string& s, size_t i, std::string& out) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) Bad("a raw control character", i);
  char32_t cp = c;
  size_t n = c < 0x80 ? 1 : text::DecodeUtf8(s, i, &cp);
  if (n == 0) Bad("not UTF-8", i);
  if (cp >= 0x80 && cp < 0xA0) Bad("a raw C1 control character", i);
  out.append(s, i, n);
  return n;
}

// A quoted string from its opening quote at s[i]; `escape` appends what
// the escape letter e (s[i] just after it) stands for, moving i past what it
// reads, and returns false for a letter the form does not have.
template <class Escape>
std::string Quoted(const std::string& s, size_t& i, Escape escape) {
  std::string out;
  for (++i;;) {
    if (i >= s.size()) Bad("a quoted value not closed", i);
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      i += RawCharacter(s, i, out);
      continue;
    }
    if (i + 1 >= s.size()) Bad("an escape cut short", i);
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        if (!escape(e, i, out)) Bad("an unknown escape", i - 1);
    }
  }
}

inline std::string TextValue(const std::string& s, size_t& i) {
  if (i < s.size() && s[i] == '"')
    return Quoted(s, i, [&](char e, size_t& at, std::string& out) {
      if (e == 'u') {
        AppendUtf8(out, Hex(s, at, 4));
        at += 4;
      } else if (e == 'x') {
        out += static_cast<char>(Hex(s, at, 2));
        at += 2;
      } else {
        return false;
      }
      return true;
    });
  std::string out;
  while (i < s.size() && s[i] != ' ' && s[i] != '\n') {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '=')
      Bad("a character a bare value cannot hold", i);
    out += s[i++];
  }
  if (out.empty()) Bad("an empty bare value", i);
  return out;
}

inline std::string JsonString(const std::string& s, size_t& i) {
  if (i >= s.size() || s[i] != '"') Bad("not a JSON string", i);
  return Quoted(s, i, [&](char e, size_t& at, std::string& out) {
    switch (e) {
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = Hex(s, at, 4);
    at += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {
      if (s.compare(at, 2, "\\u") != 0) Bad("a lone surrogate", at);
      uint32_t low = Hex(s, at + 2, 4);
      if (low < 0xDC00 || low >= 0xE000) Bad("a lone surrogate", at);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      at += 6;
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      Bad("a lone surrogate", at);
    }
    AppendUtf8(out, cp);
    return true;
  });
}

}  // namespace logparse

// One line of the text form, its line feed included.
inline LogLine ParseTextLog(const std::string& s) {
  using namespace logparse;
  if (s.empty() || s.back() != '\n') Bad("no line feed at the end", s.size());
  LogLine line;
  size_t sp = s.find(' ');
  if (sp == std::string::npos) Bad("no time", 0);
  line.time = s.substr(0, sp);
  CheckTime(line.time, 0);
  size_t i = sp + 1, sp2 = s.find(' ', i);
  if (sp2 == std::string::npos) Bad("no level", i);
  line.level = s.substr(i, sp2 - i);
  CheckLevel(line.level, i);
  i = sp2 + 1;
  while (i < s.size() - 1) {
    size_t eq = s.find('=', i);
    if (eq == std::string::npos || eq == i) Bad("a field without a key", i);
    std::string key = s.substr(i, eq - i);
    for (size_t k = 0; k < key.size(); ++k)
      if (!((key[k] >= 'a' && key[k] <= 'z') || Digit(key[k]) || key[k] == '_'))
        Bad("not a key", i + k);
    i = eq + 1;
    line.fields.push_back({key, TextValue(s, i)});
    if (i == s.size() - 1) break;
    if (s[i] != ' ') Bad("fields not separated by one blank", i);
    ++i;
  }
  if (i != s.size() - 1) Bad("text after the fields", i);
  if (line.fields.empty() || line.fields[0].first != "event") Bad("the event is not first", sp2);
  return line;
}

// One line of the JSON form, its line feed included.
inline LogLine ParseJsonLog(const std::string& s) {
  using namespace logparse;
  if (s.empty() || s.back() != '\n') Bad("no line feed at the end", s.size());
  size_t i = 0;
  if (s[i++] != '{') Bad("not an object", 0);
  std::vector<std::pair<std::string, std::string>> members;
  for (bool first = true;; first = false) {
    if (s[i] == '}' && first) Bad("an empty object", i);
    if (!first) {
      if (s[i] == '}') break;
      if (s[i++] != ',') Bad("members not separated by a comma", i - 1);
    }
    std::string key = JsonString(s, i);
    for (const auto& m : members)
      if (m.first == key) Bad("the key " + key + " twice", i);
    if (s[i++] != ':') Bad("no colon after the key", i - 1);
    std::string value;
    if (s[i] == '"') {
      value = JsonString(s, i);
    } else {
      size_t start = i;
      if (s[i] == '-') ++i;
      if (!Digit(s[i])) Bad("neither a string nor an integer", i);
      if (s[i] == '0' && Digit(s[i + 1])) Bad("a number with a leading zero", i);
      while (Digit(s[i])) ++i;
      value = s.substr(start, i - start);
    }
    members.push_back({key, value});
  }
  if (i + 2 != s.size()) Bad("text after the object", i + 1);
  if (members.size() < 3 || members[0].first != "time" || members[1].first != "level" ||
      members[2].first != "event")
    Bad("not time, level and event first", 1);
  LogLine line;
  line.time = members[0].second;
  CheckTime(line.time, 1);
  line.level = members[1].second;
  CheckLevel(line.level, 1);
  line.fields.assign(members.begin() + 2, members.end());
  return line;
}

// The event lines of standard error, each parsed by its form; the
// program's own sentences ("kelvo-server: drained after ...") are passed over.
inline std::vector<LogLine> ParseLog(const std::string& text, bool json) {
  std::vector<LogLine> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    std::string one = text.substr(start, end - start + 1);
    start = end + 1;
    if (one.rfind("kelvo-server: ", 0) == 0) continue;
    lines.push_back(json ? ParseJsonLog(one) : ParseTextLog(one));
  }
  return lines;
}

}  // namespace kelvo::server::test
