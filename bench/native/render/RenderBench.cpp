// kelvo_render_bench [INDEX.tsv]
// Renders folders of 100, 1,000 and 10,000 equations (RenderFolder: one EPS
// each and equations.json) and measures, for each size, against the same
// bodies:
//   - one latex + dvips run of one document holding them all;
//   - one latex + dvips -E pair per equation, run as a user would script it
//     (a pool of one worker a core, like xargs -P$(nproc)), for a sample,
//     extrapolated to the size.
// Each measurement runs in a process of its own, which reports its wall time,
// its processor time (its own and its children's: getrusage RUSAGE_SELF plus
// RUSAGE_CHILDREN) and the peak memory of its process tree (the largest
// ru_maxrss of itself and its children).
// The equations: the translator's output for a table of scripts below, and
// the TeX of INDEX.tsv's fourth column when given (the equation bench's
// index of a corpus), repeated with variations up to each size.
//   KELVO_BENCH_SIZES   sizes, comma separated (default 100,1000,10000)
//   KELVO_BENCH_RUNS    runs of each measurement below 10,000 equations, the best
//                       shown (default 3; sizes from 10,000 run once)
//   KELVO_BENCH_SAMPLE  equations of the per-equation sample (default 4 a core)
//   KELVO_BENCH_KEEP    a folder the EPS of each size are copied into (SIZE/NAME.eps),
//                       to compare the output of two builds byte for byte
#include <fcntl.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "Process.h"
#include "Tex.h"
#include "eqn/Translate.h"
#include "render/Folder.h"

namespace fs = std::filesystem;
using namespace kelvo::render;
using Clock = std::chrono::steady_clock;

namespace {

// Scripts of the equation language, of every construct the translator
// knows: its output is what the renderer is given.
const char* const kScripts[] = {
    "a over b",
    "{1} over {4} x+2",
    "x^2 over 2",
    "n choose k",
    "x sup 2 sub 1",
    "f' sub 1 sup 2",
    "30 deg",
    "C lsub n lsup 2",
    "sum from {k=1} to n a_k",
    "int from 0 to 3 f(x)dx",
    "oint dint tint",
    "lim from {n->inf} (1+1 over n)^n",
    "union from i A_i",
    "sqrt {x+1} + root 3 of {x+1}",
    "LEFT ( x RIGHT ) TIMES 2 LEQ 3",
    "LEFT | `x-a` RIGHT |",
    "left lceil x right rceil",
    "bigg ( x bigg )",
    "f LEFT ( x RIGHT ) = LEFT ( x-a RIGHT )  ^{2}",
    "pmatrix{1 & 0 # 0 & 1}",
    "dmatrix{a&b#c&d}",
    "cases{1 & x>0 # 0 & x<=0}",
    "eqalign{x &= 1 # y &= 2}",
    "bar {AB} + vec a + hat {xy}",
    "tilde x dot x ddot x",
    "arch {AB} + dyad {AB}",
    "rm A it B + bold alpha",
    "sin x + cos x + log x + ln x",
    "\"speed of light\"",
    "a le b ge c != d == e",
    "a -> b <- c <-> d => e",
    "a in A notin B subset C",
    "a times b div c +- d -+ e",
    "1 cdots n, inf, partial",
    "box{~~a~~}",
    "A buildrel = {def} B",
    "alpha beta gamma + Gamma + omega Omega",
    "pi r^2",
    "rmA(itg)\xEC\x9D\x98`\xEB\xB6\x80\xEB\xB6\x84`\xEC\x95\x95\xEB\xA0\xA5\xEC\x9D\x80",
    "P(X=k) = _{n} C _{k} p^k (1-p)^{n-k}",
    "x^2-5x+6=0",
    "f(x)={2x+1} over {x-3}",
    "lim_{x->inf} f(x)",
    "p LOR q -> sim r + 1,000 + ^3sqrt 8",
    "X= LEFT { x`left vert `a{le{x{le1 RIGHT }",
};

std::vector<std::string> ReadIndex(const std::string& path) {
  std::vector<std::string> math;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The third and fourth tabs enclose the TeX column. In "1, file, script, x^2, warning" with
    // tabs for the commas, c stands before x^2 and d after it. If there is no fourth tab, the
    // column runs to the end of the line.
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    size_t d = line.find('\t', c + 1);
    if (c != std::string::npos)
      math.push_back(line.substr(c + 1, d == std::string::npos ? d : d - c - 1));
  }
  return math;
}

