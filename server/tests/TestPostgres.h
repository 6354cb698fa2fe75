// A real PostgreSQL for a test program: started on first use by the same
// helper as ./kelvo cluster (tools/cluster/pgserver.py, which runs it as an
// unprivileged user when we are root), in a temporary folder, and stopped
// when the program ends; should the program die, the helper and the server
// get a signal and stop too.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Pg.h"
#include "TestSupport.h"

namespace kelvo::server::test {

class TestPostgres {
 public:
  // The program's server, shared by its tests.
  static TestPostgres& Get() {
    static TestPostgres server;
    return server;
  }
  // A server of one's own, for a test that stops or breaks it.
  TestPostgres() {
    // The server runs as another user: it must be able to pass through.
    chmod(dir_.path().c_str(), 0711);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    helper_ = fork();
    if (helper_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::string folder = (dir_.path() / "pg").string();
      execlp("python3", "python3", KELVO_PGSERVER, "serve", folder.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    url_ = ReadLine(out[0]);
    close(out[0]);
    if (url_.rfind("postgresql://", 0) != 0) {
      Stop();
      throw std::runtime_error(
          "PostgreSQL did not start for the tests (its helper says why above)");
    }
  }
  ~TestPostgres() { Stop(); }
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // The server's main process (its postmaster), from its data folder.
  pid_t ServerPid() const {
    std::ifstream pidFile(dir_.path() / "pg" / "data" / "postmaster.pid");
    pid_t pid = 0;
    pidFile >> pid;
    return pid;
  }

  // A new, empty database on the server; its URL.
  std::string NewDatabase() {
    static std::atomic<int> counter{0};
    std::string name = "kelvo_test_" + std::to_string(++counter);
    pg::Connection(url_).Exec(("CREATE DATABASE " + name).c_str());
    return UrlOf(name);
  }

  // The URL of another database on the same server.
  std::string UrlOf(const std::string& database) const {
    std::string url = url_;
    url.replace(url.find("/kelvo?"), 7, "/" + database + "?");
    return url;
  }

  const std::string& url() const { return url_; }

 private:
  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  void Stop() {
    if (helper_ <= 0) return;
    kill(helper_, SIGTERM);
    waitpid(helper_, nullptr, 0);
    helper_ = -1;
  }

  TempDir dir_;
  pid_t helper_ = -1;
  std::string url_;
};

}  // namespace kelvo::server::test
