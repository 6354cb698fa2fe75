#include "render/Render.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "Files.h"
#include "Fonts.h"
#include "render/OutputCheck.h"
#include "Tex.h"
#include "Threads.h"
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

void WriteJob(const std::string& folder, const std::vector<std::string>& math,
              const std::vector<size_t>& which) {
  std::string job(eqn::kTexPreamble), lines;
  job += kJobMacros;
  job += "\\begin{document}\n";
  for (size_t k = 0; k < which.size(); ++k) {
    lines += MathLine(math[which[k]]) + "\n";
    job += "\\kelvoeqn{" + std::to_string(k + 1) + "}\n";
  }
  job += "\\end{document}\n";
  WriteFile(folder + "/equations.tex", lines);
  WriteFile(folder + "/job.tex", job);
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
  WriteJob(folder, math, which);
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

// Page ranges of PAGES to dvips processes side by side, PER_CHUNK pages each
// at least, one EPS per page into out/PREFIX<chunk>_<page>; EPS[k] gets page k+1.
std::string DvipsPages(const std::string& folder, size_t pages, const Options& o, size_t per_chunk,
                       const std::string& prefix, const std::vector<std::string>& extra,
                       std::vector<std::string>& eps) {
  size_t cores = o.jobs ? o.jobs : std::min(16u, std::max(1u, std::thread::hardware_concurrency()));
  size_t chunks = std::clamp<size_t>((pages + per_chunk - 1) / per_chunk, 1, cores);
  auto first_last = [&](size_t c) {  // chunk C's pages, 1-based
    return std::pair<size_t, size_t>{c * pages / chunks + 1, (c + 1) * pages / chunks};
  };
  std::vector<RunResult> runs(chunks);
  std::vector<std::thread> threads;
  std::filesystem::create_directories(folder + "/out");
  for (size_t c = 0; c < chunks; ++c) {
    auto [first, last] = first_last(c);
    std::vector<std::string> argv = {"dvips", "-R2", "-q", "-E", "-i", "-S", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-p", "=" + std::to_string(first), "-l", "=" + std::to_string(last),
                             "-o", "out/" + prefix + std::to_string(c) + "_", "job.dvi"});
    threads.emplace_back([&, c, argv] { runs[c] = RunTool(argv, folder, o.time_limit); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : runs)
    if (r.exit_code != 0) return Failure("dvips", r, o.time_limit);
  eps.assign(pages, {});
  for (size_t c = 0; c < chunks; ++c) {
    auto [first, last] = first_last(c);
    for (size_t k = first; k <= last; ++k) {
      std::string path = PageFile(folder + "/out", prefix + std::to_string(c) + "_", k - first + 1,
                                  last - first + 1, "");
      if (path.empty()) return "dvips wrote no page " + std::to_string(k);
      eps[k - 1] = ReadFile(path).value_or("");
    }
  }
  return {};
}

// The map dvips reads, with its fonts made resident; empty when it is not found.
std::string FindResidentMap(const std::string& folder, const Options& o) {
  auto found = RunTool({"kpsewhich", "-format=map", "psfonts.map"}, folder, o.time_limit);
  std::string path = found.output.substr(0, found.output.find('\n'));
  auto map = found.exit_code == 0 && !path.empty() ? ReadFile(path) : std::nullopt;
  return map ? ResidentMap(*map) : "";
}

// Puts each page's fonts into it, the pages shared out to a few threads.
bool AddFonts(std::vector<std::string>& eps, const std::map<std::string, std::string>& blocks) {
  std::atomic<bool> ok{true};
  OnFewThreads(eps.size(), [&](size_t k) {
    if (!ok) return;
    auto page = WithFonts(eps[k], blocks);
    if (page)
      eps[k] = std::move(*page);
    else
      ok = false;
  });
  return ok;
}

// Every page's EPS with its fonts from one dvips run of all the pages
// (Fonts.h): false, with EPS unset, on anything unforeseen.
bool SharedFonts(const std::string& folder, size_t pages, const Options& o, const std::string& map,
                 std::vector<std::string>& eps) {
  if (map.empty() || !WriteFile(folder + "/resident.map", map)) return false;
  RunResult whole;
  std::thread fonts([&] {
    whole = RunTool({"dvips", "-R2", "-q", "-o", "fonts.ps", "job.dvi"}, folder, o.time_limit);
  });
  std::string failure = DvipsPages(folder, pages, o, 64, "r", {"-u", "+resident.map"}, eps);
  fonts.join();
  auto ps = whole.exit_code == 0 && failure.empty() ? ReadFile(folder + "/fonts.ps") : std::nullopt;
  if (!ps || !AddFonts(eps, FontBlocks(*ps))) return eps.clear(), false;
  return true;
}

// One EPS per page; when the fonts cannot be shared, dvips embeds them page
// by page, and since that costs a font subset each, over more processes.
std::string PageEps(const std::string& folder, size_t pages, const Options& o,
                    const std::string& map, std::vector<std::string>& eps) {
  if (SharedFonts(folder, pages, o, map, eps)) return {};
  return DvipsPages(folder, pages, o, 24, "c", {}, eps);
}

// The PDF of page K's EPS, by Ghostscript in a folder of its own (its
// temporary folder, the one it may write to besides its output); a failure
// when there is none.
std::string PdfOf(const std::string& folder, size_t k, Rendered& r, const Options& options) {
  std::string own = folder + "/out/g" + std::to_string(k);
  std::error_code ec;
  std::filesystem::create_directory(own, ec);
  if (ec || !WriteFile(own + "/q.eps", r.eps)) return "cannot write " + own + "/q.eps";
  auto gs = RunTool({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop",
                     "-sDEVICE=pdfwrite", "-o", "q.pdf", "q.eps"},
                    own, options.time_limit);
  if (gs.exit_code != 0) return Failure("gs", gs, options.time_limit);
  r.pdf = ReadFile(own + "/q.pdf").value_or("");
  return {};
}

// An output that is not what the chain writes for an equation: refused.
void RefuseOutput(Rendered& r, const std::string& problem) {
  r = Rendered{};
  r.refused = true;
  r.check = MakeRefusal(CheckKind::Output, problem);
  r.error = r.check->text;
}

// The bytes of each page in the asked formats, from the clean batch's DVI.
std::string Collect(const Batch& b, const Options& options, const std::string& map,
                    std::vector<Rendered>& out, const std::vector<size_t>& which) {
  std::vector<std::string> pages;
  std::string failure = PageEps(b.folder, which.size(), options, map, pages);
  if (!failure.empty()) return failure;
  if (options.formats & kSvg) {
    auto svg = RunTool(DvisvgmArgs(), b.folder, options.time_limit);
    if (svg.exit_code != 0) return Failure("dvisvgm", svg, options.time_limit);
  }
  // Every page is read and checked before Ghostscript runs on any.
  std::vector<std::string> problems(which.size());
  OnFewThreads(which.size(), [&](size_t k) {
    Rendered& r = out[which[k]];
    r.box = b.pages[k].box;
    r.eps = std::move(pages[k]);
    problems[k] = EpsProblem(r.eps);
    if (options.formats & kSvg) {
      r.svg = ReadFile(PageFile(b.folder + "/out", "s", k + 1, which.size(), ".svg")).value_or("");
      if (problems[k].empty()) problems[k] = SvgProblem(r.svg);
    }
  });
  for (size_t k = 0; k < which.size(); ++k) {
    Rendered& r = out[which[k]];
    if (!problems[k].empty()) {
      RefuseOutput(r, problems[k]);
      continue;
    }
    if (options.formats & kPdf) failure = PdfOf(b.folder, k + 1, r, options);
    if (!failure.empty()) return failure;
    r.ok = true;
  }
  return {};
}

// Renders the equations WHICH; a batch TeX is unhappy with is split: those
// that erred alone, the rest together again, until every one is settled.
class Renderer {
 public:
  Renderer(const std::vector<std::string>& math, const Options& options, const std::string& temp,
           std::vector<Rendered>& out)
      : math_(math), options_(options), temp_(temp), out_(out) {}

  // Typesets the equations WHICH into their places of OUT.
  void Run(const std::vector<size_t>& which) {
    // found while TeX runs: the map does not depend on the equations
    resident_map_ = std::async(std::launch::async, FindResidentMap, temp_, options_).share();
    settled_ = math_.size() - which.size();
    if (!which.empty()) Resolve(which);
  }

 private:
  void Resolve(const std::vector<size_t>& which) {
    size_t base = settled_;
    Batch b =
        RunBatch(temp_ + "/run" + std::to_string(++runs_), math_, which, options_, [&](size_t n) {
          if (options_.progress) options_.progress(std::min(base + n, math_.size()), math_.size());
        });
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
      Resolve({which.begin(), which.begin() + half});
      return Resolve({which.begin() + half, which.end()});
    }
    for (size_t s : suspects) Resolve({s});
    if (!rest.empty()) Resolve(rest);
  }

  void Accept(const Batch& b, const std::vector<size_t>& which) {
    std::string failure = Collect(b, options_, resident_map_.get(), out_, which);
    if (!failure.empty())
      for (size_t i : which) {
        out_[i] = Rendered{};
        out_[i].error = failure;
      }
    // dvips gives all the pages of a run the prologue one page needs: an
    // output refused in a batch is made again alone, to be its own.
    std::vector<size_t> again;
    for (size_t i : which)
      if (which.size() > 1 && out_[i].check && out_[i].check->kind == CheckKind::Output)
        again.push_back(i);
    settled_ += which.size() - again.size();
    for (size_t i : again) Resolve({i});
  }

  void Refuse(const Batch& b, const std::vector<size_t>& which) {
    for (size_t k = 0; k < which.size(); ++k) {
      const std::string& e = b.pages[k].error;
      out_[which[k]].error = !e.empty() ? e : b.failure;
      out_[which[k]].refused = !e.empty() && !b.timed_out;
      out_[which[k]].check = b.pages[k].check;
    }
    settled_ += which.size();
  }

  const std::vector<std::string>& math_;
  const Options& options_;
  std::string temp_;
  std::vector<Rendered>& out_;
  std::shared_future<std::string> resident_map_;
  size_t settled_ = 0, runs_ = 0;
};

}  // namespace

