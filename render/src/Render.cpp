#include "render/Render.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "Files.h"
#include "Fonts.h"
#include "render/OutputCheck.h"
#include "Tex.h"
#include "Unchecked.h"
#include "eqn/Translate.h"

namespace kelvo::render {
namespace {

// The equations are the lines of one file, read in turn by \readline and
// retokenized by \scantokens, which TeX reads as a file of its own: a
// runaway argument stops at the line's end. (An \input per equation costs
// TeX about a third of its run on hundreds of them.) Each is set in a box
// whose measures go to the log between markers, and goes out by TeX's own
// \shipout: LaTeX's runs its hooks for each of hundreds of pages.
constexpr const char* kJobMacros =
    "\\pagestyle{empty}\n"
    "\\expandafter\\let\\expandafter\\kelvoshipout\\csname tex_shipout:D\\endcsname\n"
    "\\newread\\kelvoin \\openin\\kelvoin=equations.tex\n"
    "\\newcommand\\kelvoeqn[1]{\\typeout{KELVO-BEGIN #1}"
    "{\\endlinechar=-1 \\global\\readline\\kelvoin to\\kelvoline}"
    "\\setbox0\\hbox{\\endlinechar=-1 \\expandafter\\scantokens\\expandafter{\\kelvoline}\\relax}"
    "\\edef\\kelvobox{\\the\\wd0/\\the\\ht0/\\the\\dp0}"
    "\\kelvoshipout\\box0 \\typeout{KELVO-END #1 \\kelvobox}}\n";

// An equation's outcome as the chain makes it, piece by piece; given out
// as a Rendered (ToRendered).
struct Outcome {
  bool ok = false;
  std::string error;     // TeX's first error, or why the run failed
  bool refused = false;  // the error is about the source, not a run that failed or timed out
  std::optional<CheckRefusal> check;  // refused by the check before TeX or of what TeX made
  Box box;
  std::string eps, pdf, svg;
};

Rendered ToRendered(Outcome&& o) {
  if (o.ok) return Rendering{o.box, std::move(o.eps), std::move(o.pdf), std::move(o.svg)};
  if (o.check) {
    Error e(ErrorKind::Refused, o.check->kind, o.check->english);
    e.subject = o.check->detail;
    return e;
  }
  return Error(o.refused ? ErrorKind::Refused : ErrorKind::Internal, std::move(o.error));
}

// What the log says of one equation of a batch.
struct Page {
  bool reached = false, ended = false;
  std::string error;
  std::optional<CheckRefusal> check;  // TeX could not take it: its line is too long
  Box box;
};

struct Batch {
  std::string folder;
  std::vector<Page> pages;  // in batch order, page k+1 of the DVI
  bool clean = false;       // every page ended, no error anywhere
  bool timed_out = false;
  std::string failure;  // why, when the run as a whole went wrong
};

// False when a file cannot be written (a full disk): TeX is then not run,
// since its errors would blame the sources.
bool WriteJob(const std::string& folder, const std::vector<std::string>& math,
              const std::vector<size_t>& which) {
  std::string job(eqn::kTexPreamble), lines;
  job += kJobMacros;
  job += "\\begin{document}\n";
  for (size_t k = 0; k < which.size(); ++k) {
    lines += MathLine(math[which[k]]) + "\n";
    job += "\\kelvoeqn{" + std::to_string(k + 1) + "}\n";
  }
  job += "\\end{document}\n";
  return WriteFile(folder + "/equations.tex", lines) && WriteFile(folder + "/job.tex", job);
}

Box ParseBox(const std::string& text) {
  Box b;
  char* end = nullptr;
  const char* p = text.c_str();
  b.width = std::strtod(p, &end);
  if (*end == 'p') end += 2;
  if (*end == '/') b.height = std::strtod(end + 1, &end);
  if (*end == 'p') end += 2;
  if (*end == '/') b.depth = std::strtod(end + 1, &end);
  return b;
}

// Reads markers and errors of the log into the batch's pages. An error met
// outside every equation makes the batch unclean without naming one.
bool ReadLog(const std::vector<std::string>& lines, std::vector<Page>& pages) {
  bool stray_error = false;
  size_t current = 0, begun_at = 0;  // current: 1-based page being set, 0 none
  auto close_page = [&](size_t to) {
    if (current && pages[current - 1].error.empty())
      pages[current - 1].error = FirstError(lines, begun_at, to);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    unsigned long k = 0;
    if (l.rfind("KELVO-", 0) == 0) k = std::strtoul(l.c_str() + l.find(' ') + 1, nullptr, 10);
    if (k == 0 || k > pages.size()) {
      if (!current && l.rfind("! ", 0) == 0) stray_error = true;
      continue;
    }
    if (l.rfind("KELVO-BEGIN ", 0) == 0) {
      close_page(i);
      current = k, begun_at = i, pages[k - 1].reached = true;
    } else if (l.rfind("KELVO-END ", 0) == 0 && k == current) {
      pages[k - 1].box = ParseBox(l.substr(l.rfind(' ') + 1));
      close_page(i);
      pages[k - 1].ended = true, current = 0;
    }
  }
  close_page(lines.size());
  return stray_error;
}

Batch RunBatch(const std::string& folder, const std::vector<std::string>& math,
               const std::vector<size_t>& which, const Options& options,
               const std::function<void(size_t)>& ended) {
  Batch b{folder, std::vector<Page>(which.size()), false, false, {}};
  std::filesystem::create_directories(folder);
  if (!WriteJob(folder, math, which)) {
    b.failure = "cannot write the TeX job in " + folder;  // no page reached: none is blamed
    return b;
  }
  size_t count = 0;
  auto r = RunLatex(folder, "job", options.time_limit, [&](std::string_view line) {
    if (line.rfind("KELVO-END ", 0) == 0 && ended) ended(++count);
  });
  const auto lines = SplitLines(r.log);
  bool stray = ReadLog(lines, b.pages);
  bool all_ended = true, any_error = false;
  for (const auto& p : b.pages) all_ended &= p.ended, any_error |= !p.error.empty();
  b.clean = r.run.started && !r.run.timed_out && r.run.exit_code == 0 && all_ended && !any_error &&
            !stray;
  if (!b.clean) {
    std::string first = FirstError(lines, 0, std::string::npos);
    b.failure =
        r.run.timed_out || first.empty() ? Failure("latex", r.run, options.time_limit) : first;
  }
  b.timed_out = r.run.timed_out;
  // TeX stops at once, on its terminal only, at a line longer than its
  // buffer (texmf.cnf's buf_size, when it is set below the check's limit):
  // the equation it was reading is refused, in words of our own.
  bool overflow = r.run.output.find("! Unable to read an entire line") != std::string::npos;
  if (overflow) b.failure = "TeX stopped: a line longer than its buffer";
  for (size_t k = 0; k < which.size(); ++k) {
    Page& p = b.pages[k];
    if (!p.reached || p.ended || !p.error.empty()) continue;
    if (overflow) {
      p.check = MakeRefusal(CheckKind::TooLong, std::to_string(MathLine(math[which[k]]).size()));
      p.error = p.check->text;
    } else if (r.run.timed_out) {  // the equation TeX was busy with is the one to blame
      p.error = b.failure;
    }
  }
  return b;
}

// The file of page K of PAGES: dvips pads the number to three digits,
// dvisvgm to the digits of the page count.
std::string PageFile(const std::string& folder, const std::string& prefix, size_t k, size_t pages,
                     const std::string& suffix) {
  for (int width : {3, int(std::to_string(pages).size()), 0}) {
    char n[32];
    std::snprintf(n, sizeof n, "%0*zu", width, k);
    std::string path = folder + "/" + prefix + n + suffix;
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

size_t Cores(const Options& o) {
  return o.jobs ? o.jobs : std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
}

// Pages FIRST..LAST (1-based) by one dvips process, an EPS each into
// out/PREFIX<n>; FILES[k-1] gets page k's.
std::string DvipsRange(const std::string& folder, size_t first, size_t last, const Options& o,
                       const std::string& prefix, const std::vector<std::string>& extra,
                       std::vector<std::string>& files) {
  std::vector<std::string> argv = {"dvips", "-R2", "-q", "-E", "-i", "-S", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-p", "=" + std::to_string(first), "-l", "=" + std::to_string(last),
                           "-o", "out/" + prefix, "job.dvi"});
  auto run = RunTool(argv, folder, o.time_limit);
  if (run.exit_code != 0) return Failure("dvips", run, o.time_limit);
  // The names of the first and the last page tell the padding of them all:
  // no look-up a page, in folders dvips processes are making files in.
  const size_t pages = last - first + 1;
  std::string first_file = PageFile(folder + "/out", prefix, 1, pages, "");
  std::string last_file = pages == 1 ? first_file : PageFile(folder + "/out", prefix, pages, pages, "");
  if (first_file.empty()) return "dvips wrote no page " + std::to_string(first);
  if (last_file.empty()) return "dvips wrote no page " + std::to_string(last);
  const size_t digits = first_file.size() - (folder + "/out/" + prefix).size();
  for (size_t k = first; k <= last; ++k) {
    char n[32];
    std::snprintf(n, sizeof n, "%0*zu", int(digits), k - first + 1);
    files[k - 1] = folder + "/out/" + prefix + n;
  }
  files[last - 1] = last_file;
  return {};
}

// The map dvips reads, with its fonts made resident; empty when it is not found.
std::string FindResidentMap(const std::string& folder, const Options& o) {
  auto found = RunTool({"kpsewhich", "-format=map", "psfonts.map"}, folder, o.time_limit);
  std::string path = found.output.substr(0, found.output.find('\n'));
  auto map = found.exit_code == 0 && !path.empty() ? ReadFile(path) : std::nullopt;
  return map ? ResidentMap(*map) : "";
}

// The PDF of page K's EPS, by Ghostscript in a folder of its own (its
// temporary folder, the one it may write to besides its output); a failure
// when there is none.
std::string PdfOf(const std::string& folder, size_t k, Outcome& r, const Options& options) {
  std::string own = folder + "/out/g" + std::to_string(k);
  std::error_code ec;
  std::filesystem::create_directory(own, ec);
  if (ec || !WriteFile(own + "/q.eps", r.eps)) return "cannot write " + own + "/q.eps";
  auto gs = RunTool({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop",
                     "-sDEVICE=pdfwrite", "-o", "q.pdf", "q.eps"},
                    own, options.time_limit);
  if (gs.exit_code != 0) return Failure("gs", gs, options.time_limit);
  auto pdf = ReadFile(own + "/q.pdf");
  std::filesystem::remove_all(own, ec);
  if (!pdf || pdf->empty()) return "gs wrote no PDF for page " + std::to_string(k);
  r.pdf = std::move(*pdf);
  return {};
}

// An output that is not what the chain writes for an equation: refused.
void RefuseOutput(Outcome& r, const std::string& problem) {
  r = Outcome{};
  r.refused = true;
  r.check = MakeRefusal(CheckKind::Output, problem);
  r.error = r.check->text;
}

Outcome Failed(const std::string& why) {
  Outcome r;
  r.error = why;
  return r;
}

// The bytes of a page file, which is then removed; nullopt when there is none.
std::optional<std::string> Take(const std::string& file) {
  if (file.empty()) return std::nullopt;
  auto bytes = ReadFile(file);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return bytes;
}

// Page K's outcome from its EPS as dvips wrote it: its fonts put in,
// checked, then its SVG checked and its PDF made from it, each only when
// asked; nullopt when its fonts cannot be put in (BatchFonts::Embed).
std::optional<Outcome> Finish(const Batch& b, size_t k, std::optional<std::string> eps,
                               const BatchFonts* fonts, const Options& options) {
  Outcome r;
  r.box = b.pages[k].box;
  if (!eps) return Failed("cannot read the EPS of page " + std::to_string(k + 1));
  if (fonts) {
    auto with = fonts->Embed(*eps);
    if (!with) return std::nullopt;
    r.eps = std::move(*with);
  } else {
    r.eps = WithOwnFontList(std::move(*eps));
  }
  // Checked before anything reads it: Ghostscript here, the caller's host.
  std::string problem = EpsProblem(r.eps);
  if (problem.empty() && (options.formats & kSvg)) {
    std::string svg = PageFile(b.folder + "/out", "s", k + 1, b.pages.size(), ".svg");
    r.svg = svg.empty() ? "" : ReadFile(svg).value_or("");
    problem = SvgProblem(r.svg);
  }
  if (!problem.empty()) {
    RefuseOutput(r, problem);
    return r;
  }
  if (options.formats & kPdf)
    if (std::string failure = PdfOf(b.folder, k + 1, r, options); !failure.empty())
      return Failed(failure);
  r.ok = true;
  return r;
}

// What every page of a batch waits for: the prologue and fonts of all of
// them, from one dvips of the whole DVI (none: they could not be shared),
// and dvisvgm's pages when SVG is asked.
struct Shared {
  std::unique_ptr<BatchFonts> fonts;
  std::string svg_failure;
};

Shared MakeShared(const std::string& folder, const Options& o, bool fonts) {
  Shared s;
  RunResult svg;
  std::thread svg_run;
  if (o.formats & kSvg)
    svg_run = std::thread([&] { svg = RunTool(DvisvgmArgs(), folder, o.time_limit); });
  if (fonts) {
    auto whole = RunTool({"dvips", "-R2", "-q", "-o", "fonts.ps", "job.dvi"}, folder, o.time_limit);
    auto ps = whole.exit_code == 0 ? ReadFile(folder + "/fonts.ps") : std::nullopt;
    if (ps) s.fonts = std::make_unique<BatchFonts>(*ps);
  }
  if (svg_run.joinable()) svg_run.join();
  if ((o.formats & kSvg) && svg.exit_code != 0)
    s.svg_failure = Failure("dvisvgm", svg, o.time_limit);
  return s;
}

// Each page of the clean batch B (WHICH[k] page k+1) given to EACH as it is
// made. The pages are shared out in ranges to dvips processes side by side,
// each writing into a folder of its own (a folder many processes create
// files in at once makes them wait for each other), and each range is
// finished by the thread that ran its process. dvips writes the pages with
// every font resident and no prologue while one dvips of the whole DVI
// gives the prologue and each font's subset once (Fonts.h). When the fonts
// cannot be shared (no map, that run failed), dvips embeds them page by
// page, and since that costs a font subset each, over more processes.
void Collect(const Batch& b, const Options& options, const std::string& map,
             const std::vector<size_t>& which,
             const std::function<void(size_t, Outcome&&)>& each) {
  const size_t count = which.size();
  const bool resident = !map.empty() && WriteFile(b.folder + "/resident.map", map);
  std::filesystem::create_directories(b.folder + "/out");
  auto shared = std::async(std::launch::async, MakeShared, b.folder, options, resident).share();
  const std::vector<std::string> kResident = {"-u", "+resident.map"};
  auto range = [&](size_t first, size_t last, const std::string& prefix) {
    std::vector<std::string> files(count);
    std::error_code ec;
    std::filesystem::create_directories(b.folder + "/out/" + prefix.substr(0, prefix.find('/')),
                                        ec);
    // Without the prologue first, read while the shared fonts are made
    // (each page is small without them); then as the shared fonts allow.
    std::string failure;
    std::vector<std::optional<std::string>> read(last - first + 1);
    if (resident) {
      std::vector<std::string> bare = kResident;
      bare.insert(bare.end(), {"-h", "-"});
      if (!DvipsStream(b.folder, first, last, options.time_limit, prefix + "r", bare, read,
                       failure)) {
        failure = DvipsRange(b.folder, first, last, options, prefix + "f", bare, files);
        if (failure.empty())
          for (size_t k = first - 1; k < last; ++k) read[k - first + 1] = Take(files[k]);
      }
    }
    const Shared& s = shared.get();
    bool again = !s.fonts || !s.fonts->ProcSetsKnown();
    if (!s.fonts)
      failure = DvipsRange(b.folder, first, last, options, prefix + "c", {}, files);
    else if (!s.fonts->ProcSetsKnown())  // pages that need another prologue file get dvips' own
      failure = DvipsRange(b.folder, first, last, options, prefix + "p", kResident, files);
    if (failure.empty()) failure = s.svg_failure;
    for (size_t k = first - 1; k < last; ++k) {
      std::optional<Outcome> r;
      if (failure.empty())
        r = Finish(b, k, again ? Take(files[k]) : std::move(read[k - first + 1]), s.fonts.get(),
                   options);
      if (failure.empty() && !r) {  // its fonts could not be put in: dvips embeds them
        std::string alone = DvipsRange(b.folder, k + 1, k + 1, options,
                                       prefix + "a" + std::to_string(k) + "_", {}, files);
        r = alone.empty() ? Finish(b, k, Take(files[k]), nullptr, options) : Failed(alone);
      }
      each(k, r ? std::move(*r) : Failed(failure.empty() ? "dvips made no EPS of it" : failure));
    }
  };
  size_t per_chunk = resident ? 64 : 24;
  // Past eight processes the kernel's work making their names and files
  // grows faster than the wall time shrinks (at 10,000 equations on 15
  // cores: some 5% more processor time at 15, the same wall time).
  size_t processes = options.jobs ? options.jobs : std::min<size_t>(8, Cores(options));
  size_t chunks = std::clamp<size_t>((count + per_chunk - 1) / per_chunk, 1, processes);
  // A range's pages are held until it is finished, and dvips' time a page
  // grows with the pages of its run: past kMostPages a page, more ranges
  // than processes, taken in turn.
  constexpr size_t kMostPages = 1250;
  const size_t ranges = std::max(chunks, (count + kMostPages - 1) / kMostPages);
  std::atomic<size_t> next{0};
  auto ranges_in_turn = [&] {
    for (size_t c; (c = next++) < ranges;)
      range(c * count / ranges + 1, (c + 1) * count / ranges, std::to_string(c) + "/");
  };
  std::vector<std::thread> threads;
  for (size_t c = 1; c < chunks; ++c) threads.emplace_back(ranges_in_turn);
  ranges_in_turn();
  for (auto& t : threads) t.join();
}

// Renders the equations WHICH; a batch TeX is unhappy with is split: those
// that erred alone, the rest together again, until every one is settled.
class Renderer {
 public:
  using Each = std::function<void(size_t, Outcome&&)>;
  Renderer(const std::vector<std::string>& math, const Options& options, const std::string& temp,
           const Each& each)
      : math_(math), options_(options), temp_(temp), each_(each) {}

  // Typesets the equations WHICH, each given to EACH.
  void Run(const std::vector<size_t>& which) {
    // found while TeX runs: the map does not depend on the equations
    resident_map_ = std::async(std::launch::async, FindResidentMap, temp_, options_).share();
    settled_ = math_.size() - which.size();
    if (!which.empty()) Resolve(which);
  }

 private:
  // Progress, from batches that may run side by side: never backwards.
  void Report(size_t done) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    if (!options_.progress || done <= reported_) return;
    reported_ = done;
    options_.progress(done, math_.size());
  }

  void Resolve(const std::vector<size_t>& which) {
    size_t base = settled_;
    Batch b = RunBatch(temp_ + "/run" + std::to_string(++runs_), math_, which, options_,
                       [&](size_t n) { Report(std::min(base + n, math_.size())); });
    if (b.clean) return Accept(b, which);
    std::vector<size_t> suspects, rest;
    bool reached = false;
    for (size_t k = 0; k < which.size(); ++k) {
      const Page& p = b.pages[k];
      reached |= p.reached;
      (!p.error.empty() || (p.reached && !p.ended) ? suspects : rest).push_back(which[k]);
    }
    if (which.size() == 1 || !reached) return Refuse(b, which);
    if (suspects.empty()) {  // an error between equations: halve until it shows
      size_t half = which.size() / 2;
      std::thread first([&] { Resolve({which.begin(), which.begin() + half}); });
      Resolve({which.begin() + half, which.end()});
      return first.join();
    }
    // Each suspect alone, up to the cores at once (a folder of thousands
    // holds dozens of broken ones, each a TeX run), while the rest run
    // together on this thread.
    std::atomic<size_t> next{0};
    auto alone = [&] {
      for (size_t k; (k = next++) < suspects.size();) Resolve({suspects[k]});
    };
    std::vector<std::thread> pool;
    size_t workers = std::min(Cores(options_), suspects.size());
    for (size_t t = rest.empty() ? 1 : 0; t < workers; ++t) pool.emplace_back(alone);
    if (!rest.empty()) Resolve(rest);
    alone();
    for (auto& t : pool) t.join();
  }

  void Accept(const Batch& b, const std::vector<size_t>& which) {
    // dvips gives all the pages of a run the prologue one page needs: an
    // output refused in a batch is made again alone, to be its own.
    std::mutex mutex;
    std::vector<size_t> again;
    Collect(b, options_, resident_map_.get(), which, [&](size_t k, Outcome&& r) {
      if (which.size() > 1 && r.check && r.check->kind == CheckKind::Output) {
        std::lock_guard<std::mutex> lock(mutex);
        again.push_back(which[k]);
        return;
      }
      each_(which[k], std::move(r));
    });
    std::sort(again.begin(), again.end());
    settled_ += which.size() - again.size();
    for (size_t i : again) Resolve({i});
  }

  void Refuse(const Batch& b, const std::vector<size_t>& which) {
    for (size_t k = 0; k < which.size(); ++k) {
      const std::string& e = b.pages[k].error;
      Outcome r;
      r.error = !e.empty() ? e : b.failure;
      r.refused = !e.empty() && !b.timed_out;
      r.check = b.pages[k].check;
      each_(which[k], std::move(r));
    }
    settled_ += which.size();
  }

  const std::vector<std::string>& math_;
  const Options& options_;
  std::string temp_;
  const Each& each_;
  std::shared_future<std::string> resident_map_;
  std::atomic<size_t> settled_{0}, runs_{0};
  std::mutex progress_mutex_;
  size_t reported_ = 0;
};

}  // namespace

// Glyphs as paths, so no font is needed to show it; no special taken.
std::vector<std::string> DvisvgmArgs() {
  return {"dvisvgm", "--no-specials", "--no-fonts", "--page=1-", "--output=out/s%p.svg", "job.dvi"};
}

std::optional<CheckRefusal> CheckOf(const Error& error) {
  if (error.kind != ErrorKind::Refused || error.code == 0) return std::nullopt;
  return MakeRefusal(error.As<CheckKind>(), error.subject);
}

std::string ErrorText(const Error& error) {
  if (auto check = CheckOf(error)) return check->text;
  return error.reason;
}

namespace {

// The equations WHICH of MATH through the chain, each outcome to EACH as a
// Rendered; a folder to work in that cannot be made fails them all.
void Run(const std::vector<std::string>& math, const std::vector<size_t>& which,
         const Options& options, const EachRendered& each) {
  if (which.empty()) return;
  auto temp = TempDir::Make(options.temp_parent);
  if (!temp) {
    for (size_t i : which) each(i, temp.error());
    return;
  }
  Renderer::Each inner = [&](size_t i, Outcome&& o) { each(i, ToRendered(std::move(o))); };
  Renderer(math, options, temp->path(), inner).Run(which);
}

std::vector<Rendered> Unrendered(size_t n) {
  return std::vector<Rendered>(n, Error(ErrorKind::Internal, "not rendered"));
}

}  // namespace

void RenderEquations(const std::vector<std::string>& math, const Options& options,
                     const EachRendered& each) {
  std::vector<size_t> checked;  // the ones TeX is given
  for (size_t i = 0; i < math.size(); ++i) {
    if (auto refusal = CheckMath(math[i])) {
      Outcome o;
      o.check = std::move(refusal);
      each(i, ToRendered(std::move(o)));
    } else {
      checked.push_back(i);
    }
  }
  Run(math, checked, options, each);
}

std::vector<Rendered> RenderEquations(const std::vector<std::string>& math,
                                      const Options& options) {
  std::vector<Rendered> out = Unrendered(math.size());
  RenderEquations(math, options, [&](size_t i, Rendered&& r) { out[i] = std::move(r); });
  return out;
}

std::vector<Rendered> RenderWithoutCheck(const std::vector<std::string>& math,
                                         const Options& options) {
  std::vector<Rendered> out = Unrendered(math.size());
  std::vector<size_t> all(math.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  Run(math, all, options, [&](size_t i, Rendered&& r) { out[i] = std::move(r); });
  return out;
}

}  // namespace kelvo::render
