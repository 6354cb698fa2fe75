#include "Sections.h"

#include <algorithm>

#include "Failure.h"

namespace kelvo::hwp5 {
namespace {

// A control id as the file stores it: four characters, the first in the
// most significant byte of a little-endian UINT32.
constexpr uint32_t Id(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

std::string IdText(uint32_t id) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((id >> shift) & 0xFF);
    s += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return s;
}

// PARA_TEXT control codes that take one unit; the others take eight (the
// code, six units of payload, the code again).
bool OneUnit(uint16_t code) {
  return code == 0 || code == 10 || code == 13 || (code >= 24 && code <= 31);
}
// Eight-unit codes that stand for a control with a CTRL_HEADER of its own;
// the rest (tab, field end, title mark, reserved) are inline.
bool Extended(uint16_t code) {
  return !OneUnit(code) && !(code >= 4 && code <= 9) && code != 19 && code != 20;
}

// ---------------------------------------------------------------------------
// DocInfo

// One level of a NUMBERING record: property, two widths, character shape,
// format text. False when the record ends before the level starts.
bool ReadLevel(ByteCursor& in, NumberingLevel& level, RecordCursor& records, const Record& r) {
  uint32_t property;
  if (in.remaining() < 12) return false;
  in.U32(property);
  in.Skip(8);
  std::string_view format;
  if (!in.Utf16String(format))
    Fail(Refusal::Damaged, records.Where(r) + ": a numbering level's format text runs past the record");
  level.format = Utf16ToUtf8(format);
  level.numberFormat = static_cast<int>((property >> 5) & 0x1F);
  return true;
}

Numbering ReadNumbering(RecordCursor& records, const Record& r) {
  Numbering n;
  ByteCursor in(r.data);
  for (int i = 0; i < 7; ++i) {
    NumberingLevel level;
    if (!ReadLevel(in, level, records, r)) break;
    n.levels.push_back(std::move(level));
  }
  // Older files give the numbering one start (its first level's); newer
  // ones a start for each level, then three more levels and their starts.
  uint16_t start = 0;
  bool haveStart = in.U16(start);
  bool levelStarts = n.levels.size() == 7 && in.remaining() >= 28;
  if (levelStarts)
    for (auto& level : n.levels) {
      uint32_t s = 0;
      in.U32(s);
      level.start = static_cast<int>(std::min<uint32_t>(s, 0x7FFFFFFF));
    }
  else if (haveStart && start > 0 && !n.levels.empty())
    n.levels[0].start = start;
  if (levelStarts) {
    size_t firstExtra = n.levels.size();
    for (int i = 0; i < 3; ++i) {
      NumberingLevel level;
      if (!ReadLevel(in, level, records, r)) break;
      n.levels.push_back(std::move(level));
    }
    if (n.levels.size() == 10 && in.remaining() >= 12)
      for (size_t i = firstExtra; i < 10; ++i) {
        uint32_t s = 0;
        in.U32(s);
        n.levels[i].start = static_cast<int>(std::min<uint32_t>(s, 0x7FFFFFFF));
      }
  }
  return n;
}

ParaShape ReadParaShape(const Record& r) {
  ParaShape s;
  if (r.data.size() < 32) return s;
  uint32_t property = Le32(r.data.data());
  s.head = static_cast<HeadKind>((property >> 23) & 3);
  s.level = static_cast<int>((property >> 25) & 7);
  s.headId = Le16(r.data.data() + 30);
  // Levels 8 to 10 do not fit the three bits: newer records carry the level
  // on its own.
  if (r.data.size() >= 58) s.level = static_cast<int>(std::min<uint32_t>(Le32(r.data.data() + 54), 9));
  return s;
}

BinItem ReadBinItem(RecordCursor& records, const Record& r, int& compression) {
  BinItem item;
  ByteCursor in(r.data);
  uint16_t property;
  if (!in.U16(property)) Fail(Refusal::Damaged, records.Where(r) + " is an empty binary item");
  compression = (property >> 4) & 3;
  switch (property & 0xF) {
    case 0: {
      item.kind = BinItem::Link;
      std::string_view absolute, relative;
      if (!in.Utf16String(absolute) || !in.Utf16String(relative))
        Fail(Refusal::Damaged, records.Where(r) + ": a linked item's path runs past the record");
      item.linkPath = Utf16ToUtf8(absolute.empty() ? relative : absolute);
      break;
    }
    case 1:
    case 2: {
      item.kind = (property & 0xF) == 1 ? BinItem::Embedded : BinItem::Storage;
      uint16_t id;
      std::string_view extension;
      if (!in.U16(id) || !in.Utf16String(extension))
        Fail(Refusal::Damaged, records.Where(r) + ": an embedded item's name runs past the record");
      item.id = id;
      item.extension = Utf16ToUtf8(extension);
      break;
    }
    default:
      item.kind = BinItem::Storage;  // a kind this reader does not know: no bytes read
      break;
  }
  return item;
}

// ---------------------------------------------------------------------------
// Sections

class SectionReader {
 public:
  SectionReader(RecordCursor& records, PartBudget& budget, std::set<int>& shown, int notes[2])
      : in_(records), budget_(budget), shown_(shown), notes_(notes) {}

