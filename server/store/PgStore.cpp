#include "PgStore.h"

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "Schema.h"
#include "StoreNotices.h"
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
  "reason, reason_length, " KELVO_PG_TIME("at") ", address, count, " KELVO_PG_TIME(            \
      "last_at") " FROM rejections "

// A job's rows of each table go in as one statement whatever their number:
// each column an array parameter (in PostgreSQL's binary form, see Array),
// unnested into rows.
constexpr Query kAddWarnings{
    "add_warnings",
    "INSERT INTO warnings (job_id, equation, message) "
    "SELECT $1::bigint, NULLIF(e, 0), m FROM unnest($2::int4[], $3::text[]) "
    "WITH ORDINALITY AS w(e, m, i) ORDER BY i"};
// An upload's job and all its rows in one statement, so in one round trip
// and one transaction of its own: the job's row, whose new id the others
// take, then its equations ($7-$9), warnings ($10, $11; in the order made,
// which their ids keep), the bytes of its pictures not stored yet ($12,
// $13), its placements ($14-$18) and the kinds of its paragraphs ($19,
// none when empty). The checks of the rows' keys run at its end, when all
// are written.
constexpr Query kAddJob{
    "add_job",
    "WITH job AS (INSERT INTO jobs (identity, file_path, file_name, size, equations, warnings) "
    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id), "
    "e AS (INSERT INTO equations (job_id, number, script, tex) "
    "SELECT job.id, u.* FROM job, unnest($7::int4[], $8::text[], $9::text[]) AS u), "
    "w AS (INSERT INTO warnings (job_id, equation, message) "
    "SELECT job.id, NULLIF(u.e, 0), u.m FROM job, unnest($10::int4[], $11::text[]) "
    "WITH ORDINALITY AS u(e, m, i) ORDER BY u.i), "
    "d AS (INSERT INTO picture_data (hash, bytes) "
    "SELECT * FROM unnest($12::text[], $13::bytea[]) ON CONFLICT (hash) DO NOTHING), "
    "p AS (INSERT INTO pictures (job_id, number, extension, media_type, linked_file, data_hash) "
    "SELECT job.id, u.* FROM job, unnest($14::int4[], $15::text[], $16::text[], $17::text[], "
    "$18::text[]) AS u), "
    "s AS (INSERT INTO structures (job_id, kinds) SELECT job.id, $19::text FROM job "
    "WHERE $19::text <> '') "
    "SELECT id FROM job"};
// Which of these pictures' bytes are stored already, by any job: those are
// not sent again. The array is read by a sub-select so that the planner
// cannot see its length: one generic plan serves every call, where a plan
// made for each array's length cost more than running it.
constexpr Query kStoredPictureData{
    "stored_picture_data",
    "SELECT hash FROM picture_data WHERE hash = ANY((SELECT $1::text[])::text[])"};
constexpr Query kWarnings{"warnings",
                          "SELECT coalesce(equation, 0), message FROM warnings WHERE job_id = $1 "
                          "ORDER BY coalesce(equation, 0), id"};
constexpr Query kWarnedEquations{
    "warned_equations",
    "SELECT number, script, tex FROM equations WHERE job_id = $1 AND number IN "
    "(SELECT equation FROM warnings WHERE job_id = $1) ORDER BY number"};
constexpr Query kJobOwner{"job_owner", "SELECT identity FROM jobs WHERE id = $1"};
constexpr Query kAddCompletion{"add_completion",
                               "INSERT INTO completions (job_id, identity, end_message) "
                               "VALUES ($1, $2, $3) ON CONFLICT (job_id) DO NOTHING"};
// The same refusal again from the address within a minute of its row's
// first counts there; else a new row, whose id comes back.
constexpr Query kAddRejection{
    "add_rejection",
    "WITH again AS (UPDATE rejections SET count = count + 1, last_at = now() WHERE id = "
    "(SELECT id FROM rejections WHERE address = $10::text AND endpoint = $1::text AND "
    "status = $7::integer AND identity = $2::text AND reason = $8::text AND "
    "at >= now() - interval '1 minute' ORDER BY at DESC LIMIT 1) RETURNING id) "
    "INSERT INTO rejections (endpoint, identity, identity_length, file_name, file_name_length, "
    "size, status, reason, reason_length, address) "
    "SELECT $1::text, $2::text, $3::bigint, $4::text, $5::bigint, $6::bigint, $7::integer, "
    "$8::text, $9::bigint, $10::text WHERE NOT EXISTS (SELECT 1 FROM again) RETURNING id"};
