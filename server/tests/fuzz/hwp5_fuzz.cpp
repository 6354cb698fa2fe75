// libFuzzer entry: the whole reader on arbitrary bytes, with small limits
// so that a run spends its time on structure rather than on inflating.
// Mutations of compressed streams rarely inflate, so an input starting with
// "S" or "D" goes straight to the section or DocInfo reader (the rest of
// it as the decompressed record stream).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <variant>

#include "Hwp5Document.h"
#include "Sections.h"

namespace {

using namespace kelvo::hwp5;

// Touches every part of the model, so that a bad one is found here.
size_t Walk(const ParagraphList& list);

size_t WalkItems(const std::vector<Item>& items) {
  size_t n = 0;
  for (const Item& item : items) {
    if (auto* t = std::get_if<Text>(&item)) n += t->utf8.size();
    if (auto* e = std::get_if<Equation>(&item)) n += e->script.size() + Walk(e->caption);
    if (auto* t = std::get_if<Table>(&item)) {
      n += Walk(t->caption);
      for (const auto& row : t->cells)
        for (const Cell& c : row) n += Walk(c.paragraphs);
    }
    if (auto* note = std::get_if<Note>(&item)) n += Walk(note->paragraphs);
    if (auto* l = std::get_if<TextList>(&item)) n += Walk(l->paragraphs);
  }
  return n;
}

size_t Walk(const ParagraphList& list) {
  size_t n = 0;
  for (const Paragraph& p : list) n += 1 + WalkItems(p.items);
  return n;
}

void Touch(const Document& d) {
  volatile size_t n = 0;
  for (const Section& s : d.sections) {
    n = n + Walk(s.paragraphs);
    for (const auto& page : s.masterPages) n = n + Walk(page);
  }
  for (const BinItem& b : d.binItems) n = n + b.bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Limits limits;
  limits.maxInflatedBytes = size_t(8) << 20;
  limits.maxParts = 100000;
  if (size > 0 && (bytes[0] == 'S' || bytes[0] == 'D')) {
    Document d;
    try {
      if (bytes[0] == 'S') {
        PartBudget budget(limits.maxParts);
        std::set<int> shown;
        int notes[2] = {0, 0};
        d.sections.push_back(ReadSection(bytes.substr(1), "Section", budget, shown, notes));
      } else {
        ReadDocInfo(bytes.substr(1), d);
      }
    } catch (const Failure&) {
    }
    Touch(d);
    return 0;
  }
  if (auto read = ReadHwp5(bytes, limits)) Touch(*read);
  return 0;
}
