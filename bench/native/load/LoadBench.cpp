// The server under clients that hold connections, three measures:
//
//  1. Conversions per second from concurrent clients uploading the corpus
//     documents, alone and while 64 slow clients drip their headers a byte
//     at a time (reconnecting when the server cuts them off); in process.
//  2. The same from 127.0.0.2, alone and while 4,096 connections from
//     127.0.0.1 each declare a 1 MB body and send a byte of it every 20 s;
//     on the server program (any build of it: --server).
//  3. What the server program costs idle: its CPU time and its threads'
//     wake-ups over some seconds with no connection, and with 4,000 open
//     connections that send nothing.
//
// Rounds alternate; the best of each kind is kept, and ratios printed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "ConversionServer.h"
#include "Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using kelvo::server::test::ConnectLoopback;

constexpr int kClients = 8;
constexpr int kUploadsPerClient = 40;
constexpr int kSlow = 64;
constexpr int kRounds = 5;
constexpr int kHolders = 4096;
constexpr int kIdle = 4000;
const char* kUploader = "127.0.0.2";

using kelvo::bench::ReadFile;

// 64 connections that never finish their headers.
class SlowClients {
 public:
  explicit SlowClients(int port) : port_(port), fds_(kSlow, -1) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int& fd : fds_) Drip(fd);
        std::this_thread::sleep_for(milliseconds(100));
      }
      for (int fd : fds_)
        if (fd >= 0) close(fd);
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Drip(int& fd) {
    if (fd >= 0 && send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return;
    if (fd >= 0) close(fd);
    try {
      fd = ConnectLoopback(port_);
    } catch (const std::exception&) {
      fd = -1;
      return;
    }
    static const char kLine[] = "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n";
    send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL);
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Conversions per second of one round with httplib's client; failures counted.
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

// The plug-in's upload, one connection each.
std::string UploadBytes(const std::string& doc) {
  const std::string b = "--MULTI-PARTS-FORM-DATA-BOUNDARY";
  std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"user_info\"\r\n\r\nbench::8\r\n--" +
      b +
      "\r\nContent-Disposition: form-data; name=\"fileUpload\"; "
      "filename=\"bench.hml\"\r\n\r\n" +
      doc + "\r\n--" + b + "--\r\n";
  return "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         b + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer's status, or 0 when there was none.
int Upload(int port, const std::string& request, const char* from) {
  try {
    return kelvo::server::test::SendRaw(port, request, from).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// Conversions per second of one round of raw uploads from `from`: those
// answered 200 only.
double RawRound(int port, const std::vector<std::string>& requests, const char* from,
                std::atomic<int>& failures) {
  auto start = Clock::now();
  std::atomic<int> converted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kUploadsPerClient; ++i)
        ++(Upload(port, requests[(c + i) % requests.size()], from) == 200 ? converted : failures);
    });
  for (auto& t : clients) t.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return converted / s;
}

// The server program in a folder of its own, until the object goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& exe, const fs::path& dir, std::vector<std::string> args)
      : dir_(dir) {
    fs::create_directories(dir_);
    std::vector<std::string> argv = {exe,        "--port",      "0",    "--db",
                                     "bench.db", "--port-file", "port", "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int out = open("server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      std::ifstream(dir_ / "port") >> port_;
    }
    if (port_ == 0) throw std::runtime_error("the server did not start: see " + dir_.string());
  }
  ~ServerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Connections from 127.0.0.1 that declare a 1 MB body and send a byte of
// it every 20 s; those the server refuses stay closed.
class BodyHolders {
 public:
  explicit BodyHolders(int port) {
    std::string head =
        "POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\nContent-Type: multipart/form-data; "
        "boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Length: 1048576\r\n\r\n-";
    for (int i = 0; i < kHolders; ++i) {
      try {
        int fd = ConnectLoopback(port);
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        fds_.push_back(fd);
      } catch (const std::exception&) {
        ++failedConnects_;
      }
    }
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(m_);
      while (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stop_; }))
        for (int fd : fds_) send(fd, "-", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
  }
  ~BodyHolders() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  // Those the server answered and closed, after a moment to do so.
  int Refused() const {
    int n = 0;
    for (int fd : fds_) {
      char c;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) ++n;
    }
    return n;
  }
  int failedConnects() const { return failedConnects_; }

 private:
  std::vector<int> fds_;
  int failedConnects_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// CPU time (ms, from the scheduler's nanoseconds) and voluntary wake-ups
// of every thread of the process.
struct Cost {
  double cpuMs = 0;
  long wakeups = 0;
};

Cost CostOf(pid_t pid) {
  Cost c;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) c.cpuMs += ns / 1e6;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakeups += std::stol(line.substr(24));
  }
  return c;
}

