// Shared pieces of the server tests, over the native tests' own helpers
// (NativeTest.h): fixtures, a server on loopback, Connections on socket
// pairs, and a plug-in-like client that sends byte-exact HTTP/1.0 requests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ConversionServer.h"
#include "Loopback.h"
#include "NativeTest.h"
#include "Text.h"

namespace kelvo::server::test {

using kelvo::test::ReachableCopies;
using kelvo::test::ReadFile;
using kelvo::test::TempDir;
using kelvo::test::ToCp949;

inline std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(KELVO_FIXTURES) / name;
}

// The processes whose parent is `parent`, as /proc has them now.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(proc.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(proc.path().filename())));
  }
  return children;
}

// Runs SQL on an SQLite file behind the store's back (waiting for its lock).
inline void SqliteExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

struct ProgramRun {
  int exit;
  std::string out, err;
};

// Runs a shell command to its end, its output in files under dir.
inline ProgramRun RunCommand(const TempDir& dir, const std::string& command) {
  auto out = dir.path() / "run-out.txt", err = dir.path() / "run-err.txt";
  int status = std::system((command + " > " + out.string() + " 2> " + err.string()).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

// The server on a free loopback port, serving on its own thread.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {}) {
    options.port = 0;
    if (!options.logLine) options.log = false;
    if (options.database == ServerOptions{}.database)
      options.database = (dir_.path() / "jobs.db").string();
    server_ = ConversionServer::Open(options).value();
    port_ = server_->Bind().value();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }
  int port() const { return port_; }
  JobStore& store() { return server_->Store(); }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  TempDir dir_;
  std::unique_ptr<ConversionServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Until the end of a head (an interim answer), or the time is up.
inline std::string ReadHead(int fd, std::chrono::milliseconds within) {
  std::string in;
  char c;
  for (auto end = std::chrono::steady_clock::now() + within;
       in.find("\r\n\r\n") == std::string::npos;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    in += c;
  }
  return in;
}

// Connections with one worker whose processor holds each request until
// Release(), fed through socket pairs: what the queue, its bound and a
// drain do with requests in every state, with no server around them.
class HeldWorker {
 public:
  static constexpr const char* kRequest = "POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nab";

  HeldWorker(size_t queue, int clients)
      : connections_(Limits(queue), Processor(), TransportRefusalAnswer, Refusals()) {
    for (int i = 0; i < clients; ++i) {
      int p[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) throw std::runtime_error("socketpair failed");
      clients_.push_back(p[0]);
      connections_.Adopt(p[1]);
    }
  }
  ~HeldWorker() {
    Release();
    connections_.Stop();
    for (int fd : clients_) close(fd);
  }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;

  // The client end of pair i.
  int Client(int i) const { return clients_.at(static_cast<size_t>(i)); }
  void Send(int i, const std::string& bytes) const { SendAll(Client(i), bytes); }
  // Waits until `count` requests have reached the worker; false when they did not in time.
  bool AwaitProcessed(int count, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, within, [&] { return processed_ >= count; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      release_ = true;
    }
    changed_.notify_all();
  }
  int Processed() {
    std::lock_guard<std::mutex> lock(m_);
    return processed_;
  }
  // The statuses the event thread refused with, as the refusal sink heard them.
  std::vector<int> Refused() {
    std::lock_guard<std::mutex> lock(m_);
    return refused_;
  }
  Connections& connections() { return connections_; }

 private:
  static ConnectionLimits Limits(size_t queue) {
    ConnectionLimits limits;
    limits.workers = 1;
    limits.queue = queue;
    return limits;
  }
  Connections::Processor Processor() {
    return [this](CompleteRequest&) {
      std::unique_lock<std::mutex> lock(m_);
      ++processed_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return release_; });
      return false;
    };
  }
  Connections::RefusalSink Refusals() {
    return [this](const RefusedRequest& r) {
      std::lock_guard<std::mutex> lock(m_);
      refused_.push_back(r.status);
    };
  }

  std::mutex m_;
  std::condition_variable changed_;
  bool release_ = false;
  int processed_ = 0;
  std::vector<int> refused_;
  std::vector<int> clients_;
  Connections connections_;  // last: its threads use the members above
};

