// kelvo-server: the conversion server, in the foreground until SIGINT/SIGTERM.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

#include "ConversionServer.h"

namespace {

const char* kUsage =
    "usage: kelvo-server [options]\n"
    "  --host ADDR          address to listen on (default 127.0.0.1)\n"
    "  --port N             port (default 8080; 0 picks a free one)\n"
    "  --db FILE|URL        SQLite database of jobs and completions (default kelvo-server.db),\n"
    "                       or postgresql://... shared by several instances\n"
    "  --max-upload SIZE    largest request body, bytes or with K/M suffix (default 32M)\n"
    "  --threads N          requests served at once (default 8)\n"
    "  --client-encoding E  code page of the client's identity and file names (default CP949)\n"
    "  --port-file FILE     write the port there once listening\n"
    "  --quiet              no request log on stderr\n"
    "  --jobs               print the job records of --db as JSON lines and exit\n";

// Quotes a string as a JSON literal. The loop variable is unsigned so that bytes from 0x80 up,
// such as those of UTF-8 text, reach the default case and pass unchanged; as signed chars they
// would be negative, test below 0x20 and be escaped.
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An absent value becomes the bare word null, so a reader can tell it from an empty string.
std::string Json(const std::optional<std::string>& s) { return s ? Json(*s) : "null"; }

int PrintJobs(const std::string& db) {
  auto store = kelvo::server::OpenJobStore(db);
  for (const auto& j : store->Jobs()) {
    std::cout << "{\"id\":" << j.id << ",\"identity\":" << Json(j.identity)
              << ",\"file_name\":" << Json(j.fileName) << ",\"file_path\":" << Json(j.filePath)
              << ",\"size\":" << j.size << ",\"equations\":" << j.equations
              << ",\"created_at\":" << Json(j.createdAt) << ",\"completed_at\":"
              << Json(j.completedAt) << ",\"end_message\":" << Json(j.endMessage) << "}\n";
  }
  return 0;
}

// Reads a decimal count with an optional one-letter suffix: "32M" parses as 32 with "M" left over,
// and 32 << 20 gives 33554432. "32MB", a bare suffix and zero are refused, and out then stays as
// it was.
bool ParseSize(const std::string& s, size_t& out) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older value would look
  // like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end == s.c_str() || errno) return false;
  std::string suffix = end;
  if (suffix == "K" || suffix == "k") v <<= 10;
  else if (suffix == "M" || suffix == "m") v <<= 20;
  else if (!suffix.empty()) return false;
  if (v == 0) return false;
  out = static_cast<size_t>(v);
  return true;
}

bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // strtol leaves end at the terminating zero of an empty string, which would pass the *end test,
  // hence the check for empty. A number too large for long is clamped to the limit of long,
  // outside the ranges used here, so it is refused too.
  if (s.empty() || *end || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

[[noreturn]] void Fail(const std::string& msg) {
  std::cerr << "kelvo-server: " << msg << "\n" << kUsage;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::server::ServerOptions options;
  std::string portFile;
  bool listJobs = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. It
    // is taken whatever it looks like: "--host --quiet" sets the host to "--quiet".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--host") options.host = value();
    else if (a == "--port") {
      if (!ParseInt(value(), 0, 65535, options.port)) Fail("--port takes 0 to 65535");
    } else if (a == "--db") options.database = value();
    else if (a == "--max-upload") {
      if (!ParseSize(value(), options.maxUpload)) Fail("--max-upload takes a size such as 32M");
    } else if (a == "--threads") {
      if (!ParseInt(value(), 1, 1024, options.threads)) Fail("--threads takes 1 to 1024");
    } else if (a == "--client-encoding") options.clientEncoding = value();
    else if (a == "--port-file") portFile = value();
    else if (a == "--quiet") options.log = false;
    else if (a == "--jobs") listJobs = true;
    else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else Fail("unknown option " + a);
  }

  try {
    // Decided after the loop, so --db counts whether it stands before or after --jobs.
    if (listJobs) return PrintJobs(options.database);

    // Signals go to one waiting thread, not to whichever thread runs.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server is built and the waiter started, because a new thread inherits its
    // creator's mask; sigwait needs the signals blocked as well.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    kelvo::server::ConversionServer server(options);
    int port = server.Bind();
    if (!portFile.empty()) {
      std::ofstream(portFile) << port << "\n";
    }
    std::cout << "kelvo-server: listening on http://" << options.host << ":" << port
              << " (database " << server.Store().Path() << ")" << std::endl;

    std::atomic<bool> asked{false};
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      // Set before Stop, so that when Serve returns because of it, main sees a stop that was asked
      // for.
      asked = true;
      server.Stop();
    });
    server.Serve();
    if (!asked) {
      // Serve ended on its own: the listening socket failed. Wake the waiter.
      pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
      std::cerr << "kelvo-server: stopped serving unexpectedly\n";
      return 1;
    }
    // The waiter holds server, signals and asked by reference; joining it lets Stop return before
    // they are destroyed.
    waiter.join();
    std::cout << "kelvo-server: stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvo-server: " << e.what() << "\n";
    return 1;
  }
}