Cost CostOver(pid_t pid, int seconds) {
  Cost a = CostOf(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Cost b = CostOf(pid);
  return {b.cpuMs - a.cpuMs, b.wakeups - a.wakeups};
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

void HeaderDrippers(const std::vector<std::string>& docs, const fs::path& tmp, int& failed) {
  kelvo::server::ServerOptions options;
  options.port = 0;
  options.log = false;
  options.database = (tmp / "bench.db").string();
  auto opened = kelvo::server::ConversionServer::Open(options);
  kelvo::server::ConversionServer& server = *opened.value();
  int port = server.Bind().value();
  std::thread serving([&] { server.Serve(); });
  std::atomic<int> failures{0};
  double alone = 0, held = 0;
  for (int r = 0; r < kRounds; ++r) {
    alone = std::max(alone, Round(port, docs, failures));
    SlowClients slow(port);
    std::this_thread::sleep_for(milliseconds(300));
    held = std::max(held, Round(port, docs, failures));
  }
  std::printf("1. %d clients x %d uploads of %zu documents, best of %d rounds\n", kClients,
              kUploadsPerClient, docs.size(), kRounds);
  std::printf("   alone:                  %8.1f conversions/s\n", alone);
  std::printf("   with %d slow headers:   %8.1f conversions/s\n", kSlow, held);
  std::printf("   ratio held / alone: %.2f (aim: at least 0.9)\n", held / alone);
  if (failures) std::fprintf(stderr, "   %d uploads not converted\n", failures.load());
  failed += failures;
  server.Stop();
  serving.join();
}

void BodyHoldersFromOneAddress(const std::string& exe, const std::vector<std::string>& docs,
                               const fs::path& tmp) {
  std::vector<std::string> requests;
  for (const auto& d : docs) requests.push_back(UploadBytes(d));
  ServerProcess server(exe, tmp / "holders", {});
  std::atomic<int> aloneFailed{0}, heldFailed{0};
  double alone = 0, held = 0;
  int refused = 0, failedConnects = 0;
  for (int r = 0; r < 3; ++r) {
    alone = std::max(alone, RawRound(server.port(), requests, kUploader, aloneFailed));
    BodyHolders holders(server.port());
    std::this_thread::sleep_for(milliseconds(1000));  // refused ones answered
    refused = holders.Refused();
    failedConnects = holders.failedConnects();
    held = std::max(held, RawRound(server.port(), requests, kUploader, heldFailed));
  }
  int uploads = 3 * kClients * kUploadsPerClient;
  std::printf("2. the same from %s as raw uploads, best of 3 rounds (%s)\n", kUploader,
              exe.c_str());
  std::printf("   alone:                  %8.1f conversions/s, %d of %d not converted\n", alone,
              aloneFailed.load(), uploads);
  std::printf("   with %d slow bodies from 127.0.0.1 (%d refused, %d not connected):\n", kHolders,
              refused, failedConnects);
  std::printf("                           %8.1f conversions/s, %d of %d not converted\n", held,
              heldFailed.load(), uploads);
  std::printf("   ratio held / alone: %.2f\n", held / alone);
}

void IdleCost(const std::string& exe, const fs::path& tmp, int seconds) {
  ServerProcess server(exe, tmp / "idle",
                       {"--header-timeout", "86400", "--max-connections", "8192"});
  size_t before = OpenDescriptors(server.pid());
  Cost none = CostOver(server.pid(), seconds);
  // From eight addresses, so that no client's share (an eighth) is reached.
  std::vector<int> fds;
  for (int i = 0; i < kIdle; ++i) {
    std::string from = "127.0.1." + std::to_string(1 + i % 8);
    fds.push_back(ConnectLoopback(server.port(), from.c_str()));
  }
  for (auto end = Clock::now() + std::chrono::seconds(30);
       OpenDescriptors(server.pid()) < before + kIdle && Clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(50));
  size_t taken = OpenDescriptors(server.pid()) - before;
  Cost open = CostOver(server.pid(), seconds);
  for (int fd : fds) close(fd);
  std::printf("3. the server idle for %d s (%s)\n", seconds, exe.c_str());
  std::printf("   no connection:          %8.2f ms CPU, %6ld wake-ups\n", none.cpuMs, none.wakeups);
  std::printf("   %zu idle connections:  %8.2f ms CPU, %6ld wake-ups\n", taken, open.cpuMs,
              open.wakeups);
  std::printf("   per second with them:   %8.3f ms CPU, %8.1f wake-ups\n", open.cpuMs / seconds,
              static_cast<double>(open.wakeups) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = KELVO_SERVER_EXE;
  std::string corpus;
  int idleSeconds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--server" && i + 1 < argc)
      exe = argv[++i];
    else if (a == "--idle-seconds" && i + 1 < argc)
      idleSeconds = std::max(1, std::atoi(argv[++i]));
    else
      corpus = a;
  }
  if (corpus.empty()) {
    std::fprintf(stderr,
                 "usage: kelvo_load_bench CORPUS-FOLDER [--server EXE] [--idle-seconds S]\n");
    return 2;
  }
  std::vector<std::string> docs;
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.path().extension() == ".hml") docs.push_back(ReadFile(e.path()));
  if (docs.empty()) {
    std::fprintf(stderr, "no .hml files in %s\n", corpus.c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  kelvo::server::RaiseDescriptorLimit();
  fs::path tmp = fs::temp_directory_path() / ("kelvo-load-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  int failed = 0;
  try {
    HeaderDrippers(docs, tmp, failed);
    BodyHoldersFromOneAddress(exe, docs, tmp);
    IdleCost(exe, tmp, idleSeconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_load_bench: %s\n", e.what());
    failed = 1;
  }
  fs::remove_all(tmp);
  return failed ? 1 : 0;
}
