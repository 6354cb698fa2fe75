// Writers of HWP 5.0 documents for the reader's tests: record streams
// (paragraphs with their text, equations, tables, notes, pictures), the
// header's definitions, and the compound file around them. Each fixture is
// made by the test that needs it, small enough to show the one thing.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompoundFileWriter.h"
#include "text/Utf8.h"

namespace kelvo::hwp5::test {

// Little-endian data as records hold it.
class Data {
 public:
  Data& U8(uint8_t v) {
    b_ += static_cast<char>(v);
    return *this;
  }
  Data& U16(uint16_t v) {
    b_ += static_cast<char>(v & 0xFF);
    b_ += static_cast<char>(v >> 8);
    return *this;
  }
  Data& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Data& Zeros(size_t n) {
    b_.append(n, '\0');
    return *this;
  }
  Data& Raw(const std::string& s) {
    b_ += s;
    return *this;
  }
  // UTF-16 units, no count.
  Data& Units(const std::u16string& s) {
    for (char16_t c : s) U16(c);
    return *this;
  }
  // The format's string: a UINT16 count of units, then the units.
  Data& Str(const std::u16string& s) {
    U16(static_cast<uint16_t>(s.size()));
    return Units(s);
  }
  // A control id: its four characters, the first in the high byte.
  Data& Id(const char (&id)[5]) {
    return U32(uint32_t(uint8_t(id[0])) << 24 | uint32_t(uint8_t(id[1])) << 16 |
               uint32_t(uint8_t(id[2])) << 8 | uint32_t(uint8_t(id[3])));
  }
  const std::string& bytes() const { return b_; }
  operator std::string() const { return b_; }

 private:
  std::string b_;
};

// UTF-8 to UTF-16 (the tests' texts are valid UTF-8).
inline std::u16string U16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = static_cast<unsigned char>(utf8[i]);
    size_t len = cp < 0x80 ? 1 : text::DecodeUtf8(utf8, i, &cp);
    if (len == 0) throw std::runtime_error("not UTF-8: " + utf8);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

namespace tags {
constexpr uint16_t DocumentProperties = 0x010, IdMappings = 0x011, BinData = 0x012,
                   Numbering = 0x017, Bullet = 0x018, ParaShape = 0x019;
constexpr uint16_t ParaHeader = 0x042, ParaText = 0x043, ParaCharShape = 0x044,
                   ParaLineSeg = 0x045, CtrlHeader = 0x047, ListHeader = 0x048, PageDef = 0x049,
                   ShapeComponent = 0x04C, Table = 0x04D, ShapeComponentPicture = 0x055,
                   EqEdit = 0x058;
}  // namespace tags

// One record: its header (the long form for 4095 bytes and more), then its data.
inline std::string RecordBytes(uint16_t tag, int level, const std::string& data) {
  Data d;
  if (data.size() >= 0xFFF)
    d.U32(tag | uint32_t(level) << 10 | 0xFFFu << 20).U32(static_cast<uint32_t>(data.size()));
  else
    d.U32(tag | uint32_t(level) << 10 | uint32_t(data.size()) << 20);
  return d.bytes() + data;
}

class Records {
 public:
  void Add(uint16_t tag, int level, const std::string& data) { s_ += RecordBytes(tag, level, data); }
  void Append(const std::string& raw) { s_ += raw; }
  const std::string& bytes() const { return s_; }

 private:
  std::string s_;
};

// Raw deflate, as the format stores compressed streams, with the 8-byte
// trailer (CRC, size) its writer puts after the end.
inline std::string Deflate(const std::string& data, bool trailer = true) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  if (trailer)
    out += Data().U32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                  static_cast<uInt>(data.size()))))
               .U32(static_cast<uint32_t>(data.size()))
               .bytes();
  return out;
}

// ---------------------------------------------------------------------------
// Paragraphs and what they hold

struct Para;
using Paras = std::vector<Para>;