  Section Read() {
    while (!in_.AtEnd()) {
      Record r = in_.Take();
      if (r.tag == tag::kParaHeader) {
        section_.paragraphs.push_back(ReadParagraph(r));
      } else {
        in_.SkipWithin(r.level);
      }
    }
    return std::move(section_);
  }

 private:
  // A paragraph's text as read from PARA_TEXT: its items, and where each
  // extended control stands (the items of the n-th CTRL_HEADER go there).
  struct TextPieces {
    std::vector<Item> items;
    std::vector<size_t> slots;  // index into items before which a control goes
    std::string run;            // characters not yet made an item

    void Flush() {
      if (run.empty()) return;
      items.push_back(Text{std::move(run)});
      run.clear();
    }
  };

  void Count() { budget_.Take(); }

  // Paragraphs inside objects inside paragraphs: real documents nest a few
  // levels (a table in a cell of a table); the records allow hundreds, and
  // each level is a call here.
  static constexpr int kMaxDepth = 128;
  class Deeper {
   public:
    Deeper(SectionReader& r, const Record& at) : r_(r) {
      if (++r_.depth_ > kMaxDepth)
        Fail(Refusal::Damaged, r_.in_.Where(at) + " is nested more than " + std::to_string(kMaxDepth) +
                                   " objects and paragraphs deep, more than any document holds");
    }
    ~Deeper() { --r_.depth_; }

   private:
    SectionReader& r_;
  };

  Paragraph ReadParagraph(const Record& header) {
    Deeper deeper(*this, header);
    Count();
    if (header.data.size() < 11)
      Fail(Refusal::Damaged, in_.Where(header) + " is a paragraph header of " +
                                 std::to_string(header.data.size()) + " bytes; it needs at least 11");
    Paragraph p;
    p.paraShape = Le16(header.data.data() + 8);
    p.style = static_cast<unsigned char>(header.data[10]);
    TextPieces text;
    std::vector<std::vector<Item>> controls;
    std::vector<Item> after;  // lists hanging from the paragraph itself
    while (in_.Within(header.level)) {
      Record r = in_.Take();
      switch (r.tag) {
        case tag::kParaText:
          ReadText(r, text);
          in_.SkipWithin(r.level);
          break;
        case tag::kCtrlHeader:
          controls.push_back(ReadControl(r));
          break;
        case tag::kListHeader: {
          ParagraphList list = ReadList(r);
          // A list under a body paragraph is a master page ("last page" and
          // "any page" kinds); elsewhere it is kept as a list of its own.
          if (header.level == 0)
            section_.masterPages.push_back(std::move(list));
          else
            after.push_back(TextList{TextList::Other, "", std::move(list)});
          break;
        }
        case tag::kParaHeader:
          after.push_back(TextList{TextList::Other, "", ReadBareList(r)});
          break;
        default:
          in_.SkipWithin(r.level);
          break;
      }
    }
    text.Flush();
    Assemble(p, text, controls, after);
    return p;
  }

  // The items in text order: each extended control's items where its
  // character stands; controls the text does not place come at the end.
  void Assemble(Paragraph& p, TextPieces& text, std::vector<std::vector<Item>>& controls,
                std::vector<Item>& after) {
    p.items.reserve(text.items.size() + controls.size() + after.size());
    auto placeControl = [&](size_t k) {
      for (auto& item : controls[k]) p.items.push_back(std::move(item));
    };
    size_t slot = 0;
    for (size_t i = 0; i <= text.items.size(); ++i) {
      while (slot < text.slots.size() && text.slots[slot] == i) {
        if (slot < controls.size()) placeControl(slot);
        ++slot;
      }
      if (i < text.items.size()) p.items.push_back(std::move(text.items[i]));
    }
    for (size_t k = std::min(slot, controls.size()); k < controls.size(); ++k) placeControl(k);
    for (auto& item : after) p.items.push_back(std::move(item));
  }

