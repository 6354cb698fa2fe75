// The server's records: conversion jobs, their completion notices, refused
// requests, and what later requests fetch for a job (its pictures, its
// equations and their renderings). Two backends behind one interface:
// SQLite, the embedded default, and PostgreSQL, which several server
// instances share. Both keep the same schema, brought up to date at
// start-up, and give the same answers and refusals. The backends throw, as
// the database libraries under them do; JobStore, the one class the other
// layers use, catches at that boundary and returns a Result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EquationWarning.h"
#include "Pictures.h"
#include "core/Result.h"

namespace kelvo::server {

struct JobRecord {
  int64_t id = 0;
  std::string identity;  // decoded client identity
  std::string filePath;  // the upload's file name as sent, decoded
  std::string fileName;  // the same without its folders
  int64_t size = 0;      // bytes uploaded
  int equations = 0;
  int warnings = 0;       // notes of the equation translator, kept apart
  std::string createdAt;  // UTC, ISO 8601
  std::optional<std::string> completedAt;
  std::optional<std::string> endMessage;
};

// A refused request. Texts the client sent are kept as a prefix and the
// length of the whole, so that a huge field cannot fill the disk. Identical
// refusals (endpoint, status, reason, address and identity) within a minute
// of a row's first are that row, counted.
struct RejectionRecord {
  int64_t id = 0;
  std::string endpoint;
  std::string identity;
  int64_t identityLength = 0;
  std::string fileName;
  int64_t fileNameLength = 0;
  int64_t size = 0;
  int status = 0;
  std::string reason;
  int64_t reasonLength = 0;
  std::string at;  // UTC, ISO 8601: the first
  std::string address;  // the client's, as the server saw it ("" when unknown)
  int64_t count = 1;    // the refusals this row stands for
  std::string lastAt;   // the last of them
};

// The most bytes of a client's text a rejection record keeps.
inline constexpr size_t kRejectionTextLimit = 200;

// A picture of a job's document, numbered as in its placeholder: the
// converter's, kept as it is.
using JobPicture = Picture;

// An equation of a job's document: its script as written and its TeX.
struct JobEquation {
  int number = 0;
  std::string script;
  std::string tex;
};

// A job's warnings as their reader gets them: each with its equation's
// script and TeX, which are held once for the equation however many
// warnings it has.
struct JobWarnings {
  std::vector<EquationWarning> warnings;  // by equation, in the order made
  std::vector<JobEquation> equations;     // the ones warned about, by number

  size_t size() const { return warnings.size(); }
  bool empty() const { return warnings.empty(); }
  // The equation a warning is about (an empty one when it is not there).
  const JobEquation& Of(const EquationWarning& w) const {
    static const JobEquation none;
    auto it = std::lower_bound(equations.begin(), equations.end(), w.equation,
                               [](const JobEquation& e, int n) { return e.number < n; });
    return it != equations.end() && it->number == w.equation ? *it : none;
  }
};

// What the store keeps at most; past it the oldest go.
struct StoreLimits {
  int64_t rejections = 100000;           // rows of refused requests
  int64_t renderingBytes = 512ll << 20;  // renderings' bytes, the least recently used going
};

// An equation rendered once and kept for the next request.
struct EquationRendering {
  int equation = 0;
  std::string format;  // "eps", "pdf" or "svg"
  std::string bytes;
  double width = 0, height = 0, depth = 0;  // TeX's box, in points
};

// A job with everything kept for it, as a copy of the store moves it: one
// job's records in memory at a time, however large the store.
struct StoredJob {
  JobRecord job;
  std::string completedBy;  // the notice's identity, when the job is complete
  std::vector<EquationWarning> warnings;  // their equations are among `equations`
  std::vector<JobPicture> pictures;
  std::vector<JobEquation> equations;
  std::vector<EquationRendering> renderings;
  std::string structure;  // its paragraphs' kinds; "" when it has none kept
};

// Where a walk of the store puts its records, and what a load takes.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void Put(const StoredJob& job) = 0;
  virtual void Put(const RejectionRecord& rejection) = 0;
};

