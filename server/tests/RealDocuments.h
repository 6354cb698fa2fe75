// Real HML documents for the tests that take every one: the product's own
// sample exam always (equations, numbered questions, a table, notes and an
// embedded picture), and the shared corpus's when the build found it
// (KELVO_CORPUS_DIR; ./kelvo test says so once when it did not).
#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

namespace kelvo::server::test {

inline std::filesystem::path SampleExam() {
  return std::filesystem::path(KELVO_EXAMPLES) / "exam-sample.hml";
}

inline bool CorpusPresent() { return std::filesystem::is_directory(KELVO_CORPUS); }

// The corpus's .hml files in name order; none without a corpus.
inline std::vector<std::filesystem::path> CorpusDocuments() {
  std::vector<std::filesystem::path> found;
  if (!CorpusPresent()) return found;
  for (const auto& e : std::filesystem::directory_iterator(KELVO_CORPUS))
    if (e.path().extension() == ".hml") found.push_back(e.path());
  std::sort(found.begin(), found.end());
  return found;
}

// The sample exam first, then the corpus.
inline std::vector<std::filesystem::path> RealDocuments() {
  std::vector<std::filesystem::path> all{SampleExam()};
  for (auto& p : CorpusDocuments()) all.push_back(p);
  return all;
}

}  // namespace kelvo::server::test
