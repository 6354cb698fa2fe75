#include "ConversionServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "HmlConverter.h"
#include "Limits.h"
#include "Multipart.h"
#include "StoreFactory.h"
#include "Text.h"

namespace kelvo::server {
namespace {

constexpr const char* kConvertPath = "/cgi-bin/hml2indesign.cgi";
constexpr const char* kTerminatePath = "/cgi-bin/terminate.cgi";
constexpr const char* kTextType = "text/plain; charset=UTF-8";
constexpr const char* kJsonType = "application/json; charset=UTF-8";
constexpr const char* kWarningsPath = R"(/jobs/(\d+)/warnings)";
constexpr const char* kStructurePath = R"(/jobs/(\d+)/structure)";
constexpr const char* kPicturePath = R"(/jobs/(\d+)/pictures/(\d+)\.([A-Za-z0-9]+))";
constexpr const char* kEquationPath = R"(/jobs/(\d+)/equations/(\d+)\.(eps|pdf|svg))";
constexpr const char* kIdentityHeader = "X-Kelvo-Identity";

// "%E3%85%8E" and the like decoded; a "%" without two hex digits stays.
std::string PercentDecoded(const std::string& s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The time now, local or UTC, in the strftime format.
std::string Now(const char* format, bool utc) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (utc)
    gmtime_r(&now, &tm);
  else
    localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A client-supplied text quoted in a reason or the log: one line, bounded.
std::string Quote(const std::string& text, size_t max = 120) {
  std::string_view kept = Utf8Prefix(text, max);
  std::string s;
  for (char c : kept) s += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  if (kept.size() < text.size()) s += "...";
  return "\"" + s + "\"";
}

// A client-supplied text as a log field's value: bounded, escaped by the log.
std::string Bounded(const std::string& text, size_t max = 120) {
  std::string_view kept = Utf8Prefix(text, max);
  return kept.size() < text.size() ? std::string(kept) + "..." : text;
}

const httplib::MultipartFormData* Field(const httplib::Request& req, const char* name) {
  auto it = req.files.find(name);
  return it == req.files.end() ? nullptr : &it->second;
}

// What a handler learnt about its request, for the request's log line.
// httplib runs the pre-routing handler, the route, the error handler and
// the logger of one request on one thread, one request after the other.
struct RequestNote {
  bool started = false;
  std::chrono::steady_clock::time_point start;
  std::string id;  // the request id, the client's or a new one
  std::optional<Reason> why;
  std::string job = "-";
  std::string file;
  int equations = 0;
  int warnings = 0;
  std::string reason;
  std::string remote;  // the client's address, for a refusal's record
};
thread_local RequestNote note;

// One request's log line, whether httplib or the event thread answered it.
struct LogEntry {
  std::string id, remote, method, path;
  int status = 0;
  std::string job = "-";
  std::string file;
  std::string in;
  size_t out = 0;
  int equations = 0;
  int warnings = 0;
  int64_t ms = -1;  // from the headers to the answer; -1: not measured
  std::string reason;
};

void LogRequest(const Logger& log, const LogEntry& e) {
  LogFields f = {LogText("id", e.id),
                 LogText("remote", e.remote),
                 LogText("method", e.method),
                 LogText("path", Bounded(e.path, 200)),
                 LogNumber("status", e.status),
                 LogText("job", e.job),
                 LogText("file", e.file.empty() ? "-" : Bounded(e.file)),
                 LogText("in", e.in),
                 LogNumber("out", static_cast<int64_t>(e.out)),
                 LogNumber("equations", e.equations),
                 LogNumber("warnings", e.warnings)};
  if (e.ms >= 0) f.push_back(LogNumber("ms", e.ms));
  // As much of the reason as the rejection record keeps.
  if (!e.reason.empty()) f.push_back(LogText("reason", Bounded(e.reason, kRejectionTextLimit)));
  LogLevel level = e.status >= 500   ? LogLevel::Error
                   : e.status >= 400 ? LogLevel::Warn
                                     : LogLevel::Info;
  log.Write(level, "request", f);
}

int64_t MillisecondsSinceStart() {
  if (!note.started) return -1;
  auto took = std::chrono::steady_clock::now() - note.start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

LogEntry RequestEntry(const httplib::Request& req, const httplib::Response& res) {
  LogEntry e;
  e.id = note.id.empty() ? NewRequestId() : note.id;
  e.remote = req.remote_addr;
  e.method = req.method;
  e.path = req.path;
  e.status = res.status;
  e.job = note.job;
  e.file = note.file;
  e.in = req.has_header("Content-Length") ? req.get_header_value("Content-Length")
                                          : std::to_string(req.body.size());
  e.out = res.body.size();
  e.equations = note.equations;
  e.warnings = note.warnings;
  e.ms = MillisecondsSinceStart();
  e.reason = note.reason;
  if (AnswerLost())
    e.reason += (e.reason.empty() ? "" : "; ") + std::string("the answer was not sent");
  return e;
}

// "60", "0.5": a time limit in seconds for the user.
std::string Seconds(std::chrono::milliseconds limit) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(limit.count()) / 1000.0);
  return buf;
}

// The connection limits the options ask for.
ConnectionLimits ConnectionLimitsOf(const ServerOptions& o) {
  ConnectionLimits l;
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  l.workers = o.threads > 0 ? o.threads : std::max(8, 2 * cores);
  l.queue = o.queue;
  l.maxConnections = o.maxConnections;
  l.maxPerClient = o.maxConnectionsPerClient;
  l.body = o.body;
  l.maxBody = o.maxUpload;
  l.bufferBudget = std::max<size_t>(l.bufferBudget, 2 * o.maxUpload);
  l.headerTimeout = o.headerTimeout;
  return l;
}

// The render pool as asked, within half the connection workers.
RenderLimits RenderLimitsOf(const ServerOptions& o, const ConnectionLimits& connections) {
  RenderLimits r = o.render;
  size_t budget = static_cast<size_t>(std::max(2, connections.workers / 2));
  r.threads = std::clamp(r.threads, 1, static_cast<int>(budget));
  r.queue = std::min(r.queue, budget - static_cast<size_t>(r.threads));
  return r;
}

// A request the server could not serve, through no fault of the request:
// answered, and not recorded as a refusal (the store is what failed).
void AnswerFailure(httplib::Response& res, const Message& m) {
  res.status = m.status;
  res.set_content(ErrorAnswer(m), kTextType);
  note.reason = m.reason;
}

std::vector<JobEquation> JobEquations(const std::vector<ConvertedEquation>& equations) {
  std::vector<JobEquation> out;
  for (const auto& e : equations)
    out.push_back({static_cast<int>(out.size()) + 1, e.script, e.tex});
  return out;
}

}  // namespace

const char* ServerVersion() { return KELVO_VERSION; }

size_t AnswerLimit(size_t maxUpload) {
  constexpr size_t kMost = 256u << 20;
  return maxUpload > kMost / 8 ? kMost : 8 * maxUpload;
}

RefusalAnswer TransportRefusalAnswer(TransportRefusal why, uint64_t detail) {
  auto message = [&]() -> Message {
    switch (why) {
      case TransportRefusal::TooManyConnections:
        return MessageFor(Reason::TooManyConnections);
      case TransportRefusal::ClientCap:
        return MessageFor(Reason::TooManyFromClient, std::to_string(detail));
      case TransportRefusal::HeaderTooLarge:
        return MessageFor(Reason::HeaderTooLarge);
      case TransportRefusal::HeaderTimeout:
        return MessageFor(Reason::HeaderTimeout);
      case TransportRefusal::BodyStalled:
        return MessageFor(Reason::BodyStalled);
      case TransportRefusal::BodyTooSlow:
        return MessageFor(Reason::BodyTooSlow, std::to_string(detail));
      case TransportRefusal::BodyTimeout:
        return MessageFor(Reason::BodyTimeout,
                          Seconds(std::chrono::milliseconds(static_cast<int64_t>(detail))));
      case TransportRefusal::NoContentLength:
        return MessageFor(Reason::NoContentLength);
      case TransportRefusal::BadContentLength:
        return MessageFor(Reason::BadContentLength);
      case TransportRefusal::UploadTooLarge:
        return MessageFor(Reason::UploadTooLarge, Megabytes(static_cast<size_t>(detail)));
      case TransportRefusal::ServerBusy:
        break;
    }
    return MessageFor(Reason::ServerBusy);
  }();
  return {message.status, ErrorAnswer(message), message.reason};
}

std::string WarningsJson(const JobWarnings& warnings) {
  std::string out = "[";
  for (const auto& w : warnings.warnings) {
    const JobEquation& e = warnings.Of(w);
    if (out.size() > 1) out += ",";
    out += "{\"equation\":" + std::to_string(w.equation) + ",\"script\":" + JsonString(e.script) +
           ",\"tex\":" + JsonString(e.tex) + ",\"message\":" + JsonString(w.message) + "}";
  }
  return out + "]";
}

std::string BaseFileName(const std::string& path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

Result<std::unique_ptr<ConversionServer>> ConversionServer::Open(ServerOptions options) {
  // What the options alone can tell first, so that a refused start leaves no database made.
  if (auto known = DecodeFromCodePage("", options.clientEncoding); !known)
    return std::move(known).error();
  AddressList allow;
  if (auto parsed = allow.Parse(options.metricsAllow); !parsed)
    return Error(ErrorKind::Refused,
                 "--metrics-allow: not an address or network: " + parsed.error().reason);
  auto opened = OpenJobStore(options.database, DatabaseOpening::CreateIfMissing,
                             ConnectionLimitsOf(options).workers);
  if (!opened) return std::move(opened).error();
  if (!IsPostgresUrl(options.database))
    if (auto writable = RequireWritableDatabase(options.database); !writable)
      return std::move(writable).error();
  auto store = std::make_unique<JobStore>(std::move(opened).value());
  return std::unique_ptr<ConversionServer>(
      new ConversionServer(std::move(options), std::move(store), std::move(allow)));
}

ConversionServer::ConversionServer(ServerOptions options, std::unique_ptr<JobStore> store,
                                   AddressList metricsAllow)
    : options_(std::move(options)),
      logger_(options_.logFormat, options_.logLine, options_.log),
      metricsAllow_(std::move(metricsAllow)),
      limits_(ConnectionLimitsOf(options_)),
      answerLimit_(AnswerLimit(options_.maxUpload)),
      store_(std::move(store)),
      converter_(kMaxLateConversions,
                 [this](const std::string& id, double after, const std::string& how) {
                   logger_.Warn("late_conversion_ended",
                                {LogText("id", id),
                                 LogNumber("ms_after_stop", static_cast<int64_t>(after * 1000)),
                                 LogText("how", how)});
                 },
                 static_cast<size_t>(options_.convertThreads > 0 ? options_.convertThreads
                                                                 : limits_.workers)),
      resources_(*store_, RenderLimitsOf(options_, limits_)) {
  store_->SetLimits(options_.store);
  // httplib's default also sets SO_REUSEPORT, which lets a second server
  // share a port that is in use and take half of its requests. Refuse that.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // An answer goes out as its head, then its body: without this, on a
    // kept-alive connection the body waits for the client's delayed
    // acknowledgement of the head (40 ms). Accepted sockets inherit it.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  http_.set_payload_max_length(options_.maxUpload);
  http_.Start(limits_, TransportRefusalAnswer,
              [this](const RefusedRequest& r) { RecordRefused(r); });

  // With a content reader httplib leaves the body where the connection
  // layer read it: the upload is parsed there, never copied.
  http_.Post(kConvertPath, [this](const httplib::Request& q, httplib::Response& r,
                                  const httplib::ContentReader&) { Convert(q, r); });
  http_.Post(kTerminatePath,
             [this](const httplib::Request& q, httplib::Response& r) { Terminate(q, r); });
  auto postOnly = [](const httplib::Request& req, httplib::Response& res) {
    Message m = MessageFor(Reason::MethodNotAllowed, Quote(req.path));
    res.status = m.status;
    res.set_header("Allow", "POST");
    res.set_content(ErrorAnswer(m), kTextType);
    note.reason = m.reason;
  };
  http_.Get(kConvertPath, postOnly);
  http_.Get(kTerminatePath, postOnly);
  http_.Get(kWarningsPath,
            [this](const httplib::Request& q, httplib::Response& r) { Warnings(q, r); });
  http_.Get(kStructurePath,
            [this](const httplib::Request& q, httplib::Response& r) { Structure(q, r); });
  http_.Get(kPicturePath,
            [this](const httplib::Request& q, httplib::Response& r) { Fetch(q, r, true); });
  http_.Get(kEquationPath,
            [this](const httplib::Request& q, httplib::Response& r) { Fetch(q, r, false); });
  http_.Get("/health", [this](const httplib::Request&, httplib::Response& r) { Health(r); });
  http_.Get("/metrics",
            [this](const httplib::Request& q, httplib::Response& r) { ServeMetrics(q, r); });

  // Answers httplib makes itself (no such path, body too large, bad request)
  // get an "error[...]" body too, so that the plug-in shows the reason.
  httplib::Server::HandlerWithResponse onError = [this](const httplib::Request& req,
                                                        httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Message m;
    switch (res.status) {
      case 404:
        m = MessageFor(Reason::NoSuchPath, Quote(req.path));
        break;
      case 413:
        m = MessageFor(Reason::UploadTooLarge, Megabytes(options_.maxUpload));
        break;
      case 405:
        m = MessageFor(Reason::MethodNotAllowed, Quote(req.path));
        break;
      case 431:
        m = MessageFor(Reason::HeaderTooLarge);
        break;
      default:
        m = MessageFor(Reason::BadRequest, std::to_string(res.status));
    }
    note.reason = m.reason;
    res.set_content(ErrorAnswer(m), kTextType);
    // A client of the service whose request could not be taken in; stray
    // paths are not worth a record.
    if (res.status == 413 || res.status == 400 || res.status == 431) {
      int64_t size = 0;
      if (req.has_header("Content-Length"))
        size = std::strtoll(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      Record(req.path, "", "", size, res.status, m.reason, req.remote_addr);
    }
    return httplib::Server::HandlerResponse::Handled;
  };
  http_.set_error_handler(onError);
  http_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        AnswerFailure(res, MessageFor(Reason::ServerFailed, what));
      });
  http_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    note = RequestNote();
    note.started = true;
    note.start = std::chrono::steady_clock::now();
    note.remote = req.remote_addr;
    note.id = RequestIdFrom(req.get_header_value("X-Request-Id"));
    res.set_header("X-Request-Id", note.id);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    CountRequest(req, res);
    if (logger_.enabled()) LogRequest(logger_, RequestEntry(req, res));
    note = RequestNote();  // a request that fails before routing starts clean
  });
  if (options_.keepDays > 0)
    housekeeping_ =
        std::make_unique<Housekeeping>(options_.database, options_.keepDays, logger_, metrics_);
}