// Reading: it must exist, and one a newer server has moved on is read
// read-only rather than refused. Immutable: an existing database that is
// only read, as a copy's source: never written, its schema left as it is
// (SQLite: opened immutable).
enum class DatabaseOpening { CreateIfMissing, MustExist, Reading, Immutable };

enum class CompletionOutcome { Recorded, UnknownJob, OtherClient, AlreadyComplete };

// A backend of the store. Every operation is safe from any thread; failures
// throw std::runtime_error with the database's message (pg::TimedOut for a
// PostgreSQL that did not answer in time).
class JobStoreBackend {
 public:
  virtual ~JobStoreBackend() = default;

  // Records a converted upload with the translator's warnings, its pictures,
  // its equations and the kinds of its answer's paragraphs (one letter a
  // paragraph, Conversion::structure; "" keeps none), in one transaction,
  // and returns its job id, unique for the database and never reused. Each
  // warning names one of the equations; a picture's bytes are kept once
  // however often it is placed.
  int64_t AddJob(const std::string& identity, const std::string& filePath,
                 const std::string& fileName, int64_t size, int equations,
                 const std::vector<EquationWarning>& warnings = {},
                 const std::vector<JobPicture>& pictures = {},
                 const std::vector<JobEquation>& equationList = {},
                 const std::string& structure = {});

  // Records the completion of a job, once: the job must exist and belong to
  // the identity that sends the notice.
  virtual CompletionOutcome Complete(int64_t jobId, const std::string& identity,
                                     const std::string& endMessage) = 0;

  // Records a request that was refused, so that nothing a client sent goes
  // unrecorded; long texts are cut to kRejectionTextLimit bytes. The same
  // refusal again from the address within a minute counts on its row; past
  // limits().rejections rows the oldest go.
  void AddRejection(const std::string& endpoint, const std::string& identity,
                    const std::string& fileName, int64_t size, int status,
                    const std::string& reason, const std::string& address = {});

  // Set before the store is shared between threads.
  void SetLimits(const StoreLimits& limits) { limits_ = limits; }
  const StoreLimits& limits() const { return limits_; }

  virtual std::optional<JobRecord> Job(int64_t id) = 0;
  virtual std::vector<JobRecord> Jobs() = 0;
  // The warnings of one job, by equation, with the equations they are about.
  virtual JobWarnings Warnings(int64_t jobId) = 0;
  virtual std::vector<RejectionRecord> Rejections() = 0;
  // The refusals recorded: the rows' counts together.
  virtual int64_t RejectionCount() = 0;

