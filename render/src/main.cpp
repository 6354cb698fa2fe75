// kelvo-render DOCUMENTS_DIR
// kelvo-render preview --story STORY.txt --documents DOCUMENTS_DIR --out preview.pdf
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "render/Folder.h"
#include "render/Preview.h"

namespace {

// Printed to stderr with exit status 2 when the arguments fit neither form; a run that starts and
// then fails ends with status 1.
constexpr const char* kUsage =
    "usage: kelvo-render DOCUMENTS_DIR\n"
    "       kelvo-render preview --story STORY.txt --documents DOCUMENTS_DIR --out PREVIEW.pdf\n"
    "                            [--structure KINDS.txt]\n";

void Say(const std::string& line) { std::fprintf(stderr, "kelvo-render: %s\n", line.c_str()); }

// One progress line per tenth of a long folder.
kelvo::render::Progress ProgressLines() {
  // The lambda is not mutable, so the count it updates sits behind a shared pointer, and copies of
  // the lambda share it.
  auto last = std::make_shared<size_t>(0);
  return [last](size_t done, size_t total) {
    // With 200 equations the step is 20: lines come at 20, 40 and so on. Fewer than 50 give none.
    if (total < 50 || done < *last + total / 10) return;
    *last = done;
    Say("typeset " + std::to_string(done) + " of " + std::to_string(total));
  };
}

kelvo::render::FolderOptions FolderOptions() {
  kelvo::render::FolderOptions o;
  o.say = Say;
  o.render.progress = ProgressLines();
  return o;
}

// Counts refusals of earlier runs too, since it goes by the entries and not by this run's
// r.refused.
size_t Refused(const kelvo::render::FolderReport& r) {
  size_t refused = 0;
  for (const auto& [name, e] : r.entries) refused += !e.ok;
  return refused;
}

// Each equation counted once: refused (now or before), rendered now, or
// rendered before and unchanged.
std::string Summary(const kelvo::render::FolderReport& r) {
  // r.rendered includes this run's refusals. With 10 entries, 3 refused in all, r.rendered 4 and
  // r.refused 1, this gives 3 rendered and 4 unchanged.
  size_t refused = Refused(r), now = r.rendered - r.refused;
  std::string counts = std::to_string(now) + " rendered, " +
                       std::to_string(r.entries.size() - refused - now) + " unchanged";
  if (refused) counts = std::to_string(refused) + " refused (listed above), " + counts;
  return std::to_string(r.entries.size()) + " equations in " + r.after + ": " + counts;
}

// Every refused source gets its line, those refused by an earlier run too.
void ListEarlierRefusals(const kelvo::render::FolderReport& r, const std::vector<std::string>& said) {
  for (const auto& [name, e] : r.entries) {
    if (e.ok) continue;
    bool listed = false;
    // The colon ends the name, so a source is not taken as listed because a longer name begins
    // with it.
    for (const auto& line : said) listed |= line.rfind(e.source + ":", 0) == 0;
    if (!listed) Say(e.source + ": refused by an earlier run, unchanged since: " + e.error);
  }
}

int Folder(const std::string& documents) {
  auto options = FolderOptions();
  auto said = std::make_shared<std::vector<std::string>>();
  // Replaces the plain Say, so that ListEarlierRefusals can tell which sources this run has
  // already reported.
  options.say = [said](const std::string& line) {
    said->push_back(line);
    Say(line);
  };
  auto report = kelvo::render::RenderFolder(documents, options);
  if (!report) return Say(report.error().reason), 1;
  // Has to come before Summary, whose "listed above" points at these lines.
  ListEarlierRefusals(*report, *said);
  Say(Summary(*report));
  return Refused(*report) ? 1 : 0;
}

int Preview(int argc, char** argv) {
  kelvo::render::PreviewRequest req;
  // Takes option and value in pairs; a last option without its value is left over for the parity
  // test below.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--story")
      req.story = argv[i + 1];
    else if (opt == "--documents")
      req.documents = argv[i + 1];
    else if (opt == "--out")
      req.pdf = argv[i + 1];
    else if (opt == "--structure")
      req.structure = argv[i + 1];
    else
      return std::fputs(kUsage, stderr), 2;
  }
  // Program name, "preview" and whole pairs make argc even. --structure may be missing, the other
  // three may not.
  if (argc % 2 != 0 || req.story.empty() || req.documents.empty() || req.pdf.empty())
    return std::fputs(kUsage, stderr), 2;
  auto report = kelvo::render::RenderFolder(req.documents, FolderOptions());
  if (!report) return Say(report.error().reason), 1;
  auto made = kelvo::render::MakePreview(req, *report, Say);
  if (!made) return Say(made.error().reason), 1;
  Say(Summary(*report));
  Say("preview: " + made->pdf + " (" + std::to_string(made->equations) +
      " equations typeset), first page " + made->png);
  // Refused equations leave the status at 0 here, unlike in Folder.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Tested first, so a documents folder called "preview" has to be given as ./preview.
    if (argc >= 2 && std::strcmp(argv[1], "preview") == 0) return Preview(argc, argv);
    if (argc != 2 || argv[1][0] == '-') return std::fputs(kUsage, stderr), 2;
    return Folder(argv[1]);
  } catch (const std::exception& e) {
    Say(e.what());
    return 1;
  }
}