// One piece of a paragraph's text: characters, a tab, a line break, or a
// control (its character in the text and its CTRL_HEADER with children).
struct Piece {
  enum Kind { Chars, Tab, Break, Control, RawUnits } kind = Chars;
  std::u16string text;  // Chars, RawUnits
  uint16_t code = 11;   // Control: its character code
  uint32_t id = 0;      // Control: its id as the file stores it
  std::function<void(Records&, int level)> write;  // Control: CTRL_HEADER and children
};

struct Para {
  int shape = 0;
  std::vector<Piece> pieces;
  std::function<void(Records&, int level)> extra;  // more records under the paragraph
};

inline Piece T(const std::string& utf8) { return {Piece::Chars, U16(utf8)}; }
inline Piece TabPiece() { return {Piece::Tab}; }
inline Piece BreakPiece() { return {Piece::Break}; }
// Units put into the text as they are (other control characters).
inline Piece Units(std::u16string units) { return {Piece::RawUnits, std::move(units)}; }

inline uint32_t IdOf(const char (&id)[5]) {
  return uint32_t(uint8_t(id[0])) << 24 | uint32_t(uint8_t(id[1])) << 16 |
         uint32_t(uint8_t(id[2])) << 8 | uint32_t(uint8_t(id[3]));
}

void WriteParas(Records& r, const Paras& paras, int level);

// The UTF-16 units of a paragraph's text, ended by the paragraph mark.
inline std::u16string TextUnits(const Para& p) {
  std::u16string u;
  for (const Piece& piece : p.pieces) {
    switch (piece.kind) {
      case Piece::Chars:
      case Piece::RawUnits:
        u += piece.text;
        break;
      case Piece::Tab:
        u += std::u16string{9, 0, 0, 0, 0, 0, 0, 9};
        break;
      case Piece::Break:
        u += char16_t(10);
        break;
      case Piece::Control:
        u += piece.code;
        u += static_cast<char16_t>(piece.id & 0xFFFF);
        u += static_cast<char16_t>(piece.id >> 16);
        u += std::u16string(4, 0);
        u += piece.code;
        break;
    }
  }
  u += char16_t(13);
  return u;
}

inline void WritePara(Records& r, const Para& p, int level, bool last) {
  std::u16string units = TextUnits(p);
  r.Add(tags::ParaHeader, level,
        Data()
            .U32(static_cast<uint32_t>(units.size()) | (last ? 0x80000000u : 0))
            .U32(0)
            .U16(static_cast<uint16_t>(p.shape))
            .U8(0)
            .U8(0)
            .U16(1)
            .U16(0)
            .U16(1)
            .U32(0)
            .U16(0));
  if (units.size() > 1) r.Add(tags::ParaText, level + 1, Data().Units(units));
  r.Add(tags::ParaCharShape, level + 1, Data().U32(0).U32(0));
  r.Add(tags::ParaLineSeg, level + 1, Data().Zeros(36));
  for (const Piece& piece : p.pieces)
    if (piece.kind == Piece::Control) piece.write(r, level + 1);
  if (p.extra) p.extra(r, level + 1);
}

inline void WriteParas(Records& r, const Paras& paras, int level) {
  for (size_t i = 0; i < paras.size(); ++i) WritePara(r, paras[i], level, i + 1 == paras.size());
}

// A list: its LIST_HEADER, then its paragraphs beside it at the same level.
inline void WriteList(Records& r, const Paras& paras, int level, const std::string& headerTail = {}) {
  r.Add(tags::ListHeader, level,
        Data().U16(static_cast<uint16_t>(paras.size())).U16(0).U32(0).Raw(headerTail));
  WriteParas(r, paras, level);
}

// The common object header of tables, drawings and equations.
inline Data ObjectHeader(const char (&id)[5]) {
  Data d;
  d.Id(id).U32(1).U32(0).U32(0).U32(1000).U32(1000).U32(0).Zeros(8).U32(0).U32(0).U16(0);
  return d;
}

