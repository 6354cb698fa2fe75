// The kelvo-server program as a test runs it: a process of its own, in a
// folder of its own, optionally with a bound on its address space.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace kelvo::server::test {

// kelvo-server in a folder of its own with the arguments (after --port 0
// --db jobs.db --port-file port, so that a later --db wins): standard
// output and error in files there, the port from its port file. With
// addressSpace, the child gets that RLIMIT_AS before it starts the program:
// an allocation past it fails there, as it would on a machine of that size.
class ServerProcess {
 public:
  ServerProcess(const TempDir& dir, std::vector<std::string> args, size_t addressSpace = 0)
      : dir_(dir.path()) {
    std::vector<std::string> argv = {KELVO_SERVER_EXE, "--port",      "0",   "--db",
                                     "jobs.db",        "--port-file", "port"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      dup2(open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      if (addressSpace) {
        // The bound is on memory used: malloc's per-thread arenas reserve
        // 64 MB of address space each without using it.
        setenv("MALLOC_ARENA_MAX", "2", 1);
        rlimit limit{addressSpace, addressSpace};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
      }
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream(dir_ / "port") >> port_;
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  void Signal(int sig) { kill(pid_, sig); }
  // True while the process has not ended.
  bool Running() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  // The exit status, or nothing when it still runs after the time.
  std::optional<int> Exit(std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         pid_ > 0 && std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_)
        pid_ = -1;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0) return std::nullopt;
    return status_;
  }
  // Waits for standard error to hold the text; false when it did not come in time.
  bool AwaitError(const std::string& text, std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end;) {
      if (Errors().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string Errors() const { return ReadFile(dir_ / "stderr.txt"); }
  std::string Output() const { return ReadFile(dir_ / "stdout.txt"); }
  // The most memory it has held so far (its resident peak), in bytes; 0 once it has ended.
  int64_t PeakMemory() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    int64_t kb = 0;
    while (pid_ > 0 && status >> key) {
      if (key == "VmHWM:" && status >> kb) return kb << 10;
      status.ignore(1 << 12, '\n');
    }
    return 0;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

}  // namespace kelvo::server::test
