// A document of the word processor in its binary format (HWP 5.0), as the
// file holds it: sections of paragraph lists, the header's definitions of
// paragraph heads, and the binary items pictures show. No layout and no
// answer text here; a writer turns this into whatever it makes.
//
// ReadHwp5 reads it from the uploaded bytes, or says why it cannot: a
// refusal kind the service words for the user, and a technical reason in
// English that names the stream and offset where the file is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Result.h"

namespace kelvo::hwp5 {

struct Paragraph;
using ParagraphList = std::vector<Paragraph>;

// Characters of the paragraph, UTF-8. A non-breaking space is U+00A0, a
// fixed-width space U+2007, the word processor's hyphen "-"; characters
// that are not valid (a lone surrogate) are U+FFFD.
struct Text {
  std::string utf8;
};
struct Tab {};
struct LineBreak {};

// An equation: its script in the word processor's equation language,
// exactly as stored (CR LF, tabs and trailing blanks kept), as UTF-8.
struct Equation {
  std::string script;
  bool lineMode = false;  // set as a line of its own rather than as a character
  uint32_t baseSize = 0;  // in HWPUNIT (1/7200 inch), 0 when absent
  ParagraphList caption;  // empty without a caption
};

struct Cell {
  int row = 0, column = 0;  // its address in the table, from 0
  int rowSpan = 1, columnSpan = 1;
  ParagraphList paragraphs;
};
// Cells row by row; cells a merge covers are absent, so a row may hold
// fewer cells than the table has columns.
struct Table {
  int rows = 0, columns = 0;
  std::vector<std::vector<Cell>> cells;
  ParagraphList caption;
};

struct Note {
  enum Kind { Footnote, Endnote } kind = Footnote;
  int number = 0;  // from 1, counted by kind in document order
  ParagraphList paragraphs;
};

// A picture; binItem is the 1-based index into Document::binItems (0: none).
// A drawing object of several pictures (a group) gives one Picture each.
struct Picture {
  int binItem = 0;
};

// An automatic number (of a page, a note, a picture, a table, an
// equation) with the value the file holds for it, as last laid out.
struct AutoNumber {
  enum Kind { Page, Footnote, Endnote, Picture, Table, Equation, Other } kind = Other;
  int number = 0;
};

// A paragraph list that is neither a cell nor a note: a caption of a
// drawing object, the text inside a drawing object (a text box), a page
// header or footer, or the list of another control (hidden comments,
// memos...), named by its four-character control id.
struct TextList {
  enum Kind { Caption, TextBox, Header, Footer, Other } kind = Other;
  std::string control;  // "gso ", "head", "tcmt", ...
  ParagraphList paragraphs;
};

using Item = std::variant<Text, Tab, LineBreak, Equation, Table, Note, Picture, AutoNumber, TextList>;

// A paragraph: its paragraph shape (an index into Document::paraShapes, from
// 0) and style, and what it holds in text order.
struct Paragraph {
  int paraShape = 0;
  int style = 0;
  std::vector<Item> items;
};

struct Section {
  ParagraphList paragraphs;
  // The numbering that outline paragraphs of this section use (1-based,
  // 0 when the section does not say).
  int outlineNumbering = 0;
  // Master pages: page decoration, not body text.
  std::vector<ParagraphList> masterPages;
};

// How a paragraph shape asks for a head.
enum class HeadKind { None, Outline, Number, Bullet };

struct ParaShape {
  HeadKind head = HeadKind::None;
  int headId = 0;  // the numbering (Number) or bullet (Bullet), from 1
  int level = 0;   // from 0
};

// One level of a numbering. Number formats are the file's codes: 0 digits,
// 1 circled digits, 2/3 capital/small roman, 4/5 capital/small latin,
// 6/7 circled capital/small latin, 8 Hangul syllables, 9 circled syllables,
// 10 Hangul jamo, 11 circled jamo, 12 Hangul number words, 13 ideographs,
// 14 circled ideographs.
struct NumberingLevel {
  std::string format;  // the format text: "^1.", "(^2)", "제^1장"; ^k is level k's number
  int numberFormat = 0;
  int start = 1;  // the level's first number
};
struct Numbering {
  std::vector<NumberingLevel> levels;  // level 1 first; 7, or 10 in newer files
};

struct Bullet {
  std::string character;  // UTF-8; often a private-use symbol of the author's font
};

struct BinItem {
  enum Kind { Link, Embedded, Storage } kind = Embedded;
  int id = 0;             // the stream number (BinData/BIN%04X.ext)
  std::string extension;  // as the file writes it ("jpg", "PNG", "bmp")
  std::string linkPath;   // a linked item's path, as the file writes it
  // Bytes are read only for embedded items some picture shows. When they
  // cannot be read (no stream, damaged data), `problem` says why.
  std::string bytes;
  std::string problem;
};

struct Document {
  uint32_t version = 0;  // 0xMMnnPPrr, e.g. 0x05010100 for 5.1.1.0
  uint32_t flags = 0;    // the FileHeader's property bits
  std::vector<Section> sections;
  std::vector<ParaShape> paraShapes;  // by paragraph shape index, from 0
  std::vector<Numbering> numberings;  // numbering id k is numberings[k - 1]
  std::vector<Bullet> bullets;        // bullet id k is bullets[k - 1]
  std::vector<BinItem> binItems;      // Picture::binItem k is binItems[k - 1]
};

// Why a file cannot be read.
enum class Refusal {
  None,
  NotCompoundFile,  // not a compound file at all (and none of the kinds below)
  Hwp3,             // the older binary format (3.x): to be saved again in the current format
  Envelope,         // a third-party protection envelope (DRM) around a document
  NoFileHeader,     // a compound file without a FileHeader stream: another program's file
  NotHwp5,          // a FileHeader without the format's signature
  Password,         // protected by a password: its streams are encrypted
  Distribution,     // a distribution document: its author restricted copying, body encrypted
  Drm,              // marked as DRM- or certificate-protected
  Truncated,        // the file ends before the parts it declares
  Damaged,          // broken structure: compound file, compression or records
  InflatesTooMuch,  // decompresses beyond Limits::maxInflatedBytes
  TooLarge,         // more parts than Limits::maxParts, or more memory than there is
};

// What a reading may cost beyond the upload itself.
struct Limits {
  // All decompressed streams together: the header, the sections and the
  // pictures read. A small upload that would inflate beyond it is refused
  // as soon as the output passes it.
  size_t maxInflatedBytes = size_t(128) << 20;
  // Paragraphs, cells and items of the model together: a stream of tiny
  // records (a line break is two bytes) must not make a model many times
  // its size.
  size_t maxParts = size_t(2) << 20;
};

// Reads the document in `bytes` (the whole upload). Never reads outside
// the bytes; every length in the file is checked against what remains,
// and the cost is linear in the file's size and its decompressed size.
// A refusal's code is its Refusal, its reason technical English; its kind
// TooLarge past the limits' memory, Refused otherwise.
kelvo::Result<Document> ReadHwp5(std::string_view bytes, const Limits& limits = {});

// The refusal of a read; Refusal::None when it read.
inline Refusal RefusalOf(const kelvo::Result<Document>& read) {
  return read ? Refusal::None : read.error().As<Refusal>();
}

// A short English name of a refusal kind ("damaged", "password"), for logs and tests.
std::string_view RefusalName(Refusal refusal);

}  // namespace kelvo::hwp5
