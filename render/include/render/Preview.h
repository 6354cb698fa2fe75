// A preview of the converted page: the story as the plug-in inserted it,
// each "<<eqn-..._n.eps>>" placeholder replaced by its equation, typeset by
// the same TeX, as a PDF and a PNG of its first page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "render/Folder.h"

namespace kelvo::render {

struct PreviewRequest {
  std::string story;      // the story, UTF-8; CR, LF or CR LF end a paragraph, TAB separates cells
  std::string documents;  // the documents folder whose Kelvo Transform/Before holds the sources
  std::string pdf;        // where preview.pdf goes; the PNG goes beside it as <name>-1.png
  Options render;         // time limit, temporary folder
  // The job's paragraph kinds, a letter a paragraph ('r' a table row), or
  // empty: then no paragraphs are joined into a table.
  std::string structure;
};

struct PreviewMade {
  std::string pdf, png;
  size_t equations = 0;            // placeholders replaced by their equation
  std::vector<std::string> notes;  // what the preview changed to fit the page
};

// Typesets the story with the equations REPORT found rendered (a placeholder
// without one stays as text, and SAY tells which); the error says why it
// could not.
Result<PreviewMade> MakePreview(const PreviewRequest& request, const FolderReport& report,
                                const std::function<void(const std::string&)>& say);

}  // namespace kelvo::render
