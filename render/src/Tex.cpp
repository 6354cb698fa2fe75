/*
 * Runs latex and the other TeX programs in a working folder and turns what they leave into
 * strings: logs, PostScript pages and short error messages. RunLatex and RunTool both give Run a
 * command line with the same Environment. DvipsStream builds on RunTool: it links a FIFO under the
 * page names, reads it on a thread while dvips runs, then has SplitPages cut the stream. An
 * equation's WriteMathFile must come before the job that reads it, and FirstError takes a log
 * after SplitLines.
 */
#include "Tex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Files.h"

namespace kelvo::render {
namespace {

// The environment of every program of the chain, in FOLDER: its temporary
// folder is FOLDER (Ghostscript lets a file be written there even under
// -dSAFER, so not in the machine's shared one).
std::vector<std::string> Environment(const std::string& folder) {
  // The program starts inside FOLDER, so a relative "work" in TMPDIR would mean work/work there.
  // If no absolute path can be had, FOLDER goes in as given.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  return {
      "openin_any=p",   // no absolute paths or dot files read by \input
      "openout_any=p",  // \openout only inside the working folder
      "shell_escape=f",
      "max_print_line=100000",  // one log line per message, so markers are never cut
      "TMPDIR=" + (ec ? folder : absolute.string()),
  };
}

}  // namespace

RunResult RunTool(std::vector<std::string> argv, const std::string& folder,
                  std::chrono::milliseconds limit) {
  CommandLine command;
  command.argv = std::move(argv);
  command.cwd = folder;
  command.env_extra = Environment(folder);
  command.limit = limit;
  return Run(command);
}

LatexRun RunLatex(const std::string& folder, const std::string& job,
                  std::chrono::milliseconds limit, std::function<void(std::string_view)> on_line) {
  CommandLine command;
  // nonstopmode keeps TeX from waiting for an answer at an error, and -no-file-line-error keeps
  // errors in the "! ..." form FirstError looks for.
  command.argv = {"latex", "-no-shell-escape", "-interaction=nonstopmode", "-no-file-line-error",
               job + ".tex"};
  command.cwd = folder;
  command.env_extra = Environment(folder);
  command.limit = limit;
  command.on_line = std::move(on_line);
  LatexRun r{Run(command), {}};
  if (auto log = ReadFile(folder + "/" + job + ".log")) r.log = std::move(*log);
  return r;
}