inline Piece EquationPiece(const std::string& script, const Paras& caption = {}) {
  std::u16string s = U16(script);
  Piece p{Piece::Control};
  p.id = IdOf("eqed");
  p.write = [s, caption](Records& r, int level) {
    r.Add(tags::CtrlHeader, level, ObjectHeader("eqed"));
    if (!caption.empty()) WriteList(r, caption, level + 1, Data().Zeros(8));
    r.Add(tags::EqEdit, level + 1,
          Data().U32(0).Str(s).U32(1000).U32(0).U16(0x56).U16(0).Str(U16("Equation Version 60")).Str(u""));
  };
  return p;
}

// A table of rows of cells, each cell a list of paragraphs.
inline Piece TablePiece(const std::vector<std::vector<Paras>>& rows) {
  Piece p{Piece::Control};
  p.id = IdOf("tbl ");
  p.write = [rows](Records& r, int level) {
    r.Add(tags::CtrlHeader, level, ObjectHeader("tbl "));
    size_t columns = 0;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    Data t;
    t.U32(0).U16(static_cast<uint16_t>(rows.size())).U16(static_cast<uint16_t>(columns)).U16(0).Zeros(8);
    for (const auto& row : rows) t.U16(static_cast<uint16_t>(row.size()));
    t.U16(1).U16(0);
    r.Add(tags::Table, level + 1, t);
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = 0; j < rows[i].size(); ++j)
        WriteList(r, rows[i][j], level + 1,
                  Data()
                      .U16(static_cast<uint16_t>(j))
                      .U16(static_cast<uint16_t>(i))
                      .U16(1)
                      .U16(1)
                      .U32(1000)
                      .U32(1000)
                      .Zeros(8)
                      .U16(1));
  };
  return p;
}

inline Piece NotePiece(bool endnote, const Paras& paras) {
  Piece p{Piece::Control};
  p.code = 17;
  p.id = endnote ? IdOf("en  ") : IdOf("fn  ");
  p.write = [endnote, paras](Records& r, int level) {
    Data h;
    if (endnote)
      h.Id("en  ");
    else
      h.Id("fn  ");
    r.Add(tags::CtrlHeader, level, h.U32(1).U32(0).U32(0));
    WriteList(r, paras, level + 1);
  };
  return p;
}

// A picture showing BIN_DATA record `item` (from 1).
inline Piece PicturePiece(int item) {
  Piece p{Piece::Control};
  p.id = IdOf("gso ");
  p.write = [item](Records& r, int level) {
    r.Add(tags::CtrlHeader, level, ObjectHeader("gso "));
    r.Add(tags::ShapeComponent, level + 1, Data().Id("$pic").Id("$pic").Zeros(200));
    r.Add(tags::ShapeComponentPicture, level + 2,
          Data().Zeros(71).U16(static_cast<uint16_t>(item)).Zeros(8));
  };
  return p;
}

// The section definition with its outline numbering and, optionally, a
// master page (a list under it).
inline Piece SectionDefinition(int outlineNumbering, const Paras& masterPage = {}) {
  Piece p{Piece::Control};
  p.code = 2;
  p.id = IdOf("secd");
  p.write = [outlineNumbering, masterPage](Records& r, int level) {
    r.Add(tags::CtrlHeader, level,
          Data().Id("secd").U32(0).U16(0).U16(0).U16(0).U16(0).U16(0).U16(static_cast<uint16_t>(outlineNumbering)).Zeros(16));
    r.Add(tags::PageDef, level + 1, Data().Zeros(40));
    if (!masterPage.empty()) WriteList(r, masterPage, level + 1, Data().Zeros(16));
  };
  return p;
}

// ---------------------------------------------------------------------------
// The header's definitions and the document

struct NumberingLevelSpec {
  std::string format;  // "^1."
  int numberFormat = 0;
  int start = 1;
};

class DocInfoWriter {
 public:
  int sections = 1;

