/*
 * Collects the server's counts and timings and renders them, with process and store figures, as
 * Prometheus exposition text. Request, conversion and retention events are added to counter and
 * histogram families, each guarding its series with its own mutex, so events may arrive while a
 * page is being written. ServiceMetrics::Text builds an Exposition, reads the process figures at
 * that moment, lets the families write themselves into it and takes the momentary gauges from its
 * caller. Beside this stand the label functions, which reduce paths and refusal reasons to a fixed
 * set of names, and AddressList, which matches a client address against configured networks.
 */
#include "Metrics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ConversionServer.h"
#include "StoreMetrics.h"
#include "Text.h"

namespace kelvo::server {
namespace {

// The format's escapes: a backslash and a line break in a HELP text, a
// double quote too in a label's value.
std::string Escaped(std::string_view v, bool label) {
  // The backslash must be escaped along with the rest, or a text that already holds a backslash
  // followed by n would read back as a line break.
  std::string out;
  for (char c : v) {
    if (c == '\\' || (label && c == '"'))
      out += std::string("\\") + c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Takes its vector by value, so the caller's list stays as it was. The extra goes last, which lets
// a label name and its value, appended by two separate calls, land at the same index.
std::vector<std::string> With(std::vector<std::string> v, std::string extra) {
  v.push_back(std::move(extra));
  return v;
}

// Upper bounds in seconds, which must ascend because Observe stops at the first bound that is not
// exceeded. Changing a bound changes the le label and so starts different series.
const std::vector<double> kRequestSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                             1,     2.5,  5,     10,   30,  60};
const std::vector<double> kRetentionSeconds = {0.01, 0.1, 1, 10, 60, 600};

// The system clock, not the steady one, because the start time is published as seconds since the
// Unix epoch.
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// From /proc/self/stat: CPU seconds (user and system) and resident bytes.
bool ProcessUse(double& cpuSeconds, double& residentBytes) {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searched from the end because the name, itself in parentheses, may contain a closing one too.
  // The fields start two characters further on, past the parenthesis and the blank.
  size_t close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                             std::istream_iterator<std::string>());
  // Counted from the state, the third field of the line: utime is the 14th, rss the 24th.
  if (f.size() < 22) return false;
  // The kernel gives CPU time in clock ticks and resident memory in pages, so both need the
  // system's own unit sizes to become seconds and bytes.
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // With the state at index 0, field n of the line is f[n - 3]: utime, the 14th, is f[11], stime,
  // the 15th, is f[12], and rss, the 24th, is f[21].
  cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  residentBytes = std::stod(f[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return true;
}

// Counts the entries of the process's descriptor directory, leaving out "." and "..". With 11
// numbered entries the result is 10, as the listing itself needs one. A directory that cannot be
// opened gives 0.
size_t OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n > 0 ? n - 1 : 0;  // the one opendir holds
}

// For a family of one sample without labels. A gauge with labels has to call Family once and then
// Sample for each label value, since a family's header may appear just once.
void Gauge(Exposition& out, const char* name, const char* help, double value) {
  out.Family(name, "gauge", help);
  out.Sample(name, value);
}

}  // namespace

// Renders a value the way the format expects. Whole numbers are written without exponent or
// decimal point, so a byte count of 1500000 stays "1500000"; others get the shortest digits that
// read back as the same double, so the bound 0.025 becomes "0.025". Histogram bounds pass through
// here as well, which keeps their le labels stable.
std::string Exposition::Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The limit lies just below 2^53, up to which a double holds every integer exactly. It also
  // keeps the text far shorter than the 32 bytes of the buffer.
  if (value == std::floor(value) && std::fabs(value) < 9.0e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Starts a family; its samples must follow directly, before the next call of Family, because the
// format wants the lines of one metric in one group.
void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += " " + Escaped(help, false) + "\n# TYPE ";
  out_ += name;
  out_ += " ";
  out_ += type;
  out_ += "\n";
}

// Names and values are paired by index. A missing value is written as an empty label, and values
// beyond the last name are dropped. With no names the braces are left out altogether.
void Exposition::Sample(std::string_view name, const std::vector<std::string>& labelNames,
                        const std::vector<std::string>& labelValues, double value) {
  out_ += name;
  if (!labelNames.empty()) {
    out_ += "{";
    for (size_t i = 0; i < labelNames.size(); ++i) {
      if (i) out_ += ",";
      out_ += labelNames[i] + "=\"" +
              Escaped(i < labelValues.size() ? labelValues[i] : std::string(), true) + "\"";
    }
    out_ += "}";
  }
  out_ += " " + Number(value) + "\n";
}

// A family with labels starts without series, because its label values are not known yet; until
// the first Add it writes its header lines alone.
CounterFamily::CounterFamily(std::string name, std::string help,
                             std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {
  if (labelNames_.empty()) values_[{}] = 0;  // a plain counter is shown from the start
}

// A set of label values seen for the first time starts at 0 and is kept from then on, so values
// must come from a bounded set. Amounts must not be negative, since a counter may only grow.
// Values go in the order of the label names.
void CounterFamily::Add(const std::vector<std::string>& labelValues, double amount) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[labelValues] += amount;
}

// A series never added to reads as 0, and the lookup does not create it, so asking leaves the
// written text unchanged.
double CounterFamily::Value(const std::vector<std::string>& labelValues) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(labelValues);
  return it == values_.end() ? 0 : it->second;
}

void CounterFamily::Write(Exposition& out) const {
  out.Family(name_, "counter", help_);
  // Held for the whole loop, so no Add can insert a series while the map is being walked; an Add
  // to this family waits until its lines are written.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [labels, value] : values_) out.Sample(name_, labelNames_, labels, value);
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<double> bounds,
                                 std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      labelNames_(std::move(labelNames)) {
  // One bucket more than there are bounds: the 13 request bounds need 14, the last for values
  // above 60 seconds. Without labels the single series is created here, so that it is written with
  // zeros before the first observation.
  if (labelNames_.empty()) series_[{}].buckets.assign(bounds_.size() + 1, 0);
}

void HistogramFamily::Observe(const std::vector<std::string>& labelValues, double value) {
  // Finds the first bound not below the value, bounds being inclusive. With the request bounds,
  // 0.03 passes 0.005, 0.01 and 0.025 and stops at index 3, the bound 0.05; exactly 0.025 stays at
  // index 2. A value above the last bound gets the extra bucket.
  size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  std::lock_guard<std::mutex> lock(mutex_);
  Series& s = series_[labelValues];
  // A series just created by the lookup has no buckets yet. They must be sized before the lock is
  // released, because Write indexes all of them without checking.
  if (s.buckets.empty()) s.buckets.assign(bounds_.size() + 1, 0);
  ++s.buckets[bucket];
  s.sum += value;
  ++s.count;
}

void HistogramFamily::Write(Exposition& out) const {
  out.Family(name_, "histogram", help_);
  // One lock covers buckets, sum and count, so the three agree with each other: the +Inf bucket
  // written below equals the count.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string bucket = name_ + "_bucket", sum = name_ + "_sum", count = name_ + "_count";
  auto withLe = With(labelNames_, "le");
  for (const auto& [labels, s] : series_) {
    // Buckets are stored singly and summed up here, as the format wants each le to count
    // everything up to its bound. Stored counts of 2, 0 and 3 are written as 2, 2 and 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      cumulative += s.buckets[i];
      out.Sample(bucket, withLe,
                 With(labels, i < bounds_.size() ? Exposition::Number(bounds_[i]) : "+Inf"),
                 static_cast<double>(cumulative));
    }
    out.Sample(sum, labelNames_, labels, s.sum);
    out.Sample(count, labelNames_, labels, static_cast<double>(s.count));
  }
}

Result<void> AddressList::Parse(std::string_view list) {
  // A new list replaces the old one. After an error the entries before the refused one remain, so
  // the result must be checked before the list is used.
  networks_.clear();
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry(list.substr(start, comma - start));
    start = comma + 1;
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    // Empty is accepted at the end alone, so a trailing comma passes and "a,,b" does not. An empty
    // list therefore parses well and holds no networks, which makes Allows refuse every address.
    if (entry.empty()) {
      if (comma == list.size()) break;
      return Error(ErrorKind::Refused, "(an empty entry)");
    }
    Network n;
    std::string address = entry;
    // Stands for no prefix given; the entry then means one single address, 32 or 128 bits
    // depending on its family.
    int bits = -1;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      address = entry.substr(0, slash);
      std::string len = entry.substr(slash + 1);
      char* end = nullptr;
      long v = std::strtol(len.c_str(), &end, 10);
      if (len.empty() || *end || v < 0 || v > 128) {
        return Error(ErrorKind::Refused, entry);
      }
      bits = static_cast<int>(v);
    }
    if (inet_pton(AF_INET, address.c_str(), n.bytes.data()) == 1) {
      n.v4 = true;
      // The check above let up to 128 through because the family was not known yet; an IPv4
      // address has 32 bits at most.
      if (bits > 32) {
        return Error(ErrorKind::Refused, entry);
      }
      n.bits = bits < 0 ? 32 : bits;
    } else if (inet_pton(AF_INET6, address.c_str(), n.bytes.data()) == 1) {
      n.bits = bits < 0 ? 128 : bits;
    } else {
      return Error(ErrorKind::Refused, entry);
    }
    networks_.push_back(n);
  }
  return Ok();
}

