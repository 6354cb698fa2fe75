/*
 * Answers two POST endpoints over httplib: one converts an uploaded HML document and stores it as
 * a job, the other marks such a job complete. Both decode the client's fields from the configured
 * code page, and what they turn down goes through Refuse, which sends an "error[...]" body and has
 * the store keep a record. The job id Convert writes into its status line is the one Terminate
 * expects back, behind the same client identity. Handlers run on several pool threads at once,
 * sharing the store and one mutex around stderr. Bind must come before Serve, which blocks until
 * Stop.
 */
#include "ConversionServer.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "HmlConverter.h"
#include "Text.h"

namespace kelvo::server {
namespace {

constexpr const char* kConvertPath = "/cgi-bin/hml2indesign.cgi";
constexpr const char* kTerminatePath = "/cgi-bin/terminate.cgi";
constexpr const char* kTextType = "text/plain; charset=UTF-8";

std::string ErrorAnswer(const std::string& reason) { return "error[" + reason + "]"; }

// The time now, local or UTC, in the strftime format.
std::string Now(const char* format, bool utc) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r variants fill the caller's struct; the plain ones share a static one, which handler
  // threads would overwrite for each other.
  if (utc) gmtime_r(&now, &tm);
  else localtime_r(&now, &tm);
  // The longest format used here, the log's UTC stamp, gives 20 characters and the final zero, so
  // 32 is enough; a longer format needs a larger buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A client-supplied text quoted in a reason: one line, bounded.
std::string Quote(const std::string& text) {
  size_t end = text.size();
  if (end > 120) {
    // A cut at 120 could split a UTF-8 character, so the end moves back while the first byte left
    // out is a continuation byte (10xxxxxx). With a three-byte character at offsets 119 to 121,
    // end drops to 119 and the whole character goes.
    end = 120;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string s;
  // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would count as below
  // 0x20 and become spaces.
  for (size_t i = 0; i < end; ++i)
    s += static_cast<unsigned char>(text[i]) < 0x20 ? ' ' : text[i];
  if (end < text.size()) s += "...";
  return "\"" + s + "\"";
}

// At most 18 digits always fit an int64_t, whose largest value has 19, so the std::stoll in
// Terminate cannot overflow. Signs and spaces fail too.
bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pointer refers into the request, so it is good only while the request lives; null means the
// form has no such part.
const httplib::MultipartFormData* Field(const httplib::Request& req, const char* name) {
  auto it = req.files.find(name);
  return it == req.files.end() ? nullptr : &it->second;
}

constexpr const char* kNoIdentity = "the field user_info (client identity) is missing or empty";

std::mutex logMutex;

}  // namespace

// Clients may send a whole path, with Windows or Unix separators: "C:\docs\a.hml" and "C:a.hml"
// both give "a.hml". A path that ends in a separator gives an empty name, which Convert's answer
// shows as "unnamed".
std::string BaseFileName(const std::string& path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

ConversionServer::ConversionServer(ServerOptions options)
    : options_(std::move(options)),
      ownedStore_(OpenJobStore(options_.database, DatabaseOpening::CreateIfMissing, options_.threads)),
      store_(*ownedStore_) {
  DecodeFromCodePage("", options_.clientEncoding);  // fails early for an unknown encoding
  int threads = options_.threads > 0 ? options_.threads : 8;
  // httplib owns the pool this returns and deletes it when listening ends.
  http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_.set_payload_max_length(options_.maxUpload);
  // httplib's default also sets SO_REUSEPORT, which lets a second server
  // share a port that is in use and take half of its requests. Refuse that.
  http_.set_socket_options([](socket_t sock) {
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.set_read_timeout(30);
  http_.set_write_timeout(30);

  http_.Post(kConvertPath, [this](const httplib::Request& q, httplib::Response& r) { Convert(q, r); });
  http_.Post(kTerminatePath, [this](const httplib::Request& q, httplib::Response& r) { Terminate(q, r); });
  auto postOnly = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST");
    res.set_content(ErrorAnswer(req.path + " takes a POST with multipart form data"), kTextType);
  };
  http_.Get(kConvertPath, postOnly);
  http_.Get(kTerminatePath, postOnly);

  // Answers httplib makes itself (no such path, body too large, bad request)
  // get an "error[...]" body too, so that the plug-in shows the reason.
  httplib::Server::HandlerWithResponse onError = [this](const httplib::Request& req,
                                                       httplib::Response& res) {
    // httplib also calls this for error statuses the handlers set themselves. Those already have a
    // body, and going on would replace their reason and record a 400 from Refuse a second time.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string reason;
    switch (res.status) {
      case 404: reason = "there is nothing at " + Quote(req.path); break;
      case 413:
        reason = "the upload is larger than the limit of " + std::to_string(options_.maxUpload) +
                 " bytes";
        break;
      case 405: reason = "method not allowed"; break;
      default: reason = "the request could not be read (HTTP status " + std::to_string(res.status) + ")";
    }
    res.set_content(ErrorAnswer(reason), kTextType);
    // A client of the service whose request could not be taken in; stray
    // paths are not worth a record.
    if (res.status == 413 || res.status == 400) {
      // The body was not taken in, so the size on record is what the client declared; a missing or
      // non-numeric header counts as 0.
      int64_t size = 0;
      if (req.has_header("Content-Length"))
        size = std::strtoll(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      Record(req.path, "", "", size, res.status, reason);
    }
    return httplib::Server::HandlerResponse::Handled;
  };
  http_.set_error_handler(onError);
  // Exceptions that leave a handler, such as a database error from AddJob or Complete, end up here
  // as a 500. Rethrowing is how the text is got out of an exception_ptr.
  http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(ErrorAnswer("the server failed: " + what), kTextType);
  });
  if (options_.log) {
    http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // The line is put together before the lock is taken, so the mutex covers just the write and
      // lines of different threads do not mix. The "in" size is the declared Content-Length, not a
      // count of bytes read.
      std::string in = req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "0";
      std::string line = Now("%Y-%m-%dT%H:%M:%SZ", true) + " " + req.remote_addr + " " + req.method +
                         " " + req.path + " " + std::to_string(res.status) + " " + in + "B in, " +
                         std::to_string(res.body.size()) + "B out\n";
      std::lock_guard<std::mutex> lock(logMutex);
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    });
  }
}

ConversionServer::~ConversionServer() { Stop(); }

int ConversionServer::Bind() {
  // Port 0 lets the system choose a free port; the return value is then the only way for the
  // caller to learn which one.
  if (options_.port == 0) {
    port_ = http_.bind_to_any_port(options_.host);
    if (port_ <= 0) throw std::runtime_error("cannot listen on " + options_.host + " (any port)");
  } else {
    if (!http_.bind_to_port(options_.host, options_.port))
      throw std::runtime_error("cannot listen on " + options_.host + ":" +
                               std::to_string(options_.port) + " (in use, or not an address here)");
    port_ = options_.port;
  }
  return port_;
}

void ConversionServer::Serve() { http_.listen_after_bind(); }

void ConversionServer::Stop() { http_.stop(); }

std::string ConversionServer::Decode(const std::string& bytes) const {
  return DecodeFromCodePage(bytes, options_.clientEncoding);
}

// A missing field and an empty one both come out as "", so the callers' empty() checks cover both
// cases.
std::string ConversionServer::FieldText(const httplib::Request& req, const char* name) const {
  const auto* field = Field(req, name);
  return field ? Decode(field->content) : "";
}

void ConversionServer::RefuseNotMultipart(const httplib::Request& req, httplib::Response& res,
                                          const std::string& endpoint) {
  Refuse(res, 415, "the request is not multipart form data", endpoint, "", "",
         static_cast<int64_t>(req.body.size()));
}

// The client gets the reason wrapped in "error[...]", the store gets it bare. The answer is set
// first, and Record catches the store's exceptions, so a database failure does not change what the
// client sees.
void ConversionServer::Refuse(httplib::Response& res, int status, const std::string& reason,
                              const std::string& endpoint, const std::string& identity,
                              const std::string& fileName, int64_t size) {
  res.status = status;
  res.set_content(ErrorAnswer(reason), kTextType);
  Record(endpoint, identity, fileName, size, status, reason);
}

void ConversionServer::Record(const std::string& endpoint, const std::string& identity,
                              const std::string& fileName, int64_t size, int status,
                              const std::string& reason) {
  try {
    store_.AddRejection(endpoint, identity, fileName, size, status, reason);
  } catch (const std::exception& e) {
    // The client still gets its answer; the operator sees why the record is missing.
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "kelvo-server: could not record a refused request: %s\n", e.what());
  }
}

