#include "PgStore.h"

#include <limits>
#include <stdexcept>

#include "Schema.h"
#include "StoreRows.h"

namespace kelvo::server {
namespace {

using pg::Params;
using pg::Query;

// Times read back in the form SQLite keeps them, so both backends answer alike.
#define KELVO_PG_TIME(column) "to_char(" column ", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

#define KELVO_PG_JOB_FIELDS                                                                 \
  "SELECT j.id, j.identity, j.file_path, j.file_name, j.size, j.equations, " KELVO_PG_TIME( \
      "j.created_at") ", " KELVO_PG_TIME("c.completed_at") ", c.end_message, j.warnings"
#define KELVO_PG_JOB_FROM " FROM jobs j LEFT JOIN completions c ON c.job_id = j.id "
#define KELVO_PG_JOB_COLUMNS KELVO_PG_JOB_FIELDS KELVO_PG_JOB_FROM
#define KELVO_PG_REJECTIONS                                                                     \
  "SELECT id, endpoint, identity, identity_length, file_name, file_name_length, size, status, " \
  "reason, reason_length, " KELVO_PG_TIME("at") " FROM rejections "

constexpr Query kAddJob{
    "add_job",
    "INSERT INTO jobs (identity, file_path, file_name, size, equations, warnings) "
    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id"};
constexpr Query kAddWarning{"add_warning",
                            "INSERT INTO warnings (job_id, equation, script, tex, message) "
                            "VALUES ($1, $2, $3, $4, $5)"};
constexpr Query kWarnings{"warnings",
                          "SELECT equation, script, tex, message FROM warnings WHERE job_id = $1 "
                          "ORDER BY equation, id"};
constexpr Query kJobOwner{"job_owner", "SELECT identity FROM jobs WHERE id = $1"};
constexpr Query kAddCompletion{"add_completion",
                               "INSERT INTO completions (job_id, identity, end_message) "
                               "VALUES ($1, $2, $3) ON CONFLICT (job_id) DO NOTHING"};
constexpr Query kAddRejection{"add_rejection",
                              "INSERT INTO rejections (endpoint, identity, identity_length, "
                              "file_name, file_name_length, size, status, reason, reason_length) "
                              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"};
constexpr Query kRejections{"rejections", KELVO_PG_REJECTIONS "ORDER BY id"};
constexpr Query kJob{"job", KELVO_PG_JOB_COLUMNS "WHERE j.id = $1"};
constexpr Query kJobs{"jobs", KELVO_PG_JOB_COLUMNS "ORDER BY j.id"};
constexpr Query kRejectionCount{"rejection_count", "SELECT count(*) FROM rejections"};
constexpr Query kCheck{"check", "SELECT 1 FROM jobs LIMIT 1"};
constexpr Query kAddPicture{"add_picture",
                            "INSERT INTO pictures (job_id, number, extension, media_type, bytes, "
                            "linked_file) VALUES ($1, $2, $3, $4, $5, $6)"};
constexpr Query kPicture{"picture",
                         "SELECT extension, media_type, bytes, linked_file FROM pictures "
                         "WHERE job_id = $1 AND number = $2"};
constexpr Query kAddEquation{"add_equation",
                             "INSERT INTO equations (job_id, number, script, tex) "
                             "VALUES ($1, $2, $3, $4)"};
constexpr Query kEquations{"equations",
                           "SELECT number, script, tex FROM equations WHERE job_id = $1 "
                           "ORDER BY number"};
constexpr Query kAddRendering{"add_rendering",
                              "INSERT INTO renderings (job_id, equation, format, bytes, width, "
                              "height, depth) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                              "ON CONFLICT DO NOTHING"};
constexpr Query kRendering{"rendering",
                           "SELECT bytes, width, height, depth FROM renderings "
                           "WHERE job_id = $1 AND equation = $2 AND format = $3"};
constexpr Query kSchemaVersion{"schema_version",
                               "SELECT coalesce(max(version), 0) FROM schema_version"};
constexpr Query kRecordVersion{"record_version",
                               "INSERT INTO schema_version (version) VALUES ($1)"};

// A copy's queries: the records in id order, a batch of rows at a time, so
// that a large store is never read whole; and the same records written
// back with their ids and times.
constexpr int kWalkBatch = 500;
constexpr Query kWalkJobs{"walk_jobs",
                          KELVO_PG_JOB_FIELDS ", c.identity" KELVO_PG_JOB_FROM
                                              "WHERE j.id > $1 ORDER BY j.id LIMIT $2"};
constexpr Query kWalkRejections{"walk_rejections",
                                KELVO_PG_REJECTIONS "WHERE id > $1 ORDER BY id LIMIT $2"};
constexpr Query kJobPictures{"job_pictures",
                             "SELECT number, extension, media_type, bytes, linked_file "
                             "FROM pictures WHERE job_id = $1 ORDER BY number"};
constexpr Query kJobRenderings{"job_renderings",
                               "SELECT equation, format, bytes, width, height, depth "
                               "FROM renderings WHERE job_id = $1 ORDER BY equation, format"};
constexpr Query kRecordCount{
    "record_count", "SELECT (SELECT count(*) FROM jobs), (SELECT count(*) FROM rejections)"};
constexpr Query kLoadJob{"load_job",
                         "INSERT INTO jobs (id, identity, file_path, file_name, size, equations, "
                         "warnings, created_at) OVERRIDING SYSTEM VALUE "
                         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"};
constexpr Query kLoadCompletion{"load_completion",
                                "INSERT INTO completions (job_id, identity, end_message, "
                                "completed_at) VALUES ($1, $2, $3, $4)"};
constexpr Query kLoadRejection{
    "load_rejection",
    "INSERT INTO rejections (endpoint, identity, identity_length, file_name, "
    "file_name_length, size, status, reason, reason_length, id, at) OVERRIDING SYSTEM VALUE "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"};
// The identity columns go on past the highest id written, never back.
#define KELVO_PG_CONTINUE_IDS(table)                                                      \
  "SELECT setval(s, greatest(m, coalesce(pg_sequence_last_value(s::regclass), 0))) FROM " \
  "(SELECT pg_get_serial_sequence('" table "', 'id') AS s, max(id) AS m FROM " table      \
  ") x WHERE m IS NOT NULL"
constexpr Query kContinueJobIds{"continue_job_ids", KELVO_PG_CONTINUE_IDS("jobs")};
constexpr Query kContinueRejectionIds{"continue_rejection_ids",
                                      KELVO_PG_CONTINUE_IDS("rejections")};
// A copy reads one snapshot, whatever the instances write meanwhile.
constexpr const char* kSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// No instance adds a record between the emptiness check and the commit.
constexpr const char* kLoadLock = "LOCK TABLE jobs, rejections IN EXCLUSIVE MODE";

// Several instances may start at once on a fresh database: one takes the
// steps while the others wait on this lock, then find nothing left to do.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7346021)";

// Inside a transaction.
void InsertPictures(pg::Connection& db, int64_t jobId, const std::vector<JobPicture>& pictures) {
  for (const auto& p : pictures)
    db.Run(kAddPicture, Params()
                            .Int(jobId)
                            .Int(p.number)
                            .Text(p.extension)
                            .Text(p.mediaType)
                            .Bytes(p.bytes)
                            .Text(p.linkedFile));
}

void InsertEquations(pg::Connection& db, int64_t jobId, const std::vector<JobEquation>& equations) {
  for (const auto& e : equations)
    db.Run(kAddEquation, Params().Int(jobId).Int(e.number).Text(e.script).Text(e.tex));
}

void InsertWarnings(pg::Connection& db, int64_t jobId,
                    const std::vector<EquationWarning>& warnings) {
  for (const auto& w : warnings)
    db.Run(kAddWarning,
           Params().Int(jobId).Int(w.equation).Text(w.script).Text(w.tex).Text(w.message));
}

void InsertRenderings(pg::Connection& db, int64_t jobId,
                      const std::vector<EquationRendering>& renderings) {
  for (const auto& x : renderings)
    db.Run(kAddRendering, Params()
                              .Int(jobId)
                              .Int(x.equation)
                              .Text(x.format)
                              .Bytes(x.bytes)
                              .Real(x.width)
                              .Real(x.height)
                              .Real(x.depth));
}

// The rows of a query on one job, read into records.
template <class Record, class Read>
std::vector<Record> RowsOf(pg::Connection& db, const Query& q, int64_t jobId, Read read) {
  auto r = db.Run(q, Params().Int(jobId));
  std::vector<Record> records;
  for (int i = 0; i < r.Rows(); ++i) records.push_back(read(r.At(i)));
  return records;
}

// A job row of kWalkJobs with all that belongs to it.
StoredJob ReadStoredJob(pg::Connection& db, const pg::Row& row) {
  StoredJob s;
  s.job = ReadJob(row);
  s.completedBy = row.Text(10);
  int64_t id = s.job.id;
  s.warnings = RowsOf<EquationWarning>(db, kWarnings, id, ReadWarning<const pg::Row&>);
  s.pictures = RowsOf<JobPicture>(db, kJobPictures, id, ReadPicture<const pg::Row&>);
  s.equations = RowsOf<JobEquation>(db, kEquations, id, ReadEquation<const pg::Row&>);
  s.renderings = RowsOf<EquationRendering>(db, kJobRenderings, id, ReadRendering<const pg::Row&>);
  return s;
}

// Runs q from the lowest id up, a batch at a time, handing each row to put.
// A rejection's fields as both inserts take them first, $1 to $9.
Params RejectionFields(const RejectionRecord& r) {
  Params p;
  p.Text(r.endpoint)
      .Text(r.identity)
      .Int(r.identityLength)
      .Text(r.fileName)
      .Int(r.fileNameLength)
      .Int(r.size)
      .Int(r.status)
      .Text(r.reason)
      .Int(r.reasonLength);
  return p;
}

template <class Put>
void InBatches(pg::Connection& db, const Query& q, Put put) {
  for (int64_t after = std::numeric_limits<int64_t>::min();;) {
    auto batch = db.Run(q, Params().Int(after).Int(kWalkBatch));
    for (int i = 0; i < batch.Rows(); ++i) put(batch.At(i));
    if (batch.Rows() < kWalkBatch) return;
    after = batch.Int(batch.Rows() - 1, 0);
  }
}

class Loader final : public RecordSink {
 public:
  explicit Loader(pg::Connection& db) : db_(db) {}

  void Put(const StoredJob& s) override {
    const JobRecord& j = s.job;
    db_.Run(kLoadJob, Params()
                          .Int(j.id)
                          .Text(j.identity)
                          .Text(j.filePath)
                          .Text(j.fileName)
                          .Int(j.size)
                          .Int(j.equations)
                          .Int(j.warnings)
                          .Text(j.createdAt));
    if (j.completedAt)
      db_.Run(kLoadCompletion, Params()
                                   .Int(j.id)
                                   .Text(s.completedBy)
                                   .Text(j.endMessage.value_or(""))
                                   .Text(*j.completedAt));
    InsertWarnings(db_, j.id, s.warnings);
    InsertPictures(db_, j.id, s.pictures);
    InsertEquations(db_, j.id, s.equations);
    InsertRenderings(db_, j.id, s.renderings);
  }

  void Put(const RejectionRecord& r) override {
    db_.Run(kLoadRejection, RejectionFields(r).Int(r.id).Text(r.at));
  }

 private:
  pg::Connection& db_;
};

}  // namespace

PgStore::PgStore(const std::string& url, int connections, DatabaseOpening opening)
    : shown_(pg::Redacted(url)),
      pool_(url, static_cast<size_t>(connections > 0 ? connections : 1)) {
  if (opening == DatabaseOpening::ReadOnly)
    pool_.Acquire();  // fails here, as Migrate would, when it cannot connect
  else
    Migrate();
}

void PgStore::Migrate() {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [](pg::Connection& db) {
    db.Exec(kMigrationLock);
    db.Exec(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
    int at = static_cast<int>(db.Run(kSchemaVersion).Int(0, 0));
    TakeMissingSteps(at, PostgresSchema(), [&](const SchemaStep& step) {
      db.Exec(step.sql);
      db.Run(kRecordVersion, Params().Int(step.version));
    });
  });
}

int64_t PgStore::InsertJob(const NewJob& job) {
  auto c = pool_.Acquire();
  return pg::InTransaction(*c, [&](pg::Connection& db) {
    int64_t id = db.Run(kAddJob, Params()
                                     .Text(job.identity)
                                     .Text(job.filePath)
                                     .Text(job.fileName)
                                     .Int(job.size)
                                     .Int(job.equations)
                                     .Int(job.warnings.size()))
                     .Int(0, 0);
    InsertWarnings(db, id, job.warnings);
    InsertPictures(db, id, job.pictures);
    InsertEquations(db, id, job.equationList);
    return id;
  });
}

// Jobs are never deleted, so the owner read first still holds when the
// completion goes in; the primary key settles two notices at once.
CompletionOutcome PgStore::Complete(int64_t jobId, const std::string& identity,
                                    const std::string& endMessage) {
  auto c = pool_.Acquire();
  auto owner = c->Run(kJobOwner, Params().Int(jobId));
  if (owner.Rows() == 0) return CompletionOutcome::UnknownJob;
  if (owner.Text(0, 0) != identity) return CompletionOutcome::OtherClient;
  auto added = c->Run(kAddCompletion, Params().Int(jobId).Text(identity).Text(endMessage));
  return added.Changed() == 1 ? CompletionOutcome::Recorded : CompletionOutcome::AlreadyComplete;
}

void PgStore::InsertRejection(const RejectionRecord& r) {
  auto c = pool_.Acquire();
  c->Run(kAddRejection, RejectionFields(r));
}

std::optional<JobRecord> PgStore::Job(int64_t id) {
  auto c = pool_.Acquire();
  auto r = c->Run(kJob, Params().Int(id));
  if (r.Rows() == 0) return std::nullopt;
  return ReadJob(r.At(0));
}

std::vector<JobRecord> PgStore::Jobs() {
  auto c = pool_.Acquire();
  auto r = c->Run(kJobs);
  std::vector<JobRecord> jobs;
  for (int i = 0; i < r.Rows(); ++i) jobs.push_back(ReadJob(r.At(i)));
  return jobs;
}

std::vector<EquationWarning> PgStore::Warnings(int64_t jobId) {
  auto c = pool_.Acquire();
  auto r = c->Run(kWarnings, Params().Int(jobId));
  std::vector<EquationWarning> warnings;
  for (int i = 0; i < r.Rows(); ++i) warnings.push_back(ReadWarning(r.At(i)));
  return warnings;
}

std::vector<RejectionRecord> PgStore::Rejections() {
  auto c = pool_.Acquire();
  auto r = c->Run(kRejections);
  std::vector<RejectionRecord> rejections;
  for (int i = 0; i < r.Rows(); ++i) rejections.push_back(ReadRejection(r.At(i)));
  return rejections;
}

// /health's own bound: it answers within it however the database stalls.
constexpr std::chrono::milliseconds kCheckWithin{2000};

void PgStore::Check() {
  auto until = pg::Clock::now() + kCheckWithin;
  auto c = pool_.Acquire(until);
  c->Run(kCheck, Params(), until);
}

int64_t PgStore::RejectionCount() {
  auto c = pool_.Acquire();
  return c->Run(kRejectionCount).Int(0, 0);
}

void PgStore::AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures) {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) { InsertPictures(db, jobId, pictures); });
}

std::optional<JobPicture> PgStore::Picture(int64_t jobId, int number) {
  auto c = pool_.Acquire();
  auto r = c->Run(kPicture, Params().Int(jobId).Int(number));
  if (r.Rows() == 0) return std::nullopt;
  return JobPicture{number, r.Text(0, 0), r.Text(0, 1), r.Bytes(0, 2), r.Text(0, 3)};
}

void PgStore::AddEquations(int64_t jobId, const std::vector<JobEquation>& equations) {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) { InsertEquations(db, jobId, equations); });
}

std::vector<JobEquation> PgStore::Equations(int64_t jobId) {
  auto c = pool_.Acquire();
  auto r = c->Run(kEquations, Params().Int(jobId));
  std::vector<JobEquation> equations;
  for (int i = 0; i < r.Rows(); ++i) equations.push_back(ReadEquation(r.At(i)));
  return equations;
}

void PgStore::AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings) {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) { InsertRenderings(db, jobId, renderings); });
}

