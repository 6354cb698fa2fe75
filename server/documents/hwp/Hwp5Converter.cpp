// HWP 5.0 to the answer: the reader's model (Hwp5Document.h) told to the
// one writer of the answer in reading order, as the HML and HWPX readers
// tell theirs, so that a document gives the same answer in every format.
#include <string>
#include <type_traits>
#include <variant>

#include "AnswerWriter.h"
#include "ConvertHwp5.h"
#include "Hwp5Document.h"
#include "InflateBudget.h"

namespace kelvo::server {
namespace {

// The reader's refusal kinds as the catalog words them.
Refusal RefusalOf(hwp5::Refusal r) {
  switch (r) {
    case hwp5::Refusal::None:
      return Refusal::None;
    case hwp5::Refusal::NotCompoundFile:
    case hwp5::Refusal::NoFileHeader:
    case hwp5::Refusal::NotHwp5:
      return Refusal::NotHwp;
    case hwp5::Refusal::Hwp3:
      return Refusal::OldHwp;
    case hwp5::Refusal::Envelope:
    case hwp5::Refusal::Password:
      return Refusal::Encrypted;
    case hwp5::Refusal::Distribution:
      return Refusal::Distribution;
    case hwp5::Refusal::Drm:
      return Refusal::DrmProtected;
    case hwp5::Refusal::Truncated:
    case hwp5::Refusal::Damaged:
      return Refusal::DamagedHwp;
    case hwp5::Refusal::InflatesTooMuch:
      return Refusal::InflatesTooMuch;
    case hwp5::Refusal::TooLarge:
      return Refusal::TooLarge;
  }
  return Refusal::DamagedHwp;
}

ParagraphHeads::Kind KindOf(hwp5::HeadKind k) {
  switch (k) {
    case hwp5::HeadKind::Outline:
      return ParagraphHeads::Kind::Outline;
    case hwp5::HeadKind::Number:
      return ParagraphHeads::Kind::Number;
    case hwp5::HeadKind::Bullet:
      return ParagraphHeads::Kind::Bullet;
    case hwp5::HeadKind::None:
      break;
  }
  return ParagraphHeads::Kind::None;
}

// The file's number format codes by the names the definitions use.
NumberFormat FormatOf(int code) {
  static constexpr std::string_view kNames[] = {
      "Digit",        "CircledDigit",          "RomanCapital",       "RomanSmall",
      "LatinCapital", "LatinSmall",            "CircledLatinCapital", "CircledLatinSmall",
      "HangulSyllable", "CircledHangulSyllable", "HangulJamo",         "CircledHangulJamo",
      "HangulPhonetic", "Ideograph",           "CircledIdeograph"};
  return code >= 0 && code < static_cast<int>(std::size(kNames)) ? NumberFormatNamed(kNames[code])
                                                                 : NumberFormat{};
}

// The fixed-width and non-breaking spaces as the other readers give them: blanks.
std::string Blanks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\u00A0") == 0) {
      out += ' ';
      i += 1;
    } else if (text.compare(i, 3, "\u2007") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A script's line ends as an XML reader gives them (the HML and HWPX copies
// of a document): CR LF and a lone CR become LF.
std::string XmlLineEnds(const std::string& script) {
  std::string out;
  out.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '\r') {
      out += script[i];
      continue;
    }
    out += '\n';
    if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
  }
  return out;
}

class Writer {
 public:
  Writer(hwp5::Document& doc, AnswerWriter& out) : doc_(doc), out_(out) {}

  void Definitions() {
    ParagraphHeads& heads = out_.heads();
    for (size_t i = 0; i < doc_.paraShapes.size(); ++i) {
      const hwp5::ParaShape& s = doc_.paraShapes[i];
      heads.DefineShape(static_cast<int>(i), KindOf(s.head), s.headId, s.level);
    }
    for (size_t k = 0; k < doc_.numberings.size(); ++k) {
      const auto& levels = doc_.numberings[k].levels;
      for (size_t l = 0; l < levels.size(); ++l)
        heads.DefineLevel(static_cast<int>(k + 1), static_cast<int>(l + 1), FormatOf(levels[l].numberFormat),
                          levels[l].start, levels[l].format);
    }
    for (size_t k = 0; k < doc_.bullets.size(); ++k)
      heads.DefineBullet(static_cast<int>(k + 1), doc_.bullets[k].character);
    // Item k of the model is item k of the writer; an OLE storage shows as
    // a picture without bytes, like a linked one.
    for (const hwp5::BinItem& item : doc_.binItems) {
      bool embedded = item.kind == hwp5::BinItem::Embedded;
      out_.pictures().AddItem(embedded ? "Embedding" : "Link", item.extension, ++items_,
                              embedded ? "" : item.linkPath);
    }
  }