// N bodies from BASE: copy r of an equation has its digits turned on by r
// (and past ten copies a term added), so no two are the same page.
std::vector<std::string> Bodies(const std::vector<std::string>& base, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    size_t r = i / base.size();
    std::string m = base[i % base.size()];
    for (char& c : m)
      if (c >= '0' && c <= '9') c = char('0' + (c - '0' + r) % 10);
    if (r >= 10) m = "{" + m + "}+" + std::to_string(r / 10);
    out.push_back(std::move(m));
  }
  return out;
}

// As the plug-in writes it: code page 949 (a character it lacks becomes ?), CR LF.
std::string Cp949Source(const std::string& math) {
  std::string in = "$" + math + "$", out(in.size() * 2 + 4, '\0');
  iconv_t cd = iconv_open("CP949//TRANSLIT", "UTF-8");
  char *src = in.data(), *dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  // The buffer was made larger than needed; dst_left says how much iconv left unused, and that
  // part is cut off before the line end is added.
  out.resize(out.size() - dst_left);
  return out + "\r\n";
}

// Serves both comparisons: all equations in one document, or a list of one. Every equation is a
// paragraph of its own, under the same preamble the translator's output is meant for.
std::string Document(const std::vector<std::string>& math) {
  std::string doc(kelvo::eqn::kTexPreamble);
  doc += "\\begin{document}\n";
  for (const auto& m : math) doc += "$" + m + "$\n\n";
  return doc + "\\end{document}\n";
}

struct Cost {
  double wall = 0, cpu = 0;  // seconds
  double peak_mb = 0;        // the largest resident set of the process tree
  bool ok = false;
  size_t count = 0;  // what the work reports (equations refused, pages made)
};

double Seconds(const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; }

// Runs WORK in a process of its own; its times and peak as it measures them.
Cost Measure(const std::function<size_t()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    size_t count = work();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    Cost c;
    c.ok = true, c.count = count;
    c.cpu = Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(children.ru_utime) +
            Seconds(children.ru_stime);
    c.peak_mb = std::max(self.ru_maxrss, children.ru_maxrss) / 1024.0;
    ssize_t w = write(fds[1], &c, sizeof c);
    _exit(w == sizeof c ? 0 : 1);
  }
  close(fds[1]);
  Cost c;
  ssize_t got = pid > 0 ? read(fds[0], &c, sizeof c) : -1;
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  close(fds[0]);
  c.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != sizeof c || !WIFEXITED(status) || WEXITSTATUS(status) != 0) c.ok = false;
  return c;
}

// The best wall and processor time of the runs, and the largest peak.
struct Best {
  Cost best;
  int runs = 0;
  void Add(const Cost& c) {
    if (!c.ok) return;
    if (!runs++) return void(best = c);
    best.wall = std::min(best.wall, c.wall);
    best.cpu = std::min(best.cpu, c.cpu);
    best.peak_mb = std::max(best.peak_mb, c.peak_mb);
  }
};

// The equations refused.
size_t RenderOnce(const std::string& documents) {
  auto report = RenderFolder(documents, {});
  if (!report) {
    std::fprintf(stderr, "render bench: %s\n", report.error().reason.c_str());
    _exit(1);
  }
  size_t refused = 0;
  for (const auto& [name, e] : report->entries) refused += !e.ok;
  return refused;
}