  void ReadText(const Record& r, TextPieces& text) {
    if (r.data.size() % 2 != 0)
      Fail(Refusal::Damaged, in_.Where(r) + " holds " + std::to_string(r.data.size()) +
                                 " bytes of text, an odd number; its text is UTF-16");
    const char* d = r.data.data();
    const size_t n = r.data.size() / 2;
    for (size_t i = 0; i < n;) {
      uint16_t c = Le16(d + 2 * i);
      if (c >= 32) {
        size_t end = i + 1;
        while (end < n && Le16(d + 2 * end) >= 32) ++end;
        AppendUtf16(text.run, d + 2 * i, end - i);
        i = end;
        continue;
      }
      if (OneUnit(c)) {
        switch (c) {
          case 10:
            text.Flush();
            Count();
            text.items.push_back(LineBreak{});
            break;
          case 24:
            text.run += '-';
            break;
          case 30:
            text.run += "\u00A0";
            break;
          case 31:
            text.run += "\u2007";
            break;
          default:  // 13 ends the paragraph; 0 and 25 to 29 show nothing
            break;
        }
        ++i;
        continue;
      }
      if (n - i < 8)
        Fail(Refusal::Damaged, in_.Where(r) + ": control character " + std::to_string(c) +
                                   " at unit " + std::to_string(i) +
                                   " takes eight units, but the text ends after " +
                                   std::to_string(n - i));
      if (c == 9) {
        text.Flush();
        Count();
        text.items.push_back(Tab{});
      } else if (Extended(c)) {
        text.Flush();
        text.slots.push_back(text.items.size());
      }
      i += 8;
    }
  }

  // A list: the LIST_HEADER's own PARA_HEADER children, then the
  // paragraphs that follow it at its level (where the format puts them).
  ParagraphList ReadList(const Record& listHeader) {
    ParagraphList list;
    while (in_.Within(listHeader.level)) {
      Record r = in_.Take();
      if (r.tag == tag::kParaHeader)
        list.push_back(ReadParagraph(r));
      else
        in_.SkipWithin(r.level);
    }
    ReadSiblings(listHeader.level, list);
    return list;
  }

  // Paragraphs without a LIST_HEADER before them: this one and the ones
  // that follow at its level.
  ParagraphList ReadBareList(const Record& first) {
    ParagraphList list;
    list.push_back(ReadParagraph(first));
    ReadSiblings(first.level, list);
    return list;
  }

  void ReadSiblings(int level, ParagraphList& list) {
    while (!in_.AtEnd() && in_.Peek().level == level && in_.Peek().tag == tag::kParaHeader)
      list.push_back(ReadParagraph(in_.Take()));
  }

  // The lists under a control, whatever else it holds.
  ParagraphList ReadLists(const Record& ctrl) {
    ParagraphList all;
    while (in_.Within(ctrl.level)) {
      Record r = in_.Take();
      ParagraphList list;
      if (r.tag == tag::kListHeader)
        list = ReadList(r);
      else if (r.tag == tag::kParaHeader)
        list = ReadBareList(r);
      else
        in_.SkipWithin(r.level);
      for (auto& p : list) all.push_back(std::move(p));
    }
    return all;
  }

  std::vector<Item> ReadControl(const Record& ctrl) {
    if (ctrl.data.size() < 4)
      Fail(Refusal::Damaged, in_.Where(ctrl) + " is a control header without a control id");
    const uint32_t id = Le32(ctrl.data.data());
    std::vector<Item> items;
    switch (id) {
      case Id("secd"):
        ReadSectionDefinition(ctrl);
        break;
      case Id("tbl "):
        Count();
        items.push_back(ReadTable(ctrl));
        break;
      case Id("eqed"):
        Count();
        items.push_back(ReadEquation(ctrl));
        break;
      case Id("gso "):
        ReadDrawing(ctrl, items);
        break;
      case Id("atno"):
        // The number the file last laid out, after the id and the kind
        // (checked against the HWPX copies of the same documents).
        if (ctrl.data.size() >= 10) {
          Count();
          uint32_t kind = Le32(ctrl.data.data() + 4) & 0xF;
          items.push_back(AutoNumber{kind <= AutoNumber::Equation ? static_cast<AutoNumber::Kind>(kind)
                                                                  : AutoNumber::Other,
                                     Le16(ctrl.data.data() + 8)});
        }
        break;
      case Id("fn  "):
      case Id("en  "): {
        Count();
        Note note;
        note.kind = id == Id("fn  ") ? Note::Footnote : Note::Endnote;
        note.number = ++notes_[note.kind];
        note.paragraphs = ReadLists(ctrl);
        items.push_back(std::move(note));
        break;
      }
      default: {
        ParagraphList lists = ReadLists(ctrl);
        if (!lists.empty()) {
          Count();
          TextList::Kind kind = id == Id("head")   ? TextList::Header
                                : id == Id("foot") ? TextList::Footer
                                                   : TextList::Other;
          items.push_back(TextList{kind, IdText(id), std::move(lists)});
        }
        break;
      }
    }
    in_.SkipWithin(ctrl.level);
    return items;
  }

