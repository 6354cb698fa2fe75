// The job store in PostgreSQL, shared by every server instance behind a
// load balancer: ids come from the database's identity columns, and each
// request takes a pooled connection, so instances and threads never wait on
// one another's locks in this process.
#pragma once

#include "JobStore.h"
#include "Pg.h"

namespace kelvo::server {

class PgStore final : public JobStoreBackend {
 public:
  // Connects (throws when it cannot) and brings the schema up to date,
  // unless the database is Immutable. Reading: a database a newer server
  // has moved on is read as it is.
  PgStore(const std::string& url, int connections,
          DatabaseOpening opening = DatabaseOpening::CreateIfMissing);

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

  const std::string& Path() const override { return shown_; }
  void Check() override;

 protected:
  int64_t InsertJob(const NewJob& job) override;
  void InsertRejection(const RejectionRecord& rejection) override;

 private:
  void Migrate();
  std::string shown_;
  pg::Pool pool_;
  DatabaseOpening opening_;
};

}  // namespace kelvo::server