// latex then dvips on NAME.tex in the folder, as a user would run them.
bool LatexDvips(const std::string& folder, const std::string& name, bool eps) {
  auto latex = RunTool({"latex", "-no-shell-escape", "-interaction=batchmode", name + ".tex"},
                       folder, std::chrono::minutes(10));
  std::vector<std::string> dvips = {"dvips", "-q", "-o", name + (eps ? ".eps" : ".ps"),
                                    name + ".dvi"};
  if (eps) dvips.insert(dvips.begin() + 2, "-E");
  auto ps = RunTool(dvips, folder, std::chrono::minutes(10));
  return latex.exit_code == 0 && ps.exit_code == 0;
}

// NAMES compiled one pair each by WORKERS workers taking them in turn; the
// ones that failed.
size_t Pool(const std::string& folder, const std::vector<std::string>& names, unsigned workers) {
  std::atomic<size_t> next{0}, failed{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t k; (k = next++) < names.size();) failed += !LatexDvips(folder, names[k], true);
    });
  for (auto& t : pool) t.join();
  return failed;
}

size_t EnvSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max<long>(1, std::atol(v)) : fallback;
}

std::vector<size_t> Sizes() {
  const char* v = std::getenv("KELVO_BENCH_SIZES");
  std::vector<size_t> sizes;
  std::stringstream in(v && *v ? v : "100,1000,10000");
  for (std::string item; std::getline(in, item, ',');)
    if (long n = std::atol(item.c_str()); n > 0) sizes.push_back(n);
  return sizes;
}

std::string Figures(const Cost& c) {
  char s[128];
  std::snprintf(s, sizeof s, "wall %7.2f s, CPU %7.2f s, peak %6.1f MB", c.wall, c.cpu, c.peak_mb);
  return s;
}

const char* Met(bool ok) { return ok ? "met" : "NOT met"; }