// Rows of the last so many ids are kept.
constexpr Query kTrimRejections{
    "trim_rejections", "DELETE FROM rejections WHERE id <= (SELECT max(id) FROM rejections) - $1"};
constexpr Query kRejections{"rejections", KELVO_PG_REJECTIONS "ORDER BY id"};
constexpr Query kJob{"job", KELVO_PG_JOB_COLUMNS "WHERE j.id = $1"};
constexpr Query kJobs{"jobs", KELVO_PG_JOB_COLUMNS "ORDER BY j.id"};
constexpr Query kRejectionCount{"rejection_count",
                                "SELECT coalesce(sum(count), 0) FROM rejections"};
constexpr Query kCheck{"check", "SELECT 1 FROM jobs LIMIT 1"};
constexpr Query kAddPictureData{"add_picture_data",
                                "INSERT INTO picture_data (hash, bytes) "
                                "SELECT * FROM unnest($1::text[], $2::bytea[]) "
                                "ON CONFLICT (hash) DO NOTHING"};
constexpr Query kAddPictures{
    "add_pictures",
    "INSERT INTO pictures (job_id, number, extension, media_type, linked_file, data_hash) "
    "SELECT $1::bigint, * FROM unnest($2::int4[], $3::text[], $4::text[], $5::text[], "
    "$6::text[])"};
constexpr Query kPicture{"picture",
                         "SELECT p.extension, p.media_type, d.bytes, p.linked_file FROM pictures p "
                         "LEFT JOIN picture_data d ON d.hash = p.data_hash "
                         "WHERE p.job_id = $1 AND p.number = $2"};
constexpr Query kAddEquations{"add_equations",
                              "INSERT INTO equations (job_id, number, script, tex) "
                              "SELECT $1::bigint, * FROM unnest($2::int4[], $3::text[], $4::text[])"};
constexpr Query kEquations{"equations",
                           "SELECT number, script, tex FROM equations WHERE job_id = $1 "
                           "ORDER BY number"};
constexpr Query kAddStructure{"add_structure",
                              "INSERT INTO structures (job_id, kinds) VALUES ($1, $2)"};
constexpr Query kStructure{"structure", "SELECT kinds FROM structures WHERE job_id = $1"};
// A rendering kept, and its use, numbered after every other one.
constexpr Query kAddRendering{
    "add_rendering",
    "WITH kept AS (INSERT INTO renderings (job_id, equation, format, bytes, width, height, depth) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING RETURNING job_id, equation, "
    "format) INSERT INTO rendering_uses (job_id, equation, format, size) "
    "SELECT job_id, equation, format, $8::bigint FROM kept"};
// From the most recently used back, the renderings past the bound on their
// bytes go, their uses with them.
constexpr Query kEvictRenderings{
    "evict_renderings",
    "DELETE FROM renderings WHERE (job_id, equation, format) IN (SELECT job_id, equation, "
    "format FROM (SELECT job_id, equation, format, sum(size) OVER (ORDER BY used DESC) AS kept "
    "FROM rendering_uses) k WHERE kept > $1)"};
constexpr Query kRendering{"rendering",
                           "WITH used AS (UPDATE rendering_uses SET used = "
                           "nextval('rendering_use_order') WHERE job_id = $1 AND equation = $2 "
                           "AND format = $3) SELECT bytes, width, height, depth FROM renderings "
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
                             "SELECT number, extension, media_type, linked_file, data_hash "
                             "FROM pictures WHERE job_id = $1 ORDER BY number"};
constexpr Query kJobPictureData{"job_picture_data",
                                "SELECT hash, bytes FROM picture_data WHERE hash IN "
                                "(SELECT data_hash FROM pictures WHERE job_id = $1)"};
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
    "file_name_length, size, status, reason, reason_length, id, at, address, count, last_at) "
    "OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14)"};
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