ConversionServer::~ConversionServer() { Stop(); }

Result<int> ConversionServer::Bind() {
  if (options_.port == 0) {
    port_ = http_.bind_to_any_port(options_.host);
    if (port_ <= 0)
      return Error(ErrorKind::Unavailable, "cannot listen on " + options_.host + " (any port)");
  } else {
    if (!http_.bind_to_port(options_.host, options_.port))
      return Error(ErrorKind::Unavailable, "cannot listen on " + options_.host + ":" +
                                               std::to_string(options_.port) +
                                               " (in use, or not an address here)");
    port_ = options_.port;
  }
  // Room for a burst of clients connecting at once.
  http_.SetBacklog(4096);
  return port_;
}

void ConversionServer::Serve() {
  http_.listen_after_bind();
  http_.Finish();
}

// Conversions still running when the drain's time is up are stopped then
// and answered 503, so that the process ends with the drain. (The
// connections' own clock starts at the event thread's next turn, a little
// later: such an answer usually still goes out before the cut.)
void ConversionServer::Drain() {
  if (options_.drainTimeout.count() == 0) return Stop();
  converter_.StopBy(std::chrono::steady_clock::now() + options_.drainTimeout);
  http_.Drain(options_.drainTimeout);
}

void ConversionServer::Stop() {
  converter_.StopBy(std::chrono::steady_clock::now());
  http_.Halt();
}