  // A job's pictures and equations, all or none; a number taken twice or an
  // unknown job is refused.
  virtual void AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures) = 0;
  virtual std::optional<JobPicture> Picture(int64_t jobId, int number) = 0;
  virtual void AddEquations(int64_t jobId, const std::vector<JobEquation>& equations) = 0;
  virtual std::vector<JobEquation> Equations(int64_t jobId) = 0;
  // The kinds of the job's paragraphs as AddJob kept them; none for a job
  // kept without them (or before the store kept them).
  virtual std::optional<std::string> Structure(int64_t jobId) = 0;

  // Keeps renderings of stored equations. The first one kept for an
  // equation and format stays: two instances rendering at once agree. They
  // are a cache of limits().renderingBytes: past it the least recently used
  // go (these new ones too, when they alone are larger), to be made again
  // when asked for.
  virtual void AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings) = 0;
  // A kept rendering, which counts as used now.
  virtual std::optional<EquationRendering> Rendering(int64_t jobId, int equation,
                                                     const std::string& format) = 0;

  // Puts every record into `to`, in id order, from one consistent view of
  // the database: each job whole, then each rejection. Writes nothing.
  virtual void Walk(RecordSink& to) = 0;

  // Runs fill with a sink that writes what it is given as it is, ids and
  // times included, all in one transaction; afterwards new ids continue
  // past the ones written. Refuses a database that holds any job or
  // rejection; keeps nothing when fill throws.
  virtual void Load(const std::function<void(RecordSink&)>& fill) = 0;

  // Where the records are, fit for a log: the database file as an absolute
  // path, or the URL without its password.
  virtual const std::string& Path() const = 0;

  // Throws std::runtime_error unless the database still answers a query on
  // a connection of its own: an SQLite file removed or replaced under the
  // server, a PostgreSQL server gone.
  virtual void Check() = 0;

 protected:
  struct NewJob {
    std::string identity, filePath, fileName;
    int64_t size;
    int equations;
    const std::vector<EquationWarning>& warnings;
    const std::vector<JobPicture>& pictures;
    const std::vector<JobEquation>& equationList;
    const std::string& structure;
  };
  virtual int64_t InsertJob(const NewJob& job) = 0;
  // Texts already bounded, lengths filled in.
  virtual void InsertRejection(const RejectionRecord& rejection) = 0;

  StoreLimits limits_;
};

// The store as the other layers see it: each operation of the backend with
// its outcome as a Result, the backend's exceptions caught here. A database
// that did not answer in time (or no longer answers a check) is
// Unavailable, a record asked for that is not there NotFound, any other
// failure Internal with the database's message.
class JobStore {
 public:
  explicit JobStore(std::unique_ptr<JobStoreBackend> backend) : backend_(std::move(backend)) {}

  Result<int64_t> AddJob(const std::string& identity, const std::string& filePath,
                         const std::string& fileName, int64_t size, int equations,
                         const std::vector<EquationWarning>& warnings = {},
                         const std::vector<JobPicture>& pictures = {},
                         const std::vector<JobEquation>& equationList = {},
                         const std::string& structure = {});
  Result<CompletionOutcome> Complete(int64_t jobId, const std::string& identity,
                                     const std::string& endMessage);
  Result<void> AddRejection(const std::string& endpoint, const std::string& identity,
                            const std::string& fileName, int64_t size, int status,
                            const std::string& reason, const std::string& address = {});

  // Set before the store is shared between threads.
  void SetLimits(const StoreLimits& limits) { backend_->SetLimits(limits); }
  const StoreLimits& limits() const { return backend_->limits(); }

  Result<JobRecord> Job(int64_t id);  // NotFound when there is none
  Result<std::vector<JobRecord>> Jobs();
  Result<JobWarnings> Warnings(int64_t jobId);
  Result<std::vector<RejectionRecord>> Rejections();
  Result<int64_t> RejectionCount();
  Result<void> AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures);
  Result<JobPicture> Picture(int64_t jobId, int number);  // NotFound when there is none
  Result<void> AddEquations(int64_t jobId, const std::vector<JobEquation>& equations);
  Result<std::vector<JobEquation>> Equations(int64_t jobId);
  Result<std::string> Structure(int64_t jobId);  // NotFound for a job kept without one
  Result<void> AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings);
  Result<EquationRendering> Rendering(int64_t jobId, int equation,
                                      const std::string& format);  // NotFound when not kept
  Result<void> Walk(RecordSink& to);
  // What fill throws fails the load (Internal, its message), keeping nothing.
  Result<void> Load(const std::function<void(RecordSink&)>& fill);
  const std::string& Path() const { return backend_->Path(); }
  // Unavailable unless the database still answers a query on a connection of its own.
  Result<void> Check();

  // For the store's own tools (the copy), whose control flow runs through
  // the backend's exceptions and which catch at their own boundary.
  JobStoreBackend& backend() { return *backend_; }

 private:
  std::unique_ptr<JobStoreBackend> backend_;
};

}  // namespace kelvo::server