// A one-dimensional array in PostgreSQL's binary form, sent as one
// parameter: a column of a job's rows.
class Array {
 public:
  // Element types by their OID.
  static constexpr uint32_t kInt4 = 23, kText = 25, kBytea = 17;

  explicit Array(uint32_t type) : type_(type) {}

  Array& Int4(int32_t v) {
    Length(4);
    Put32(static_cast<uint32_t>(v));
    return *this;
  }
  // PostgreSQL cannot keep a NUL in text: refused as Params::Text does.
  Array& Text(const std::string& v) {
    if (v.find('\0') != std::string::npos)
      throw std::runtime_error("database: a text holds a NUL character");
    return Bytes(v);
  }
  Array& Bytes(std::string_view v) {
    Length(static_cast<int32_t>(v.size()));
    body_ += v;
    return *this;
  }
  Array& Null() {
    Length(-1);
    nulls_ = true;
    return *this;
  }
  // A text, or NULL for an empty one.
  Array& TextOrNull(const std::string& v) { return v.empty() ? Null() : Text(v); }

  std::string Done() const {
    std::string out;
    auto put = [&](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    put(count_ ? 1 : 0);  // dimensions
    put(nulls_ ? 1 : 0);
    put(type_);
    if (count_) {
      put(static_cast<uint32_t>(count_));
      put(1);  // lower bound
    }
    return out + body_;
  }

 private:
  void Length(int32_t n) {
    ++count_;
    Put32(static_cast<uint32_t>(n));
  }
  void Put32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) body_ += static_cast<char>((v >> shift) & 0xFF);
  }
  uint32_t type_;
  int count_ = 0;
  bool nulls_ = false;
  std::string body_;
};

// The columns of a job's rows, appended to a statement's parameters as
// arrays, in the order its SQL takes them.
void EquationColumns(Params& to, const std::vector<JobEquation>& equations) {
  Array numbers(Array::kInt4), scripts(Array::kText), tex(Array::kText);
  for (const auto& e : equations) {
    numbers.Int4(e.number);
    scripts.Text(e.script);
    tex.Text(e.tex);
  }
  to.Bytes(numbers.Done()).Bytes(scripts.Done()).Bytes(tex.Done());
}

void WarningColumns(Params& to, const std::vector<EquationWarning>& warnings) {
  Array equations(Array::kInt4), messages(Array::kText);
  for (const auto& w : warnings) {
    equations.Int4(w.equation);
    messages.Text(w.message);
  }
  to.Bytes(equations.Done()).Bytes(messages.Done());
}

// Hashes and bytes of the pictures' data, but for the hashes in `stored`.
void PictureDataColumns(Params& to, const PictureRows& rows,
                        const std::set<std::string>& stored = {}) {
  Array hashes(Array::kText), bytes(Array::kBytea);
  for (const auto& [hash, data] : rows.data) {
    if (stored.count(hash)) continue;
    hashes.Text(hash);
    bytes.Bytes(data);
  }
  to.Bytes(hashes.Done()).Bytes(bytes.Done());
}

void PlacementColumns(Params& to, const std::vector<JobPicture>& pictures,
                      const PictureRows& rows) {
  Array numbers(Array::kInt4), extensions(Array::kText), types(Array::kText),
      links(Array::kText), hashes(Array::kText);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto& p = pictures[i];
    numbers.Int4(p.number);
    extensions.Text(p.extension);
    types.Text(p.mediaType);
    links.Text(p.linkedFile);
    hashes.TextOrNull(rows.hashes[i]);
  }
  to.Bytes(numbers.Done())
      .Bytes(extensions.Done())
      .Bytes(types.Done())
      .Bytes(links.Done())
      .Bytes(hashes.Done());
}