  // Returns the paragraph shape's index (from 0).
  int ParaShape(int headKind, int headId, int level) {
    shapes_.push_back(Data()
                          .U32(uint32_t(headKind) << 23 | uint32_t(std::min(level, 6)) << 25)
                          .Zeros(26)
                          .U16(static_cast<uint16_t>(headId))
                          .Zeros(22)
                          .U32(static_cast<uint32_t>(level)));
    return static_cast<int>(shapes_.size()) - 1;
  }
  // Seven levels (fewer are padded with empty ones); returns the id (from 1).
  int Numbering(std::vector<NumberingLevelSpec> levels) {
    levels.resize(7);
    Data d;
    for (const auto& l : levels)
      d.U32(uint32_t(l.numberFormat) << 5).U16(0).U16(0).U32(0).Str(U16(l.format));
    d.U16(0);
    for (const auto& l : levels) d.U32(static_cast<uint32_t>(l.start));
    numberings_.push_back(d);
    return static_cast<int>(numberings_.size());
  }
  int BulletChar(char16_t c) {
    bullets_.push_back(Data().U32(0).U16(0).U16(0).U32(0).U16(c).U32(0));
    return static_cast<int>(bullets_.size());
  }
  // An embedded item; compression 0 = as the file, 1 = deflate, 2 = none.
  int EmbeddedItem(int id, const std::string& extension, int compression = 0) {
    items_.push_back(Data().U16(static_cast<uint16_t>(1 | compression << 4)).U16(static_cast<uint16_t>(id)).Str(U16(extension)));
    return static_cast<int>(items_.size());
  }
  int LinkedItem(const std::string& path) {
    items_.push_back(Data().U16(0).Str(U16(path)).Str(u""));
    return static_cast<int>(items_.size());
  }

  std::string Stream() const {
    Records r;
    r.Add(tags::DocumentProperties, 0, Data().U16(static_cast<uint16_t>(sections)).Zeros(24));
    r.Add(tags::IdMappings, 0, Data().Zeros(72));
    for (const auto& d : items_) r.Add(tags::BinData, 1, d);
    for (const auto& d : numberings_) r.Add(tags::Numbering, 1, d);
    for (const auto& d : bullets_) r.Add(tags::Bullet, 1, d);
    for (const auto& d : shapes_) r.Add(tags::ParaShape, 1, d);
    return r.bytes();
  }

 private:
  std::vector<std::string> shapes_, numberings_, bullets_, items_;
};

constexpr uint32_t kFlagCompressed = 1, kFlagPassword = 2, kFlagDistribution = 4, kFlagDrm = 16;

inline std::string FileHeader(uint32_t flags, uint32_t version = 0x05010100) {
  std::string h = "HWP Document File";
  h.resize(32, '\0');
  return h + Data().U32(version).U32(flags).U32(0).U32(4).Zeros(256 - 48).bytes();
}

// A whole document: FileHeader, DocInfo, sections and binary streams,
// compressed when the flags say so.
struct DocumentWriter {
  uint32_t flags = kFlagCompressed;
  DocInfoWriter info;
  std::vector<std::string> sections;  // record streams, uncompressed
  std::vector<std::pair<std::string, std::string>> binStreams;  // name, bytes as stored
  std::string fileHeader;                                        // empty: FileHeader(flags)

  std::string Pack(const std::string& stream) const {
    return flags & kFlagCompressed ? Deflate(stream) : stream;
  }
  CompoundFileWriter Files() const {
    CompoundFileWriter w;
    w.AddStream("FileHeader", fileHeader.empty() ? FileHeader(flags) : fileHeader);
    w.AddStream("DocInfo", Pack(info.Stream()));
    for (size_t i = 0; i < sections.size(); ++i)
      w.AddStream("BodyText/Section" + std::to_string(i), Pack(sections[i]));
    for (const auto& [name, bytes] : binStreams) w.AddStream("BinData/" + name, bytes);
    return w;
  }
  CompoundImage Image() const { return Files().Write(); }
  std::string Bytes() const { return Image().bytes; }
};

inline std::string SectionOf(const Paras& paras) {
  Records r;
  WriteParas(r, paras, 0);
  return r.bytes();
}

}  // namespace kelvo::hwp5::test
