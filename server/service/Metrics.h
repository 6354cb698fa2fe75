// What GET /metrics answers: the server's counters, histograms and gauges in
// the Prometheus text exposition format 0.0.4, and who may ask for them.
//
// Families are made once, at start; a sample of a family is found by its
// label values under the family's mutex, so counting costs a map look-up.
// Label values must come from small sets (a route, a status, a reason's
// name), never from what a client sends.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Messages.h"
#include "core/Result.h"

namespace kelvo::server {

// Writes the text format: each family's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // A sample of the family last begun; name is the family's or one of its
  // series (_bucket, _sum, _count).
  void Sample(std::string_view name, const std::vector<std::string>& labelNames,
              const std::vector<std::string>& labelValues, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, {}, value); }
  const std::string& Text() const { return out_; }

  // A number as the format writes it: integers without a point, +Inf, NaN.
  static std::string Number(double value);

 private:
  std::string out_;
};

class CounterFamily {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames = {});
  void Add(const std::vector<std::string>& labelValues, double amount = 1);
  void Add(double amount = 1) { Add({}, amount); }
  // Zero for label values not seen yet.
  double Value(const std::vector<std::string>& labelValues = {}) const;
  void Write(Exposition& out) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, double> values_;
};

class HistogramFamily {
 public:
  // Upper bounds of the buckets, in increasing order; +Inf is added.
  HistogramFamily(std::string name, std::string help, std::vector<double> bounds,
                  std::vector<std::string> labelNames = {});
  void Observe(const std::vector<std::string>& labelValues, double value);
  void Observe(double value) { Observe({}, value); }
  void Write(Exposition& out) const;

 private:
  struct Series {
    std::vector<uint64_t> buckets;  // not cumulative; the last is +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  std::string name_, help_;
  std::vector<double> bounds_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, Series> series_;
};

// Client addresses allowed to read the metrics: IPv4 and IPv6 networks in
// CIDR form ("127.0.0.0/8", "::1", "10.1.0.0/16"); an IPv4 address seen as
// an IPv4-mapped IPv6 one ("::ffff:10.1.2.3") matches the IPv4 networks.
class AddressList {
 public:
  // Comma-separated networks; refused, the bad entry its reason, when one
  // does not read as an address with an optional prefix length.
  Result<void> Parse(std::string_view list);
  bool Allows(std::string_view address) const;

 private:
  struct Network {
    std::array<unsigned char, 16> bytes{};
    int bits = 0;
    bool v4 = false;
  };
  std::vector<Network> networks_;
};

// The default: this machine only.
inline constexpr const char* kDefaultMetricsAllow = "127.0.0.0/8,::1";

// The request's route, as a metrics label: the path's pattern, never the
// path itself (job numbers would make a series each).
std::string RouteLabel(std::string_view path);

// A refusal's reason as a metrics label: "not_xml", "upload_too_large", ...
const char* ReasonLabel(Reason reason);
// The reason an English text of the catalog says ("other" when none): for
// refusals that come with their text alone.
const char* ReasonLabelOfText(std::string_view english);

// What the server holds at the moment of a scrape.
struct ServiceGauges {
  std::string backend;  // "sqlite" or "postgresql"
  int workers = 0;
  size_t workersBusy = 0;
  size_t workerQueue = 0;  // complete requests waiting for a worker
  size_t renderThreads = 0;
  size_t renderBusy = 0;
  size_t renderQueue = 0;  // renders waiting for a TeX thread
  // Open connections by what each is doing: waiting (idle between
  // requests), head, body, queued, working, closing.
  std::vector<std::pair<std::string, size_t>> connections;
  size_t bufferedBytes = 0;  // request bytes held in memory
};

// The service's families.
class ServiceMetrics {
 public:
  ServiceMetrics();

  // One answered request: its route, status, time from its headers to its
  // answer (negative: not measured), and the bytes of its body and of the answer's.
  void Request(const std::string& route, int status, double seconds, uint64_t bytesIn,
               uint64_t bytesOut);
  void Refused(const std::string& route, const char* reason);
  // A conversion that ran: "converted", "refused" (the document) or "timeout".
  void Conversion(const char* outcome, double seconds, int equations, int warnings);
  void Retention(uint64_t removed, double seconds, bool failed);

  // The whole exposition, with the gauges and the store's counters.
  std::string Text(const ServiceGauges& gauges) const;

  const CounterFamily& requests() const { return requests_; }
  const CounterFamily& refusals() const { return refusals_; }

 private:
  CounterFamily requests_, requestBytes_, responseBytes_, refusals_, conversions_, equations_,
      warnings_, retentionRemoved_, retentionRuns_;
  HistogramFamily requestSeconds_, conversionSeconds_, retentionSeconds_;
  double started_;  // the process's start, Unix seconds
};

}  // namespace kelvo::server