// Inside a transaction: each distinct picture's bytes once, then a small row
// a placement; one statement for each.
void InsertPictures(pg::Connection& db, int64_t jobId, const std::vector<JobPicture>& pictures) {
  if (pictures.empty()) return;
  PictureRows rows = PictureRowsOf(pictures);
  if (!rows.data.empty()) {
    Params data;
    PictureDataColumns(data, rows);
    db.Run(kAddPictureData, data);
  }
  Params placements;
  placements.Int(jobId);
  PlacementColumns(placements, pictures, rows);
  db.Run(kAddPictures, placements);
}

void InsertEquations(pg::Connection& db, int64_t jobId, const std::vector<JobEquation>& equations) {
  if (equations.empty()) return;
  Params p;
  p.Int(jobId);
  EquationColumns(p, equations);
  db.Run(kAddEquations, p);
}

void InsertWarnings(pg::Connection& db, int64_t jobId,
                    const std::vector<EquationWarning>& warnings) {
  if (warnings.empty()) return;
  Params p;
  p.Int(jobId);
  WarningColumns(p, warnings);
  db.Run(kAddWarnings, p);
}

// The pictures' data the store holds already, by hash.
std::set<std::string> StoredPictureData(pg::Connection& db, const PictureRows& rows) {
  std::set<std::string> stored;
  if (rows.data.empty()) return stored;
  Array hashes(Array::kText);
  for (const auto& [hash, data] : rows.data) hashes.Text(hash);
  auto r = db.Run(kStoredPictureData, Params().Bytes(hashes.Done()));
  for (int i = 0; i < r.Rows(); ++i) stored.insert(r.Text(i, 0));
  return stored;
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
                              .Real(x.depth)
                              .Int(static_cast<int64_t>(x.bytes.size())));
}

void InsertStructure(pg::Connection& db, int64_t jobId, const std::string& structure) {
  if (!structure.empty()) db.Run(kAddStructure, Params().Int(jobId).Text(structure));
}

std::optional<std::string> StructureOf(pg::Connection& db, int64_t jobId) {
  auto r = db.Run(kStructure, Params().Int(jobId));
  if (r.Rows() == 0) return std::nullopt;
  return r.Text(0, 0);
}

// The rows of a query on one job, read into records.
template <class Record, class Read>
std::vector<Record> RowsOf(pg::Connection& db, const Query& q, int64_t jobId, Read read) {
  auto r = db.Run(q, Params().Int(jobId));
  std::vector<Record> records;
  for (int i = 0; i < r.Rows(); ++i) records.push_back(read(r.At(i)));
  return records;
}

// A job's warnings and the equations they are about.
JobWarnings WarningsOf(pg::Connection& db, int64_t jobId) {
  JobWarnings w;
  w.warnings = RowsOf<EquationWarning>(db, kWarnings, jobId, ReadWarning<const pg::Row&>);
  if (!w.warnings.empty())
    w.equations = RowsOf<JobEquation>(db, kWarnedEquations, jobId, ReadEquation<const pg::Row&>);
  return w;
}

// A job's pictures, each distinct bytes read once.
std::vector<JobPicture> PicturesOf(pg::Connection& db, int64_t jobId) {
  auto placements =
      RowsOf<PicturePlacement>(db, kJobPictures, jobId, ReadPlacement<const pg::Row&>);
  std::map<std::string, SharedBytes> data;
  auto r = db.Run(kJobPictureData, Params().Int(jobId));
  for (int i = 0; i < r.Rows(); ++i) data.emplace(r.Text(i, 0), r.Bytes(i, 1));
  return WithBytes(std::move(placements), data);
}

// A job row of kWalkJobs with all that belongs to it.
StoredJob ReadStoredJob(pg::Connection& db, const pg::Row& row) {
  StoredJob s;
  s.job = ReadJob(row);
  s.completedBy = row.Text(10);
  int64_t id = s.job.id;
  s.warnings = RowsOf<EquationWarning>(db, kWarnings, id, ReadWarning<const pg::Row&>);
  s.pictures = PicturesOf(db, id);
  s.equations = RowsOf<JobEquation>(db, kEquations, id, ReadEquation<const pg::Row&>);
  s.renderings = RowsOf<EquationRendering>(db, kJobRenderings, id, ReadRendering<const pg::Row&>);
  s.structure = StructureOf(db, id).value_or("");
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
    InsertEquations(db_, j.id, s.equations);
    InsertWarnings(db_, j.id, s.warnings);
    InsertPictures(db_, j.id, s.pictures);
    InsertRenderings(db_, j.id, s.renderings);
    InsertStructure(db_, j.id, s.structure);
  }

  void Put(const RejectionRecord& r) override {
    db_.Run(kLoadRejection, RejectionFields(r)
                                .Int(r.id)
                                .Text(r.at)
                                .Text(r.address)
                                .Int(r.count)
                                .Text(r.lastAt));
  }

 private:
  pg::Connection& db_;
};

}  // namespace

