// kelvo_render_bench INDEX.tsv [RUNS] [SAMPLE]
// INDEX.tsv: the equation bench's index, TeX in its fourth column. Times
// RenderFolder on a Before folder of those equations against one latex +
// dvips run of one document holding them all (RUNS of each in turn, after
// one untimed of each so both start warm; best and median),
// and against one latex + dvips -E pair per equation for SAMPLE of them.
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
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

// Takes a copy, so sorting leaves the caller's run order alone. An even count averages the two
// middle values: 2, 4, 6 and 8 give 5. The list must not be empty, which main ensures with at
// least one run.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double TimeFolder(const std::string& documents, size_t& refused) {
  // Clears the output of the run before, so that each run starts from the same state. This happens
  // before the clock starts.
  fs::remove_all(documents + "/Kelvo Transform/After");
  std::string why;
  auto t0 = Clock::now();
  auto report = RenderFolder(documents, {}, why);
  double s = Seconds(t0);
  if (!report) throw std::runtime_error(why);
  // Set afresh in each run, so main prints the count of the last run and not a sum.
  refused = 0;
  for (const auto& [name, e] : report->entries) refused += !e.ok;
  return s;
}

// latex then dvips on NAME.tex in the folder, as a user would run them.
double TimeLatexDvips(const std::string& folder, const std::string& name, bool eps) {
  // The clock covers both tools, including the start of each process. Each gets a limit of five
  // minutes.
  auto t0 = Clock::now();
  auto latex = RunTool({"latex", "-no-shell-escape", "-interaction=batchmode", name + ".tex"},
                       folder, std::chrono::minutes(5));
  std::vector<std::string> dvips = {"dvips", "-q", "-o", name + (eps ? ".eps" : ".ps"),
                                    name + ".dvi"};
  // Puts -E after -q, giving dvips -q -E -o NAME.eps NAME.dvi.
  if (eps) dvips.insert(dvips.begin() + 2, "-E");
  auto ps = RunTool(dvips, folder, std::chrono::minutes(5));
  double s = Seconds(t0);
  // A failure is only reported; the time is still returned and enters the results.
  if (latex.exit_code != 0 || ps.exit_code != 0)
    std::fprintf(stderr, "render bench: %s did not compile cleanly\n", name.c_str());
  return s;
}

// Serves both comparisons: all equations in one document, or a list of one. Every equation is a
// paragraph of its own, under the same preamble the translator's output is meant for.
std::string Document(const std::vector<std::string>& math) {
  std::string doc(kelvo::eqn::kTexPreamble);
  doc += "\\begin{document}\n";
  for (const auto& m : math) doc += "$" + m + "$\n\n";
  return doc + "\\end{document}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return std::fputs("usage: kelvo_render_bench INDEX.tsv [RUNS] [SAMPLE]\n", stderr), 2;
  auto math = ReadIndex(argv[1]);
  // Text that is no number reads as 0 and is raised to 1, so there is always a timed run.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // The sample cannot exceed the number of equations. An empty index makes it 0, and the next line
  // leaves before anything is divided by it.
  size_t sample = std::min<size_t>(argc > 3 ? std::max(1, std::atoi(argv[3])) : 20, math.size());
  if (math.empty()) return std::fputs("render bench: no equations\n", stderr), 1;
  TempDir work("");
  std::string documents = work.path() + "/documents", single = work.path() + "/single";
  fs::create_directories(documents + "/Kelvo Transform/Before");
  fs::create_directories(single);
  for (size_t i = 0; i < math.size(); ++i)
    WriteFile(
        documents + "/Kelvo Transform/Before/eqn-2026121800000_" + std::to_string(i + 1) + ".tex",
        Cp949Source(math[i]));
  WriteFile(single + "/all.tex", Document(math));
  std::vector<double> folder, one_run;
  double per_eq = 0;
  size_t refused = 0;
  // Pass -1 is the untimed one, so the loop runs once more than runs says. Folder and single
  // document alternate, and a change in machine load falls on both.
  for (int r = -1; r < runs; ++r) {
    double f = TimeFolder(documents, refused), o = TimeLatexDvips(single, "all", false);
    if (r >= 0) folder.push_back(f), one_run.push_back(o);
  }
  for (size_t i = 0; i < sample; ++i) {
    std::string name = "one" + std::to_string(i + 1);
    // Spreads the sample evenly over the index: 20 out of 100 equations takes numbers 0, 5, 10 up
    // to 95, not just the first 20, which might all be alike.
    WriteFile(single + "/" + name + ".tex", Document({math[i * math.size() / sample]}));
    per_eq += TimeLatexDvips(single, name, true);
  }
  // Scales the sample up to the whole set: 20 equations in 10 s are 0.5 s each, so 1000 would take
  // about 500 s.
  double per_process = per_eq / sample * math.size();
  double best_folder = *std::min_element(folder.begin(), folder.end());
  double best_one = *std::min_element(one_run.begin(), one_run.end());
  std::printf("equations: %zu (%zu refused by TeX)\n", math.size(), refused);
  std::printf("folder render (one EPS each, equations.json): best %.2f s, median %.2f s of %d\n",
              best_folder, Median(folder), runs);
  std::printf("one latex + dvips of one document: best %.2f s, median %.2f s of %d\n", best_one,
              Median(one_run), runs);
  // The second figure divides one median by the other; it is not the median of the ratios of
  // single runs.
  std::printf("folder/single = %.2fx best, %.2fx median (aim: 1.5x at most)\n",
              best_folder / best_one, Median(folder) / Median(one_run));
  std::printf(
      "one latex + dvips -E per equation: %.3f s each over %zu of them, so about %.1f s for %zu\n",
      per_eq / sample, sample, per_process, math.size());
  std::printf("per-process/folder = %.1fx (aim: 10x at least)\n", per_process / best_folder);
  return 0;
}
