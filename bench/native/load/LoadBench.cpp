// Conversions per second of the server on loopback, from concurrent clients
// uploading the corpus documents: alone, and while 64 slow clients hold
// connections open dripping their headers a byte at a time (reconnecting
// when the server cuts them off). Rounds alternate; the best of each kind
// is kept, and the ratio held / alone printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConversionServer.h"
#include "Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Together these make 8 x 40 = 320 uploads in a round.
constexpr int kClients = 8;
constexpr int kUploadsPerClient = 40;
constexpr int kSlow = 64;
constexpr int kRounds = 5;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// 64 connections that never finish their headers.
class SlowClients {
 public:
  // All sockets start at -1, so the first pass of the thread opens every connection. The thread
  // starts in the body, after the members it uses have been set up.
  explicit SlowClients(int port) : port_(port), fds_(kSlow, -1) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int& fd : fds_) Drip(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The thread that opened the sockets also closes them, so no other thread touches fds_.
      for (int fd : fds_)
        if (fd >= 0) close(fd);
    });
  }
  // The flag has to be set before the join, or the loop would never end. The wait lasts at most
  // the rest of a pass and its pause.
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Sends one more byte if the connection still takes it. Otherwise the old socket is closed and a
  // new one opened in the same slot. MSG_DONTWAIT keeps one full socket from holding up the
  // others, and MSG_NOSIGNAL turns a closed peer into an error instead of a signal that ends the
  // process.
  void Drip(int& fd) {
    if (fd >= 0 && send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return;
    if (fd >= 0) close(fd);
    try {
      fd = kelvo::server::test::ConnectLoopback(port_);
    } catch (const std::exception&) {
      // Keeps the slot marked as empty, so the next pass tries again.
      fd = -1;
      return;
    }
    // A whole request line but no blank line after the headers, so the server has to go on
    // waiting. The size less one leaves out the closing zero byte.
    static const char kLine[] = "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n";
    send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL);
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Conversions per second of one round; failures counted.
double Round(int port, const std::vector<std::string>& docs, std::atomic<int>& failures) {
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is copied because the loop goes on changing it; everything else is shared
    // by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      for (int i = 0; i < kUploadsPerClient; ++i) {
        // Each client starts at a different document: with 3 documents, client 2 sends numbers 2,
        // 0, 1, 2 and so on.
        const std::string& doc = docs[(c + i) % docs.size()];
        httplib::MultipartFormDataItems items = {{"user_info", "bench::8", "", ""},
                                                 {"fileUpload", doc, "bench.hml", ""}};
        auto res = client.Post("/cgi-bin/hml2indesign.cgi", items);
        // A failed upload is counted and not repeated. The rate below covers all attempts, so it
        // has to be read together with this count.
        if (!res || res->status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Runs from before the first thread starts until the last has ended; 320 uploads in 4 s give 80
  // per second.
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return kClients * kUploadsPerClient / s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvo_load_bench CORPUS-FOLDER\n");
    return 2;
  }
  std::vector<std::string> docs;
  for (const auto& e : fs::directory_iterator(argv[1]))
    if (e.path().extension() == ".hml") docs.push_back(ReadFile(e.path()));
  if (docs.empty()) {
    std::fprintf(stderr, "no .hml files in %s\n", argv[1]);
    return 1;
  }
  // Clients and server share this process, so each connection costs two descriptors: 64 slow and 8
  // fast ones need 144 before any files.
  kelvo::server::RaiseDescriptorLimit();
  fs::path tmp = fs::temp_directory_path() / ("kelvo-load-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  kelvo::server::ServerOptions options;
  // Port 0 lets the system pick a free one, and Bind returns the number the clients need.
  options.port = 0;
  options.log = false;
  options.database = (tmp / "bench.db").string();
  // Stands outside the block so that the count outlives the server, which is destroyed before its
  // database folder is removed.
  int failed = 0;
  {
    kelvo::server::ConversionServer server(options);
    int port = server.Bind();
    // Serve runs until Stop is called, so it needs a thread of its own.
    std::thread serving([&] { server.Serve(); });

    std::atomic<int> failures{0};
    double alone = 0, held = 0;
    for (int r = 0; r < kRounds; ++r) {
      alone = std::max(alone, Round(port, docs, failures));
      // Lives until the end of this pass, so its connections are closed before the next round
      // alone begins.
      SlowClients slow(port);
      // Gives the slow clients time to open their connections before the clock starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      held = std::max(held, Round(port, docs, failures));
    }
    std::printf("%d clients x %d uploads of %zu documents, best of %d rounds\n", kClients,
                kUploadsPerClient, docs.size(), kRounds);
    std::printf("alone:                  %8.1f conversions/s\n", alone);
    std::printf("with %d slow clients:   %8.1f conversions/s\n", kSlow, held);
    std::printf("ratio held / alone: %.2f (aim: at least 0.9)\n", held / alone);
    if (failures) std::fprintf(stderr, "%d uploads not converted\n", failures.load());
    failed = failures.load();
    // Stop must come before the join, which waits for Serve to return.
    server.Stop();
    serving.join();
  }
  fs::remove_all(tmp);
  return failed ? 1 : 0;
}
