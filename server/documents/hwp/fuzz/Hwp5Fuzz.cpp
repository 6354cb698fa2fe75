// libFuzzer entry: the whole reader on arbitrary bytes, with small limits
// so that a run spends its time on structure rather than on inflating.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "Hwp5Document.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Limits limits;
  limits.maxInflatedBytes = size_t(8) << 20;
  limits.maxParts = 100000;
  Result r = ReadHwp5(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  volatile size_t n = 0;
  for (const Section& s : r.document.sections) {
    n = n + Walk(s.paragraphs);
    for (const auto& page : s.masterPages) n = n + Walk(page);
  }
  for (const BinItem& b : r.document.binItems) n = n + b.bytes.size();
  return 0;
}