// Tells whether the address lies in one of the networks. A text that is no numeric address is
// refused, and so is everything when the list is empty.
bool AddressList::Allows(std::string_view address) const {
  std::string a(address);
  std::array<unsigned char, 16> bytes{};
  bool v4 = inet_pton(AF_INET, a.c_str(), bytes.data()) == 1;
  if (!v4) {
    if (inet_pton(AF_INET6, a.c_str(), bytes.data()) != 1) return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped), std::end(mapped), bytes.begin())) {
      std::copy(bytes.begin() + 12, bytes.end(), bytes.begin());
      v4 = true;
    }
  }
  for (const auto& n : networks_) {
    // Families must agree first, or the leading bytes of an IPv6 address could be taken for an
    // IPv4 network.
    if (n.v4 != v4) continue;
    int full = n.bits / 8, rest = n.bits % 8;
    if (!std::equal(n.bytes.begin(), n.bytes.begin() + full, bytes.begin())) continue;
    // Also keeps the index in range: at /128 full is 16, one past the last byte, and rest is 0.
    if (rest) {
      unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
      if ((n.bytes[full] & mask) != (bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

// Replaces the variable parts of a path so that job ids and made-up paths cannot each create a
// series. "/jobs/42/pictures/3" gives "/jobs/{id}/pictures/{n}"; whatever fits no known form
// shares "other". What follows the picture or equation slash is not examined, but must not be
// empty of that slash.
std::string RouteLabel(std::string_view path) {
  for (const char* fixed :
       {"/cgi-bin/hml2indesign.cgi", "/cgi-bin/terminate.cgi", "/health", "/metrics"})
    if (path == fixed) return fixed;
  constexpr std::string_view jobs = "/jobs/";
  if (path.substr(0, jobs.size()) != jobs) return "other";
  std::string_view rest = path.substr(jobs.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !AllDigits(rest.substr(0, slash), 18)) return "other";
  rest = rest.substr(slash + 1);
  if (rest == "warnings") return "/jobs/{id}/warnings";
  if (rest == "structure") return "/jobs/{id}/structure";
  for (const char* kind : {"pictures", "equations"}) {
    std::string_view k = kind;
    if (rest.substr(0, k.size()) == k && rest.size() > k.size() && rest[k.size()] == '/')
      return "/jobs/{id}/" + std::string(k) + "/{n}";
  }
  return "other";
}

// The names become label values in stored time series, so renaming one splits its history. The
// switch has no default, which lets a compiler warn when a new reason lacks its name.
const char* ReasonLabel(Reason reason) {
  switch (reason) {
    case Reason::EmptyFile:
      return "empty_file";
    case Reason::FileTooLarge:
      return "file_too_large";
    case Reason::Unreadable:
      return "unreadable";
    case Reason::NotXml:
      return "not_xml";
    case Reason::NotWellFormed:
      return "not_well_formed";
    case Reason::NoRootElement:
      return "no_root_element";
    case Reason::NotHml:
      return "not_hml";
    case Reason::DocumentType:
      return "document_type";
    case Reason::TooManyAttributes:
      return "too_many_attributes";
    case Reason::Oversized:
      return "oversized";
    case Reason::AnswerTooLarge:
      return "answer_too_large";
    case Reason::BrokenPicture:
      return "broken_picture";
    case Reason::OldHwp:
      return "old_hwp";
    case Reason::NotHwp:
      return "not_hwp";
    case Reason::DamagedHwp:
      return "damaged_hwp";
    case Reason::Distribution:
      return "distribution";
    case Reason::DrmProtected:
      return "drm_protected";
    case Reason::NotHwpx:
      return "not_hwpx";
    case Reason::DamagedPackage:
      return "damaged_package";
    case Reason::UnsafeEntry:
      return "unsafe_entry";
    case Reason::Encrypted:
      return "encrypted";
    case Reason::InflatesTooMuch:
      return "inflates_too_much";
    case Reason::NotMultipart:
      return "not_multipart";
    case Reason::NoIdentity:
      return "no_identity";
    case Reason::NoMachine:
      return "no_machine";
    case Reason::NoFile:
      return "no_file";
    case Reason::NoSuchPath:
      return "no_such_path";
    case Reason::MethodNotAllowed:
      return "method_not_allowed";
    case Reason::UploadTooLarge:
      return "upload_too_large";
    case Reason::BadRequest:
      return "bad_request";
    case Reason::HeaderTooLarge:
      return "header_too_large";
    case Reason::HeaderTimeout:
      return "header_timeout";
    case Reason::BodyStalled:
      return "body_stalled";
    case Reason::BodyTooSlow:
      return "body_too_slow";
    case Reason::BodyTimeout:
      return "body_timeout";
    case Reason::NoContentLength:
      return "no_content_length";
    case Reason::BadContentLength:
      return "bad_content_length";
    case Reason::IdentityTooLong:
      return "identity_too_long";
    case Reason::FileNameTooLong:
      return "file_name_too_long";
    case Reason::EndMessageTooLong:
      return "end_message_too_long";
    case Reason::ServerBusy:
      return "server_busy";
    case Reason::TooManyConnections:
      return "too_many_connections";
    case Reason::TooManyFromClient:
      return "too_many_from_client";
    case Reason::TimeLimit:
      return "time_limit";
    case Reason::LateConversions:
      return "late_conversions";
    case Reason::ServerStopping:
      return "server_stopping";
    case Reason::ServerFailed:
      return "server_failed";
    case Reason::DatabaseUnavailable:
      return "database_unavailable";
    case Reason::MetricsNotAllowed:
      return "metrics_not_allowed";
    case Reason::NoEndMessage:
      return "no_end_message";
    case Reason::EndMessageNotOwn:
      return "end_message_not_own";
    case Reason::EndMessageNoJob:
      return "end_message_no_job";
    case Reason::UnknownJob:
      return "unknown_job";
    case Reason::JobAlreadyComplete:
      return "job_already_complete";
    case Reason::NoSuchPicture:
      return "no_such_picture";
    case Reason::LinkedPicture:
      return "linked_picture";
    case Reason::NoSuchEquation:
      return "no_such_equation";
    case Reason::NoStructure:
      return "no_structure";
    case Reason::EquationRefused:
      return "equation_refused";
    case Reason::EquationNotAllowed:
      return "equation_not_allowed";
    case Reason::EquationTooLong:
      return "equation_too_long";
    case Reason::RendererBusy:
      return "renderer_busy";
    case Reason::RenderFailed:
      return "render_failed";
  }
  // Reached just for a value that is none of the enumerators.
  return "other";
}

// The catalog's English texts as patterns, the detail's place marked; a
// text is the reason whose fixed parts it has, the longest such first. A
// reason that is all detail matches nothing.
const char* ReasonLabelOfText(std::string_view english) {
  // A text without a detail is kept whole in before and must match exactly; with one, before and
  // after are the fixed parts around it.
  struct Pattern {
    Reason reason;
    std::string before, after;
    bool hasDetail;
  };
  // Built once, on the first call; the language makes that initialization safe when several
  // threads arrive together. Afterwards the list is only read, so no lock is needed.
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> v;
    for (Reason r : AllReasons()) {
      // A control character is passed as the detail to find where the catalog puts it. A reason
      // worded "over {} MB" would come back as "over \x01 MB" and split into "over " and " MB".
      std::string t = MessageFor(r, "\x01").reason;
      size_t at = t.find('\x01');
      if (at == std::string::npos)
        v.push_back({r, t, "", false});
      else if (t.size() > 1)
        v.push_back({r, t.substr(0, at), t.substr(at + 1), true});
    }
    return v;
  }();
  const Pattern* best = nullptr;
  for (const auto& p : patterns) {
    // The size test keeps the two fixed parts from overlapping: with "ab" before and "ba" after,
    // "aba" begins and ends rightly but is too short to hold both.
    bool match = p.hasDetail ? english.size() >= p.before.size() + p.after.size() &&
                                   english.substr(0, p.before.size()) == p.before &&
                                   english.substr(english.size() - p.after.size()) == p.after
                             : english == p.before;
    // The longest fixed text wins because a more general pattern may fit the same words. On equal
    // length the earlier reason of the catalog stays.
    if (match &&
        (!best || p.before.size() + p.after.size() > best->before.size() + best->after.size()))
      best = &p;
  }
  return best ? ReasonLabel(best->reason) : "other";
}

// Label names given here fix the order in which the methods below must pass their values. The
// families without labels are written with zeros from the start.
ServiceMetrics::ServiceMetrics()
    : requests_("kelvo_http_requests_total", "Requests answered, by route and status.",
                {"route", "status"}),
      requestBytes_("kelvo_http_request_body_bytes_total", "Bytes of request bodies, by route.",
                    {"route"}),
      responseBytes_("kelvo_http_response_body_bytes_total", "Bytes of answer bodies, by route.",
                     {"route"}),
      refusals_("kelvo_refusals_total",
                "Requests refused, by route and reason (the catalog's reason as a name).",
                {"route", "reason"}),
      conversions_("kelvo_conversions_total",
                   "Conversions run, by outcome: converted, refused (the document) or timeout.",
                   {"outcome"}),
      equations_("kelvo_equations_total", "Equations in the documents converted."),
      warnings_("kelvo_equation_warnings_total",
                "Warnings of the equation translator on the documents converted."),
      retentionRemoved_("kelvo_retention_jobs_removed_total",
                        "Jobs removed for being older than --keep-days, with all their rows."),
      retentionRuns_("kelvo_retention_runs_total", "Runs of the removal of old jobs, by outcome.",
                     {"outcome"}),
      requestSeconds_("kelvo_http_request_duration_seconds",
                      "Time from a request's headers to its answer, by route.", kRequestSeconds,
                      {"route"}),
      conversionSeconds_("kelvo_conversion_duration_seconds",
                         "Time one conversion took, whatever its outcome.", kRequestSeconds),
      retentionSeconds_("kelvo_retention_duration_seconds",
                        "Time one run of the removal of old jobs took.", kRetentionSeconds),
      started_(UnixNow()) {}

// A negative duration means there is none to record; the request and its bytes are still counted.
// Each family locks on its own, so a page written meanwhile may show the request before its bytes.
// The route should be a RouteLabel, not the raw path.
void ServiceMetrics::Request(const std::string& route, int status, double seconds, uint64_t bytesIn,
                             uint64_t bytesOut) {
  requests_.Add({route, std::to_string(status)});
  if (seconds >= 0) requestSeconds_.Observe({route}, seconds);
  requestBytes_.Add({route}, static_cast<double>(bytesIn));
  responseBytes_.Add({route}, static_cast<double>(bytesOut));
}

// The reason must be a non-null name from a bounded set, such as ReasonLabel gives, and not the
// worded text, whose details would make a new series each time.
void ServiceMetrics::Refused(const std::string& route, const char* reason) {
  refusals_.Add({route, reason});
}

// Runs of every outcome enter the same duration histogram, so its count equals the sum of the
// outcomes once the call is done.
void ServiceMetrics::Conversion(const char* outcome, double seconds, int equations, int warnings) {
  conversions_.Add({outcome});
  conversionSeconds_.Observe(seconds);
  equations_.Add(equations);
  warnings_.Add(warnings);
}

// A failed run still adds its time and whatever number of removed jobs the caller reports.
void ServiceMetrics::Retention(uint64_t removed, double seconds, bool failed) {
  retentionRuns_.Add({failed ? "failed" : "done"});
  retentionRemoved_.Add(static_cast<double>(removed));
  retentionSeconds_.Observe(seconds);
}

// Builds the whole page anew on each call and changes none of the counts. The families are locked
// one after another, so the page is not a single snapshot across them.
std::string ServiceMetrics::Text(const ServiceGauges& g) const {
  Exposition out;
  out.Family("kelvo_build_info", "gauge", "The server's version and store backend; always 1.");
  out.Sample("kelvo_build_info", {"version", "backend"}, {ServerVersion(), g.backend}, 1);
  Gauge(out, "process_start_time_seconds", "Start of the process, Unix seconds.", started_);
  double cpu = 0, resident = 0;
  // When the process figures cannot be read their families are left out, rather than written as 0,
  // which would look like a counter reset.
  if (ProcessUse(cpu, resident)) {
    out.Family("process_cpu_seconds_total", "counter", "CPU time of the process, user and system.");
    out.Sample("process_cpu_seconds_total", cpu);
    Gauge(out, "process_resident_memory_bytes", "Resident memory of the process.", resident);
  }
  Gauge(out, "process_open_fds", "Open file descriptors, connections included.",
        static_cast<double>(OpenDescriptors()));

  requests_.Write(out);
  requestSeconds_.Write(out);
  requestBytes_.Write(out);
  responseBytes_.Write(out);
  refusals_.Write(out);
  conversions_.Write(out);
  conversionSeconds_.Write(out);
  equations_.Write(out);
  warnings_.Write(out);

  // Summed from the phases while they are written, so the total always matches the lines above it,
  // even if connections change meanwhile.
  size_t open = 0;
  out.Family("kelvo_connections", "gauge",
             "Open connections by phase: waiting (idle between requests), head and body (being "
             "read), queued (waiting for a worker), working, closing.");
  for (const auto& [phase, n] : g.connections) {
    out.Sample("kelvo_connections", {"phase"}, {phase}, static_cast<double>(n));
    open += n;
  }
  Gauge(out, "kelvo_connections_open", "Open connections, idle ones included.",
        static_cast<double>(open));
  Gauge(out, "kelvo_request_buffer_bytes", "Request bytes read and held in memory.",
        static_cast<double>(g.bufferedBytes));
  Gauge(out, "kelvo_workers", "Worker threads (--threads).", g.workers);
  Gauge(out, "kelvo_workers_busy", "Workers processing a request.",
        static_cast<double>(g.workersBusy));
  Gauge(out, "kelvo_worker_queue_length", "Complete requests waiting for a worker.",
        static_cast<double>(g.workerQueue));
  Gauge(out, "kelvo_render_threads", "Threads for TeX runs.", static_cast<double>(g.renderThreads));
  Gauge(out, "kelvo_render_busy", "TeX runs in progress.", static_cast<double>(g.renderBusy));
  Gauge(out, "kelvo_render_queue_length", "Renders waiting for a TeX thread.",
        static_cast<double>(g.renderQueue));

  // Both backends get a sample in each family, whichever is in use. The three separate loops keep
  // the samples of one family together under its header, as the format requires.
  struct {
    StoreBackend backend;
    const char* name;
  } backends[] = {{StoreBackend::Sqlite, "sqlite"}, {StoreBackend::Postgres, "postgresql"}};
  out.Family("kelvo_store_statements_total", "counter",
             "SQL statements the store ran, transaction control included, by backend.");
  for (const auto& b : backends)
    out.Sample("kelvo_store_statements_total", {"backend"}, {b.name},
               static_cast<double>(StoreCountsOf(b.backend).statements));
  out.Family("kelvo_store_statement_seconds_total", "counter",
             "Time the store's statements took, by backend.");
  for (const auto& b : backends)
    out.Sample("kelvo_store_statement_seconds_total", {"backend"}, {b.name},
               StoreCountsOf(b.backend).seconds);
  out.Family("kelvo_store_errors_total", "counter",
             "Statements and connections of the store that failed, by backend.");
  for (const auto& b : backends)
    out.Sample("kelvo_store_errors_total", {"backend"}, {b.name},
               static_cast<double>(StoreCountsOf(b.backend).errors));

  retentionRuns_.Write(out);
  retentionRemoved_.Write(out);
  retentionSeconds_.Write(out);
  return out.Text();
}

}  // namespace kelvo::server