template <class F>
auto ConversionServer::Write(F write) {
  auto kept = [&](std::string failure) {
    std::lock_guard<std::mutex> lock(writesMutex_);
    writeFailure_ = std::move(failure);
    writeFailedAt_ = std::chrono::steady_clock::now();
  };
  auto result = write();
  if (result) {
    kept("");
  } else if (result.error().kind != ErrorKind::Unavailable && store_->Check()) {
    // Degraded only while the database answers otherwise (a full disk), not
    // for one gone, cut off or not answering in time: /health's own check
    // sees that, and sees it end.
    kept(result.error().reason);
  }
  return result;
}

std::string ConversionServer::OwnerIdentity(const httplib::Request& req) const {
  if (req.has_header(kIdentityHeader)) return PercentDecoded(req.get_header_value(kIdentityHeader));
  return req.get_param_value("user_info");
}

std::string ConversionServer::Decode(const std::string& bytes) const {
  return DecodeFromCodePage(bytes, options_.clientEncoding)
      .value();  // the encoding checked at start
}

std::string ConversionServer::FieldText(const httplib::Request& req, const char* name) const {
  const auto* field = Field(req, name);
  return field ? Decode(field->content) : "";
}

void ConversionServer::RefuseNotMultipart(const httplib::Request& req, httplib::Response& res,
                                          const std::string& endpoint) {
  Refuse(res, MessageFor(Reason::NotMultipart), endpoint, "", "",
         static_cast<int64_t>(req.body.size()));
}

