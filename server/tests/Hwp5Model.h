// Ways for the HWP 5.0 reader's tests to look at a model: the same counts
// the shared counter script gives, and a compact rendering of paragraph
// lists that a test can compare with one string.
#pragma once

#include <string>
#include <vector>

#include "Hwp5Document.h"

namespace kelvo::hwp5::test {

struct Counts {
  long paragraphs = 0, bodyParagraphs = 0, equations = 0, tables = 0, cells = 0, pictures = 0,
       footnotes = 0, endnotes = 0, masterParagraphs = 0;
  std::vector<std::string> scripts;  // body and notes, in record order (master pages left out)
};

inline void CountList(const ParagraphList& list, Counts& c, bool master);

inline void CountItems(const std::vector<Item>& items, Counts& c, bool master) {
  for (const Item& item : items) {
    if (auto* e = std::get_if<Equation>(&item)) {
      if (!master) ++c.equations;
      CountList(e->caption, c, master);
      if (!master) c.scripts.push_back(e->script);
    } else if (auto* t = std::get_if<Table>(&item)) {
      if (!master) ++c.tables;
      CountList(t->caption, c, master);
      for (const auto& row : t->cells)
        for (const Cell& cell : row) {
          if (!master) ++c.cells;
          CountList(cell.paragraphs, c, master);
        }
    } else if (auto* n = std::get_if<Note>(&item)) {
      if (!master) ++(n->kind == Note::Footnote ? c.footnotes : c.endnotes);
      CountList(n->paragraphs, c, master);
    } else if (std::holds_alternative<Picture>(item)) {
      if (!master) ++c.pictures;
    } else if (auto* l = std::get_if<TextList>(&item)) {
      CountList(l->paragraphs, c, master);
    }
  }
}

inline void CountList(const ParagraphList& list, Counts& c, bool master) {
  for (const Paragraph& p : list) {
    ++(master ? c.masterParagraphs : c.paragraphs);
    CountItems(p.items, c, master);
  }
}

inline Counts CountOf(const Document& d) {
  Counts c;
  for (const Section& s : d.sections) {
    c.bodyParagraphs += static_cast<long>(s.paragraphs.size());
    CountList(s.paragraphs, c, false);
    for (const auto& page : s.masterPages) CountList(page, c, true);
  }
  return c;
}

// Paragraphs joined by " | "; tab and line break as themselves; objects in
// braces: {eq:SCRIPT}, {table R×C: cell, cell; cell}, {fn1: ...},
// {en1: ...}, {pic:K}, {noKIND:N} (an automatic number), {caption: ...}, {box: ...}, {header: ...}, {other XXXX: ...}.
inline std::string Render(const ParagraphList& list);

inline std::string RenderItems(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    if (auto* t = std::get_if<Text>(&item)) {
      out += t->utf8;
    } else if (std::holds_alternative<Tab>(item)) {
      out += '\t';
    } else if (std::holds_alternative<LineBreak>(item)) {
      out += '\n';
    } else if (auto* e = std::get_if<Equation>(&item)) {
      out += "{eq:" + e->script + (e->caption.empty() ? "" : " caption:" + Render(e->caption)) + "}";
    } else if (auto* tb = std::get_if<Table>(&item)) {
      out += "{table " + std::to_string(tb->rows) + "x" + std::to_string(tb->columns) + ":";
      for (size_t r = 0; r < tb->cells.size(); ++r) {
        out += r ? "; " : " ";
        for (size_t k = 0; k < tb->cells[r].size(); ++k)
          out += (k ? ", " : "") + Render(tb->cells[r][k].paragraphs);
      }
      out += "}";
    } else if (auto* n = std::get_if<Note>(&item)) {
      out += std::string(n->kind == Note::Footnote ? "{fn" : "{en") + std::to_string(n->number) +
             ": " + Render(n->paragraphs) + "}";
    } else if (auto* p = std::get_if<Picture>(&item)) {
      out += "{pic:" + std::to_string(p->binItem) + "}";
    } else if (auto* a = std::get_if<AutoNumber>(&item)) {
      out += "{no" + std::to_string(a->kind) + ":" + std::to_string(a->number) + "}";
    } else if (auto* l = std::get_if<TextList>(&item)) {
      static const char* kinds[] = {"caption", "box", "header", "footer", "other"};
      out += std::string("{") + kinds[l->kind] +
             (l->kind == TextList::Other ? " " + l->control : "") + ": " + Render(l->paragraphs) + "}";
    }
  }
  return out;
}

inline std::string Render(const ParagraphList& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " | " : "") + RenderItems(list[i].items);
  return out;
}

}  // namespace kelvo::hwp5::test