// The machine's load, which the figures depend on (it is shared).
std::string Load() {
  std::string l = ReadFile("/proc/loadavg").value_or("?");
  return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

// What a side wrote: its files' count and bytes, and the pages of a PostScript file.
struct Output {
  size_t files = 0, bytes = 0, pages = 0;
};

Output Written(const std::string& folder, const std::string& suffix) {
  Output o;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix))
      continue;
    ++o.files, o.bytes += e.file_size(ec);
    if (suffix != ".ps") continue;
    const std::string ps = ReadFile(e.path().string()).value_or("");
    for (size_t at = ps.find("\n%%Page: "); at != std::string::npos; at = ps.find("\n%%Page: ", at + 1))
      ++o.pages;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> base;
  for (const char* s : kScripts) base.push_back(kelvo::eqn::ToTex(s));
  size_t from_index = 0;
  if (argc > 1) {
    auto more = ReadIndex(argv[1]);
    from_index = more.size();
    base.insert(base.end(), more.begin(), more.end());
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t runs = EnvSize("KELVO_BENCH_RUNS", 3);
  const size_t sample = EnvSize("KELVO_BENCH_SAMPLE", 4 * cores);
  std::printf("equations: %zu of the table%s%zu of the index, repeated with variations; %u cores\n",
              base.size() - from_index, from_index ? " and " : ", ", from_index, cores);
  TempDir work("");
  Cost last_renderer, last_tex, last_parallel;
  size_t last_size = 0;
  for (size_t n : Sizes()) {
    auto math = Bodies(base, n);
    std::string documents = work.path() + "/documents", single = work.path() + "/single",
                each = work.path() + "/each";
    std::string before = documents + "/Kelvo Transform/Before";
    fs::remove_all(documents), fs::remove_all(single), fs::remove_all(each);
    fs::create_directories(before), fs::create_directories(single), fs::create_directories(each);
    for (size_t i = 0; i < n; ++i)
      WriteFile(before + "/eqn-2026121800000_" + std::to_string(i + 1) + ".tex",
                Cp949Source(math[i]));
    WriteFile(single + "/all.tex", Document(math));
    const size_t s = std::min(sample, n);
    std::vector<std::string> names;
    for (size_t i = 0; i < s; ++i) {
      names.push_back("one" + std::to_string(i + 1));
      WriteFile(each + "/" + names.back() + ".tex", Document({math[i * n / s]}));
    }
    Best renderer, tex;
    size_t refused = 0;
    const size_t times = n >= 10000 ? 1 : runs;
    for (size_t r = 0; r < times; ++r) {  // in turn, so both see the same machine
      fs::remove_all(documents + "/Kelvo Transform/After");
      Cost c = Measure([&] { return RenderOnce(documents); });
      refused = c.count;
      renderer.Add(c);
      tex.Add(Measure([&] { return LatexDvips(single, "all", false) ? 0 : 1; }));
    }
    Cost pool = Measure([&] { return Pool(each, names, cores); });
    if (!renderer.runs || !tex.runs || !pool.ok) {
      std::fprintf(stderr, "render bench: a measurement at %zu equations failed\n", n);
      return 1;
    }
    const Cost& rc = renderer.best;
    const Cost& tc = tex.best;
    Cost parallel = pool;  // extrapolated to the size
    parallel.wall *= double(n) / s, parallel.cpu *= double(n) / s;
    Output eps = Written(documents + "/Kelvo Transform/After", ".eps");
    if (const char* keep = std::getenv("KELVO_BENCH_KEEP"); keep && *keep) {
      const fs::path to = fs::path(keep) / std::to_string(n);
      fs::remove_all(to), fs::create_directories(to);
      fs::copy(documents + "/Kelvo Transform/After", to, fs::copy_options::recursive);
    }
    Output ps = Written(single, ".ps");
    std::printf("\n%zu equations (%zu refused by TeX), best of %zu, load %s:\n", n, refused, times,
                Load().c_str());
    std::printf("  renderer (RenderFolder, EPS + equations.json): %s\n", Figures(rc).c_str());
    std::printf("  one latex + dvips of one document:             %s\n", Figures(tc).c_str());
    std::printf(
        "    (the renderer writes %zu EPS, %.1f MB, each with its fonts and its own bounding box;\n"
        "     the single run one PostScript file of %zu pages, %.1f MB, each font once)\n",
        eps.files, eps.bytes / 1e6, ps.pages, ps.bytes / 1e6);
    std::printf("  latex + dvips -E per equation, %2u in parallel: %s  (%zu of them, times %.0f)\n",
                cores, Figures(parallel).c_str(), s, double(n) / s);
    std::printf(
        "  renderer/TeX: wall %.2fx, CPU %.2fx, peak %.2fx; per-equation in parallel/renderer: "
        "wall %.1fx\n",
        rc.wall / tc.wall, rc.cpu / tc.cpu, rc.peak_mb / tc.peak_mb, parallel.wall / rc.wall);
    last_renderer = rc, last_tex = tc, last_parallel = parallel, last_size = n;
  }
  if (last_size) {
    double wall = last_renderer.wall / last_tex.wall, cpu = last_renderer.cpu / last_tex.cpu;
    double faster = last_parallel.wall / last_renderer.wall;
    std::printf("\naims at %zu equations:\n", last_size);
    std::printf("  wall at most 2x one latex + dvips run:  %.2fx  %s\n", wall, Met(wall <= 2));
    std::printf("  CPU at most 4x one latex + dvips run:   %.2fx  %s\n", cpu, Met(cpu <= 4));
    std::printf("  peak memory under 100 MB:               %.1f MB  %s\n", last_renderer.peak_mb,
                Met(last_renderer.peak_mb < 100));
    std::printf("  at least 10x faster than per-equation processes in parallel:  %.1fx  %s\n",
                faster, Met(faster >= 10));
  }
  return 0;
}
