// For each HML document: the server's conversion over HTTP against
// `xmllint --stream` on the same file, both as a client sees them (one
// request, one process: xmllint's start is counted against a warm server,
// so its own start is printed too); the request against a bare in-memory
// xmlTextReader pass with the same options xmllint uses (the fair
// reference: the same parse, no process, no HTTP); and the two cores in
// process (ConvertHml against that pass). Medians of several runs,
// measured in the same run.
#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ConversionServer.h"
#include "HmlConverter.h"
#include "../BenchSupport.h"

namespace {

using kelvo::bench::MedianMs;
using kelvo::bench::ReadFile;
namespace fs = std::filesystem;

bool RunXmllint(const std::string& file) {
  return kelvo::bench::Run({"xmllint", "--stream", "--noout", file});
}

void BareReaderPass(const std::string& doc) {
  xmlTextReaderPtr r = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr,
                                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
  while (xmlTextReaderRead(r) == 1) {
  }
  xmlFreeTextReader(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvo_server_bench CORPUS-FOLDER [RUNS]\n");
    return 2;
  }
  fs::path dir = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".hml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no .hml files in %s\n", dir.c_str());
    return 1;
  }
  if (!RunXmllint(files[0].string())) {
    std::fprintf(stderr, "xmllint --stream failed (is libxml2-utils installed?)\n");
    return 1;
  }

  fs::path tmp = fs::temp_directory_path() / ("kelvo-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  kelvo::server::ServerOptions options;
  options.port = 0;
  options.log = false;
  options.database = (tmp / "bench.db").string();
  kelvo::server::ConversionServer server(options);
  int port = server.Bind().value();
  std::thread serving([&] { server.Serve(); });
  httplib::Client client("127.0.0.1", port);

  double start = MedianMs(runs, [&] { RunXmllint("/dev/null"); });
  std::printf("%d runs each, medians; ratio = server / reference (aim: <= 2.0)\n", runs);
  std::printf("xmllint's process start and exit alone: %.3f ms\n\n", start);
  std::printf("%-30s %8s | %10s %10s %6s | %10s %6s | %10s %6s\n", "document", "KiB", "HTTP ms",
              "xmllint ms", "ratio", "reader ms", "ratio", "convert ms", "ratio");
  double worst = 0, worstCore = 0, largestRequest = 0;
  size_t largest = 0;
  bool failed = false;
  for (const auto& f : files) {
    std::string doc = ReadFile(f);
    httplib::MultipartFormDataItems items = {{"user_info", "bench::8", "", ""},
                                             {"fileUpload", doc, f.filename().string(), ""}};
    auto res = client.Post("/cgi-bin/hml2indesign.cgi", items);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "%s: the server refused it\n", f.c_str());
      failed = true;
      continue;
    }
    double http = MedianMs(runs, [&] { client.Post("/cgi-bin/hml2indesign.cgi", items); });
    double lint = MedianMs(runs, [&] { RunXmllint(f.string()); });
    double conv = MedianMs(runs, [&] { (void)kelvo::server::ConvertHml(doc); });
    double bare = MedianMs(runs, [&] { BareReaderPass(doc); });
    worst = std::max(worst, http / lint);
    worstCore = std::max(worstCore, conv / bare);
    if (doc.size() > largest) largest = doc.size(), largestRequest = http / bare;
    std::printf("%-30s %8.1f | %10.3f %10.3f %6.2f | %10.3f %6.2f | %10.3f %6.2f\n",
                f.filename().c_str(), doc.size() / 1024.0, http, lint, http / lint, bare,
                http / bare, conv, conv / bare);
  }
  std::printf(
      "\nworst ratio: %.2f as a client sees it (HTTP vs xmllint --stream), %.2f in process\n",
      worst, worstCore);
  std::printf("a request over the in-memory reader pass, largest document: %.2f (aim <= 2.0)\n",
              largestRequest);

  // The largest document with one control XML forbids in its first script:
  // read through the feed that marks it, against the document as it is.
  std::string clean;
  for (const auto& f : files)
    if (fs::file_size(f) == largest) clean = ReadFile(f);
  std::string marked = clean;
  size_t script = marked.find("<SCRIPT>");
  if (script != std::string::npos) {
    marked.insert(script + 8, "\x08");
    double as = MedianMs(runs, [&] { (void)kelvo::server::ConvertHml(clean); });
    double fed = MedianMs(runs, [&] { (void)kelvo::server::ConvertHml(marked); });
    std::printf("one control in a script of the largest: %.3f ms against %.3f ms clean: %.2f\n",
                fed, as, fed / as);
  }
  server.Stop();
  serving.join();
  fs::remove_all(tmp);
  return failed ? 1 : 0;
}
