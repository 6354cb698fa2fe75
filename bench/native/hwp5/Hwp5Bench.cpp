// For each HWP 5.0 document: ReadHwp5 against bare zlib inflating the
// streams the reader inflates (DocInfo, the sections and the pictures it
// keeps), both in process, medians of several runs measured in the same
// run; then the same for the document without its pictures, where the
// reference is inflating DocInfo and the sections alone. The ratios say
// what walking the compound file and the records costs beyond inflating.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "CompoundFile.h"
#include "Hwp5Document.h"
#include "Hwp5Fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo::hwp5;
using kelvo::bench::MedianMs;
using kelvo::bench::ReadFile;

// The reference: a plain raw inflate into a buffer of the trailer's size
// (the best guess any program has), grown when it is wrong.
size_t BareInflate(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -15);
  size_t guess = in.size() >= 4 ? (static_cast<unsigned char>(in[in.size() - 4]) |
                                   static_cast<unsigned char>(in[in.size() - 3]) << 8 |
                                   static_cast<unsigned char>(in[in.size() - 2]) << 16 |
                                   size_t(static_cast<unsigned char>(in[in.size() - 1])) << 24)
                                : 0;
  std::string out(std::max<size_t>(guess + 1, 4096), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(&out[z.total_out]);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
  } while (rc == Z_OK);
  size_t n = z.total_out;
  inflateEnd(&z);
  return n;
}

struct Streams {
  std::vector<std::string> text;      // DocInfo and sections, as stored
  std::vector<std::string> pictures;  // the compressed pictures the reader keeps
};

// The raw streams the reader inflates, found once outside the timing.
Streams StreamsOf(const std::string& bytes, const Document& d) {
  Streams s;
  CompoundFile cf(bytes);
  bool compressed = d.flags & 1;
  auto add = [&](std::vector<std::string>& to, const std::string& path) {
    if (const auto* e = cf.Find(path)) to.push_back(cf.Read(*e));
  };
  if (compressed) {
    add(s.text, "DocInfo");
    for (size_t i = 0; i < d.sections.size(); ++i) add(s.text, "BodyText/Section" + std::to_string(i));
  }
  for (const BinItem& b : d.binItems) {
    if (b.bytes.empty()) continue;
    char name[32];
    std::snprintf(name, sizeof name, "BinData/BIN%04X.%s", b.id, b.extension.c_str());
    const auto* e = cf.Find(name);
    if (!e) continue;
    std::string raw = cf.Read(*e);
    if (raw != b.bytes) s.pictures.push_back(raw);
  }
  return s;
}

// The same document without its BinData storage.
std::string WithoutPictures(const std::string& bytes) {
  CompoundFile cf(bytes);
  kelvo::hwp5::test::CompoundFileWriter w;
  std::vector<int> todo = {0};
  while (!todo.empty()) {
    int i = todo.back();
    todo.pop_back();
    for (int c : cf.EntryAt(i).children) {
      const auto& e = cf.EntryAt(c);
      if (e.storage && e.path != "BinData")
        todo.push_back(c);
      else if (!e.storage)
        w.AddStream(e.path, cf.Read(e));
    }
  }
  return w.Write().bytes;
}

struct Totals {
  double read = 0, inflate = 0;
};

void Measure(const std::string& label, const std::string& bytes, int runs, Totals& all, Totals& text) {
  auto r = ReadHwp5(bytes);
  if (!r.ok()) return;
  Streams s = StreamsOf(bytes, *r);
  if (s.text.empty()) {  // a stored document: nothing to measure against
    std::printf("%-34s %9zu  (stored, not compressed: no reference)\n", label.c_str(), bytes.size());
    return;
  }
  double read = MedianMs(runs, [&] { (void)ReadHwp5(bytes); });
  double inflate = MedianMs(runs, [&] {
    for (const auto& t : s.text) BareInflate(t);
    for (const auto& p : s.pictures) BareInflate(p);
  });
  std::string bare = WithoutPictures(bytes);
  double readText = MedianMs(runs, [&] { (void)ReadHwp5(bare); });
  double inflateText = MedianMs(runs, [&] {
    for (const auto& t : s.text) BareInflate(t);
  });
  std::printf("%-34s %9zu %9.2f %9.2f %6.2fx %9.2f %9.2f %6.2fx\n", label.c_str(), bytes.size(), read,
              inflate, inflate > 0 ? read / inflate : 0, readText, inflateText,
              inflateText > 0 ? readText / inflateText : 0);
  all.read += read;
  all.inflate += inflate;
  text.read += readText;
  text.inflate += inflateText;
}

// Without a corpus: a document of many paragraphs, equations and tables.
std::string Written() {
  using namespace kelvo::hwp5::test;
  Paras paras;
  for (int i = 0; i < 3000; ++i)
    paras.push_back(Para{0,
                         {T("문단 " + std::to_string(i) + " 의 글자와 수식 "), EquationPiece("a over b + " + std::to_string(i)),
                          TabPiece(), T("끝"), TablePiece({{{Para{0, {T("칸")}, {}}}}})},
                         {}});
  DocumentWriter w;
  w.sections = {SectionOf(paras)};
  return w.Bytes();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::printf("%-34s %9s %9s %9s %7s %9s %9s %7s\n", "document", "bytes", "read ms", "zlib ms", "ratio",
              "text ms", "zlib ms", "ratio");
  Totals all, text;
  if (argc > 2) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[2]))
      if (e.path().extension() == ".hwp") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) Measure(f.filename().string(), ReadFile(f), runs, all, text);
  } else {
    std::printf("(no corpus: a document the bench writes)\n");
    Measure("written.hwp", Written(), runs, all, text);
  }
  std::printf("all documents: reading %.2f ms, inflating the same streams %.2f ms: %.2fx\n", all.read,
              all.inflate, all.inflate > 0 ? all.read / all.inflate : 0);
  std::printf("without pictures: reading %.2f ms, inflating DocInfo and sections %.2f ms: %.2fx\n",
              text.read, text.inflate, text.inflate > 0 ? text.read / text.inflate : 0);
  return 0;
}
