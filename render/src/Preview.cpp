#include "render/Preview.h"

#include <filesystem>
#include <vector>

#include "Files.h"
#include "Tex.h"
#include "eqn/Translate.h"
#include "text/Utf8.h"
#include "render/TexCheck.h"

namespace fs = std::filesystem;

namespace kelvo::render {
namespace {

// Each equation gets a named destination "kelvo-eqn-N" in the PDF (so a
// reader, or a test, can find where it stands) and the box the EPS has.
//
// \kelvoeqn starts the paragraph itself (\leavevmode): at a paragraph's start
// it would otherwise stand as a line of its own. \kelvowide sets an equation
// wider than the line as breakable math (after its relations and operators);
// \kelvofit scales one that cannot break to the line's width. Lines are
// stretched rather than let out past the margin.
constexpr const char* kPreviewSetup =
    "\\usepackage[dvips,a4paper,margin=20mm]{geometry}\n"
    "\\usepackage{graphicx}\n"
    "\\setlength\\parindent{0pt}\n"
    "\\setlength\\parskip{0.4\\baselineskip}\n"
    "\\pagestyle{empty}\n"
    "\\sloppy\\setlength\\emergencystretch{3em}\n"
    "\\newcommand\\kelvodest[1]{\\special{ps:[ /Dest /kelvo-eqn-#1 /View [/XYZ null null null] "
    "/DEST pdfmark}}\n"
    "\\newcommand\\kelvoeqn[1]{\\leavevmode\\kelvodest{#1}" KELVO_EQUATION_BOX "}\n"
    "\\newcommand\\kelvowide[1]{\\leavevmode\\kelvodest{#1}"
    "{\\endlinechar=-1 \\kelvoinput eq/e#1.tex\\relax}}\n"
    "\\newcommand\\kelvofit[1]{\\leavevmode\\kelvodest{#1}"
    "\\resizebox{\\linewidth}{!}{" KELVO_EQUATION_BOX "}}\n"
    "\\newcommand\\kelvotab{\\hspace{2em}}\n"
    "\\newcommand\\kelvofitbox[1]{\\setbox0\\hbox{#1}\\ifdim\\wd0>\\linewidth"
    "\\resizebox{\\linewidth}{!}{\\box0}\\else\\box0\\fi}\n";

// The text width of the page above, in TeX points: A4 less two 20 mm margins.
constexpr double kLineWidth = (210.0 - 40.0) / 25.4 * 72.27;

// Story characters TeX would read as markup, written as text.
struct Escape {
  char c;
  const char* tex;
};
// A character not listed here goes into the TeX as it is.
constexpr Escape kEscapes[] = {
    {'\\', "\\textbackslash{}"},
    {'{', "\\{"},
    {'}', "\\}"},
    {'$', "\\$"},
    {'&', "\\&"},
    {'#', "\\#"},
    {'^', "\\^{}"},
    {'_', "\\_"},
    {'%', "\\%"},
    {'~', "\\textasciitilde{}"},
    {'<', "\\textless{}"},
    {'>', "\\textgreater{}"},
    {'|', "\\textbar{}"},
    {'"', "{\\ttfamily\\char34}"},
    {'-', "-{}"},  // no -- or --- ligatures
};

// The ideographic space (U+3000) is a blank as wide as a Hangul syllable;
// the Korean fonts' TeX setup drops it, so it is set as that space.
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// Works through the input one character at a time and never looks at its own output, so the
// backslashes it adds are not escaped again: "a_b" gives "a\_b".
std::string TexText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (text.compare(i, kIdeographicSpace.size(), kIdeographicSpace) == 0) {
      out += "\\hspace{1em}";
      // The loop adds one more, which moves past all three bytes.
      i += kIdeographicSpace.size() - 1;
      continue;
    }
    const char* tex = nullptr;
    for (const auto& e : kEscapes)
      if (e.c == c) tex = e.tex;
    if (tex)
      out += tex;
    else if (static_cast<unsigned char>(c) >= 0x20 || c < 0)
      out += c;
  }
  return out;
}

