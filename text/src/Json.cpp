/*
 * Reads JSON by recursive descent and writes JSON strings and numbers as text. ParseJson hands the
 * text to a Parser, whose Value picks a reader by the first character; arrays and objects call
 * Value again for what they hold. All readers share one cursor and report failure as an empty
 * optional, which passes straight up without moving the cursor back. Document can therefore name
 * the byte where reading stopped, and ParseJson turns that into a Refused error. The writers keep
 * no state and share nothing with the parser.
 */
#include "text/Json.h"

#include "text/Utf8.h"

#include <cstdio>
#include <cstdlib>

namespace kelvo::text {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::optional<Json> Document(std::string& why) {
    auto v = Value();
    Space();
    // Text left over after the value refuses the document: "1 2" stops at byte 2.
    if (v && i_ == t_.size()) return v;
    why = "not JSON at byte " + std::to_string(i_);
    return std::nullopt;
  }

 private:
  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
      ++i_;
  }
  bool Eat(char c) {
    Space();
    if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
    return false;
  }
  bool Word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  std::optional<Json> Value() {
    // Bounds the recursion, so deeply nested input is refused before it can exhaust the stack. 64
    // nested arrays pass if the innermost is empty; a value inside it is refused.
    if (++depth_ > 64) return std::nullopt;
    Space();
    std::optional<Json> v;
    if (i_ >= t_.size())
      v = std::nullopt;
    else if (t_[i_] == '{')
      v = Object();
    else if (t_[i_] == '[')
      v = Array();
    else if (t_[i_] == '"') {
      if (auto s = Str()) v = Json{*s};
    } else if (Word("true"))
      v = Json{true};
    else if (Word("false"))
      v = Json{false};
    else if (Word("null"))
      v = Json{nullptr};
    else
      v = Num();
    --depth_;
    return v;
  }

  std::optional<Json> Num() {
    const char* start = t_.data() + i_;
    char* end = nullptr;
    // strtod needs a terminating NUL, which a string_view does not promise. The limit keeps each
    // number from copying the rest of the document.
    std::string copy(start, std::min<size_t>(t_.size() - i_, 64));
    double d = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str()) return std::nullopt;
    i_ += end - copy.c_str();
    return Json{d};
  }

  std::optional<std::string> Str() {
    std::string s;
    ++i_;  // the opening quote
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        s += c;
        continue;
      }
      if (i_ >= t_.size()) return std::nullopt;
      char e = t_[i_++];
      if (e == 'u') {
        if (i_ + 4 > t_.size()) return std::nullopt;
        unsigned cp = std::strtoul(std::string(t_.substr(i_, 4)).c_str(), nullptr, 16);
        i_ += 4;
        AppendUtf8(s, cp);
      } else {
        // The two tables run in parallel: "n" is at index 5 in the first and the newline at index
        // 5 in the second.
        static const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        size_t k = from.find(e);
        if (k == std::string_view::npos) return std::nullopt;
        s += to[k];
      }
    }
    if (i_ >= t_.size()) return std::nullopt;
    ++i_;
    return s;
  }

  std::optional<Json> Array() {
    ++i_;
    std::vector<Json> a;
    // Only an empty array may close here. After a comma a value must follow, so "[1,]" is refused.
    if (Eat(']')) return Json{a};
    do {
      auto v = Value();
      if (!v) return std::nullopt;
      a.push_back(std::move(*v));
    } while (Eat(','));
    if (!Eat(']')) return std::nullopt;
    return Json{a};
  }

  std::optional<Json> Object() {
    ++i_;
    JsonObject o;
    if (Eat('}')) return Json{o};
    do {
      Space();
      if (i_ >= t_.size() || t_[i_] != '"') return std::nullopt;
      auto key = Str();
      if (!key || !Eat(':')) return std::nullopt;
      auto v = Value();
      if (!v) return std::nullopt;
      // A repeated key keeps its last value.
      o[*key] = std::move(*v);
    } while (Eat(','));
    if (!Eat('}')) return std::nullopt;
    return Json{o};
  }

  std::string_view t_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

// The pointer leads into this object, so it must not outlive it.
const Json* Json::Find(const std::string& key) const {
  auto* o = std::get_if<JsonObject>(&value);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::optional<double> Json::Number() const {
  if (auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

std::optional<std::string> Json::String() const {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

Result<Json> ParseJson(std::string_view text) {
  std::string why;
  if (auto json = Parser(text).Document(why)) return std::move(*json);
  return Error(ErrorKind::Refused, std::move(why));
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and get escaped as controls.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string JsonNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // 100 is printed as "100.00000"; the zeros stop at the point, so the whole part keeps its own. A
  // tiny negative number ends as "-0" and is written "0".
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

}  // namespace kelvo::text