void ConversionServer::Convert(const httplib::Request& req, httplib::Response& res) {
  if (!req.is_multipart_form_data()) return RefuseNotMultipart(req, res, kConvertPath);
  // The file name is client text and is decoded; the content goes to ConvertHml as raw bytes,
  // because an XML document states its own encoding.
  const auto* file = Field(req, "fileUpload");
  std::string identity = FieldText(req, "user_info");
  std::string path = file ? Decode(file->filename) : "";
  std::string name = BaseFileName(path);
  int64_t size = file ? static_cast<int64_t>(file->content.size()) : 0;
  auto refuse = [&](int status, const std::string& reason) {
    Refuse(res, status, reason, kConvertPath, identity, name, size);
  };
  // Checked before the conversion, so that no work is spent on an upload that cannot be assigned
  // to a client.
  if (identity.empty()) return refuse(400, kNoIdentity);
  if (!file) return refuse(400, "the field fileUpload is missing");

  ConversionResult result = ConvertHml(file->content);
  if (!result.ok) return refuse(422, result.error);

  // A job exists only for a document that converted. It is stored before the answer is built,
  // since the status line starts with its id.
  int64_t id = store_.AddJob(identity, path, name, size, result.conversion.equations);
  // The status line holds id, file name, equation count and local date, parted by "/" and ended by
  // CR LF; the converted text follows directly.
  std::string answer = StatusField(std::to_string(id)) + "/" +
                       StatusField(name.empty() ? "unnamed" : name) + "/" +
                       std::to_string(result.conversion.equations) + "/" +
                       Now("%Y%m%d", false) + "\r\n";
  answer += result.conversion.text;
  // Works on the joined answer, so it has to stay after the last append.
  BreakErrorMarkers(answer);
  res.status = 200;
  res.set_content(answer, kTextType);
}

