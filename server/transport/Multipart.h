// multipart/form-data read where the request's bytes already are: each
// part's content is a view into the body, so that a large file field is
// never copied. The caller keeps the body alive while it uses the views.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

struct FormPart {
  std::string name;          // Content-Disposition's name
  std::string fileName;      // its filename, as sent (undecoded)
  bool hasFileName = false;  // a file field
  std::string_view content;  // into the body
};

struct Form {
  std::vector<FormPart> parts;
  // The first part of that name, or nullptr.
  const FormPart* Find(std::string_view name) const;
};

// The boundary a Content-Type names ("multipart/form-data; boundary=X",
// X quoted or not); empty when it names none.
std::string FormBoundary(std::string_view contentType);

// The parts of a body framed by `boundary`: a preamble is skipped, each
// part is headers, a blank line and its content up to CR LF and the next
// delimiter, and the last delimiter ends in "--" (what follows is ignored).
// Nullopt when the body is not framed so (no boundary, no closing delimiter,
// a part without its blank line).
std::optional<Form> ParseForm(std::string_view boundary, std::string_view body);

}  // namespace kelvo::server
