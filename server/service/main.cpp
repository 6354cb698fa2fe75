// kelvo-server: the conversion server, in the foreground until SIGINT/SIGTERM.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <limits>
#include <string>
#include <thread>

#include "Backup.h"
#include "Config.h"
#include "ConversionServer.h"
#include "Pg.h"
#include "StoreCopy.h"
#include "StoreFactory.h"
#include "StoreNotices.h"
#include "Text.h"

// Turns the command line, the environment and a settings file into one Command, then runs what it
// asks for: a backup, a copy between databases, a listing of records, or the server itself. main
// picks among these after refusing two commands at once. Bad usage ends with status 2, a run that
// failed with 1. Serving and copying both block SIGINT and SIGTERM and hand them to a thread of
// their own, which has to be up before other threads start, because a new thread inherits the
// signal mask. While serving, the order is signals, port file, store, socket, then the accept
// loop.
extern char** environ;

namespace {

// Shown to the user and also parsed: ParseArguments hands this text to OptionsOfUsage to learn the
// options. A new option therefore needs its entry here as well as its branch there, and the layout
// of the entries matters.
const char* kUsage =
    "usage: kelvo-server [options]\n"
    "  --host ADDR          address to listen on (default 127.0.0.1)\n"
    "  --port N             port (default 8080; 0 picks a free one)\n"
    "  --db FILE|URL        SQLite database of jobs and completions (default kelvo-server.db),\n"
    "                       or postgresql://... shared by several instances\n"
    "  --max-upload SIZE    largest request body, bytes or with K/M suffix (default 32M)\n"
    "  --threads N          requests processed at once (default two a processor, at least 8)\n"
    "  --queue N            complete requests waiting for a worker; more get 503 (default 1024)\n"
    "  --max-connections N  open connections, idle ones included (default 4096)\n"
    "  --max-connections-per-client N\n"
    "                       open connections from one client address; more get 429\n"
    "                       (default an eighth of --max-connections, at least 32)\n"
    "  --min-body-rate SIZE\n"
    "                       bytes a second a request body must average over each window,\n"
    "                       the first 5 s longer; else 408 (default 1K; 0: no such rule)\n"
    "  --body-rate-window S\n"
    "                       seconds of that window (default 30)\n"
    "  --body-time-per-mb S\n"
    "                       seconds a body may take in all per MB it declares, at least 60;\n"
    "                       else 408 (default 60)\n"
    "  --header-timeout S   seconds for a request line and headers to arrive (default 5)\n"
    "  --convert-timeout S  seconds one conversion may take; then 503 (default 60)\n"
    "  --convert-threads N  conversions at once, on threads started with the server; an upload\n"
    "                       beyond them waits within its --convert-timeout (default as --threads)\n"
    "  --drain-timeout S    on SIGTERM/SIGINT, seconds for the requests in progress to finish;\n"
    "                       0 stops at once (default 30)\n"
    "  --client-encoding E  code page of the client's identity and file names (default CP949)\n"
    "  --render-cache-mb N  megabytes of equation renderings kept; the least recently used go\n"
    "                       first and are made again when asked for (default 512)\n"
    "  --max-rejections N   rows of refused requests kept; the oldest go (default 100000)\n"
    "  --port-file FILE     write the port there once listening\n"
    "  --quiet              no request log on stderr\n"
    "  --log-format F       text (key=value fields) or json (one object a line) (default text)\n"
    "  --metrics-allow CIDR[,CIDR...]\n"
    "                       client networks that may GET /metrics; others get 403\n"
    "                       (default 127.0.0.0/8,::1)\n"
    "  --keep-days N        remove jobs older than N days with all their rows, at start and\n"
    "                       hourly (default: all are kept)\n"
    "  --config FILE        read settings from FILE: key = value lines, keys as the options\n"
    "                       without dashes; KELVO_CONFIG names one too\n"
    "  --print-config       print the settings in force, each with where it came from, and exit\n"
    "  --jobs               print the job and rejection records of an existing --db as JSON\n"
    "                       lines and exit\n"
    "  --copy-from FILE|URL\n"
    "                       copy every record of that existing database into --db, which\n"
    "                       must hold none, and exit\n"
    "  --copy-timeout S     seconds a copy may take; then it fails, keeping nothing (default "
    "3600)\n"
    "  --backup FILE        copy the SQLite --db, live, to the new file FILE and exit\n"
    "  --version            print the version and exit\n"
    "Every setting can also be given in the environment, KELVO_ and its name in capitals\n"
    "(KELVO_PORT, KELVO_DB, KELVO_MAX_UPLOAD, ...), or in the --config file; the command\n"
    "line wins over the environment, the environment over the file.\n";

// Taken from the command line only.
const std::vector<std::string> kCommands = {"--jobs", "--copy-from", "--backup", "--print-config",
                                            "--version"};

using kelvo::server::JsonString;

// An absent value becomes a bare null and an empty string a quoted "", so a reader can tell a job
// without an end message from one whose message is empty.
std::string Json(const std::optional<std::string>& s) { return s ? JsonString(*s) : "null"; }

// A job's line; the store's failure, if reading its warnings or its
// paragraphs' kinds fails, before anything of it is printed.
kelvo::Result<void> PrintJob(kelvo::server::JobStore& store, const kelvo::server::JobRecord& j) {
  // Stays empty when the job's count of warnings is zero, which spares a read of the store for
  // such jobs.
  kelvo::server::JobWarnings warnings;
  if (j.warnings) {
    auto read = store.Warnings(j.id);
    if (!read) return std::move(read).error();
    warnings = std::move(*read);
  }
  // How many paragraphs the kept structure gives kinds for (null: none kept).
  auto kinds = store.Structure(j.id);
  // NotFound is an ordinary answer here, a job with no kept structure, and prints as null below.
  // Other errors end the listing.
  if (!kinds && kinds.error().kind != kelvo::ErrorKind::NotFound) return std::move(kinds).error();
  // The store has been read in full by now, so a job's line comes out whole or not at all. Strings
  // go through JsonString, so that a quote or a line break in a file name cannot split the line.
  std::cout << "{\"record\":\"job\",\"id\":" << j.id << ",\"identity\":" << JsonString(j.identity)
            << ",\"file_name\":" << JsonString(j.fileName)
            << ",\"file_path\":" << JsonString(j.filePath) << ",\"size\":" << j.size
            << ",\"equations\":" << j.equations << ",\"created_at\":" << JsonString(j.createdAt)
            << ",\"completed_at\":" << Json(j.completedAt)
            << ",\"end_message\":" << Json(j.endMessage) << ",\"warnings\":" << j.warnings
            << ",\"equation_warnings\":" << kelvo::server::WarningsJson(warnings)
            << ",\"paragraphs\":" << (kinds ? std::to_string(kinds->size()) : "null") << "}\n";
  return kelvo::Ok();
}

// Needs nothing more from the store, unlike PrintJob: the record holds all it prints, so it has no
// failure to return. Its "record" field tells these lines from job lines in the same output.
void PrintRejection(const kelvo::server::RejectionRecord& r) {
  std::cout << "{\"record\":\"rejection\",\"id\":" << r.id
            << ",\"endpoint\":" << JsonString(r.endpoint)
            << ",\"identity\":" << JsonString(r.identity)
            << ",\"identity_length\":" << r.identityLength
            << ",\"file_name\":" << JsonString(r.fileName)
            << ",\"file_name_length\":" << r.fileNameLength << ",\"size\":" << r.size
            << ",\"status\":" << r.status << ",\"reason\":" << JsonString(r.reason)
            << ",\"reason_length\":" << r.reasonLength << ",\"at\":" << JsonString(r.at)
            << ",\"address\":" << JsonString(r.address) << ",\"count\":" << r.count
            << ",\"last_at\":" << JsonString(r.lastAt) << "}\n";
}

// Reads an existing database only: a mistyped name must not leave an empty one.
int PrintRecords(const std::string& db) {
  // Reports on stderr, which keeps stdout to JSON lines, and yields the exit status to return.
  auto failed = [](const kelvo::Error& e) {
    std::cerr << "kelvo-server: " << e.reason << "\n";
    return 1;
  };
  auto store = kelvo::server::OpenJobStore(db, kelvo::server::DatabaseOpening::Reading);
  if (!store) return failed(store.error());
  auto jobs = store->Jobs();
  if (!jobs) return failed(jobs.error());
  // Stops at the first job that cannot be read. The lines of the jobs before it are already out by
  // then, so a caller must look at the exit status to know whether the listing is complete.
  for (const auto& j : *jobs)
    if (auto printed = PrintJob(*store, j); !printed) return failed(printed.error());
  auto rejections = store->Rejections();
  if (!rejections) return failed(rejections.error());
  for (const auto& r : *rejections) PrintRejection(r);
  return 0;
}

// SIGINT or SIGTERM during a copy stops it as a failure: rolled back, and a
// target file it created removed. The signals go to a thread that waits
// for them, so that the copy ends by its own steps.
class StopOnSignal {
 public:
  // The signals are blocked before the thread starts, and the thread inherits that mask. Were they
  // left unblocked, their default action could end the process before sigwait took them. The
  // constructor must also run before the copy starts threads, so that those inherit the mask too.
  StopOnSignal() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] {
      int sig = 0;
      sigwait(&signals_, &sig);
      // The destructor wakes this thread with a SIGTERM of its own; leaving_ tells that one from a
      // real request to stop.
      if (!leaving_) stop_ = true;
    });
  }
  ~StopOnSignal() {
    // Set before the signal is sent: in the other order the thread could wake first and take the
    // destructor's SIGTERM for a user's.
    leaving_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    // The thread uses the members through this, so it has to end before they are destroyed.
    thread_.join();
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  // Handed to CopyDatabase by address, so this object must outlive the copy. It is atomic because
  // the waiting thread sets it while the copy runs.
  const std::atomic<bool>& Flag() const { return stop_; }

 private:
  sigset_t signals_;
  std::atomic<bool> stop_{false}, leaving_{false};
  std::thread thread_;
};