std::vector<std::string> SplitPages(const std::string& stream, size_t pages) {
  static const std::string kEnd = "%%EOF\n";
  std::vector<std::string> out;
  size_t eol = stream.find('\n');
  if (stream.compare(0, 11, "%!PS-Adobe-") != 0 || eol == std::string::npos) return out;
  // A page's end and the stream's own first line together, so a lone "%%EOF" inside a page does
  // not split it.
  const std::string boundary = kEnd + stream.substr(0, eol + 1);
  size_t start = 0;
  // The cut falls before the header, which stays with the next page: three pages have two
  // boundaries, and the third page is added after the loop.
  for (size_t at; (at = stream.find(boundary, start)) != std::string::npos;) {
    if (out.size() == pages) return {};
    out.push_back(stream.substr(start, at + kEnd.size() - start));
    start = at + kEnd.size();
  }
  // A rest that does not end in "%%EOF" is a page cut short. The length is tested first because
  // the subtraction below it would wrap.
  if (stream.size() - start < kEnd.size() ||
      stream.compare(stream.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return {};
  out.push_back(stream.substr(start));
  if (out.size() != pages) out.clear();
  return out;
}

bool DvipsStream(const std::string& folder, size_t first, size_t last,
                 std::chrono::milliseconds limit, const std::string& prefix,
                 const std::vector<std::string>& extra,
                 std::vector<std::optional<std::string>>& pages, std::string& failure) {
  const size_t count = last - first + 1;
  const std::string base = folder + "/out/" + prefix, fifo = base + "fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0) return false;
  std::vector<std::string> names;
  names.reserve(count);
  bool linked = true;
  // Names count from 1 in this call, not from FIRST: pages 41 to 43 are PREFIX001 to PREFIX003.
  for (size_t k = 1; k <= count && linked; ++k) {
    char n[32];
    std::snprintf(n, sizeof n, "%03zu", k);
    names.push_back(base + n);
    linked = link(fifo.c_str(), names.back().c_str()) == 0;
  }
  // The last name was never linked, so unlink_all must not remove it.
  if (!linked) names.pop_back();
  auto unlink_all = [&] {
    for (const auto& n : names) unlink(n.c_str());
    unlink(fifo.c_str());
  };
  // Ours to read, and a writer of our own so that the stream does not end
  // between two of dvips' pages (it opens and closes each in turn).
  int rd = linked ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  int wr = rd >= 0 ? open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  // Back to blocking, so that the reader waits for data instead of stopping at EAGAIN.
  if (wr < 0 || fcntl(rd, F_SETFL, 0) != 0) {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
    unlink_all();
    return false;
  }
  std::string stream;
  stream.reserve(count * 1536);
  // Must run before dvips does: a FIFO holds little, and dvips would block on a full one while
  // this thread waits for it to finish. STREAM is the reader's alone until the join.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(rd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stream.append(buf, static_cast<size_t>(n));
    }
  });
  std::vector<std::string> argv = {"dvips", "-R2", "-q", "-E", "-i", "-S", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-p", "=" + std::to_string(first), "-l", "=" + std::to_string(last),
                           "-o", "out/" + prefix, "job.dvi"});
  auto run = RunTool(argv, folder, limit);
  close(wr);  // dvips' ends are closed: the reader reads what is left, then the end
  reader.join();
  close(rd);
  unlink_all();
  // True although dvips failed: false would send the caller on to the way with files.
  if (run.exit_code != 0) {
    failure = Failure("dvips", run, limit);
    return true;
  }
  auto split = SplitPages(stream, count);
  if (split.empty()) return false;
  // PAGES must come with at least COUNT elements; it is not resized here.
  for (size_t k = 0; k < count; ++k) pages[k] = std::move(split[k]);
  return true;
}

std::string MathLine(const std::string& math) {
  std::string line = "$";
  // One space for each byte, so "\r\n" gives two and the line is math.size() + 2 long, the sum
  // CheckMath holds against its limit.
  for (char c : math) line += (c == '\r' || c == '\n') ? ' ' : c;
  return line + "$";
}

bool WriteMathFile(const std::string& folder, size_t n, const std::string& math) {
  std::error_code ec;
  std::filesystem::create_directories(folder + "/eq", ec);
  return WriteFile(folder + "/eq/e" + std::to_string(n) + ".tex", MathLine(math));
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A last line end adds no empty line, but an inner one does: "a\r\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

std::string FirstError(const std::vector<std::string>& lines, size_t from, size_t to) {
  for (size_t i = from; i < to && i < lines.size(); ++i) {
    if (lines[i].rfind("! ", 0) != 0) continue;
    std::string error = lines[i].substr(2);
    static const std::string kRecent = "<recently read> ";
    // Looks at no more than the seven lines after the error, and the first context line found ends
    // the search, whether or not it is used.
    for (size_t j = i + 1; j < to && j < lines.size() && j < i + 8; ++j) {
      bool recent = lines[j].rfind(kRecent, 0) == 0;  // a token TeX looked ahead at
      if (lines[j].rfind("l.", 0) != 0 && !recent) continue;
      std::string context = lines[j].substr(recent ? kRecent.size() : 0, 160);
      while (!context.empty() && context.back() == ' ') context.pop_back();
      if (context.find("\\kelvoeqn") == std::string::npos)  // a line of the source, not of the job
        error += " (" + context + ")";
      break;
    }
    return error;
  }
  return {};
}

std::string Failure(const std::string& program, const RunResult& r,
                    std::chrono::milliseconds limit) {
  if (!r.started) return r.output;
  // Five characters of the seconds are kept: 1500 ms reads "1.500", 60000 ms "60.00".
  if (r.timed_out)
    return program + " did not finish within " +
           std::to_string(limit.count() / 1000.0).substr(0, 5) + " s";
  std::string tail = r.output.substr(r.output.size() > 300 ? r.output.size() - 300 : 0);
  return program + " failed (status " + std::to_string(r.exit_code) + "): " + tail;
}

}  // namespace kelvo::render
