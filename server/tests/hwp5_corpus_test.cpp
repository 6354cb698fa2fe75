// The HWP 5.0 reader on real documents (the shared corpus, when it is
// beside the project): its counts and equation scripts against the shared
// counter script's, the protected and broken ones refused with their kind,
// and its compound-file reader against libgsf's on every stream.
#include <gsf/gsf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "CompoundFile.h"
#include "Hwp5Document.h"
#include "Hwp5Model.h"
#include "NativeTest.h"
#include "text/Json.h"

namespace kelvo::hwp5::test {
namespace {

namespace fs = std::filesystem;

// Sorted, since a directory is listed in no set order and failures should come in the same order
// on each run. The error_code keeps a folder that does not exist from throwing: the list is then
// empty, and SKIP_WITHOUT_CORPUS turns that into a skip.
std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(KELVO_HWP_CORPUS, ec))
    if (e.path().extension() == ".hwp") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: from a
// helper it would leave the helper, and the test would run on.
#define SKIP_WITHOUT_CORPUS()                                                            \
  if (CorpusFiles().empty())                                                             \
  GTEST_SKIP() << "no HWP 5.0 corpus at " << KELVO_HWP_CORPUS << " (set KELVO_HWP_CORPUS_DIR)"

// The files the reader refuses, and with what.
const std::map<std::string, Refusal>& Refused() {
  // Keyed by bare file name. The counting test passes over these names and the refusal test checks
  // them, so a new corpus file that the reader refuses needs an entry here, or the counting test
  // fails on it.
  static const std::map<std::string, Refusal> m = {
      {"distribution_equation_spec.hwp", Refusal::Distribution},
      {"distribution_notice.hwp", Refusal::Distribution},
      {"drm_envelope.hwp", Refusal::Envelope},
      {"hwp3_format.hwp", Refusal::Hwp3},
      {"password_12345.hwp", Refusal::Password},
      {"truncated_cfb.hwp", Refusal::Truncated},
      {"hwpx_named_hwp.hwp", Refusal::NotCompoundFile},  // a ZIP package under the old name
  };
  return m;
}

using text::Json;

// A key that is absent or holds no number gives -1, which no real count equals, so a field lost
// from the script's output fails the comparison instead of passing as zero.
long Number(const Json& j, const std::string& key) {
  const Json* v = j.Find(key);
  return v && v->Number() ? static_cast<long>(*v->Number()) : -1;
}
std::string String(const Json& j, const std::string& key) {
  const Json* v = j.Find(key);
  return v && v->String() ? *v->String() : std::string();
}

// The counter's verdict on every corpus file, by file name: one run of
// the script over the folder.
std::map<std::string, Json> CounterResults() {
  // The single quotes keep a path with spaces in one argument. Error output is joined to normal
  // output; the loop below drops whatever does not start with a brace.
  std::string command = "python3 '" + std::string(KELVO_HWP_COUNTER) + "' --json --scripts 1000000 '" +
                        std::string(KELVO_HWP_CORPUS) + "' 2>&1";
  std::map<std::string, Json> results;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return results;
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = text::ParseJson(line);
    // The key is the bare name the test looks up, whatever folder stands before it in the output.
    // Of two results with one name, the later replaces the earlier.
    if (j) results[fs::path(String(*j, "file")).filename().string()] = *j;
  }
  return results;
}

bool CounterPresent() {
  // Running an empty program shows that python3 really starts, which looking for a file would not.
  return fs::exists(KELVO_HWP_COUNTER) && std::system("python3 -c '' > /dev/null 2>&1") == 0;
}

TEST(Hwp5Corpus, CountsAndScriptsEqualTheCounters) {
  SKIP_WITHOUT_CORPUS();
  if (!CounterPresent()) GTEST_SKIP() << "no python3 or no counter at " << KELVO_HWP_COUNTER;
  std::map<std::string, Json> counter = CounterResults();
  int compared = 0;
  for (const fs::path& file : CorpusFiles()) {
    const std::string name = file.filename().string();
    if (Refused().count(name)) continue;
    SCOPED_TRACE(name);
    auto it = counter.find(name);
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, counter.end()) << "the counter said nothing about it";
    const Json& j = it->second;
    ASSERT_EQ(String(j, "format"), "hwp5");
    auto r = ReadHwp5(kelvo::test::ReadFile(file));
    ASSERT_TRUE(r.ok()) << RefusalName(RefusalOf(r)) << ": " << r.error().reason;
    Counts c = CountOf(*r);
    EXPECT_EQ(c.paragraphs, Number(j, "paragraphs"));
    EXPECT_EQ(c.bodyParagraphs, Number(j, "body_paragraphs"));
    EXPECT_EQ(c.equations, Number(j, "equations"));
    EXPECT_EQ(c.tables, Number(j, "tables"));
    EXPECT_EQ(c.cells, Number(j, "cells"));
    EXPECT_EQ(c.pictures, Number(j, "pictures"));
    EXPECT_EQ(c.footnotes, Number(j, "footnotes"));
    EXPECT_EQ(c.endnotes, Number(j, "endnotes"));
    ASSERT_NE(j.Find("masterpage"), nullptr);
    EXPECT_EQ(c.masterParagraphs, Number(*j.Find("masterpage"), "paragraphs"));
    EXPECT_EQ(static_cast<long>(r->sections.size()), Number(j, "sections"));
    const Json* listed = j.Find("scripts");
    // std::get throws when the value is not an array, so the type is checked first.
    ASSERT_TRUE(listed && std::holds_alternative<std::vector<Json>>(listed->value));
    const auto& scripts = std::get<std::vector<Json>>(listed->value);
    // Equal sizes keep the index of the loop below inside both lists.
    ASSERT_EQ(c.scripts.size(), scripts.size());
    for (size_t i = 0; i < scripts.size(); ++i)
      EXPECT_EQ(c.scripts[i], scripts[i].String().value_or("<not a string>")) << "script " << i;
    ++compared;
  }
  std::printf("[ corpus ] %d HWP 5.0 documents compared with the counter\n", compared);
}