// Every record of one database into another, in one transaction; a
// failure leaves the target as it was.
int RunCopy(const std::string& source, const std::string& target, std::chrono::milliseconds limit) {
  // Made before the copy starts and destroyed after it has returned, which covers the copy from
  // beginning to end.
  StopOnSignal signals;
  auto summary = kelvo::server::CopyDatabase(source, target, {limit, &signals.Flag()});
  if (!summary) {
    std::cerr << "kelvo-server: copy failed, nothing was copied: " << summary.error().reason
              << "\n";
    return 1;
  }
  std::cout << "kelvo-server: " << *summary << std::endl;
  return 0;
}

// A live SQLite store copied with SQLite's online backup.
int RunBackup(const std::string& database, const std::string& target) {
  // A PostgreSQL URL is a mistake in the command, not a backup that failed, hence status 2 as for
  // other usage errors and not 1.
  if (kelvo::server::IsPostgresUrl(database)) {
    std::cerr << "kelvo-server: --backup copies an SQLite file; for PostgreSQL use pg_dump "
                 "(server/README.md, Backups), or --copy-from into a new SQLite file\n";
    return 2;
  }
  auto made = kelvo::server::BackUpSqlite(database, target);
  if (!made) {
    std::cerr << "kelvo-server: backup failed: " << made.error().reason << "\n";
    return 1;
  }
  const auto& b = *made;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", b.seconds);
  std::cout << "kelvo-server: backup of " << b.source << " in " << b.target << ": " << b.jobs
            << " jobs, " << b.bytes << " bytes, " << seconds << " s" << std::endl;
  return 0;
}

