// What a document's conversion gives, whatever its format (HML, HWPX,
// HWP 5.0): the answer's text and what a later request fetches, or why
// the document is refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "EquationWarning.h"
#include "core/Result.h"
#include "Pictures.h"

namespace kelvo::server {

// What each paragraph of the answer is, one letter a paragraph in the
// order the story holds them (CR ends a paragraph): the reader of the story
// cannot tell a table row from a paragraph whose TABs align its text.
namespace paragraph_kind {
constexpr char kStatus = 's';  // the answer's status line, which the server puts first
constexpr char kBody = 'p';    // a paragraph of the body (text before or after a table in it too)
constexpr char kRow = 'r';     // a table's row, its cells separated by TAB (in a note too)
constexpr char kNote = 'n';    // a paragraph of a footnote or endnote, after the body
}  // namespace paragraph_kind

// An equation as the document writes it and as the answer gives it.
struct ConvertedEquation {
  std::string script;
  std::string tex;
};

struct Conversion {
  std::string text;  // paragraphs ended by CR, equations as "$1" TeX "$1"
  // A paragraph_kind letter for each paragraph of text, in order.
  std::string structure;
  int equations = 0;
  std::vector<ConvertedEquation> equationList;  // in the answer's order
  int tables = 0;
  std::vector<Picture> pictures;  // embedded and linked ones, in document order
  int notes = 0;
  // The translator's notes, by equation number in the answer's order.
  std::vector<EquationWarning> warnings;
};

// Why a document cannot be converted, as a kind the server can word for
// the user: the code of a refused conversion's Error, whose reason is the
// short technical one.
enum class Refusal {
  None,
  Empty,              // no bytes at all
  TooLarge,           // beyond what the reader can address
  Unreadable,         // the reader could not be set up on it
  NotWellFormed,      // XML syntax error (a text file that is no XML lands here too)
  NoRootElement,      // XML without any element
  NotHml,             // XML whose root is not <HWPML>
  DocumentType,       // declares a document type
  TooManyAttributes,  // an element with more attributes than any real document has
  Oversized,          // a comment, text, tag or equation far longer than any real document's
  BrokenPicture,      // a picture's data is missing or cannot be decoded (base64)
  AnswerTooLarge,     // the text written passed ConvertLimits::maxText
  Stopped,            // ConvertLimits::stop was set
  // Packages (HWPX) and the binary formats
  OldHwp,      // the binary format before HWP 5.0 (3.x)
  NotHwp,      // a compound file that is no HWP 5.0 document
  DamagedHwp,  // an HWP 5.0 document cut short or corrupt (its compound file, compression, records)
  Distribution,     // an HWP 5.0 distribution document: its author restricted copying
  DrmProtected,     // marked as DRM- or certificate-protected
  NotHwpx,          // a ZIP archive that is no HWPX package
  DamagedPackage,   // a HWPX package cut short or corrupt, or a part that cannot be read
  UnsafeEntry,      // an entry name no package writer makes ("../", absolute, a drive)
  Encrypted,        // password-protected: its parts are encrypted
  InflatesTooMuch,  // its parts inflate beyond the limits (a ZIP bomb)
};

// What bounds one conversion from outside, whatever the format: a flag that
// stops it, read between the document's nodes and before each equation, and
// the most text it may write, counted as it is written.
struct ConvertLimits {
  const std::atomic<bool>* stop = nullptr;
  size_t maxText = SIZE_MAX;
  // The document's own bytes, writable, and what keeps them: given by a
  // caller that reads nothing of the document after a conversion that
  // succeeded, so that a large picture may be decoded where its base64
  // lies instead of beside it.
  char* writable = nullptr;
  std::shared_ptr<const void> owner;
};

// The longest equation script translated; no document has one near it,
// and the translator takes 0.4 s a MB.
constexpr size_t kMaxScriptBytes = 1u << 20;

// A refusal with its technical reason and, where the catalog's text does
// not say it all (which picture, which place of the file), the same for the
// user in Korean. Its kind is Stopped for a stop, TooLarge past a size,
// Refused otherwise; the Refusal is its code.
Error Refused(Refusal kind, std::string reason, std::string korean = {});

// The refusal of a conversion's result; Refusal::None when it converted.
inline Refusal RefusalOf(const Result<Conversion>& result) {
  return result ? Refusal::None : result.error().As<Refusal>();
}

}  // namespace kelvo::server