  void Sections() {
    for (const hwp5::Section& s : doc_.sections) {
      out_.heads().NewSection();
      if (s.outlineNumbering > 0) out_.heads().SetOutline(s.outlineNumbering);
      Paragraphs(s.paragraphs);
    }
  }

  // The bytes of the embedded items pictures showed, or why there are none.
  void PictureData() {
    for (size_t k = 0; k < doc_.binItems.size(); ++k) {
      hwp5::BinItem& item = doc_.binItems[k];
      if (item.kind != hwp5::BinItem::Embedded) continue;
      if (!item.problem.empty())
        out_.pictures().SetProblem(static_cast<int>(k + 1), std::move(item.problem));
      else if (!item.bytes.empty())
        out_.pictures().SetData(static_cast<int>(k + 1), std::move(item.bytes));
    }
  }

 private:
  void Paragraphs(const hwp5::ParagraphList& list) {
    for (const hwp5::Paragraph& p : list) {
      out_.BeginParagraph(p.paraShape);
      for (const hwp5::Item& item : p.items) std::visit([this](const auto& x) { Write(x); }, item);
      out_.EndParagraph();
    }
  }

  // A list inside the line around it: a caption, a text box, a comment.
  void Inline(const hwp5::ParagraphList& list) {
    if (list.empty()) return;
    out_.BeginList();
    Paragraphs(list);
    out_.EndList();
  }

  void Write(const hwp5::Text& t) { out_.Text(Blanks(t.utf8)); }
  void Write(const hwp5::Tab&) { out_.Tab(); }
  void Write(const hwp5::LineBreak&) { out_.LineBreak(); }
  void Write(const hwp5::Equation& e) {
    out_.Equation(XmlLineEnds(e.script));
    Inline(e.caption);
  }
  void Write(const hwp5::Table& t) {
    out_.BeginTable();
    Inline(t.caption);  // where the HWPX copy has it: before the rows
    for (const auto& row : t.cells) {
      out_.BeginRow();
      for (const hwp5::Cell& cell : row) {
        out_.BeginCell();
        out_.BeginList();
        Paragraphs(cell.paragraphs);
        out_.EndList();
        out_.EndCell();
      }
      out_.EndRow();
    }
    out_.EndTable();
  }
  void Write(const hwp5::Note& n) {
    out_.BeginNote(n.kind == hwp5::Note::Endnote ? AnswerWriter::Note::Endnote
                                                 : AnswerWriter::Note::Footnote);
    out_.BeginList();
    Paragraphs(n.paragraphs);
    out_.EndList();
    out_.EndNote();
  }
  void Write(const hwp5::Picture& p) {
    // An index past the items is a dangling reference: a picture of no item.
    out_.Picture(p.binItem >= 1 && p.binItem <= items_ ? p.binItem : 0);
  }
  void Write(const hwp5::AutoNumber& n) {
    // A note's own number is shown by the marker that starts the note.
    bool noteNumber = n.kind == hwp5::AutoNumber::Footnote || n.kind == hwp5::AutoNumber::Endnote;
    if (!(noteNumber && out_.InNote())) out_.Text(std::to_string(n.number));
  }
  void Write(const hwp5::TextList& l) {
    // Page headers and footers are decoration, as in the other formats.
    if (l.kind == hwp5::TextList::Header || l.kind == hwp5::TextList::Footer) return;
    Inline(l.paragraphs);
  }

  hwp5::Document& doc_;
  AnswerWriter& out_;
  int items_ = 0;
};

}  // namespace

Result<Conversion> ConvertHwp5(std::string_view document, const ConvertLimits& bounds) {
  hwp5::Limits limits;
  limits.maxInflatedBytes = static_cast<size_t>(InflateBudget(document.size()));
  auto r = hwp5::ReadHwp5(document, limits);
  if (!r) return Refused(RefusalOf(r.error().As<hwp5::Refusal>()), r.error().reason);
  AnswerWriter out;
  out.SetLimits(bounds);
  Writer writer(*r, out);
  writer.Definitions();
  writer.Sections();
  writer.PictureData();
  return out.Finish();
}

}  // namespace kelvo::server
