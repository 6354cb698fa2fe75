// The TeX programs as the renderer runs them: no shell escape, nonstop
// mode, files read and written only in the working folder, long log lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Process.h"

namespace kelvo::render {

// The box of equation #1, read from eq/e#1.tex (WriteMathFile) by TeX's own
// \input (LaTeX's looks the name up several times): a runaway argument stops
// at the file's end, and no line end adds a space. Needs kEquationInput first.
#define KELVO_EQUATION_BOX "\\hbox{\\endlinechar=-1 \\kelvoinput eq/e#1.tex\\relax}"
inline constexpr const char* kEquationInput =
    "\\makeatletter\\let\\kelvoinput\\@@input\\makeatother\n";

// A math string as one line of TeX: "$" math "$", line breaks as spaces.
std::string MathLine(const std::string& math);

// Writes FOLDER/eq/e<N>.tex for a math string, its MathLine. The equations have a folder of their
// own: kpathsea reads the working folder at each lookup, and a crowded one slows TeX and dvips
// down.
bool WriteMathFile(const std::string& folder, size_t n, const std::string& math);

// latex on JOB.tex in the folder, then the job's log (empty when none).
struct LatexRun {
  RunResult run;
  std::string log;
};
LatexRun RunLatex(const std::string& folder, const std::string& job,
                  std::chrono::milliseconds limit,
                  std::function<void(std::string_view)> on_line = {});

// A program of the TeX toolchain (dvips, dvisvgm, gs) with the same environment.
RunResult RunTool(std::vector<std::string> argv, const std::string& folder,
                  std::chrono::milliseconds limit);

// The first "! ..." error of a log part, with its "l.N ..." context line.
std::string FirstError(const std::vector<std::string>& lines, size_t from, size_t to);

// Why a run went wrong, for a message: the time limit, no start, or its status.
std::string Failure(const std::string& program, const RunResult& r,
                    std::chrono::milliseconds limit);

std::vector<std::string> SplitLines(const std::string& text);

// The pages of one stream of dvips -i, each "%!PS-Adobe-..." through
// "%%EOF" and its line end; empty unless there are PAGES of them exactly (a
// page whose own text looked like a boundary would make one more).
std::vector<std::string> SplitPages(const std::string& stream, size_t pages);

// dvips -E -i -S 1 (EXTRA after those) of pages FIRST..LAST (1-based) of
// FOLDER/job.dvi, each read as it is written: the name of each page
// (FOLDER/out/PREFIX<nnn>) is a link to one FIFO this call reads, so no
// file is made, read back and removed a page. PAGES[k] gets page FIRST+k;
// FAILURE why dvips failed. False, with nothing given, when it cannot be
// done so (no FIFO here, the stream does not split into the pages): the
// caller then has dvips write the files. Its names are gone when it returns.
bool DvipsStream(const std::string& folder, size_t first, size_t last,
                 std::chrono::milliseconds limit, const std::string& prefix,
                 const std::vector<std::string>& extra,
                 std::vector<std::optional<std::string>>& pages, std::string& failure);

}  // namespace kelvo::render
