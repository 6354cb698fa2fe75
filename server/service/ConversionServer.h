// The conversion server: the plug-in's two endpoints over HTTP.
//
//   POST /cgi-bin/hml2indesign.cgi   user_info, fileUpload -> status line + text
//   POST /cgi-bin/terminate.cgi      user_info, end_message -> completion recorded
//   GET  /jobs/<id>/warnings?user_info=...  the job's equation warnings, JSON
//   GET  /jobs/<id>/structure?user_info=... its paragraphs' kinds, a letter each
//        (the identity also in the header X-Kelvo-Identity, on these four)
//   GET  /jobs/<id>/pictures/<n>.<ext>?user_info=...  an embedded picture's bytes
//   GET  /jobs/<id>/equations/<n>.eps|pdf|svg?user_info=...  an equation rendered by TeX
//   GET  /health                     version, whether the database answers and takes writes
//   GET  /metrics                    counters and gauges for Prometheus, to --metrics-allow
//
// Every refused request is answered "error[" reason "]" with a 4xx/5xx status.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Housekeeping.h"
#include "HttplibAdapter.h"
#include "JobResources.h"
#include "JobStore.h"
#include "Messages.h"
#include "Limits.h"
#include "Log.h"
#include "Metrics.h"

namespace kelvo::server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string database = "kelvo-server.db";
  size_t maxUpload = 32u << 20;  // largest request body accepted, in bytes
  int threads = 0;               // requests processed at once; 0: two a processor, at least 8
  size_t queue = 1024;           // complete requests waiting for a worker; more get 503
  size_t maxConnections = 4096;
  size_t maxConnectionsPerClient = 0;  // from one client address; 0: ClientShare(maxConnections)
  BodyLimits body;                     // how fast a request body must come
  std::chrono::milliseconds headerTimeout{5000};    // request line and headers, from the first byte
  std::chrono::milliseconds convertTimeout{60000};  // one conversion; over it the upload gets 503
  // Conversions at once; 0: one a worker (threads). The pool has as many
  // threads again as conversions may be late, so that those never take
  // one of these.
  int convertThreads = 0;
  std::chrono::milliseconds drainTimeout{30000};  // a stop's wait for requests in progress; 0: none
  // After a write to the store failed, /health says "degraded" until one
  // succeeds, or this long after the last failure (so that a balancer sends
  // requests again and the next write tells).
  std::chrono::milliseconds writeFailureHold{30000};
  std::string clientEncoding = "CP949";           // the plug-in's platform code page
  // TeX runs for the equation images; threads and queue together are kept
  // to half the workers at most, so that uploads never wait for TeX.
  RenderLimits render;
  // What the database keeps at most: refusal rows, renderings' bytes.
  StoreLimits store;
  bool log = true;  // one line a request on stderr
  LogFormat logFormat = LogFormat::Text;
  // Where log lines go instead of stderr (each ends in a line feed).
  std::function<void(const std::string&)> logLine;
  std::string metricsAllow = kDefaultMetricsAllow;  // who may GET /metrics
  int keepDays = 0;  // jobs older are removed, at start and hourly; 0: all are kept
};

// The server's version, as --version and /health give it.
const char* ServerVersion();

class ConversionServer {
 public:
  // Opens the database and sets up the routes, or says why it cannot: a
  // database that cannot be opened or written, an unknown client encoding,
  // a --metrics-allow that is no list of networks.
  static Result<std::unique_ptr<ConversionServer>> Open(ServerOptions options);
  ~ConversionServer();
  ConversionServer(const ConversionServer&) = delete;
  ConversionServer& operator=(const ConversionServer&) = delete;

  // Binds the listening socket and returns the port; Unavailable, saying
  // which address, when it cannot.
  Result<int> Bind();
  // Serves until Stop, or until a drain has ended; Bind first.
  void Serve();
  // Stops accepting and lets the requests in progress finish within
  // drainTimeout (0: Stop at once). Safe from any thread.
  void Drain();
  // Stops at once; a drain running is ended, what is left of it cut. Safe from any thread.
  void Stop();

  int Port() const { return port_; }
  JobStore& Store() { return *store_; }

 private:
  ConversionServer(ServerOptions options, std::unique_ptr<JobStore> store,
                   AddressList metricsAllow);
  void Convert(const httplib::Request& req, httplib::Response& res);
  void Terminate(const httplib::Request& req, httplib::Response& res);
  void Warnings(const httplib::Request& req, httplib::Response& res);
  void Structure(const httplib::Request& req, httplib::Response& res);
  // A picture of the job, or one of its equations rendered.
  void Fetch(const httplib::Request& req, httplib::Response& res, bool picture);
  void Health(httplib::Response& res);
  // A write to the store, its outcome kept for /health.
  template <class F>
  auto Write(F write);
  // The identity of a request for a job's resources: X-Kelvo-Identity or user_info.
  std::string OwnerIdentity(const httplib::Request& req) const;
  void ServeMetrics(const httplib::Request& req, httplib::Response& res);
  ServiceGauges Gauges();
  void CountRequest(const httplib::Request& req, const httplib::Response& res);
  void Refuse(httplib::Response& res, const Message& message, const std::string& endpoint,
              const std::string& identity, const std::string& fileName, int64_t size);
  // A job's route refused with an Error of JobResources (nothing uploaded).
  void Refuse(httplib::Response& res, const Error& error, const std::string& endpoint,
              const std::string& identity);
  void RefuseNotMultipart(const httplib::Request& req, httplib::Response& res,
                          const std::string& endpoint);
  void Record(const std::string& endpoint, const std::string& identity, const std::string& fileName,
              int64_t size, int status, const std::string& reason, const std::string& address);
  void LogWarnings(int64_t jobId, const std::vector<EquationWarning>& warnings,
                   const std::vector<ConvertedEquation>& equations);
  void RecordRefused(const RefusedRequest& refused);
  void LogRefused(const RefusedRequest& refused);
  std::string Decode(const std::string& bytes) const;
  // A form field's content, decoded; empty when the field is missing.
  std::string FieldText(const httplib::Request& req, const char* name) const;

  ServerOptions options_;
  Logger logger_;
  ServiceMetrics metrics_;
  AddressList metricsAllow_;
  ConnectionLimits limits_;  // derived from the options once
  size_t answerLimit_;       // the longest answer sent
  std::mutex writesMutex_;
  std::string writeFailure_;  // why the last write failed; empty once one succeeded
  std::chrono::steady_clock::time_point writeFailedAt_;
  std::unique_ptr<JobStore> store_;
  TimedConverter converter_;  // after the store, so late conversions end before it goes
  JobResources resources_;    // before the server, whose workers wait on its renders
  HandOverServer http_;
  std::unique_ptr<Housekeeping> housekeeping_;  // last: it logs and counts through the above
  int port_ = -1;
};

// The longest answer the server sends for an upload of at most maxUpload
// bytes: 8 times that, at most 256 MB.
size_t AnswerLimit(size_t maxUpload);

// The catalog's words for a refusal the connection layer decides.
RefusalAnswer TransportRefusalAnswer(TransportRefusal why, uint64_t detail);

// The file name without its folders (the plug-in sends a full Windows path).
std::string BaseFileName(const std::string& path);

// [{"equation":n,"script":...,"tex":...,"message":...}, ...]
std::string WarningsJson(const JobWarnings& warnings);

}  // namespace kelvo::server