TEST(Hwp5Corpus, ProtectedAndBrokenFilesAreRefusedByKind) {
  SKIP_WITHOUT_CORPUS();
  for (const auto& [name, kind] : Refused()) {
    fs::path file = fs::path(KELVO_HWP_CORPUS) / name;
    // A corpus may hold just some of these files; an absent one is passed over.
    if (!fs::exists(file)) continue;
    auto r = ReadHwp5(kelvo::test::ReadFile(file));
    EXPECT_EQ(RefusalName(RefusalOf(r)), RefusalName(kind)) << name << ": " << r.error().reason;
  }
}

// libgsf's reader (sound on sound files) lists the same streams with the
// same bytes as ours, for every compound file of the corpus that it opens.
struct GsfDeleter {
  // Drops one GObject reference. Owning through void lets one pointer type hold both the plain
  // inputs and the compound file opened on them.
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using GsfOwner = std::unique_ptr<void, GsfDeleter>;

// Walks the storages depth first and builds each path from the names on the way down, with "/"
// between them, so that the keys match Entry::path on our side. A failed ASSERT leaves just the
// current call; the callers go on.
void GsfStreams(GsfInfile* dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    GsfOwner child(gsf_infile_child_by_index(dir, i));
    GsfInput* in = static_cast<GsfInput*>(child.get());
    ASSERT_NE(in, nullptr);
    std::string path = prefix + gsf_input_name(in);
    // The type alone does not settle it: the child count tells a storage from a stream, being
    // negative for what cannot have children. An empty storage has a count of 0, is entered and
    // adds nothing.
    if (GSF_IS_INFILE(in) && gsf_infile_num_children(GSF_INFILE(in)) >= 0) {
      GsfStreams(GSF_INFILE(in), path + "/", out);
      continue;
    }
    gsf_off_t size = gsf_input_size(in);
    // With no buffer given, the bytes belong to the input, so they are copied into the map before
    // child releases it. A stream of size 0 is not read but still gets its empty entry.
    const guint8* data = size > 0 ? gsf_input_read(in, static_cast<size_t>(size), nullptr) : nullptr;
    out[path] = data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)) : "";
  }
}

void OurStreams(CompoundFile& cf, int entry, std::map<std::string, std::string>& out) {
  for (int child : cf.EntryAt(entry).children) {
    const CompoundFile::Entry& e = cf.EntryAt(child);
    if (e.storage)
      OurStreams(cf, child, out);
    else
      out[e.path] = cf.Read(e);
  }
}

TEST(Hwp5Corpus, CompoundFilesReadAsLibgsfReadsThem) {
  SKIP_WITHOUT_CORPUS();
  int compared = 0;
  for (const fs::path& file : CorpusFiles()) {
    const std::string bytes = kelvo::test::ReadFile(file);
    const std::string name = file.filename().string();
    // The first four bytes of the compound-file signature. Files of other formats drop out here,
    // while a protected document in a proper compound file is still compared, though ReadHwp5
    // refuses it.
    if (bytes.compare(0, 4, "\xD0\xCF\x11\xE0") != 0 || name == "truncated_cfb.hwp") continue;
    SCOPED_TRACE(name);
    // FALSE leaves the memory with the string, so bytes must outlive input; it is declared first
    // and therefore destroyed last.
    GsfOwner input(gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), FALSE));
    GError* error = nullptr;
    GsfOwner ole(gsf_infile_msole_new(static_cast<GsfInput*>(input.get()), &error));
    ASSERT_NE(ole.get(), nullptr) << (error ? error->message : "?");
    std::map<std::string, std::string> theirs, ours;
    GsfStreams(GSF_INFILE(ole.get()), "", theirs);
    CompoundFile cf(bytes);
    OurStreams(cf, 0, ours);
    // Equal sizes, together with each of libgsf's paths being found in ours, mean that neither
    // side has a stream the other lacks.
    ASSERT_EQ(ours.size(), theirs.size());
    for (const auto& [path, data] : theirs) {
      auto it = ours.find(path);
      ASSERT_NE(it, ours.end()) << path;
      // Compared inside EXPECT_TRUE, so that a difference prints the two sizes and not the binary
      // contents.
      EXPECT_TRUE(it->second == data) << path << ": " << it->second.size() << " bytes, libgsf " << data.size();
    }
    ++compared;
  }
  std::printf("[ corpus ] %d compound files compared with libgsf\n", compared);
}

}  // namespace
}  // namespace kelvo::hwp5::test
