// The server's records in SQLite: conversion jobs, their completion notices
// and refused requests. One connection behind a mutex is the only writer in
// the process; WAL and a busy timeout let other processes (a script asking
// for the records, a second server on the same file) read and write alongside.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EquationWarning.h"

struct sqlite3;

namespace kelvo::server {

struct JobRecord {
  int64_t id = 0;
  std::string identity;   // decoded client identity
  std::string filePath;   // the upload's file name as sent, decoded
  std::string fileName;   // the same without its folders
  int64_t size = 0;       // bytes uploaded
  int equations = 0;
  int warnings = 0;       // notes of the equation translator, kept apart
  std::string createdAt;  // UTC, ISO 8601
  std::optional<std::string> completedAt;
  std::optional<std::string> endMessage;
};

// A refused request. Texts the client sent are kept as a prefix and the
// length of the whole, so that a huge field cannot fill the disk.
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
  std::string at;  // UTC, ISO 8601
};

// The most bytes of a client's text a rejection record keeps.
inline constexpr size_t kRejectionTextLimit = 200;

enum class DatabaseOpening { CreateIfMissing, MustExist };

enum class CompletionOutcome { Recorded, UnknownJob, OtherClient, AlreadyComplete };

class JobStore {
 public:
  // Opens (or creates) the database; throws std::runtime_error with SQLite's
  // message when it cannot, or when it must exist and does not.
  explicit JobStore(const std::string& path,
                    DatabaseOpening opening = DatabaseOpening::CreateIfMissing);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Records a converted upload with the translator's warnings, at once, and
  // returns its job id.
  int64_t AddJob(const std::string& identity, const std::string& filePath,
                 const std::string& fileName, int64_t size, int equations,
                 const std::vector<EquationWarning>& warnings = {});

  // Records the completion of a job, once: the job must exist and belong to
  // the identity that sends the notice.
  CompletionOutcome Complete(int64_t jobId, const std::string& identity,
                             const std::string& endMessage);

  // Records a request that was refused, so that nothing a client sent goes
  // unrecorded; long texts are cut to kRejectionTextLimit bytes.
  void AddRejection(const std::string& endpoint, const std::string& identity,
                    const std::string& fileName, int64_t size, int status,
                    const std::string& reason);

  std::optional<JobRecord> Job(int64_t id);
  std::vector<JobRecord> Jobs();
  // The database file, as an absolute path.
  const std::string& Path() const { return path_; }
  // The warnings of one job, by equation.
  std::vector<EquationWarning> Warnings(int64_t jobId);
  std::vector<RejectionRecord> Rejections();
  int64_t RejectionCount();

  // Throws std::runtime_error unless the database file is still at its path
  // and answers a query: a fresh connection sees what the open one cannot
  // (the file removed or replaced under the server).
  void Check();

 private:
  void Exec(const char* sql);
  void CreateTables();
  void AddColumnIfMissing(const char* table, const char* column, const char* declaration);
  void InsertWarnings(int64_t jobId, const std::vector<EquationWarning>& warnings);
  std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace kelvo::server
