// For each HWPX package: ConvertHwpx in process against the shell's
// `unzip -p FILE SECTION | xmllint --stream --noout -` for each of its
// sections; against the same and `unzip -p FILE 'BinData/*' >/dev/null`
// (the conversion inflates the pictures it places, for the pictures route);
// and against a bare pass in process (libzip inflating the sections,
// libxml2's reader over them with xmllint's options). Medians of several
// runs, measured in the same run.
#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "hwpx/HwpxConverter.h"

namespace {

using kelvo::bench::MedianMs;
using kelvo::bench::ReadFile;
namespace fs = std::filesystem;

// The package's Contents/sectionN.xml entries in numeric order (the
// spine's order in every corpus package).
std::vector<std::string> Sections(zip_t* z) {
  static const std::regex section("Contents/section([0-9]+)\\.xml");
  std::vector<std::pair<int, std::string>> found;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    std::string name = zip_get_name(z, i, 0);
    std::smatch m;
    if (std::regex_match(name, m, section)) found.push_back({std::stoi(m[1]), name});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(f.second);
  return names;
}

bool RunShell(const std::string& command) { return kelvo::bench::Run({"sh", "-c", command}); }

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void BarePass(const std::string& package, const std::vector<std::string>& sections) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  for (const auto& name : sections) {
    zip_stat_t st;
    zip_stat(z, name.c_str(), 0, &st);
    std::string xml(st.size, '\0');
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    zip_fread(f, xml.data(), xml.size());
    zip_fclose(f);
    xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                            nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    while (xmlTextReaderRead(r) == 1) {
    }
    xmlFreeTextReader(r);
  }
  zip_discard(z);
  zip_error_fini(&error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvo_hwpx_bench CORPUS-FOLDER [RUNS]\n");
    return 2;
  }
  fs::path dir = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".hwpx") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (!RunShell("unzip -v >/dev/null && xmllint --version 2>/dev/null")) {
    std::fprintf(stderr, "unzip or xmllint missing (./kelvo setup installs them)\n");
    return 1;
  }

  std::printf("%d runs each, medians; ratio = ConvertHwpx / reference (aim: <= 1.5)\n\n", runs);
  std::printf("%-34s %8s | %10s %12s %6s | %12s %6s | %10s %6s\n", "package", "KiB",
              "convert ms", "unzip|lint ms", "ratio", "+pictures ms", "ratio", "bare ms", "ratio");
  double worst = 0, worstWhole = 0, worstBare = 0, sumConvert = 0, sumLint = 0;
  int measured = 0;
  for (const auto& f : files) {
    std::string package = ReadFile(f);
    auto first = kelvo::server::ConvertHwpx(package);
    if (!first.ok()) {
      std::printf("%-34s %8.1f | not converted: %s\n", f.filename().c_str(),
                  package.size() / 1024.0, first.error().reason.substr(0, 60).c_str());
      continue;
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    std::vector<std::string> sections = Sections(z);
    zip_discard(z);
    zip_error_fini(&error);
    std::string command;
    for (const auto& s : sections)
      command += (command.empty() ? "" : " && ") + std::string("unzip -p ") + Quoted(f.string()) +
                 " " + Quoted(s) + " | xmllint --stream --noout -";
    std::string whole = command;
    if (!first->pictures.empty())
      whole += " && unzip -p " + Quoted(f.string()) + " 'BinData/*' >/dev/null";
    double convert = MedianMs(runs, [&] { (void)kelvo::server::ConvertHwpx(package); });
    double lint = MedianMs(runs, [&] { RunShell(command); });
    double lintWhole = MedianMs(runs, [&] { RunShell(whole); });
    double bare = MedianMs(runs, [&] { BarePass(package, sections); });
    worst = std::max(worst, convert / lint);
    worstWhole = std::max(worstWhole, convert / lintWhole);
    worstBare = std::max(worstBare, convert / bare);
    sumConvert += convert;
    sumLint += lint;
    ++measured;
    std::printf("%-34s %8.1f | %10.3f %12.3f %6.2f | %12.3f %6.2f | %10.3f %6.2f\n",
                f.filename().c_str(), package.size() / 1024.0, convert, lint, convert / lint,
                lintWhole, convert / lintWhole, bare, convert / bare);
  }
  if (measured == 0) return 1;
  std::printf("\nworst ratio %.2f against unzip -p | xmllint --stream (all packages together: "
              "%.2f); %.2f with the pictures unzipped too; %.2f against the bare pass in process\n",
              worst, sumConvert / sumLint, worstWhole, worstBare);
  return 0;
}
