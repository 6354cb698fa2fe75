#include "Multipart.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace kelvo::server {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// A header's parameter value at v[i]: quoted (a backslash kept as sent:
// the plug-in sends Windows paths) or up to the next ';'. i moves to the
// ';' after it, or npos.
std::string_view ParameterValue(std::string_view v, size_t& i) {
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i < v.size() && v[i] == '"') {
    size_t close = v.find('"', i + 1);
    std::string_view value = v.substr(i + 1, std::min(close, v.size()) - i - 1);
    i = close == std::string_view::npos ? close : v.find(';', close);
    return value;
  }
  size_t semi = v.find(';', i);
  std::string_view value =
      Trimmed(v.substr(std::min(i, v.size()), std::min(semi, v.size()) - std::min(i, v.size())));
  i = semi;
  return value;
}

// "form-data; name=\"a\"; filename=\"b\"" into the part.
void ReadDisposition(std::string_view v, FormPart& part) {
  size_t i = v.find(';');
  while (i != std::string_view::npos) {
    size_t eq = v.find('=', i + 1);
    if (eq == std::string_view::npos) return;
    std::string_view key = Trimmed(v.substr(i + 1, eq - i - 1));
    i = eq + 1;
    std::string_view value = ParameterValue(v, i);
    if (SameLetters(key, "name")) {
      part.name = std::string(value);
    } else if (SameLetters(key, "filename")) {
      part.fileName = std::string(value);
      part.hasFileName = true;
    }
  }
}

}  // namespace

const FormPart* Form::Find(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::string FormBoundary(std::string_view contentType) {
  size_t at = contentType.find("boundary=");
  if (at == std::string_view::npos) return "";
  size_t i = at + 9;
  return std::string(ParameterValue(contentType, i));
}

std::optional<Form> ParseForm(std::string_view boundary, std::string_view body) {
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // The first delimiter may open the body, without the line end before it.
  size_t at;
  if (body.substr(0, delimiter.size() - 2) == std::string_view(delimiter).substr(2)) {
    at = delimiter.size() - 2;
  } else {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    at += delimiter.size();
  }
  // Searched with a skip table: a file field is most of the body.
  const std::boyer_moore_horspool_searcher next(delimiter.begin(), delimiter.end());
  Form form;
  for (;;) {
    // After a delimiter: "--" ends the form, a line end begins a part.
    std::string_view after = body.substr(at);
    if (after.substr(0, 2) == "--") return form;
    size_t lineEnd = after.find("\r\n");
    if (lineEnd == std::string_view::npos || !Trimmed(after.substr(0, lineEnd)).empty())
      return std::nullopt;
    at += lineEnd + 2;
    FormPart part;
    for (;;) {
      size_t end = body.find("\r\n", at);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(at, end - at);
      at = end + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          SameLetters(Trimmed(line.substr(0, colon)), "content-disposition"))
        ReadDisposition(line.substr(colon + 1), part);
    }
    auto found = std::search(body.begin() + static_cast<std::ptrdiff_t>(at), body.end(), next);
    if (found == body.end()) return std::nullopt;
    size_t end = static_cast<size_t>(found - body.begin());
    part.content = body.substr(at, end - at);
    form.parts.push_back(std::move(part));
    at = end + delimiter.size();
  }
}

}  // namespace kelvo::server