class Writer {
 public:
  Writer(const FolderReport& report, const std::string& folder,
         const std::function<void(const std::string&)>& say)
      : report_(report), folder_(folder), say_(say) {}

  // One cell or paragraph, its line breaks (LF) kept: a cell stacks its
  // lines under its first, which sits on the row's line; a paragraph breaks
  // them.
  std::string Lines(std::string_view s, bool cell, bool whole = true) {
    std::string out;
    size_t lines = 0;
    for (size_t start = 0;; ++lines) {
      size_t end = std::min(s.find('\n', start), s.size());
      std::string line = Inline(s.substr(start, end - start), whole && !cell && start == 0 && end == s.size());
      if (lines) out += cell ? "\\\\" : "\\\\\n";
      out += line.empty() ? "\\mbox{}" : line;
      if (end == s.size()) break;
      start = end + 1;
    }
    return cell && lines ? "\\begin{tabular}[t]{@{}l@{}}" + out + "\\end{tabular}" : out;
  }

  // Text with placeholders set as equations. An equation touching a letter
  // or digit gets a thin space on that side, as the word processor sets it;
  // two equations side by side may break between them. An equation alone in
  // its paragraph is set in display style.
  std::string Inline(std::string_view s, bool alone_allowed = false) {
    std::string out;
    size_t i = 0;
    bool after_equation = false;
    for (size_t open = s.find("<<eqn-"); open != s.npos; open = s.find("<<eqn-", i)) {
      size_t close = s.find(".eps>>", open);
      if (close == s.npos) break;
      std::string_view before = s.substr(i, open - i);
      if (after_equation && before.empty()) out += "\\allowbreak";
      if (after_equation && !before.empty() && IsAlnum(before.front())) out += "\\,";
      out += TexText(before);
      if (!before.empty() && IsAlnum(before.back())) out += "\\,";
      bool alone = alone_allowed && Blank(s.substr(0, open)) && Blank(s.substr(close + 6));
      out += Equation(std::string(s.substr(open + 2, close + 4 - open - 2)), alone);
      i = close + 6;
      after_equation = true;
    }
    std::string_view rest = s.substr(i);
    if (after_equation && !rest.empty() && IsAlnum(rest.front())) out += "\\,";
    return out + TexText(rest);
  }