std::string Absolute(const std::string& path) {
  // The overload with an error code does not throw for a path it cannot resolve. The path is then
  // shown as it was given, which will do, since the result goes into the startup message alone.
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

// Reads a decimal number with an optional K or M, in powers of two: "32M" gives 32 shifted left by
// 20, which is 33554432. On failure out keeps its value, so the option's default is untouched.
bool ParseSize(const std::string& s, size_t& out) {
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so a value left by
  // an earlier call would look like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // If end has not moved, no digits were read: "M" alone is refused here and not taken as zero.
  if (end == s.c_str() || errno) return false;
  std::string suffix = end;
  int shift = 0;
  if (suffix == "K" || suffix == "k")
    shift = 10;
  else if (suffix == "M" || suffix == "m")
    shift = 20;
  else if (!suffix.empty())
    return false;
  // Compares before shifting, because the lost high bits could not be seen afterwards. With a
  // 64-bit size_t and M, the largest number accepted is 17592186044415.
  if (v > (std::numeric_limits<size_t>::max() >> shift)) return false;  // would wrap round
  v <<= shift;
  // Zero is no size. --min-body-rate, where 0 means no rule, therefore handles "0" itself and does
  // not pass it here.
  if (v == 0) return false;
  out = static_cast<size_t>(v);
  return true;
}

// Accepts a whole decimal number from lo to hi, both included, and leaves out alone otherwise. A
// number too large for long comes back as the limit of long, which lies beyond the ranges the
// callers pass, so it is refused as well.
bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // An empty string needs its own test: strtol gives 0 for it and *end is the terminating zero, so
  // with lo at 0 an empty --port would pass as 0. The test of *end refuses trailing text such as
  // "80x".
  if (s.empty() || *end || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Where the setting being read came from, for its error: "" for the
// command line, "the environment variable KELVO_PORT: ", "FILE:3: ".
std::string settingOrigin;

// Calls exit and does not return, so callers need no path for a bad value. settingOrigin goes
// before the message, so it must name the setting being read, or be empty when the mistake belongs
// to no single setting.
[[noreturn]] void Fail(const std::string& msg) {
  std::cerr << "kelvo-server: " << settingOrigin << msg << "\n" << kUsage;
  std::exit(2);
}

// The upper limit 1 << 20 is the 1048576 of the message; change both together.
size_t Count(const std::string& option, const std::string& s) {
  int n = 0;
  if (!ParseInt(s, 1, 1 << 20, n)) Fail(option + " takes 1 to 1048576");
  return static_cast<size_t>(n);
}

// Takes whole seconds and returns milliseconds: "30" gives 30000 ms. The ceiling of 86400 is one
// day. least is 1 unless the caller allows zero, as --drain-timeout does to mean an immediate
// stop.
std::chrono::milliseconds Seconds(const std::string& option, const std::string& s, int least = 1) {
  int n = 0;
  if (!ParseInt(s, least, 86400, n))
    Fail(option + " takes " + std::to_string(least) + " to 86400 seconds");
  return std::chrono::seconds(n);
}

// Written whole under a temporary name and renamed, so that a script
// waiting for the file never reads half of it. Throws when it cannot.
class PortFile {
 public:
  explicit PortFile(std::string path) : path_(std::move(path)), temp_(path_ + ".tmp") {
    // An empty path means no port file was asked for, and Write and the destructor then do
    // nothing.
    if (path_.empty()) return;
    // Opened at construction, before the store and the socket, so a directory that cannot be
    // written to stops the start early. The temporary file lies beside the final one, since rename
    // cannot cross file systems.
    out_.open(temp_, std::ios::trunc);
    if (!out_)
      throw std::runtime_error("cannot write the port file " + path_ + ": " + std::strerror(errno));
  }
  void Write(int port) {
    if (path_.empty()) return;
    out_ << port << "\n";
    // Closing flushes the buffer, so a full disk shows in the stream's state before the test
    // below. If it failed, the rename is not tried and a port file from an earlier run stays as it
    // was.
    out_.close();
    if (!out_ || std::rename(temp_.c_str(), path_.c_str()) != 0)
      throw std::runtime_error("cannot write the port file " + path_ + ": " + std::strerror(errno));
    written_ = true;
  }
  ~PortFile() {
    // Reached without written_ when the start failed after the open, for instance because the port
    // was taken; the temporary file is then removed.
    if (!path_.empty() && !written_) std::remove(temp_.c_str());
  }

 private:
  // The order matters: members are initialised as declared, and temp_ is built from path_.
  std::string path_, temp_;
  std::ofstream out_;
  bool written_ = false;
};

// SIGINT and SIGTERM go to one thread that waits for them, not to whichever
// thread runs. It is up before the store opens: a database that does not
// answer must not make the server deaf to SIGTERM while it starts. Once
// serving, the first signal drains the server and a second stops it at once.
class SignalWaiter {
 public:
  // Blocks the signals first and starts the thread second, as StopOnSignal does. Threads the
  // server starts later inherit the mask, which leaves this one to receive SIGINT and SIGTERM.
  SignalWaiter() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { Wait(); });
  }
  ~SignalWaiter() { Join(); }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // From here on a signal stops the server instead of ending the process.
  void Serving(kelvo::server::ConversionServer& server) { serving_ = &server; }
  bool Asked() const { return asked_; }
  // Wakes the thread unless a signal already did, and waits for it: after a
  // signal it may still be stopping the server.
  void Join() {
    // Serve calls Join itself and the destructor calls it again; the second call finds nothing to
    // join and returns.
    if (!thread_.joinable()) return;
    // Must come before the signal, because Wait reads it on waking to tell this SIGTERM from a
    // real one.
    leaving_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void Wait() {
    // Loops so that a second signal can be taken after the first has begun the drain.
    for (;;) {
      int sig = 0;
      sigwait(&signals_, &sig);
      if (leaving_) return;
      kelvo::server::ConversionServer* s = serving_.load();
      if (!s) {
        // Still starting: nothing has been taken in, so nothing is lost.
        std::cerr << "kelvo-server: stopped while starting\n";
        // Ends the process at once without running destructors, since the main thread may still be
        // inside the opening of the database and cannot be waited for.
        std::_Exit(1);
      }
      // exchange returns the value before the call: false at the first signal, which drains, and
      // true at later ones, which stop. Asked reads the same flag to learn whether a signal ended
      // the serving.
      if (asked_.exchange(true))
        s->Stop();
      else
        s->Drain();
    }
  }

  sigset_t signals_;
  // Null until Serving is called, which is how Wait knows that the server is still starting. The
  // main thread writes it and the waiting thread reads it, hence the atomic.
  std::atomic<kelvo::server::ConversionServer*> serving_{nullptr};
  std::atomic<bool> asked_{false}, leaving_{false};
  std::thread thread_;
};

// What the command line asks for.
struct Command {
  // Filled in place by ParseArguments; a setting that is not given keeps the default it has in
  // ServerOptions.
  kelvo::server::ServerOptions options;
  std::string portFile;
  bool listJobs = false;
  std::optional<std::string> copyFrom;
  std::chrono::milliseconds copyTimeout{std::chrono::hours(1)};
  std::optional<std::string> backup;
  // Tells a database that was named from the default name in options. A name from the environment
  // or the settings file counts too, since these pass through the same loop.
  bool databaseGiven = false;
};

// The settings read (the file, the environment, the command line, each
// over the one before); --version, --help and --print-config are answered
// here, and a mistake ends the program with its usage error.
Command ParseArguments(int argc, char** argv) {
  Command c;
  kelvo::server::ServerOptions& options = c.options;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for before anything else is read, so that help is printed even when another setting is
  // wrong.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.push_back(*e);
  kelvo::server::Configuration config(kelvo::server::OptionsOfUsage(kUsage), kCommands);
  // No setting is being read yet and settingOrigin is still empty, so the message appears with the
  // reason alone.
  if (auto read = config.Read(args, environment); !read) Fail(read.error().reason);
  bool printConfig = false;
  for (const auto& setting : config.Given()) {
    // An option without a branch below ends in "unknown option", even if the usage text lists it.
    const std::string& a = setting.option->flag;
    auto value = [&]() -> std::string { return setting.value; };
    switch (setting.source) {
      case kelvo::server::SettingSource::Environment:
        settingOrigin = "the environment variable " + setting.origin + ": ";
        break;
      case kelvo::server::SettingSource::File:
        settingOrigin = setting.origin + ": ";
        break;
      default:
        settingOrigin.clear();
    }
    if (a == "--host")
      options.host = value();
    else if (a == "--port") {
      if (!ParseInt(value(), 0, 65535, options.port)) Fail("--port takes 0 to 65535");
    } else if (a == "--db") {
      options.database = value();
      c.databaseGiven = true;
    } else if (a == "--copy-from")
      c.copyFrom = value();
    else if (a == "--copy-timeout")
      c.copyTimeout = Seconds(a, value());
    else if (a == "--max-upload") {
      if (!ParseSize(value(), options.maxUpload)) Fail("--max-upload takes a size such as 32M");
    } else if (a == "--threads") {
      if (!ParseInt(value(), 1, 1024, options.threads)) Fail("--threads takes 1 to 1024");
    } else if (a == "--queue")
      options.queue = Count(a, value());
    else if (a == "--max-connections")
      options.maxConnections = Count(a, value());
    else if (a == "--max-connections-per-client")
      options.maxConnectionsPerClient = Count(a, value());
    else if (a == "--min-body-rate") {
      // "0" skips ParseSize, which refuses zero, and sets the rate to 0 directly.
      std::string v = value();
      if (v != "0" && !ParseSize(v, options.body.minRate))
        Fail("--min-body-rate takes a size such as 1K, or 0");
      if (v == "0") options.body.minRate = 0;
    } else if (a == "--body-rate-window")
      options.body.window = Seconds(a, value());
    else if (a == "--body-time-per-mb")
      options.body.perMegabyte = Seconds(a, value());
    else if (a == "--header-timeout") {
      options.headerTimeout = Seconds(a, value());
    } else if (a == "--convert-threads") {
      if (!ParseInt(value(), 1, 1024, options.convertThreads))
        Fail("--convert-threads takes 1 to 1024");
    } else if (a == "--convert-timeout") {
      options.convertTimeout = Seconds(a, value());
    } else if (a == "--drain-timeout") {
      options.drainTimeout = Seconds(a, value(), 0);
    } else if (a == "--client-encoding")
      options.clientEncoding = value();
    else if (a == "--render-cache-mb") {
      int mb = 0;
      if (!ParseInt(value(), 1, 1 << 20, mb)) Fail("--render-cache-mb takes 1 to 1048576");
      // Widened before the shift: the largest value, 1048576 MB, is 2 to the 40th bytes and does
      // not fit an int. The default of 512 would be 536870912 bytes.
      options.store.renderingBytes = static_cast<int64_t>(mb) << 20;
    } else if (a == "--max-rejections") {
      int rows = 0;
      if (!ParseInt(value(), 1, 1 << 30, rows)) Fail("--max-rejections takes 1 to 1073741824");
      options.store.rejections = rows;
    }
    else if (a == "--port-file")
      c.portFile = value();
    else if (a == "--quiet")
      options.log = value() != "true";
    else if (a == "--log-format") {
      if (!kelvo::server::ParseLogFormat(value(), options.logFormat))
        Fail("--log-format takes text or json");
    } else if (a == "--metrics-allow") {
      // Parsed here for the check alone, so that a bad network is reported with its origin. The
      // options carry the text, not this list.
      kelvo::server::AddressList list;
      if (auto parsed = list.Parse(value()); !parsed)
        Fail("--metrics-allow takes networks such as 127.0.0.0/8,::1; not " +
             parsed.error().reason);
      options.metricsAllow = value();
    } else if (a == "--keep-days") {
      if (!ParseInt(value(), 1, 36500, options.keepDays)) Fail("--keep-days takes 1 to 36500");
    } else if (a == "--jobs")
      c.listJobs = true;
    else if (a == "--backup")
      c.backup = value();
    else if (a == "--print-config")
      printConfig = true;
    else if (a == "--version") {
      std::cout << "kelvo-server " << kelvo::server::ServerVersion() << "\n";
      std::exit(0);
    } else
      Fail("unknown option " + a);
  }
  // The settings are done. Without this, a later Fail in main would blame whichever setting was
  // read last.
  settingOrigin.clear();
  // Waits until the loop has ended, so the settings have been checked before they are printed.
  if (printConfig) {
    std::cout << config.Printed();
    std::exit(0);
  }
  return c;
}

// Serves until SIGINT or SIGTERM; whatever cannot work fails before a
// request is taken.
int Serve(const Command& c) {
  // First of the locals, so the signals are blocked before the store or the server can start a
  // thread.
  SignalWaiter signals;
  // Writing to a connection the client has closed then fails with an error for that connection; by
  // default the signal would end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  PortFile portOut(c.portFile);
  kelvo::server::RaiseDescriptorLimit();
  auto opened = kelvo::server::ConversionServer::Open(c.options);
  if (!opened) {
    std::cerr << "kelvo-server: " << opened.error().reason << "\n";
    return 1;
  }
  kelvo::server::ConversionServer& server = *opened.value();
  auto bound = server.Bind();
  if (!bound) {
    std::cerr << "kelvo-server: " << bound.error().reason << "\n";
    return 1;
  }
  const int port = *bound;
  // Written after Bind, which returns the port in use: with --port 0 that number is not known
  // earlier. A script that sees the file can therefore connect.
  portOut.Write(port);
  std::cout << "kelvo-server: listening on http://" << c.options.host << ":" << port << " (version "
            << kelvo::server::ServerVersion() << ", database " << server.Store().Path();
  if (!c.portFile.empty()) std::cout << ", port file " << Absolute(c.portFile);
  std::cout << ")" << std::endl;

  // From here the waiting thread holds a pointer to the server, so the server must not go away
  // before Join below.
  signals.Serving(server);
  // A signal that came before the accept loop has closed its socket: Serve
  // then returns at once, after the drain.
  server.Serve();
  // Joined here and not left to the destructor: locals are destroyed in reverse order, so the
  // server would go first, while the thread might still be in Drain or Stop.
  signals.Join();
  if (!signals.Asked()) {
    // Serve ended on its own: the listening socket failed.
    std::cerr << "kelvo-server: stopped serving unexpectedly\n";
    return 1;
  }
  std::cout << "kelvo-server: stopped" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Command c = ParseArguments(argc, argv);
  std::vector<std::string> commands;
  if (c.copyFrom) commands.push_back("--copy-from");
  if (c.backup) commands.push_back("--backup");
  if (c.listJobs) commands.push_back("--jobs");
  // Names the first two in the order tested above, not the order typed. With --jobs and --backup
  // the message reads "--backup and --jobs are two commands: give one".
  if (commands.size() > 1)
    Fail(commands[0] + " and " + commands[1] + " are two commands: give one");
  // The store's notices (a copy before a schema change, a database read
  // read-only) are log lines like the others.
  kelvo::server::Logger notices(c.options.logFormat);
  // Installed before a database is opened, so that notices raised by the opening are logged too.
  // The callback holds a reference to notices, a local of main, which lives until main returns.
  kelvo::server::SetStoreNotices([&notices](const std::string& event, const std::string& text) {
    notices.Warn(event, {kelvo::server::LogText("message", text)});
  });
  if (c.backup) {
    // Without this check the default file name would be taken as the source, though the user did
    // not name it.
    if (!c.databaseGiven) Fail("--backup needs --db naming the database to copy");
    return RunBackup(c.options.database, *c.backup);
  }
  if (c.copyFrom) {
    // The default database is no target to fill by accident.
    if (!c.databaseGiven) Fail("--copy-from needs --db naming the target database");
    return RunCopy(*c.copyFrom, c.options.database, c.copyTimeout);
  }
  // PortFile throws when it cannot write; such an error becomes a message and status 1 here.
  try {
    return c.listJobs ? PrintRecords(c.options.database) : Serve(c);
  } catch (const std::exception& e) {
    std::cerr << "kelvo-server: " << e.what() << "\n";
    return 1;
  }
}