std::optional<EquationRendering> PgStore::Rendering(int64_t jobId, int equation,
                                                    const std::string& format) {
  auto c = pool_.Acquire();
  auto r = c->Run(kRendering, Params().Int(jobId).Int(equation).Text(format));
  if (r.Rows() == 0) return std::nullopt;
  return EquationRendering{equation,     format,       r.Bytes(0, 0),
                           r.Real(0, 1), r.Real(0, 2), r.Real(0, 3)};
}

void PgStore::Walk(RecordSink& to) {
  auto c = pool_.Acquire();
  pg::InTransaction(
      *c,
      [&](pg::Connection& db) {
        InBatches(db, kWalkJobs, [&](const pg::Row& row) { to.Put(ReadStoredJob(db, row)); });
        InBatches(db, kWalkRejections, [&](const pg::Row& row) { to.Put(ReadRejection(row)); });
      },
      kSnapshot);
}

void PgStore::Load(const std::function<void(RecordSink&)>& fill) {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) {
    db.Exec(kLoadLock);
    auto count = db.Run(kRecordCount);
    RefuseUnlessEmpty(count.Int(0, 0), count.Int(0, 1));
    Loader loader(db);
    fill(loader);
    db.Run(kContinueJobIds);
    db.Run(kContinueRejectionIds);
  });
}

}  // namespace kelvo::server
