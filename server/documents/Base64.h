// Base64 decoding for the embedded pictures of an HML document.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::server {

// Decodes base64 (RFC 4648, standard alphabet) fed in pieces, as the XML
// reader hands them over; blanks and line ends between characters are
// skipped (HML wraps the data at 72 or 80 columns). Whole groups of four
// are decoded four characters at a time, straight into room taken once a
// piece for all it can hold; the rest (blanks, padding, a group split
// between pieces) one character at a time. Anything else is refused with a reason rather than
// decoded into wrong bytes: a character outside the alphabet, data after the padding, a last group
// cut short.
class Base64Decoder {
 public:
  // Checking only: the data is checked and its decoded length counted
  // (decoded()), but no bytes are kept; its text is decoded later where it
  // lies (DecodeInPlace).
  void CheckOnly() { checkOnly_ = true; }
  // False (and error() set) at the first fault; later pieces are ignored.
  bool Add(std::string_view piece);
  // Checks that the data ended on a whole group.
  bool Finish();

  const std::string& error() const { return error_; }
  std::string TakeBytes();
  // The bytes the data decodes to, so far.
  size_t decoded() const { return counted_ + used_; }

 private:
  bool Fail(std::string reason);
  void PutGroup();
  // Room for what `characters` more can decode to.
  void MakeRoom(size_t characters);

  std::string bytes_;  // its first used_ bytes decoded, the rest room
  size_t used_ = 0;
  std::string error_;
  unsigned group_ = 0;   // the sextets of the group being read
  int inGroup_ = 0;      // how many of them
  int padding_ = 0;      // "=" seen in the group being read
  bool ended_ = false;   // a padded group closed the data
  size_t position_ = 0;  // characters read so far, for the reasons
  bool checkOnly_ = false;
  size_t counted_ = 0;  // bytes decoded and let go, checking only
};

// Decodes base64 that a Base64Decoder has found sound (blanks and line ends
// anywhere) over itself, from its first byte on: four characters make
// three bytes, so no byte is written before it has been read. Returns the
// decoded length.
size_t DecodeInPlace(char* text, size_t length);

}  // namespace kelvo::server