  size_t equations() const { return count_; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  static bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  static bool Blank(std::string_view s) { return s.find_first_not_of(" ") == s.npos; }

  std::string Equation(const std::string& name, bool alone) {
    auto it = report_.entries.find(name);
    std::string why = it == report_.entries.end() ? "no source in " + report_.before
                      : !it->second.ok            ? "TeX refused it"
                                                  : "";
    std::optional<std::string> math;
    if (why.empty()) {
      // Read again, so checked again: the file may have changed since it rendered.
      auto bytes = ReadFile(report_.before + "/" + it->second.source);
      if (!bytes) {
        why = "its source cannot be read";
      } else if (auto source = SourceMath(*bytes)) {
        math = std::move(*source);
      } else {
        why = source.error().reason;
      }
      if (auto refusal = math ? CheckMath(*math) : std::nullopt) {
        why = refusal->text;
        math.reset();
      }
    }
    if (!math) {
      if (say_) say_("preview: <<" + name + ">> stays as text: " + why);
      return "\\texttt{" + TexText("<<" + name + ">>") + "}";
    }
    std::string n = std::to_string(++count_);
    WriteMathFile(folder_, count_, alone ? "\\displaystyle " + *math : *math);
    if (it->second.box.width <= kLineWidth || alone) {
      if (it->second.box.width > kLineWidth) return Fitted(name, n);
      return "\\kelvoeqn{" + n + "}";
    }
    if (Breakable(*math)) return "\\kelvowide{" + n + "}";
    return Fitted(name, n);
  }

  std::string Fitted(const std::string& name, const std::string& n) {
    notes_.push_back("preview: <<" + name + ">> is wider than the line and cannot break: scaled down to fit");
    if (say_) say_(notes_.back());
    return "\\kelvofit{" + n + "}";
  }

  // TeX breaks inline math after a relation or a binary operator of its
  // outer level only (not inside braces or \left...\right).
  static bool Breakable(const std::string& math) {
    int depth = 0;
    for (size_t i = 0; i < math.size(); ++i) {
      char c = math[i];
      if (c == '\\') {
        if (math.compare(i + 1, 4, "left") == 0) ++depth;
        if (math.compare(i + 1, 5, "right") == 0) --depth;
        ++i;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
      } else if (depth == 0 && i > 0 && (c == '=' || c == '+' || c == '-' || c == '<' || c == '>')) {
        return true;
      }
    }
    return false;
  }

  const FolderReport& report_;
  std::string folder_;
  const std::function<void(const std::string&)>& say_;
  size_t count_ = 0;
  std::vector<std::string> notes_;
};

// "a" CR LF "b" gives two paragraphs, and two CRs in a row leave an empty one between them. A
// final CR opens a paragraph that stays empty and is dropped, so an empty story gives none.
std::vector<std::string> Paragraphs(const std::string& story) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < story.size(); ++i) {
    char c = story[i];
    if (c != '\r') {
      out.back() += c;
      continue;
    }
    out.emplace_back();  // CR or CR LF ends a paragraph; LF alone breaks a line
    if (i + 1 < story.size() && story[i + 1] == '\n') ++i;
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Empty cells are kept, so the columns stay in line: "a", two tabs and "b" give three cells.
std::vector<std::string> Cells(const std::string& paragraph) {
  std::vector<std::string> cells(1);
  for (char c : paragraph) {
    if (c == '\t')
      cells.emplace_back();
    else
      cells.back() += c;
  }
  return cells;
}

// Table rows that follow each other make one table, a row each; a table
// wider than the line is scaled down to it.
std::string Table(Writer& w, const std::vector<std::string>& rows) {
  size_t columns = 0;
  for (const auto& r : rows) columns = std::max(columns, Cells(r).size());
  std::string tex = "\\kelvofitbox{\\begin{tabular}{" + std::string(columns, 'l') + "}\n";
  for (const auto& r : rows) {
    auto cells = Cells(r);
    for (size_t k = 0; k < cells.size(); ++k) tex += (k ? " & " : "") + w.Lines(cells[k], true);
    tex += " \\\\\n";
  }
  return tex + "\\end{tabular}}\n\n";
}

// A paragraph whose TABs align text (a number's head, columns of choices):
// each TAB a fixed blank, the paragraph broken into lines as any other.
std::string TabbedParagraph(Writer& w, const std::string& paragraph) {
  std::string tex;
  auto pieces = Cells(paragraph);
  for (size_t k = 0; k < pieces.size(); ++k) tex += (k ? "\\kelvotab " : "") + w.Lines(pieces[k], false, false);
  return tex;
}

std::string Document(Writer& w, const std::string& story, const std::vector<char>& kinds) {
  std::string tex(eqn::kTexPreamble);
  tex += kEquationInput;
  tex += kPreviewSetup;
  tex += "\\begin{document}\n";
  auto paragraphs = Paragraphs(story);
  // Only the job's structure tells a table row from a paragraph aligned by
  // TABs; without it no paragraphs are joined into a table.
  auto row = [&](size_t i) { return i < kinds.size() && kinds[i] == 'r'; };
  for (size_t i = 0; i < paragraphs.size();) {
    std::vector<std::string> rows;
    while (i < paragraphs.size() && row(i)) rows.push_back(paragraphs[i++]);
    if (!rows.empty()) {
      tex += Table(w, rows);
      continue;
    }
    const std::string& p = paragraphs[i++];
    tex += (p.find('\t') != std::string::npos ? TabbedParagraph(w, p) : w.Lines(p, false)) + "\n\n";
  }
  return tex + "\\end{document}\n";
}

// The kinds of the story's paragraphs from a structure file: one letter a
// paragraph in story order ('r' a table row, anything else not), the status
// line's first. Whatever else the line holds is ignored.
std::vector<char> ParagraphKinds(const std::string& structure) {
  std::vector<char> kinds;
  for (char c : structure)
    if (c != '\n' && c != '\r' && c != ' ') kinds.push_back(c);
  return kinds;
}

// "out.pdf" gives "out-1.png"; a name without the ending just gets "-1.png" added.
std::string PngBeside(const std::string& pdf) {
  std::string base = pdf.size() > 4 && pdf.compare(pdf.size() - 4, 4, ".pdf") == 0
                         ? pdf.substr(0, pdf.size() - 4)
                         : pdf;
  return base + "-1.png";
}

// latex, dvips, Ghostscript and pdftoppm in the folder; an empty string when all went well.
std::string Typeset(const std::string& folder, const Options& o,
                    const std::function<void(const std::string&)>& say) {
  auto latex = RunLatex(folder, "preview", o.time_limit);
  std::string first = FirstError(SplitLines(latex.log), 0, std::string::npos);
  // The DVI file decides, not the exit code, since latex can report errors and still write its
  // pages. Without one, the first error in the log explains more than the exit code, so it is
  // preferred.
  if (!fs::exists(folder + "/preview.dvi"))
    return "latex could not typeset the story: " +
           (first.empty() ? Failure("latex", latex.run, o.time_limit) : first);
  if (!first.empty() && say) say("preview: TeX complained but went on: " + first);
  // Each tool reads the file the one before it wrote, so the order is fixed and the first failure
  // ends the run. With -singlefile the picture is named "page.png", without a page number.
  const std::vector<std::vector<std::string>> steps = {
      {"dvips", "-R2", "-q", "-t", "a4", "-o", "preview.ps", "preview.dvi"},
      {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sPAPERSIZE=a4", "-o",
       "preview.pdf", "preview.ps"},
      {"pdftoppm", "-png", "-r", "100", "-f", "1", "-l", "1", "-singlefile", "preview.pdf",
       "page"}};
  for (const auto& argv : steps) {
    auto r = RunTool(argv, folder, o.time_limit);
    if (r.exit_code != 0) return Failure(argv[0], r, o.time_limit);
  }
  return {};
}

bool CopyOut(const std::string& from, const std::string& to) {
  auto bytes = ReadFile(from);
  return bytes && WriteFileAtomic(to, *bytes);
}

}  // namespace

