// A look at the whole document before the XML parser sees it, for what
// real documents never hold and libxml2 handles badly: an element with very
// many attributes (its duplicate check is quadratic), and one construct so
// long that its reader slows down superlinearly (a comment, CDATA section,
// processing instruction or tag past 10,000,000 bytes; a reference whose ";"
// is far off, from a few hundred kilobytes on).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvo::server {

// The most attributes an element may have; real documents have at most 49
// (server/README.md says how the limits were chosen).
constexpr size_t kMaxAttributes = 256;
// The longest comment, CDATA section, processing instruction, declaration or
// tag (from its "<" to its ">"), and the longest text between two of them,
// in code units; real documents have at most 1,738 and 1,278. The text of a
// BINDATA element (a picture's base64) is exempt: it is as long as the picture.
constexpr size_t kMaxConstructUnits = 1u << 20;
// From a reference's "&" to its ";" in text, at most; "&#x10FFFF;" is 10.
constexpr size_t kMaxReferenceUnits = 32;

struct ScanLimits {
  size_t attributes = kMaxAttributes;
  size_t construct = kMaxConstructUnits;
  size_t reference = kMaxReferenceUnits;
};

// What exceeded its limit, and on which line (from 1) it starts.
struct ScanFinding {
  enum Kind {
    Attributes,  // a start tag with more attributes than the limit
    StartTag,
    EndTag,
    Comment,
    Cdata,
    Instruction,
    Declaration,
    Text,
    Reference,  // an "&" in text without its ";" within the limit
  } kind;
  size_t line;
};

// The first construct over its limit, if any. One pass over the bytes:
// comments, CDATA sections, processing instructions, declarations and
// quoted attribute values are passed over as the parser reads them. UTF-16
// and UTF-32 documents (by BOM or by their first characters) are read in
// their code units; any other encoding libxml2 reads keeps markup in ASCII
// bytes.
//
// With `binDataTexts`, a byte-wide document's BINDATA elements whose content
// is one text of `minLength` bytes or more, without references, are noted
// there in order: where the text begins and how long it is.
struct TextSpan {
  size_t offset, length;
};
std::optional<ScanFinding> ScanDocument(std::string_view document, const ScanLimits& limits = {},
                                        std::vector<TextSpan>* binDataTexts = nullptr,
                                        size_t minLength = 0);

// "a comment", "a start tag", ... for a refusal's reason.
const char* ConstructName(ScanFinding::Kind kind);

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