void ConversionServer::Terminate(const httplib::Request& req, httplib::Response& res) {
  if (!req.is_multipart_form_data()) return RefuseNotMultipart(req, res, kTerminatePath);
  std::string identity = FieldText(req, "user_info");
  std::string message = FieldText(req, "end_message");
  auto refuse = [&](int status, const std::string& reason) {
    Refuse(res, status, reason, kTerminatePath, identity, "", static_cast<int64_t>(message.size()));
  };
  if (identity.empty()) return refuse(400, kNoIdentity);
  if (message.empty()) return refuse(400, "the field end_message is missing or empty");

  // The plug-in sends its identity, then "/" and each non-empty status field;
  // the last field still carries the line end of the status line.
  std::string trimmed = message;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
  // Compared as a prefix, not split at the first "/", because an identity may contain one itself.
  // With identity "PC1" and message "PC1/42/a.hml", rest is "42/a.hml" and the job field "42".
  // Without a second "/", find gives npos and all of rest is the job field.
  const std::string prefix = identity + "/";
  if (trimmed.compare(0, prefix.size(), prefix) != 0)
    return refuse(400, "the end message " + Quote(trimmed) + " does not start with the client identity");
  std::string rest = trimmed.substr(prefix.size());
  std::string jobField = rest.substr(0, rest.find('/'));
  if (!AllDigits(jobField))
    return refuse(400, "the end message names no job: " + Quote(rest));
  int64_t jobId = std::stoll(jobField);

  // The store gets the decoded message with its line end still on, not the trimmed copy. Its
  // outcome decides the status, and only Recorded is a success: a repeated end message gets a 409.
  switch (store_.Complete(jobId, identity, message)) {
    case CompletionOutcome::Recorded:
      res.status = 200;
      res.set_content("ok/" + std::to_string(jobId) + "\r\n", kTextType);
      return;
    case CompletionOutcome::UnknownJob:
      return refuse(404, "there is no job " + std::to_string(jobId));
    case CompletionOutcome::OtherClient:
      return refuse(403, "job " + std::to_string(jobId) + " belongs to another client");
    case CompletionOutcome::AlreadyComplete:
      return refuse(409, "job " + std::to_string(jobId) + " is already complete");
  }
}

}  // namespace kelvo::server