  // The section definition: the outline numbering, and master pages as
  // lists under it.
  void ReadSectionDefinition(const Record& ctrl) {
    if (!outlineSeen_ && ctrl.data.size() >= 20) {
      section_.outlineNumbering = Le16(ctrl.data.data() + 18);
      outlineSeen_ = true;
    }
    while (in_.Within(ctrl.level)) {
      Record r = in_.Take();
      if (r.tag == tag::kListHeader)
        section_.masterPages.push_back(ReadList(r));
      else if (r.tag == tag::kParaHeader)
        section_.masterPages.push_back(ReadBareList(r));
      else
        in_.SkipWithin(r.level);
    }
  }

  struct TableShape {
    bool seen = false;
    std::vector<uint16_t> cellsPerRow;
  };

  Table ReadTable(const Record& ctrl) {
    Table t;
    TableShape shape;
    std::vector<Cell> cells;
    while (in_.Within(ctrl.level)) {
      Record r = in_.Take();
      if (r.tag == tag::kTable && !shape.seen) {
        ReadTableRecord(r, t, shape);
        in_.SkipWithin(r.level);
      } else if (r.tag == tag::kListHeader && shape.seen) {
        Count();
        Cell c = CellAddress(r);
        c.paragraphs = ReadList(r);
        cells.push_back(std::move(c));
      } else if (r.tag == tag::kListHeader || r.tag == tag::kParaHeader) {
        ParagraphList list = r.tag == tag::kListHeader ? ReadList(r) : ReadBareList(r);
        // Before the TABLE record a list is the caption; paragraphs after it
        // without a cell header join the last cell.
        ParagraphList& to = !shape.seen || cells.empty() ? t.caption : cells.back().paragraphs;
        for (auto& p : list) to.push_back(std::move(p));
      } else {
        in_.SkipWithin(r.level);
      }
    }
    GroupRows(t, shape, cells);
    return t;
  }

  void ReadTableRecord(const Record& r, Table& t, TableShape& shape) {
    shape.seen = true;
    if (r.data.size() < 8) Fail(Refusal::Damaged, in_.Where(r) + " is a table record too short for its size");
    const char* d = r.data.data();
    t.rows = Le16(d + 4);
    t.columns = Le16(d + 6);
    if (r.data.size() < 18 + 2 * size_t(t.rows)) return;  // no cell counts: rows by address
    for (int i = 0; i < t.rows; ++i) shape.cellsPerRow.push_back(Le16(d + 18 + 2 * i));
  }

  Cell CellAddress(const Record& r) {
    Cell c;
    if (r.data.size() >= 16) {
      const char* d = r.data.data();
      c.column = Le16(d + 8);
      c.row = Le16(d + 10);
      c.columnSpan = Le16(d + 12);
      c.rowSpan = Le16(d + 14);
    }
    return c;
  }

  // Rows as the TABLE record counts their cells; when the counts do not add
  // up to the cells there are, a new row starts where the row address changes.
  static void GroupRows(Table& t, const TableShape& shape, std::vector<Cell>& cells) {
    size_t total = 0;
    for (uint16_t n : shape.cellsPerRow) total += n;
    if (total == cells.size() && !cells.empty()) {
      size_t next = 0;
      for (uint16_t n : shape.cellsPerRow) {
        t.cells.emplace_back();
        for (uint16_t k = 0; k < n; ++k) t.cells.back().push_back(std::move(cells[next++]));
      }
      return;
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i == 0 || cells[i].row != cells[i - 1].row) t.cells.emplace_back();
      t.cells.back().push_back(std::move(cells[i]));
    }
  }

