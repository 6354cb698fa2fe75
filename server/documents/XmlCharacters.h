// Characters XML 1.0 forbids in any document: the C0 controls other than
// TAB, LF and CR, written raw or as references (&#8;). Generators of
// equation scripts write them (a "\b" that became U+0008), and libxml2
// stops at the first one, so one byte would refuse a whole document.
//
// A document that holds any is read through a CharacterFeed: libxml2's
// read callback, which hands it a marker in place of each, a character
// XML allows and no document text holds, so that the reader drops the
// character where it stands and can say where. Everything else of the
// parse stays: the same reader, options and streaming; a document without
// such characters is read from memory as before.
//
// The markers, as libxml2 gives them to the reader (UTF-8 whatever the
// document's encoding), are the noncharacters U+FDD0 to U+FDEF, which no
// text may exchange and no XML name may hold:
// - U+FDD0 + code: the control `code` was here;
// - U+FDDA (LF's place, never a marker): fills the room a reference took
//   ("&#8;" is a marker and three of these), so that libxml2's columns
//   stay the document's own;
// - U+FDD9 (TAB's place) before a character of that block which the
//   document itself holds: that one is document text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

inline bool IsForbiddenControl(char32_t c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// "U+0008": how a code point is named in messages.
std::string CodePointName(char32_t c);

// The encoding the XML declaration names as written, "" when there is none.
std::string DeclaredEncoding(std::string_view document);

// How a document's characters are laid out, as libxml2 detects it from its
// first bytes and its declaration.
struct CharacterLayout {
  int width = 1;           // bytes per code unit: 1, 2 or 4
  bool bigEndian = false;  // for widths 2 and 4
  // Width 1 in an encoding other than UTF-8 (EUC-KR, ISO-8859-1, ...): the
  // markers go in as references, which libxml2 reads in any encoding.
  bool legacy = false;
  std::string encoding;  // as declared, for decoding an excerpt ("" when none)
};

// The layout, or none when the feed does not read the encoding (EBCDIC,
// the ISO-2022 ones whose escapes are controls, names it does not know).
std::optional<CharacterLayout> LayoutOf(std::string_view document);

// Whether the document holds a forbidden control, raw or as a reference.
// One pass, sixteen bytes at a time for byte-wide encodings.
bool HoldsForbiddenControl(std::string_view document, const CharacterLayout& layout);

// Where the feed gave libxml2 more or fewer characters than the document
// has: a marker written as a reference (in encodings other than UTF-8 and
// UTF-16), a noncharacter of the document's marked as its own. libxml2
// counts its columns in what it was fed.
struct FeedEdit {
  size_t offset;  // the byte of the document where it starts
  size_t in;      // the document's characters it stands for
  size_t out;     // the characters libxml2 got for them
};

class CharacterFeed {
 public:
  // A feed for the document when it holds a forbidden control in an
  // encoding the feed reads; none when libxml2 is to read it as it is.
  // The document must outlive the feed; each copy reads from the start.
  static std::optional<CharacterFeed> For(std::string_view document);

  // libxml2's xmlInputReadCallback and xmlInputCloseCallback; `self` is the feed.
  static int Read(void* self, char* buffer, int len);
  static int Close(void*) { return 0; }

  const CharacterLayout& layout() const { return layout_; }
  const std::vector<FeedEdit>& edits() const { return edits_; }

 private:
  CharacterFeed(std::string_view document, CharacterLayout layout)
      : doc_(document), layout_(std::move(layout)) {}
  int Fill(char* out, size_t room);
  template <size_t Width, bool BigEndian>
  size_t Next(size_t room, std::string& replacement);

  // Where references are read as characters (text, attribute values) and
  // where not (comments, CDATA sections, processing instructions).
  enum class Context { Content, Comment, CData, Instruction };
  template <size_t Width, bool BigEndian>
  Context ContextAt(size_t unit);

  std::string_view doc_;
  CharacterLayout layout_;
  size_t in_ = 0;        // the next byte of the document to feed
  std::string pending_;  // a replacement that did not fit the last read
  size_t pendingAt_ = 0;
  size_t contextAt_ = 0;  // ContextAt's position (units) and what it found there
  Context context_ = Context::Content;
  std::vector<FeedEdit> edits_;
};

// Text libxml2 gave from a document read through a feed: text(piece) for
// each run of document text, dropped(code) for each control at its place.
template <class OnText, class OnDropped>
void SplitAtMarkers(std::string_view utf8, OnText&& text, OnDropped&& dropped) {
  size_t start = 0;
  for (size_t i = utf8.find('\xEF'); i != std::string_view::npos; i = utf8.find('\xEF', i)) {
    unsigned char b2 = i + 2 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    unsigned char b3 = b2 ? static_cast<unsigned char>(utf8[i + 2]) : 0;
    if (b2 != 0xB7 || b3 < 0x90 || b3 > 0xAF) {
      ++i;
      continue;
    }
    if (i > start) text(utf8.substr(start, i - start));
    char32_t code = b3 - 0x90;
    if (code == '\t') {
      start = i + 3;  // the document's own character follows, kept as text
      i += 6;
      continue;
    }
    if (code != '\n') dropped(code);
    i += 3;
    start = i;
  }
  if (start < utf8.size()) text(utf8.substr(start));
}

inline bool HoldsMarker(std::string_view utf8) {
  for (size_t i = utf8.find('\xEF'); i != std::string_view::npos; i = utf8.find('\xEF', i + 1))
    if (i + 2 < utf8.size() && utf8[i + 1] == '\xB7' &&
        static_cast<unsigned char>(utf8[i + 2]) >= 0x90 &&
        static_cast<unsigned char>(utf8[i + 2]) <= 0xAF)
      return true;
  return false;
}

// The text without its markers (attribute values: ids, formats, numbers).
std::string WithoutMarkers(std::string_view utf8);

// Where libxml2 stopped, shown to a person: line and column as the
// document has them (characters, from 1; libxml2's, less what a feed's
// `edits` added before it on the line) and about 40 characters of the line
// around that place, markup kept, cut at character boundaries, in UTF-8.
struct DocumentPlace {
  int line = 0, column = 0;
  std::string excerpt;
  bool atEnd = false;  // the place is the document's end (it is cut short)
};
DocumentPlace PlaceIn(std::string_view document, int line, int column,
                      const std::vector<FeedEdit>& edits = {});

}  // namespace kelvo::server
