#pragma once
// A small JSON reader and writer for the host's document files. Objects keep
// their members in file order; strings are UTF-8.
#include <string>
#include <utility>
#include <vector>

namespace host {
namespace json {

struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  int line = 0, column = 0;  // where it starts, for messages

  const Value* Find(const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
};

// Parses one JSON text; on failure answers false with "line L, column C: why".
bool Parse(const std::string& text, Value& out, std::string& error);
// Appends a quoted JSON string: UTF-8 in, UTF-8 out, control characters
// escaped, a byte that is not UTF-8 written as U+FFFD.
void Quote(const std::string& text, std::string& out);

}  // namespace json
}  // namespace host
