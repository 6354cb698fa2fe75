// The little JSON the native tree needs: writing values (the server's
// records and routes, equations.json), reading them back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Result.h"

namespace kelvo::text {

struct Json;
using JsonObject = std::map<std::string, Json>;

struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, JsonObject> value;

  const Json* Find(const std::string& key) const;  // null unless an object holding KEY
  std::optional<double> Number() const;
  std::optional<std::string> String() const;
};

// Parses a whole document; refused, saying where and why, when it is not JSON.
Result<Json> ParseJson(std::string_view text);

// TEXT as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// A number the way equations.json writes its measures (up to 5 decimals).
std::string JsonNumber(double v);

}  // namespace kelvo::text