// The request the plug-in sends: HTTP/1.0, two multipart fields, its own
// boundary, no Content-Type inside the parts. fileName makes the second
// field a file field.
inline std::string PluginRequest(const std::string& path, const std::string& field1,
                                 const std::string& value1, const std::string& field2,
                                 const std::string& value2, const std::string* fileName) {
  const std::string b = "--MULTI-PARTS-FORM-DATA-BOUNDARY";
  auto part = [&](const std::string& name, const std::string& value, const std::string* file) {
    std::string disposition = "form-data; name=\"" + name + "\"";
    if (file) disposition += "; filename=\"" + *file + "\"";
    return "--" + b + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
  };
  std::string body =
      part(field1, value1, nullptr) + part(field2, value2, fileName) + "--" + b + "--\r\n";
  return "POST " + path +
         " HTTP/1.0\r\n"
         "User-Agent: Mozilla/4.0 (compatible; )\r\n"
         "Host: 127.0.0.1\r\n"
         "Accept: */*\r\n"
         "Connection: Keep-Alive\r\n"
         "Content-Type: multipart/form-data; boundary=" +
         b +
         "\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string UploadRequest(const std::string& identity, const std::string& pathBytes,
                                 const std::string& document) {
  return PluginRequest("/cgi-bin/hml2indesign.cgi", "user_info", identity, "fileUpload", document,
                       &pathBytes);
}

// The same upload as httplib's own client sends it.
inline httplib::MultipartFormDataItems UploadItems(const std::string& identity,
                                                   const std::string& document,
                                                   const std::string& fileName,
                                                   const std::string& contentType = "") {
  return {{"user_info", identity, "", ""}, {"fileUpload", document, fileName, contentType}};
}

inline std::string NoticeRequest(const std::string& identity, const std::string& endMessage) {
  return PluginRequest("/cgi-bin/terminate.cgi", "user_info", identity, "end_message", endMessage,
                       nullptr);
}

// The status fields as the plug-in cuts them: split on "/", the last one
// keeps the line end's CR.
inline std::vector<std::string> StatusFields(const std::string& answer) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : answer) {
    if (c == '/') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
    if (c == '\r' || c == '\n') break;
  }
  if (!cur.empty()) fields.push_back(cur);
  return fields;
}

// What is wrong with a conversion that must be refused with `kind` and a
// reason saying `reason` (empty when nothing is).
inline std::string RefusalProblem(const Result<Conversion>& r, Refusal kind,
                                  const std::string& reason) {
  if (r.ok()) return "converted: " + r->text.substr(0, 200);
  const Error& e = r.error();
  if (e.As<Refusal>() != kind) return "refused as kind " + std::to_string(e.code) + ": " + e.reason;
  if (e.reason.find(reason) == std::string::npos) return "no \"" + reason + "\" in: " + e.reason;
  return {};
}

// A conversion's result in a line: "converted", or why it was refused.
inline std::string Outcome(const Result<Conversion>& r) {
  return r ? "converted" : "refused: " + r.error().reason;
}

// What is wrong with the answer to an upload the server must refuse (empty
// when nothing is): status 422, an "error[" answer with the catalog's
// Korean and the reader's English reason in it.
inline std::string RefusedUploadProblem(int port, const std::string& identity,
                                        const std::string& name, const std::string& document,
                                        const std::string& korean, const std::string& english) {
  RawAnswer a = SendRaw(port, UploadRequest(identity, name, document));
  if (a.status != 422) return "status " + std::to_string(a.status) + ": " + a.body;
  if (a.body.rfind("error[", 0) != 0) return "no error answer: " + a.body;
  if (a.body.find(korean) == std::string::npos) return "no \"" + korean + "\": " + a.body;
  if (a.body.find(english) == std::string::npos) return "no \"" + english + "\": " + a.body;
  return {};
}

// The end message the plug-in builds: identity, then "/" and each non-empty field.
inline std::string EndMessage(const std::string& identity, const std::vector<std::string>& fields) {
  std::string m = identity;
  for (const auto& f : fields)
    if (!f.empty()) m += "/" + f;
  return m;
}

}  // namespace kelvo::server::test