void ConversionServer::Refuse(httplib::Response& res, const Message& message,
                              const std::string& endpoint, const std::string& identity,
                              const std::string& fileName, int64_t size) {
  res.status = message.status;
  res.set_content(ErrorAnswer(message), kTextType);
  note.why = message.why;
  Record(endpoint, identity, fileName, size, message.status, message.reason, note.remote);
}

// A failure of the store is answered as such, not recorded as a refusal.
void ConversionServer::Refuse(httplib::Response& res, const Error& error,
                              const std::string& endpoint, const std::string& identity) {
  Message m = MessageOf(error);
  if (m.why == Reason::DatabaseUnavailable || m.why == Reason::ServerFailed)
    return AnswerFailure(res, m);
  Refuse(res, m, endpoint, identity, "", 0);
}

void ConversionServer::RecordRefused(const RefusedRequest& r) {
  std::string route = RouteLabel(r.path);
  metrics_.Request(route, r.status, -1, static_cast<uint64_t>(r.contentLength), r.answerBytes);
  metrics_.Refused(route, ReasonLabelOfText(r.reason));
  if (logger_.enabled()) LogRefused(r);
  // Only requests to the service are worth a record, as with httplib's own refusals.
  if (r.path == kConvertPath || r.path == kTerminatePath)
    Record(r.path, "", "", r.contentLength, r.status, r.reason, r.remote);
}