// Glyphs as paths, so no font is needed to show it; no special taken.
std::vector<std::string> DvisvgmArgs() {
  return {"dvisvgm", "--no-specials", "--no-fonts", "--page=1-", "--output=out/s%p.svg", "job.dvi"};
}

std::vector<Rendered> RenderEquations(const std::vector<std::string>& math,
                                      const Options& options) {
  std::vector<Rendered> out(math.size());
  std::vector<size_t> checked;  // the ones TeX is given
  for (size_t i = 0; i < math.size(); ++i) {
    if (auto refusal = CheckMath(math[i])) {
      out[i].refused = true;
      out[i].error = refusal->text;
      out[i].check = std::move(refusal);
    } else {
      checked.push_back(i);
    }
  }
  if (!checked.empty()) {
    TempDir temp(options.temp_parent);
    Renderer(math, options, temp.path(), out).Run(checked);
  }
  return out;
}

std::vector<Rendered> RenderWithoutCheck(const std::vector<std::string>& math,
                                         const Options& options) {
  std::vector<Rendered> out(math.size());
  std::vector<size_t> all(math.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (!all.empty()) {
    TempDir temp(options.temp_parent);
    Renderer(math, options, temp.path(), out).Run(all);
  }
  return out;
}

}  // namespace kelvo::render