PgStore::PgStore(const std::string& url, int connections, DatabaseOpening opening)
    : shown_(pg::Redacted(url)),
      pool_(url, static_cast<size_t>(connections > 0 ? connections : 1)),
      opening_(opening) {
  if (opening == DatabaseOpening::Immutable)
    pool_.Acquire();  // fails here, as Migrate would, when it cannot connect
  else
    Migrate();
}

void PgStore::Migrate() {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) {
    db.Exec(kMigrationLock);
    db.Exec(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
    int at = static_cast<int>(db.Run(kSchemaVersion).Int(0, 0));
    int latest = PostgresSchema().back().version;
    if (opening_ == DatabaseOpening::Reading && at > latest)
      return StoreNotice("read_only", "the database " + shown_ + " is at schema version " +
                                          std::to_string(at) + ", newer than this server's " +
                                          std::to_string(latest) + ": reading it as it is");
    TakeMissingSteps(at, PostgresSchema(), [&](const SchemaStep& step) {
      db.Exec(step.sql);
      db.Run(kRecordVersion, Params().Int(step.version));
    });
  });
}

int64_t PgStore::InsertJob(const NewJob& job) {
  auto c = pool_.Acquire();
  PictureRows rows = PictureRowsOf(job.pictures);
  // Bytes found stored are not sent: pictures recur from job to job (a
  // publisher's logo, a shared figure). Should they be removed before the
  // job goes in (the retention of old jobs, on another instance), the
  // placement's key refuses it, and it is sent again with them all.
  std::set<std::string> stored = StoredPictureData(*c, rows);
  for (;;) {
    Params p;
    p.Text(job.identity)
        .Text(job.filePath)
        .Text(job.fileName)
        .Int(job.size)
        .Int(job.equations)
        .Int(static_cast<int64_t>(job.warnings.size()));
    EquationColumns(p, job.equationList);
    WarningColumns(p, job.warnings);
    PictureDataColumns(p, rows, stored);
    PlacementColumns(p, job.pictures, rows);
    p.Text(job.structure);
    try {
      return c->Run(kAddJob, p).Int(0, 0);
    } catch (const pg::Refused& e) {
      if (stored.empty() || e.constraint() != "pictures_data_hash_fkey") throw;
      stored.clear();
    }
  }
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

// Instances recording the same refusal at once may each add a row: the
// count is bounded per instance, not shared.
void PgStore::InsertRejection(const RejectionRecord& r) {
  auto c = pool_.Acquire();
  auto added = c->Run(kAddRejection, RejectionFields(r).Text(r.address));
  if (added.Rows() > 0) c->Run(kTrimRejections, Params().Int(limits_.rejections));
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

JobWarnings PgStore::Warnings(int64_t jobId) {
  auto c = pool_.Acquire();
  return WarningsOf(*c, jobId);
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
  return JobPicture{number, r.Text(0, 0), r.Text(0, 1),
                    r.Null(0, 2) ? std::string() : r.Bytes(0, 2), r.Text(0, 3)};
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

std::optional<std::string> PgStore::Structure(int64_t jobId) {
  auto c = pool_.Acquire();
  return StructureOf(*c, jobId);
}

void PgStore::AddRenderings(int64_t jobId, const std::vector<EquationRendering>& renderings) {
  auto c = pool_.Acquire();
  pg::InTransaction(*c, [&](pg::Connection& db) {
    InsertRenderings(db, jobId, renderings);
    db.Run(kEvictRenderings, Params().Int(limits_.renderingBytes));
  });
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