Result<PreviewMade> MakePreview(const PreviewRequest& request, const FolderReport& report,
                                const std::function<void(const std::string&)>& say) {
  auto story = ReadFile(request.story);
  if (!story) return Error(ErrorKind::NotFound, "cannot read the story " + request.story);
  if (!text::ValidUtf8(*story))
    return Error(ErrorKind::Refused, request.story + " is not UTF-8 text");
  std::vector<char> kinds;
  if (!request.structure.empty()) {
    auto structure = ReadFile(request.structure);
    if (!structure)
      return Error(ErrorKind::NotFound, "cannot read the structure " + request.structure);
    kinds = ParagraphKinds(*structure);
  }
  auto made_temp = TempDir::Make(request.render.temp_parent);
  if (!made_temp) return made_temp.error();
  const TempDir& temp = *made_temp;
  Writer writer(report, temp.path(), say);
  WriteFile(temp.path() + "/preview.tex", Document(writer, *story, kinds));
  std::string why = Typeset(temp.path(), request.render, say);
  if (!why.empty()) return Error(ErrorKind::Internal, why);
  PreviewMade made{request.pdf, PngBeside(request.pdf), writer.equations(), writer.notes()};
  std::error_code ec;
  fs::path parent = fs::path(request.pdf).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (!CopyOut(temp.path() + "/preview.pdf", made.pdf) ||
      !CopyOut(temp.path() + "/page.png", made.png))
    return Error(ErrorKind::Internal, "cannot write " + made.pdf + " or " + made.png);
  return made;
}

}  // namespace kelvo::render
