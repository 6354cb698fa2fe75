// The plug-in's work folders: every "<DOCUMENTS>/Kelvo Transform/Before/eqn-*.tex"
// rendered to "After/<same name>.eps", with After/equations.json beside them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/Result.h"
#include "render/Render.h"

namespace kelvo::render {

// What equations.json keeps of one equation, under its EPS name.
struct Entry {
  std::string source;  // the .tex file name
  std::string hash;    // of the source bytes and the preamble: unchanged means not rendered
                       // again; empty after a run that failed (time limit, no TeX)
  bool ok = false;
  Box box;
  std::string error;  // TeX's error when not ok
};

struct FolderReport {
  std::string before, after;             // the two folders
  std::map<std::string, Entry> entries;  // every source of Before, by EPS name
  size_t rendered = 0;                   // typeset in this call (ok or refused)
  size_t refused = 0;                    // of those, the ones refused
};

struct FolderOptions {
  Options render;                               // time limit, temporary folder, progress
  std::function<void(const std::string&)> say;  // a line for the terminal (may be empty)
};

// Renders the new and changed sources of the documents folder; an error
// when Before cannot be read (not found) or After cannot be written.
Result<FolderReport> RenderFolder(const std::string& documents, const FolderOptions& options);

// The math of a source file's bytes ("$...$" in code page 949, CR LF after),
// UTF-8 without the dollars; refused when it is not such a source.
Result<std::string> SourceMath(const std::string& bytes);

}  // namespace kelvo::render
