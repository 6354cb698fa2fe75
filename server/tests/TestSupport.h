// Shared pieces of the server tests: files, a server on loopback, and a
// plug-in-like client that sends byte-exact HTTP/1.0 requests.
#pragma once

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ConversionServer.h"
#include "Loopback.h"
#include "Text.h"

namespace kelvo::server::test {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(KELVO_FIXTURES) / name;
}

inline std::string ToCp949(const std::string& utf8) {
  iconv_t cd = iconv_open("CP949", "UTF-8");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t oLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error("not CP949: " + utf8);
  out.resize(out.size() - oLeft);
  return out;
}

// A fresh directory under the temporary folder (TMPDIR's), removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-server-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
    server_ = std::make_unique<ConversionServer>(options);
    port_ = server_->Bind();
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

// The end message the plug-in builds: identity, then "/" and each non-empty field.
inline std::string EndMessage(const std::string& identity, const std::vector<std::string>& fields) {
  std::string m = identity;
  for (const auto& f : fields)
    if (!f.empty()) m += "/" + f;
  return m;
}

}  // namespace kelvo::server::test
