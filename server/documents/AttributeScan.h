// A look at every start tag before the XML parser sees the document:
// libxml2 checks an element's attributes for duplicates pairwise, so one
// element with very many attributes costs time quadratic in its size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvo::server {

// The most attributes an element may have; real documents have at most 49
// (server/README.md says how the limit was chosen).
constexpr size_t kMaxAttributes = 256;

struct CrowdedElement {
  size_t line;  // from 1
};

// The first element with more than `limit` attributes, if any. One pass
// over the bytes: comments, CDATA sections, processing instructions,
// declarations and quoted attribute values are passed over as the parser
// reads them. UTF-16 and UTF-32 documents (by BOM or by their first
// characters) are read in their code units; any other encoding libxml2
// reads keeps markup in ASCII bytes.
std::optional<CrowdedElement> FindCrowdedElement(std::string_view document,
                                                 size_t limit = kMaxAttributes);

// The same look for UTF-8 text that arrives in pieces (a package's part
// as it inflates): Add each piece in order; true once a start tag has more
// than `limit` attributes. In UTF-8 every byte of a non-ASCII character is
// 0x80 or more, so markup is found in the bytes as they come.
class StartTagCounter {
 public:
  explicit StartTagCounter(size_t limit = kMaxAttributes) : limit_(limit) {}
  bool Add(std::string_view piece);
  bool crowded() const { return crowded_; }

 private:
  enum class State { Text, Open, Bang, BangDash, Comment, CData, Instruction, Declaration, EndTag,
                     Tag, Value };
  State state_ = State::Text;
  size_t limit_, attributes_ = 0;
  int run_ = 0;  // closing characters seen in a row ("--", "]]", "?")
  char quote_ = 0;
  bool crowded_ = false;
};

}  // namespace kelvo::server