void ConversionServer::LogRefused(const RefusedRequest& r) {
  LogEntry e;
  e.id = NewRequestId();
  e.remote = r.remote.empty() ? "-" : r.remote;
  e.method = r.method.empty() ? "-" : r.method;
  e.path = r.path.empty() ? "-" : r.path;
  e.status = r.status;
  e.in = std::to_string(r.contentLength);
  e.out = r.answerBytes;
  e.reason = r.reason;
  LogRequest(logger_, e);
}

void ConversionServer::Record(const std::string& endpoint, const std::string& identity,
                              const std::string& fileName, int64_t size, int status,
                              const std::string& reason, const std::string& address) {
  note.reason = reason;
  auto recorded = Write([&] {
    return store_->AddRejection(endpoint, identity, fileName, size, status, reason, address);
  });
  // The client still gets its answer; the operator sees why the record is missing.
  if (!recorded)
    logger_.Error("refusal_not_recorded",
                  {LogText("id", note.id), LogText("reason", recorded.error().reason)});
}

void ConversionServer::LogWarnings(int64_t jobId, const std::vector<EquationWarning>& warnings,
                                   const std::vector<ConvertedEquation>& equations) {
  for (const auto& w : warnings) {
    // Equation 0: a warning on the document itself, its message naming the place.
    if (w.equation < 1 || static_cast<size_t>(w.equation) > equations.size()) {
      logger_.Warn("document_warning", {LogText("id", note.id), LogNumber("job", jobId),
                                        LogText("message", w.message)});
      continue;
    }
    const ConvertedEquation& e = equations[static_cast<size_t>(w.equation) - 1];
    logger_.Warn("equation_warning",
                 {LogText("id", note.id), LogNumber("job", jobId),
                  LogNumber("equation", w.equation), LogText("message", w.message),
                  LogText("script", Bounded(e.script)), LogText("tex", Bounded(e.tex))});
  }
}

