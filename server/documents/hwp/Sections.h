// The readers of the two kinds of record streams: DocInfo (the header's
// definitions) and a section of the body.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Failure.h"
#include "Hwp5Document.h"
#include "Records.h"

namespace kelvo::hwp5 {

// Counts the parts of the model against Limits::maxParts.
class PartBudget {
 public:
  explicit PartBudget(size_t limit) : left_(limit), limit_(limit) {}
  void Take() {
    if (left_ == 0)
      Fail(Refusal::TooLarge, "the document holds more than " + std::to_string(limit_) +
                                  " paragraphs, cells and items");
    --left_;
  }

 private:
  size_t left_, limit_;
};

// What DocInfo says beyond the model: how many sections there are, and how
// each binary item is compressed (0 as the file, 1 deflated, 2 stored).
struct DocInfoExtras {
  int sectionCount = -1;  // -1 when DocInfo does not say
  std::vector<int> binCompression;
};

DocInfoExtras ReadDocInfo(std::string_view stream, Document& document);

// Reads one section stream; every picture's binary item is added to `shown`.
Section ReadSection(std::string_view stream, std::string name, PartBudget& budget,
                    std::set<int>& shown, int notesSoFar[2]);

}  // namespace kelvo::hwp5
