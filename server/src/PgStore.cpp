/*
 * Keeps conversion jobs and what belongs to them in PostgreSQL: warnings, completion notices,
 * pictures, equations, renderings and refused requests. The SQL stands at the top as named
 * queries, and each method takes a connection from the pool, runs its queries with positional
 * parameters and turns the rows into records. The constructor brings the schema up to date before
 * any other method can run. Writes of several rows go through pg::InTransaction, while single
 * statements run directly on the connection. The insert helpers take the caller's connection, so
 * that InsertJob can store a job and its parts in one transaction.
 */
#include "PgStore.h"

#include <stdexcept>

#include "Schema.h"
#include "StoreRows.h"

namespace kelvo::server {
namespace {

using pg::Params;
using pg::Query;

// Times read back in the form SQLite keeps them, so both backends answer alike.
#define KELVO_PG_TIME(column) "to_char(" column ", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// The left join keeps jobs that have no completion yet, with NULL for the time and the end
// message. It cannot double a job, because ON CONFLICT (job_id) in kAddCompletion requires job_id
// to be unique in completions. Both users append their own clause, hence the trailing space.
#define KELVO_PG_JOB_COLUMNS \
  "SELECT j.id, j.identity, j.file_path, j.file_name, j.size, j.equations, "               \
  KELVO_PG_TIME("j.created_at") ", " KELVO_PG_TIME("c.completed_at") ", c.end_message, "  \
  "j.warnings FROM jobs j LEFT JOIN completions c ON c.job_id = j.id "

// RETURNING hands back the generated id in the same round trip. created_at is not passed, so the
// table's default supplies it.
constexpr Query kAddJob{
    "add_job",
    "INSERT INTO jobs (identity, file_path, file_name, size, equations, warnings) "
    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id"};
constexpr Query kAddWarning{"add_warning",
                            "INSERT INTO warnings (job_id, equation, script, tex, message) "
                            "VALUES ($1, $2, $3, $4, $5)"};
// The id breaks ties, so several warnings on one equation come back in a stable order.
constexpr Query kWarnings{"warnings",
                          "SELECT equation, script, tex, message FROM warnings WHERE job_id = $1 "
                          "ORDER BY equation, id"};
constexpr Query kJobOwner{"job_owner", "SELECT identity FROM jobs WHERE id = $1"};
// A second notice for the same job changes no row instead of raising a unique violation; Complete
// reads the outcome from that count.
constexpr Query kAddCompletion{"add_completion",
                               "INSERT INTO completions (job_id, identity, end_message) "
                               "VALUES ($1, $2, $3) ON CONFLICT (job_id) DO NOTHING"};
constexpr Query kAddRejection{"add_rejection",
                              "INSERT INTO rejections (endpoint, identity, identity_length, "
                              "file_name, file_name_length, size, status, reason, reason_length) "
                              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"};
constexpr Query kRejections{"rejections",
                            "SELECT id, endpoint, identity, identity_length, file_name, "
                            "file_name_length, size, status, reason, reason_length, " KELVO_PG_TIME(
                                "at") " FROM rejections ORDER BY id"};
constexpr Query kJob{"job", KELVO_PG_JOB_COLUMNS "WHERE j.id = $1"};
constexpr Query kJobs{"jobs", KELVO_PG_JOB_COLUMNS "ORDER BY j.id"};
constexpr Query kRejectionCount{"rejection_count", "SELECT count(*) FROM rejections"};
// Reads a real table, so a reachable server without the jobs table fails too. LIMIT 1 keeps it
// cheap, and an empty table is no error.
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
// A rendering that clashes with a stored one under a unique key is skipped and the stored one
// stays. The inserts for pictures and equations have no such clause.
constexpr Query kAddRendering{"add_rendering",
                              "INSERT INTO renderings (job_id, equation, format, bytes, width, "
                              "height, depth) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                              "ON CONFLICT DO NOTHING"};
constexpr Query kRendering{"rendering",
                           "SELECT bytes, width, height, depth FROM renderings "
                           "WHERE job_id = $1 AND equation = $2 AND format = $3"};
// max() over an empty table is NULL; coalesce turns that into 0, the starting point of a fresh
// database.
constexpr Query kSchemaVersion{"schema_version",
                               "SELECT coalesce(max(version), 0) FROM schema_version"};
constexpr Query kRecordVersion{"record_version",
                               "INSERT INTO schema_version (version) VALUES ($1)"};

// Several instances may start at once on a fresh database: one takes the
// steps while the others wait on this lock, then find nothing left to do.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7346021)";

// Inside a transaction.
void InsertPictures(pg::Connection& db, int64_t jobId, const std::vector<JobPicture>& pictures) {
  // One statement per picture, on the connection given; an empty list runs nothing.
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

}  // namespace

// The pool connects with the full URL, while shown_ keeps the redacted form. The count is raised
// to at least 1 before it counts as a size: 0 or -3 gives one connection, whereas casting -3
// directly would give a huge number.
PgStore::PgStore(const std::string& url, int connections)
    : shown_(pg::Redacted(url)),
      pool_(url, static_cast<size_t>(connections > 0 ? connections : 1)) {
  Migrate();
}

void PgStore::Migrate() {
  auto c = pool_.Acquire();
  // PostgreSQL can roll back table definitions, so the schema steps and the version rows that
  // record them belong in one transaction: neither is kept without the other.
  pg::InTransaction(*c, [](pg::Connection& db) {
    // The lock comes first, since even CREATE TABLE IF NOT EXISTS can fail when two sessions run
    // it at once, and a version read before the wait could be out of date. It is released when the
    // transaction ends.
    db.Exec(kMigrationLock);
    db.Exec(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
    int at = static_cast<int>(db.Run(kSchemaVersion).Int(0, 0));
    // With versions 1 and 2 recorded, at is 2. Each step taken adds its own version row, and the
    // primary key refuses to record one version twice.
    TakeMissingSteps(at, PostgresSchema(), [&](const SchemaStep& step) {
      db.Exec(step.sql);
      db.Run(kRecordVersion, Params().Int(step.version));
    });
  });
}

// Stores the job row first, because the warnings, pictures and equations need the id it returns.
// One transaction covers them all, so a reader does not see a job with half its parts.
int64_t PgStore::InsertJob(const NewJob& job) {
  auto c = pool_.Acquire();
  return pg::InTransaction(*c, [&](pg::Connection& db) {
    // The warning count is kept on the job row, so that listing jobs need not count the warnings
    // table. It agrees with the rows below because both come from the same vector.
    int64_t id = db.Run(kAddJob, Params()
                                     .Text(job.identity)
                                     .Text(job.filePath)
                                     .Text(job.fileName)
                                     .Int(job.size)
                                     .Int(job.equations)
                                     .Int(job.warnings.size()))
                     .Int(0, 0);
    for (const auto& w : job.warnings)
      db.Run(kAddWarning,
             Params().Int(id).Int(w.equation).Text(w.script).Text(w.tex).Text(w.message));
    // The helpers are used here rather than AddPictures and AddEquations, which acquire
    // connections of their own; a separate transaction could not see the uncommitted job.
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
  // Ownership is tested before the insert, so another client gets OtherClient even when the job is
  // already complete.
  if (owner.Text(0, 0) != identity) return CompletionOutcome::OtherClient;
  auto added = c->Run(kAddCompletion, Params().Int(jobId).Text(identity).Text(endMessage));
  // If two notices for job 7 both pass the owner check, one insert changes 1 row and gives
  // Recorded; the other changes 0 and gives AlreadyComplete.
  return added.Changed() == 1 ? CompletionOutcome::Recorded : CompletionOutcome::AlreadyComplete;
}

// Stores the texts and their lengths as the record gives them, without cutting or measuring here.
// The record's id and time are not sent; the table supplies both.
void PgStore::InsertRejection(const RejectionRecord& r) {
  auto c = pool_.Acquire();
  c->Run(kAddRejection, Params()
                            .Text(r.endpoint)
                            .Text(r.identity)
                            .Int(r.identityLength)
                            .Text(r.fileName)
                            .Int(r.fileNameLength)
                            .Int(r.size)
                            .Int(r.status)
                            .Text(r.reason)
                            .Int(r.reasonLength));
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

// An unknown job gives an empty list, just like a job without warnings.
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

void PgStore::Check() {
  auto c = pool_.Acquire();
  // The result is dropped: an answer is enough, and trouble can reach the caller only as an
  // exception.
  c->Run(kCheck);
}

int64_t PgStore::RejectionCount() {
  auto c = pool_.Acquire();
  return c->Run(kRejectionCount).Int(0, 0);
}

// Adds pictures to a job stored earlier, in one transaction, so that a failure midway does not
// leave part of the list.
void PgStore::AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures) {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) { InsertPictures(db, jobId, pictures); });
}

std::optional<JobPicture> PgStore::Picture(int64_t jobId, int number) {
  auto c = pool_.Acquire();
  auto r = c->Run(kPicture, Params().Int(jobId).Int(number));
  if (r.Rows() == 0) return std::nullopt;
  // The query does not select the number, so it comes from the argument; columns 0 to 3 follow the
  // order in kPicture.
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

// Because kAddRendering skips clashes, a batch holding some renderings already stored still adds
// the others, and the first stored version wins.
void PgStore::AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings) {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) {
    for (const auto& x : renderings)
      db.Run(kAddRendering, Params()
                                .Int(jobId)
                                .Int(x.equation)
                                .Text(x.format)
                                .Bytes(x.bytes)
                                .Real(x.width)
                                .Real(x.height)
                                .Real(x.depth));
  });
}

std::optional<EquationRendering> PgStore::Rendering(int64_t jobId, int equation,
                                                    const std::string& format) {
  auto c = pool_.Acquire();
  auto r = c->Run(kRendering, Params().Int(jobId).Int(equation).Text(format));
  if (r.Rows() == 0) return std::nullopt;
  // Equation and format are the lookup keys and are copied from the arguments; the columns start
  // at the bytes, so width, height and depth are 1, 2 and 3.
  return EquationRendering{equation,     format,       r.Bytes(0, 0),
                           r.Real(0, 1), r.Real(0, 2), r.Real(0, 3)};
}

}  // namespace kelvo::server
