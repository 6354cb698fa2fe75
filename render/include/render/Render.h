// Equations typeset by TeX: TeX math in, EPS / PDF / SVG bytes and TeX's box
// measures out. Every call works in a temporary folder of its own and keeps
// no state between calls, so server threads may call it side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <optional>
#include <vector>

#include "core/Result.h"
#include "render/TexCheck.h"

namespace kelvo::render {

// TeX's box of an equation, in TeX points (1/72.27 in): width, height above
// the baseline and depth below it.
struct Box {
  double width = 0;
  double height = 0;
  double depth = 0;
};

enum Format : unsigned { kEps = 1, kPdf = 2, kSvg = 4 };

// Called as TeX gets through the equations of a call.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

struct Options {
  unsigned formats = kEps;                       // a set of Format bits
  std::chrono::milliseconds time_limit{120000};  // for each program run
  std::string temp_parent;                       // empty: $TMPDIR, else /tmp
  unsigned jobs = 0;                             // dvips processes at most; 0: the cores, up to 8
  Progress progress;                             // may be empty
};

// One equation's typeset bytes and box.
struct Rendering {
  Box box;
  std::string eps, pdf, svg;  // those asked for in Options::formats
};

// One equation's outcome: its rendering, or why there is none. An error of
// kind Refused is the source's, for good: TeX's first error ("Undefined
// control sequence.") when its code is 0, else the check's (CheckOf). Any
// other kind is a run that failed or ran out of time, which may pass
// another time.
using Rendered = Result<Rendering>;

// The check's refusal an error stands for; nothing when it is not one.
std::optional<CheckRefusal> CheckOf(const Error& error);
// The error as the user reads it: the check's text (Korean first), or
// TeX's or the run's own words.
std::string ErrorText(const Error& error);

// Typesets each TeX math string (UTF-8, without the surrounding $; line
// breaks count as spaces) with kelvo::eqn::kTexPreamble, one page each, in
// one TeX run. Each string first passes CheckMath (render/TexCheck.h); one
// that does not is refused without TeX. A string TeX refuses gets its error;
// it is then typeset again on its own and the others once more without it,
// so one broken source never spoils another's result. TeX runs with shell
// escape off, in nonstop mode, reading and writing only inside the call's
// temporary folder; no program of the chain is given a \special, and each
// EPS and SVG is checked before it is handed out (render/OutputCheck.h).
std::vector<Rendered> RenderEquations(const std::vector<std::string>& math,
                                      const Options& options = {});

// Called once for each equation as soon as its outcome is known, I its
// index in MATH; from the call's own threads, several at once (each I
// once), and never after RenderEquations has returned.
using EachRendered = std::function<void(std::size_t i, Rendered&& result)>;

// The same, each result given to EACH as it is made rather than all kept
// to the end: the memory a call takes does not grow with the equations,
// so a folder of thousands is written as it is typeset.
void RenderEquations(const std::vector<std::string>& math, const Options& options,
                     const EachRendered& each);

}  // namespace kelvo::render
