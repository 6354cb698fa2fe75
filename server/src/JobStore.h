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

struct sqlite3;

namespace kelvo::server {

struct JobRecord {
  int64_t id = 0;
  std::string identity;   // decoded client identity
  std::string filePath;   // the upload's file name as sent, decoded
  std::string fileName;   // the same without its folders
  int64_t size = 0;       // bytes uploaded
  int equations = 0;
  std::string createdAt;  // UTC, ISO 8601
  std::optional<std::string> completedAt;
  std::optional<std::string> endMessage;
};

enum class CompletionOutcome { Recorded, UnknownJob, OtherClient, AlreadyComplete };

class JobStore {
 public:
  // Opens or creates the database; throws std::runtime_error with SQLite's
  // message when it cannot.
  explicit JobStore(const std::string& path);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Records a converted upload and returns its job id.
  int64_t AddJob(const std::string& identity, const std::string& filePath,
                 const std::string& fileName, int64_t size, int equations);

  // Records the completion of a job, once: the job must exist and belong to
  // the identity that sends the notice.
  CompletionOutcome Complete(int64_t jobId, const std::string& identity,
                             const std::string& endMessage);

  // Records a request that was refused, so that nothing a client sent goes
  // unrecorded.
  void AddRejection(const std::string& endpoint, const std::string& identity,
                    const std::string& fileName, int64_t size, int status,
                    const std::string& reason);

  std::optional<JobRecord> Job(int64_t id);
  std::vector<JobRecord> Jobs();
  int64_t RejectionCount();

 private:
  void Exec(const char* sql);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace kelvo::server