void ConversionServer::Convert(const httplib::Request& req, httplib::Response& res) {
  RequestBody body = CurrentRequestBody();
  if (!req.is_multipart_form_data())
    return Refuse(res, MessageFor(Reason::NotMultipart), kConvertPath, "", "",
                  static_cast<int64_t>(body.bytes.size()));
  std::optional<Form> form =
      ParseForm(FormBoundary(req.get_header_value("Content-Type")), body.bytes);
  // Answered as httplib answers a form it cannot read: 400, worded and
  // recorded by the error handler.
  if (!form) return void(res.status = 400);
  const FormPart* file = form->Find("fileUpload");
  const FormPart* user = form->Find("user_info");
  std::string identity = user ? Decode(std::string(user->content)) : "";
  std::string path = file ? Decode(file->fileName) : "";
  std::string name = BaseFileName(path);
  int64_t size = file ? static_cast<int64_t>(file->content.size()) : 0;
  note.file = name;
  auto refuse = [&](Reason reason, const std::string& detail = {}) {
    Refuse(res, MessageFor(reason, detail), kConvertPath, identity, name, size);
  };
  if (identity.empty()) return refuse(Reason::NoIdentity);
  if (!file) return refuse(Reason::NoFile);
  auto overlong = OverlongField([&](const char* field) -> std::optional<FieldSizes> {
    const FormPart* p = form->Find(field);
    if (!p) return std::nullopt;
    return FieldSizes{p->content.size(), p->fileName.size()};
  });
  if (overlong) {
    identity.resize(std::min(identity.size(), kMaxIdentityBytes));
    name.resize(std::min(name.size(), kMaxFilePathBytes));
    return refuse(overlong->reason, std::to_string(overlong->limit));
  }
  if (LacksMachine(identity)) return refuse(Reason::NoMachine, Quote(identity));

  // Room for the status line (the file name at most 1,024 bytes, each of
  // its "/" three in the answer) within the answer's limit.
  const size_t textLimit = answerLimit_ - std::min<size_t>(answerLimit_ / 2, 4096);
  auto began = std::chrono::steady_clock::now();
  // The upload's bytes are the request's own, read into memory made for
  // them: after the conversion only the answer and the pictures are used,
  // so a large picture may be decoded over its own base64 there.
  char* writable = const_cast<char*>(file->content.data());
  auto converted = converter_.Convert(file->content, body.owner, options_.convertTimeout, textLimit,
                                      note.id, writable);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  switch (converted.kind) {
    case TimedConverter::Outcome::Busy:
      metrics_.Conversion("refused", took.count(), 0, 0);
      return refuse(Reason::LateConversions, std::to_string(converted.late));
    case TimedConverter::Outcome::TimeLimit:
      metrics_.Conversion("timeout", took.count(), 0, 0);
      return refuse(Reason::TimeLimit, Seconds(options_.convertTimeout));
    case TimedConverter::Outcome::Stopped:
      metrics_.Conversion("timeout", took.count(), 0, 0);
      return refuse(Reason::ServerStopping);
    case TimedConverter::Outcome::Done:
      break;
  }
  if (!*converted.result) {
    metrics_.Conversion("refused", took.count(), 0, 0);
    const Error& refused = converted.result->error();
    if (refused.As<Refusal>() == Refusal::AnswerTooLarge)
      return refuse(Reason::AnswerTooLarge, Megabytes(answerLimit_));
    return Refuse(res, RefusalMessage(refused, file->content), kConvertPath, identity, name, size);
  }
  Conversion& conversion = converted.result->value();
  // The translator's warnings; the document's own (equation 0) are not the equations'.
  metrics_.Conversion(
      "converted", took.count(), conversion.equations,
      static_cast<int>(std::count_if(conversion.warnings.begin(), conversion.warnings.end(),
                                     [](const EquationWarning& w) { return w.equation > 0; })));

  // The safe forms can lengthen the text a little: the limit holds for the answer sent.
  std::string text = std::move(conversion.text);
  BreakErrorMarkers(text);
  if (text.size() > textLimit) return refuse(Reason::AnswerTooLarge, Megabytes(answerLimit_));

  const auto& warnings = conversion.warnings;
  // The status line is the answer's first paragraph.
  auto added = Write([&] {
    return store_->AddJob(identity, path, name, size, conversion.equations, warnings,
                          conversion.pictures, JobEquations(conversion.equationList),
                          paragraph_kind::kStatus + conversion.structure);
  });
  if (!added) return AnswerFailure(res, StoreFailure(added.error()));
  const int64_t id = *added;
  note.job = std::to_string(id);
  note.equations = conversion.equations;
  note.warnings = static_cast<int>(warnings.size());
  LogWarnings(id, warnings, conversion.equationList);
  std::string answer = StatusField(std::to_string(id)) + "/" +
                       StatusField(name.empty() ? "unnamed" : name) + "/" +
                       std::to_string(conversion.equations) + "/" + Now("%Y%m%d", false) + "\r\n";
  BreakErrorMarkers(answer);
  answer += text;
  res.status = 200;
  res.set_content(answer, kTextType);
}

