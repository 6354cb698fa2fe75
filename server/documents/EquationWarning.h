// A note the equation translator made on one equation of a document: what it
// repaired or could not render, for the user to check and the operator to read.
// The equation's script and TeX are kept once, with the equation, however
// many notes it has.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "eqn/Warnings.h"

namespace kelvo::server {

struct EquationWarning {
  int equation = 0;     // 1 for the document's first equation
  std::string message;  // the translator's note, one line
};

// The most warnings a job keeps, the one counting the rest included.
inline constexpr size_t kMaxJobWarnings = 1000;

// A document's warnings as the converter gathers them: at most
// kMaxJobWarnings, the last then a MoreInDocument counting the ones not
// kept (an equation's own MoreOnEquation counts for the warnings it stands for).
class WarningList {
 public:
  // The translator's warnings on one equation; `omitted` of them it only counted.
  void Add(int equation, std::vector<eqn::Warning>&& warnings, int omitted) {
    for (auto& w : warnings) {
      const int64_t stands = w.kind == eqn::WarningKind::MoreOnEquation ? omitted : 1;
      Keep({equation, std::move(w.text)}, stands);
    }
  }

  // Another list's warnings after this one's, its equations numbered past `offset`.
  void Append(WarningList&& other, int offset) {
    for (auto& e : other.kept_) {
      e.warning.equation += offset;
      Keep(std::move(e.warning), e.stands);
    }
    if (other.dropped_ > 0) Drop(other.firstDropped_ + offset, other.dropped_);
  }

  std::vector<EquationWarning> Finish() && {
    std::vector<EquationWarning> out;
    if (dropped_ > 0 && kept_.size() == kMaxJobWarnings) {
      Drop(kept_.back().warning.equation, kept_.back().stands);
      kept_.pop_back();
    }
    out.reserve(kept_.size() + 1);
    for (auto& e : kept_) out.push_back(std::move(e.warning));
    if (dropped_ > 0)
      out.push_back({firstDropped_,
                     eqn::MakeWarning(eqn::WarningKind::MoreInDocument, std::to_string(dropped_))
                         .text});
    return out;
  }

 private:
  struct Entry {
    EquationWarning warning;
    int64_t stands;  // the warnings it counts for
  };
  void Keep(EquationWarning&& w, int64_t stands) {
    if (kept_.size() < kMaxJobWarnings && dropped_ == 0)
      kept_.push_back({std::move(w), stands});
    else
      Drop(w.equation, stands);
  }
  void Drop(int equation, int64_t stands) {
    firstDropped_ = dropped_ == 0 ? equation : std::min(firstDropped_, equation);
    dropped_ += stands;
  }

  std::vector<Entry> kept_;
  int64_t dropped_ = 0;
  int firstDropped_ = 0;  // the first equation with a warning not kept
};

}  // namespace kelvo::server
