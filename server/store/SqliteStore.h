// The job store in SQLite: one connection behind a mutex is the only writer
// in the process; WAL and a busy timeout let other processes (a script
// asking for the records, a second server on the same file) read and write
// alongside.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "JobStore.h"

struct sqlite3;

namespace kelvo::server {

namespace sqlite {
class Statement;
class Reused;
}  // namespace sqlite

// The URI that opens the file read-only and immutable ("file:...?mode=ro&immutable=1").
std::string ImmutableUri(const std::string& path);

class SqliteStore final : public JobStoreBackend {
 public:
  // Opens (or creates) the database file and brings its schema up to date
  // (an Immutable one only opened); throws when it cannot, or when it must
  // exist and does not.
  explicit SqliteStore(const std::string& path,
                       DatabaseOpening opening = DatabaseOpening::CreateIfMissing);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  CompletionOutcome Complete(int64_t jobId, const std::string& identity,
                             const std::string& endMessage) override;
  std::optional<JobRecord> Job(int64_t id) override;
  std::vector<JobRecord> Jobs() override;
  JobWarnings Warnings(int64_t jobId) override;
  std::vector<RejectionRecord> Rejections() override;
  int64_t RejectionCount() override;
  void AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures) override;
  std::optional<JobPicture> Picture(int64_t jobId, int number) override;
  void AddEquations(int64_t jobId, const std::vector<JobEquation>& equations) override;
  std::vector<JobEquation> Equations(int64_t jobId) override;
  std::optional<std::string> Structure(int64_t jobId) override;
  void AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings) override;
  std::optional<EquationRendering> Rendering(int64_t jobId, int equation,
                                             const std::string& format) override;

  void Walk(RecordSink& to) override;
  void Load(const std::function<void(RecordSink&)>& fill) override;

  const std::string& Path() const override { return path_; }
  void Check() override;

 protected:
  int64_t InsertJob(const NewJob& job) override;
  void InsertRejection(const RejectionRecord& rejection) override;

 private:
  void Migrate();
  void Exec(const char* sql);
  // The connection's statement for sql (a constant), prepared on first use
  // and reset when the handle goes; under the mutex.
  sqlite::Reused Prepared(const char* sql);
  class Loader;
  // Under the mutex, inside a transaction for the inserts.
  void InsertWarnings(int64_t jobId, const std::vector<EquationWarning>& warnings);
  void InsertPictures(int64_t jobId, const std::vector<JobPicture>& pictures);
  void WriteBlob(const char* table, const char* column, int64_t row, std::string_view bytes);
  void InsertEquations(int64_t jobId, const std::vector<JobEquation>& equations);
  void InsertRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings);
  void InsertStructure(int64_t jobId, const std::string& structure);
  std::optional<std::string> StructureOf(int64_t jobId);
  std::vector<EquationWarning> WarningRowsOf(int64_t jobId);  // without their equations
  JobWarnings WarningsOf(int64_t jobId);
  std::vector<JobPicture> PicturesOf(int64_t jobId);
  std::vector<JobEquation> EquationsOf(int64_t jobId);
  std::vector<EquationRendering> RenderingsOf(int64_t jobId);
  // Runs f between BEGIN IMMEDIATE (the write lock at once; or another
  // opening, such as a reader's BEGIN) and COMMIT, under the mutex, and
  // returns what it returns, if anything.
  template <class F>
  auto InTransaction(F f, const char* begin = "BEGIN IMMEDIATE");
  std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, std::unique_ptr<sqlite::Statement>> statements_;
};

}  // namespace kelvo::server