void ConversionServer::Terminate(const httplib::Request& req, httplib::Response& res) {
  if (!req.is_multipart_form_data()) return RefuseNotMultipart(req, res, kTerminatePath);
  std::string identity = FieldText(req, "user_info");
  std::string message = FieldText(req, "end_message");
  auto refuse = [&](Reason reason, const std::string& detail = {}) {
    Refuse(res, MessageFor(reason, detail), kTerminatePath, identity, "",
           static_cast<int64_t>(message.size()));
  };
  if (identity.empty()) return refuse(Reason::NoIdentity);
  if (message.empty()) return refuse(Reason::NoEndMessage);
  if (auto overlong = OverlongField(req)) {
    identity.resize(std::min(identity.size(), kMaxIdentityBytes));
    return refuse(overlong->reason, std::to_string(overlong->limit));
  }
  if (LacksMachine(identity)) return refuse(Reason::NoMachine, Quote(identity));

  // The plug-in sends its identity, then "/" and each non-empty status field;
  // the last field still carries the line end of the status line.
  std::string trimmed = message;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
  const std::string prefix = identity + "/";
  if (trimmed.compare(0, prefix.size(), prefix) != 0)
    return refuse(Reason::EndMessageNotOwn, Quote(trimmed));
  std::string rest = trimmed.substr(prefix.size());
  std::string jobField = rest.substr(0, rest.find('/'));
  if (!AllDigits(jobField, 18)) return refuse(Reason::EndMessageNoJob, Quote(rest));
  int64_t jobId = std::stoll(jobField);
  note.job = jobField;

  auto completed = Write([&] { return store_->Complete(jobId, identity, message); });
  if (!completed) return AnswerFailure(res, StoreFailure(completed.error()));
  switch (*completed) {
    case CompletionOutcome::Recorded:
      res.status = 200;
      res.set_content("ok/" + std::to_string(jobId) + "\r\n", kTextType);
      return;
    case CompletionOutcome::UnknownJob:
      return Refuse(res, NoJobFor(jobField, false), kTerminatePath, identity, "",
                    static_cast<int64_t>(message.size()));
    case CompletionOutcome::OtherClient:
      return Refuse(res, NoJobFor(jobField, true), kTerminatePath, identity, "",
                    static_cast<int64_t>(message.size()));
    case CompletionOutcome::AlreadyComplete:
      return refuse(Reason::JobAlreadyComplete, jobField);
  }
}

void ConversionServer::Warnings(const httplib::Request& req, httplib::Response& res) {
  std::string identity = OwnerIdentity(req);
  std::string jobField = req.matches[1];
  note.job = jobField;
  auto job = resources_.OwnedJob(identity, jobField);
  if (!job) return Refuse(res, job.error(), req.path, identity);
  auto warnings = store_->Warnings(job->id);
  if (!warnings) return AnswerFailure(res, StoreFailure(warnings.error()));
  res.status = 200;
  res.set_content(WarningsJson(*warnings) + "\n", kJsonType);
}

