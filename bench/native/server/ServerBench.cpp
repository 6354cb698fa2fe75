// For each HML document: the server's conversion over HTTP against
// `xmllint --stream` on the same file, both as a client sees them (one
// request, one process: xmllint's start is counted against a warm server,
// so its own start is printed too); the request against a bare in-memory
// xmlTextReader pass with the options the converter reads with (the fair
// reference: the same parse, no process, no HTTP); and the two cores in
// process (ConvertHml against that pass). Medians of several runs,
// measured in the same run.
//
// The request is the plug-in's: its upload made once (HTTP/1.0, its
// boundary, the two fields), sent on a connection of its own and read to
// the answer's end. A client that builds its body anew for every request
// (httplib's, three copies of the document) would count its own work as
// the server's.
#include <arpa/inet.h>
#include <libxml/xmlreader.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ConversionServer.h"
#include "HmlConverter.h"
#include "XmlReader.h"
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
                                          nullptr, kelvo::server::kSafeOptions | XML_PARSE_HUGE);
  while (xmlTextReaderRead(r) == 1) {
  }
  xmlFreeTextReader(r);
}

// The upload as the plug-in sends it, made once: HTTP/1.0, its boundary,
// the two fields.
std::string PluginUpload(const std::string& doc, const std::string& name) {
  const std::string b = "--MULTI-PARTS-FORM-DATA-BOUNDARY";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"user_info\"\r\n\r\n" +
                     "bench::8\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"fileUpload\"; filename=\"" + name +
                     "\"\r\n\r\n" + doc + "\r\n--" + b + "--\r\n";
  return "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
         "Content-Type: multipart/form-data; boundary=" +
         b + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own, read to its answer's end; the
// status, 0 when there was none.
int Send(int port, const std::string& request, std::string& in) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.clear();
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[65536];
  size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    size_t head = in.find("\r\n\r\n");
    if (want == std::string::npos && head != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      want = cl < head ? head + 4 + std::stoul(in.substr(cl + 16)) : std::string::npos;
    }
  }
  close(fd);
  return in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

// A warm server on a free loopback port, its database in a folder of its own.
class BenchServer {
 public:
  BenchServer() : tmp_(Folder()), server_(kelvo::server::ConversionServer::Open(Options(tmp_)).value()) {
    port_ = server_->Bind().value();
    serving_ = std::thread([this] { server_->Serve(); });
  }
  ~BenchServer() {
    server_->Stop();
    serving_.join();
    fs::remove_all(tmp_);
  }
  int port() const { return port_; }

 private:
  static fs::path Folder() {
    fs::path tmp = fs::temp_directory_path() / ("kelvo-bench-" + std::to_string(getpid()));
    fs::create_directories(tmp);
    return tmp;
  }
  static kelvo::server::ServerOptions Options(const fs::path& tmp) {
    kelvo::server::ServerOptions options;
    options.port = 0;
    options.log = false;
    options.database = (tmp / "bench.db").string();
    return options;
  }
  fs::path tmp_;
  std::unique_ptr<kelvo::server::ConversionServer> server_;
  int port_ = 0;
  std::thread serving_;
};

// One part alone over one file, for a profiler: "request" (a warm server
// over HTTP), "convert" (ConvertHml in process) or "reader" (the bare pass).
int Repeat(const std::string& what, const fs::path& file, int times) {
  std::string doc = ReadFile(file);
  if (what == "convert") {
    for (int i = 0; i < times; ++i) (void)kelvo::server::ConvertHml(doc);
  } else if (what == "reader") {
    for (int i = 0; i < times; ++i) BareReaderPass(doc);
  } else if (what == "request") {
    BenchServer server;
    std::string upload = PluginUpload(doc, file.filename().string()), answer;
    for (int i = 0; i < times; ++i) Send(server.port(), upload, answer);
  } else {
    std::fprintf(stderr, "--repeat takes request, convert or reader\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--repeat")
    return Repeat(argv[2], argv[3], std::atoi(argv[4]));
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: kelvo_server_bench CORPUS-FOLDER [RUNS]\n"
                 "       kelvo_server_bench --repeat request|convert|reader FILE TIMES\n");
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

  BenchServer server;
  const int port = server.port();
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
    std::string upload = PluginUpload(doc, f.filename().string()), answer;
    if (Send(port, upload, answer) != 200) {
      std::fprintf(stderr, "%s: the server refused it: %.200s\n", f.c_str(), answer.c_str());
      failed = true;
      continue;
    }
    double http = MedianMs(runs, [&] { Send(port, upload, answer); });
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
  return failed ? 1 : 0;
}