  Equation ReadEquation(const Record& ctrl) {
    Equation e;
    while (in_.Within(ctrl.level)) {
      Record r = in_.Take();
      if (r.tag == tag::kEqEdit) {
        ReadEqEdit(r, e);
        in_.SkipWithin(r.level);
      } else if (r.tag == tag::kListHeader || r.tag == tag::kParaHeader) {
        ParagraphList list = r.tag == tag::kListHeader ? ReadList(r) : ReadBareList(r);
        for (auto& p : list) e.caption.push_back(std::move(p));
      } else {
        in_.SkipWithin(r.level);
      }
    }
    return e;
  }

  void ReadEqEdit(const Record& r, Equation& e) {
    ByteCursor in(r.data);
    uint32_t property;
    std::string_view script;
    if (!in.U32(property) || !in.Utf16String(script))
      Fail(Refusal::Damaged, in_.Where(r) + ": the equation's script runs past the record");
    e.lineMode = property & 1;
    e.script = Utf16ToUtf8(script);
    uint32_t base;
    if (in.U32(base)) e.baseSize = base;  // older records may end here
  }

  // A drawing object: its pictures and text boxes in the order of its
  // shape components (a group holds more), then its caption.
  void ReadDrawing(const Record& ctrl, std::vector<Item>& items) {
    ParagraphList caption;
    while (in_.Within(ctrl.level)) {
      Record r = in_.Take();
      if (r.tag == tag::kShapeComponent) {
        ReadShape(r, items);
      } else if (r.tag == tag::kListHeader || r.tag == tag::kParaHeader) {
        ParagraphList list = r.tag == tag::kListHeader ? ReadList(r) : ReadBareList(r);
        for (auto& p : list) caption.push_back(std::move(p));
      } else {
        in_.SkipWithin(r.level);
      }
    }
    if (!caption.empty()) {
      Count();
      items.push_back(TextList{TextList::Caption, "gso ", std::move(caption)});
    }
  }

  void ReadShape(const Record& shape, std::vector<Item>& items) {
    Deeper deeper(*this, shape);
    while (in_.Within(shape.level)) {
      Record r = in_.Take();
      switch (r.tag) {
        case tag::kShapeComponentPicture: {
          Count();
          Picture p;
          // The picture's BIN_DATA index follows its border, corners,
          // crop, margins and effects.
          if (r.data.size() >= 73) p.binItem = Le16(r.data.data() + 71);
          if (p.binItem > 0) shown_.insert(p.binItem);
          items.push_back(p);
          in_.SkipWithin(r.level);
          break;
        }
        case tag::kShapeComponent:
          ReadShape(r, items);
          break;
        case tag::kListHeader:
        case tag::kParaHeader: {
          ParagraphList list = r.tag == tag::kListHeader ? ReadList(r) : ReadBareList(r);
          Count();
          items.push_back(TextList{TextList::TextBox, "gso ", std::move(list)});
          break;
        }
        default:
          in_.SkipWithin(r.level);
          break;
      }
    }
  }

  RecordCursor& in_;
  PartBudget& budget_;
  std::set<int>& shown_;
  int* notes_;
  Section section_;
  bool outlineSeen_ = false;
  int depth_ = 0;
};

}  // namespace

DocInfoExtras ReadDocInfo(std::string_view stream, Document& document) {
  DocInfoExtras extras;
  RecordCursor in(stream, "DocInfo");
  while (!in.AtEnd()) {
    Record r = in.Take();
    switch (r.tag) {
      case tag::kDocumentProperties:
        if (extras.sectionCount < 0 && r.data.size() >= 2) extras.sectionCount = Le16(r.data.data());
        break;
      case tag::kBinData: {
        int compression = 0;
        document.binItems.push_back(ReadBinItem(in, r, compression));
        extras.binCompression.push_back(compression);
        break;
      }
      case tag::kNumbering:
        document.numberings.push_back(ReadNumbering(in, r));
        break;
      case tag::kBullet: {
        Bullet b;
        if (r.data.size() >= 14) b.character = Utf16ToUtf8(r.data.substr(12, 2));
        document.bullets.push_back(std::move(b));
        break;
      }
      case tag::kParaShape:
        document.paraShapes.push_back(ReadParaShape(r));
        break;
      default:
        break;
    }
  }
  return extras;
}

Section ReadSection(std::string_view stream, std::string name, PartBudget& budget,
                    std::set<int>& shown, int notesSoFar[2]) {
  RecordCursor records(stream, std::move(name));
  return SectionReader(records, budget, shown, notesSoFar).Read();
}

}  // namespace kelvo::hwp5