// The kinds of the job's paragraphs as text, the status line's first, to
// its owner, refused as the warnings are. The identity as for the warnings.
void ConversionServer::Structure(const httplib::Request& req, httplib::Response& res) {
  std::string identity = OwnerIdentity(req);
  std::string jobField = req.matches[1];
  note.job = jobField;
  auto job = resources_.OwnedJob(identity, jobField);
  if (!job) return Refuse(res, job.error(), req.path, identity);
  auto kinds = store_->Structure(job->id);
  if (!kinds && kinds.error().kind != ErrorKind::NotFound)
    return AnswerFailure(res, StoreFailure(kinds.error()));
  if (!kinds)
    return Refuse(res, MessageFor(Reason::NoStructure, jobField), req.path, identity, "", 0);
  res.status = 200;
  res.set_content(*kinds + "\n", kTextType);
}

// The identity as for the warnings: X-Kelvo-Identity or the query's
// user_info, UTF-8 percent-encoded.
void ConversionServer::Fetch(const httplib::Request& req, httplib::Response& res, bool picture) {
  std::string identity = OwnerIdentity(req);
  const std::string job = req.matches[1], number = req.matches[2], extension = req.matches[3];
  note.job = job;
  auto r = picture ? resources_.Picture(identity, job, number, extension)
                   : resources_.Equation(identity, job, number, extension);
  if (!r) return Refuse(res, r.error(), req.path, identity);
  res.status = 200;
  res.set_content(std::move(r->bytes), r->mediaType);
}

// Failing: the database does not answer. Degraded: it answers, but the
// last write failed (a full disk): uploads would fail.
void ConversionServer::Health(httplib::Response& res) {
  const char* status = "ok";
  std::string database = "ok";
  if (auto checked = store_->Check(); !checked) {
    status = "failing";
    database = checked.error().reason;
  }
  if (database == "ok") {
    std::lock_guard<std::mutex> lock(writesMutex_);
    if (!writeFailure_.empty() &&
        std::chrono::steady_clock::now() - writeFailedAt_ < options_.writeFailureHold) {
      status = "degraded";
      database = "the last write failed: " + writeFailure_;
    }
  }
  if (database != "ok") note.reason = database;
  res.status = database == "ok" ? 200 : 503;
  res.set_content(std::string("{\"status\":\"") + status + "\",\"version\":" +
                      JsonString(ServerVersion()) + ",\"database\":" + JsonString(database) + "}\n",
                  kJsonType);
}

void ConversionServer::CountRequest(const httplib::Request& req, const httplib::Response& res) {
  std::string route = RouteLabel(req.path);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - note.start;
  // A form's body is parsed into its fields as it is read: its size is the declared one.
  uint64_t in = req.has_header("Content-Length")
                    ? std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)
                    : req.body.size();
  metrics_.Request(route, res.status, note.started ? took.count() : -1, in, res.body.size());
  if (res.status >= 400)
    metrics_.Refused(route, note.why ? ReasonLabel(*note.why) : ReasonLabelOfText(note.reason));
}

void ConversionServer::ServeMetrics(const httplib::Request& req, httplib::Response& res) {
  if (!metricsAllow_.Allows(req.remote_addr)) {
    Message m = MessageFor(Reason::MetricsNotAllowed, req.remote_addr);
    res.status = m.status;
    res.set_content(ErrorAnswer(m), kTextType);
    note.reason = m.reason;
    note.why = m.why;
    return;
  }
  res.status = 200;
  res.set_content(metrics_.Text(Gauges()), "text/plain; version=0.0.4; charset=utf-8");
}

ServiceGauges ConversionServer::Gauges() {
  ServiceGauges g;
  g.backend = IsPostgresUrl(options_.database) ? "postgresql" : "sqlite";
  g.workers = limits_.workers;
  ConnectionCounts c = http_.Counts();
  g.workersBusy = c.working;
  g.workerQueue = c.queued;
  g.connections = {{"waiting", c.waiting}, {"head", c.head},       {"body", c.body},
                   {"queued", c.queued},   {"working", c.working}, {"closing", c.closing}};
  g.bufferedBytes = c.bufferedBytes;
  RenderPool::Load render = resources_.RenderLoad();
  g.renderThreads = render.threads;
  g.renderBusy = render.busy;
  g.renderQueue = render.waiting;
  return g;
}

}  // namespace kelvo::server
