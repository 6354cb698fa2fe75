#include "Schema.h"

#include <string>

namespace kelvo::server {

// Step 1 is the schema from before the version table, written so that such
// a database adopts it as it is; the later steps find it in that layout.
const std::vector<SchemaStep>& SqliteSchema() {
  static const std::vector<SchemaStep> steps = {
      {1,
       "CREATE TABLE IF NOT EXISTS jobs ("
       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
       " identity TEXT NOT NULL,"
       " file_path TEXT NOT NULL,"
       " file_name TEXT NOT NULL,"
       " size INTEGER NOT NULL,"
       " equations INTEGER NOT NULL,"
       " created_at TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS completions ("
       " job_id INTEGER PRIMARY KEY REFERENCES jobs(id),"
       " identity TEXT NOT NULL,"
       " end_message TEXT NOT NULL,"
       " completed_at TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS rejections ("
       " id INTEGER PRIMARY KEY,"
       " endpoint TEXT NOT NULL,"
       " identity TEXT NOT NULL,"
       " file_name TEXT NOT NULL,"
       " size INTEGER NOT NULL,"
       " status INTEGER NOT NULL,"
       " reason TEXT NOT NULL,"
       " at TEXT NOT NULL);"},
      {2,
       "CREATE TABLE warnings ("
       " job_id INTEGER NOT NULL REFERENCES jobs(id),"
       " equation INTEGER NOT NULL,"
       " script TEXT NOT NULL,"
       " tex TEXT NOT NULL,"
       " message TEXT NOT NULL);"
       "CREATE INDEX warnings_by_job ON warnings(job_id);"
       "ALTER TABLE jobs ADD COLUMN warnings INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE rejections ADD COLUMN identity_length INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE rejections ADD COLUMN file_name_length INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE rejections ADD COLUMN reason_length INTEGER NOT NULL DEFAULT 0;"},
      {3,
       "CREATE TABLE pictures ("
       " job_id INTEGER NOT NULL REFERENCES jobs(id),"
       " number INTEGER NOT NULL,"
       " extension TEXT NOT NULL,"
       " media_type TEXT NOT NULL,"
       " bytes BLOB NOT NULL,"
       " PRIMARY KEY (job_id, number));"
       "CREATE TABLE equations ("
       " job_id INTEGER NOT NULL REFERENCES jobs(id),"
       " number INTEGER NOT NULL,"
       " script TEXT NOT NULL,"
       " tex TEXT NOT NULL,"
       " PRIMARY KEY (job_id, number));"
       "CREATE TABLE renderings ("
       " job_id INTEGER NOT NULL,"
       " equation INTEGER NOT NULL,"
       " format TEXT NOT NULL CHECK (format IN ('eps', 'pdf', 'svg')),"
       " bytes BLOB NOT NULL,"
       " width REAL NOT NULL,"
       " height REAL NOT NULL,"
       " depth REAL NOT NULL,"
       " PRIMARY KEY (job_id, equation, format),"
       " FOREIGN KEY (job_id, equation) REFERENCES equations(job_id, number));"},
      // A linked picture is kept without bytes, for the file name its refusal gives.
      {4, "ALTER TABLE pictures ADD COLUMN linked_file TEXT NOT NULL DEFAULT '';"},
      // A picture's bytes once however often it is placed, in however many
      // jobs: placements name them by their SHA-256 (hex; kelvo_sha256 is the
      // store's own function). A linked picture names none.
      {5,
       "CREATE TABLE picture_data ("
       " hash TEXT PRIMARY KEY,"
       " bytes BLOB NOT NULL);"
       "INSERT OR IGNORE INTO picture_data (hash, bytes)"
       " SELECT kelvo_sha256(bytes), bytes FROM pictures WHERE length(bytes) > 0;"
       "ALTER TABLE pictures ADD COLUMN data_hash TEXT REFERENCES picture_data(hash);"
       "UPDATE pictures SET data_hash = kelvo_sha256(bytes) WHERE length(bytes) > 0;"
       "ALTER TABLE pictures DROP COLUMN bytes;"},
      // A warning names its equation, whose row holds the script and TeX;
      // jobs from before equations were kept get theirs from their warnings.
      {6,
       "INSERT INTO equations (job_id, number, script, tex)"
       " SELECT job_id, equation, script, tex FROM warnings w WHERE NOT EXISTS"
       " (SELECT 1 FROM equations e WHERE e.job_id = w.job_id AND e.number = w.equation)"
       " GROUP BY job_id, equation;"
       "CREATE TABLE equation_warnings ("
       " id INTEGER PRIMARY KEY,"
       " job_id INTEGER NOT NULL,"
       " equation INTEGER NOT NULL,"
       " message TEXT NOT NULL,"
       " FOREIGN KEY (job_id, equation) REFERENCES equations(job_id, number));"
       "INSERT INTO equation_warnings (job_id, equation, message)"
       " SELECT job_id, equation, message FROM warnings ORDER BY rowid;"
       "DROP TABLE warnings;"
       "ALTER TABLE equation_warnings RENAME TO warnings;"
       "CREATE INDEX warnings_by_job ON warnings(job_id, equation);"},
      // Identical refusals from one address within a minute are one row.
      {7,
       "ALTER TABLE rejections ADD COLUMN address TEXT NOT NULL DEFAULT '';"
       "ALTER TABLE rejections ADD COLUMN count INTEGER NOT NULL DEFAULT 1;"
       "ALTER TABLE rejections ADD COLUMN last_at TEXT NOT NULL DEFAULT '';"
       "UPDATE rejections SET last_at = at;"
       "CREATE INDEX rejections_by_request"
       " ON rejections(address, endpoint, status, identity, reason, at);"},
      // Renderings are a cache: the least recently used go first. Their use
      // is a small row of its own, so that a hit does not rewrite the bytes.
      {8,
       "CREATE TABLE rendering_uses ("
       " job_id INTEGER NOT NULL,"
       " equation INTEGER NOT NULL,"
       " format TEXT NOT NULL,"
       " size INTEGER NOT NULL,"
       " used INTEGER NOT NULL,"
       " PRIMARY KEY (job_id, equation, format),"
       " FOREIGN KEY (job_id, equation, format) REFERENCES renderings(job_id, equation, format)"
       " ON DELETE CASCADE);"
       "INSERT INTO rendering_uses (job_id, equation, format, size, used)"
       " SELECT job_id, equation, format, length(bytes), rowid FROM renderings;"
       "CREATE INDEX rendering_uses_by_use ON rendering_uses(used);"},
      // Removing old jobs (--keep-days) keeps a picture's bytes while another
      // placement names them: found by this index, as the foreign key's own
      // check on deleting the bytes is.
      {9, "CREATE INDEX pictures_by_data ON pictures(data_hash);"},
      // The kinds of a job's paragraphs, a letter each, so that a preview
      // tells a table row from a paragraph aligned by TABs.
      {10,
       "CREATE TABLE structures ("
       " job_id INTEGER PRIMARY KEY REFERENCES jobs(id),"
       " kinds TEXT NOT NULL);"},
      // A warning on the document itself (a paragraph, a picture) names no
      // equation: its equation is NULL, which the foreign key lets be.
      {11,
       "CREATE TABLE warnings_next ("
       " id INTEGER PRIMARY KEY,"
       " job_id INTEGER NOT NULL,"
       " equation INTEGER,"
       " message TEXT NOT NULL,"
       " FOREIGN KEY (job_id, equation) REFERENCES equations(job_id, number));"
       "INSERT INTO warnings_next (id, job_id, equation, message)"
       " SELECT id, job_id, equation, message FROM warnings;"
       "DROP TABLE warnings;"
       "ALTER TABLE warnings_next RENAME TO warnings;"
       "CREATE INDEX warnings_by_job ON warnings(job_id, equation);"},
  };
  return steps;
}

const std::vector<SchemaStep>& PostgresSchema() {
  static const std::vector<SchemaStep> steps = {
      {1,
       "CREATE TABLE jobs ("
       " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
       " identity text NOT NULL,"
       " file_path text NOT NULL,"
       " file_name text NOT NULL,"
       " size bigint NOT NULL,"
       " equations integer NOT NULL,"
       " created_at timestamptz NOT NULL DEFAULT now());"
       "CREATE TABLE completions ("
       " job_id bigint PRIMARY KEY REFERENCES jobs(id),"
       " identity text NOT NULL,"
       " end_message text NOT NULL,"
       " completed_at timestamptz NOT NULL DEFAULT now());"
       "CREATE TABLE rejections ("
       " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
       " endpoint text NOT NULL,"
       " identity text NOT NULL,"
       " file_name text NOT NULL,"
       " size bigint NOT NULL,"
       " status integer NOT NULL,"
       " reason text NOT NULL,"
       " at timestamptz NOT NULL DEFAULT now());"},
      {2,
       "CREATE TABLE warnings ("
       " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
       " job_id bigint NOT NULL REFERENCES jobs(id),"
       " equation integer NOT NULL,"
       " script text NOT NULL,"
       " tex text NOT NULL,"
       " message text NOT NULL);"
       "CREATE INDEX warnings_by_job ON warnings(job_id);"
       "ALTER TABLE jobs ADD COLUMN warnings integer NOT NULL DEFAULT 0;"
       "ALTER TABLE rejections ADD COLUMN identity_length bigint NOT NULL DEFAULT 0;"
       "ALTER TABLE rejections ADD COLUMN file_name_length bigint NOT NULL DEFAULT 0;"
       "ALTER TABLE rejections ADD COLUMN reason_length bigint NOT NULL DEFAULT 0;"},
      {3,
       "CREATE TABLE pictures ("
       " job_id bigint NOT NULL REFERENCES jobs(id),"
       " number integer NOT NULL,"
       " extension text NOT NULL,"
       " media_type text NOT NULL,"
       " bytes bytea NOT NULL,"
       " PRIMARY KEY (job_id, number));"
       "CREATE TABLE equations ("
       " job_id bigint NOT NULL REFERENCES jobs(id),"
       " number integer NOT NULL,"
       " script text NOT NULL,"
       " tex text NOT NULL,"
       " PRIMARY KEY (job_id, number));"
       "CREATE TABLE renderings ("
       " job_id bigint NOT NULL,"
       " equation integer NOT NULL,"
       " format text NOT NULL CHECK (format IN ('eps', 'pdf', 'svg')),"
       " bytes bytea NOT NULL,"
       " width double precision NOT NULL,"
       " height double precision NOT NULL,"
       " depth double precision NOT NULL,"
       " PRIMARY KEY (job_id, equation, format),"
       " FOREIGN KEY (job_id, equation) REFERENCES equations(job_id, number));"},
      {4, "ALTER TABLE pictures ADD COLUMN linked_file text NOT NULL DEFAULT '';"},
      // Pictures are mostly JPEG and PNG, compressed already: kept out of
      // line without another compression attempt.
      {5,
       "CREATE TABLE picture_data ("
       " hash text PRIMARY KEY,"
       " bytes bytea NOT NULL);"
       "ALTER TABLE picture_data ALTER COLUMN bytes SET STORAGE EXTERNAL;"
       "INSERT INTO picture_data (hash, bytes)"
       " SELECT encode(sha256(bytes), 'hex'), bytes FROM pictures WHERE length(bytes) > 0"
       " ON CONFLICT DO NOTHING;"
       "ALTER TABLE pictures ADD COLUMN data_hash text REFERENCES picture_data(hash);"
       "UPDATE pictures SET data_hash = encode(sha256(bytes), 'hex') WHERE length(bytes) > 0;"
       "ALTER TABLE pictures DROP COLUMN bytes;"},
      {6,
       "INSERT INTO equations (job_id, number, script, tex)"
       " SELECT DISTINCT ON (job_id, equation) job_id, equation, script, tex FROM warnings w"
       " WHERE NOT EXISTS"
       " (SELECT 1 FROM equations e WHERE e.job_id = w.job_id AND e.number = w.equation)"
       " ORDER BY job_id, equation, id;"
       "ALTER TABLE warnings DROP COLUMN script, DROP COLUMN tex,"
       " ADD FOREIGN KEY (job_id, equation) REFERENCES equations(job_id, number);"
       "DROP INDEX warnings_by_job;"
       "CREATE INDEX warnings_by_job ON warnings(job_id, equation);"},
      {7,
       "ALTER TABLE rejections ADD COLUMN address text NOT NULL DEFAULT '',"
       " ADD COLUMN count bigint NOT NULL DEFAULT 1,"
       " ADD COLUMN last_at timestamptz;"
       "UPDATE rejections SET last_at = at;"
       "ALTER TABLE rejections ALTER COLUMN last_at SET NOT NULL,"
       " ALTER COLUMN last_at SET DEFAULT now();"
       "CREATE INDEX rejections_by_request"
       " ON rejections(address, endpoint, status, identity, reason, at);"},
      {8,
       "CREATE SEQUENCE rendering_use_order;"
       "CREATE TABLE rendering_uses ("
       " job_id bigint NOT NULL,"
       " equation integer NOT NULL,"
       " format text NOT NULL,"
       " size bigint NOT NULL,"
       " used bigint NOT NULL DEFAULT nextval('rendering_use_order'),"
       " PRIMARY KEY (job_id, equation, format),"
       " FOREIGN KEY (job_id, equation, format) REFERENCES renderings(job_id, equation, format)"
       " ON DELETE CASCADE);"
       "ALTER SEQUENCE rendering_use_order OWNED BY rendering_uses.used;"
       "INSERT INTO rendering_uses (job_id, equation, format, size)"
       " SELECT job_id, equation, format, length(bytes) FROM renderings"
       " ORDER BY job_id, equation, format;"
       "CREATE INDEX rendering_uses_by_use ON rendering_uses(used);"},
      // Removing old jobs (--keep-days) keeps a picture's bytes while another
      // placement names them: found by this index, as the foreign key's own
      // check on deleting the bytes is.
      {9, "CREATE INDEX pictures_by_data ON pictures(data_hash);"},
      {10,
       "CREATE TABLE structures ("
       " job_id bigint PRIMARY KEY REFERENCES jobs(id),"
       " kinds text NOT NULL);"},
      // A warning on the document itself names no equation (NULL).
      {11, "ALTER TABLE warnings ALTER COLUMN equation DROP NOT NULL;"},
      // A job's equations and warnings name their job as before, checked
      // once a statement rather than once a row: a foreign key's check of
      // each of a job's hundreds of equations cost more than the rest of
      // the upload's work in the database. The checks are a foreign key's:
      // a row naming a missing job is refused, its job locked (FOR KEY
      // SHARE) until the transaction ends, so that no removal slips in; and
      // a job still named by such a row is not removed, nor its id changed.
      // Both run after the statement, when every row it wrote is visible,
      // and look up each job by its key. Errors are a foreign key's, under
      // the constraints' former names. (SQLite keeps its foreign keys: a
      // step of PostgreSQL's alone.)
      {12,
       "CREATE FUNCTION kelvo_rows_name_a_job() RETURNS trigger LANGUAGE plpgsql AS $$"
       " DECLARE job bigint;"
       " BEGIN"
       "  FOR job IN SELECT DISTINCT job_id FROM added LOOP"
       "   PERFORM 1 FROM jobs WHERE id = job FOR KEY SHARE;"
       "   IF NOT FOUND THEN"
       "    RAISE foreign_key_violation USING"
       "     MESSAGE = format('insert or update on table \"%s\" violates foreign key constraint"
       " \"%s_job_id_fkey\"', TG_TABLE_NAME, TG_TABLE_NAME),"
       "     DETAIL = format('Key (job_id)=(%s) is not present in table \"jobs\".', job),"
       "     TABLE = TG_TABLE_NAME, CONSTRAINT = TG_TABLE_NAME || '_job_id_fkey';"
       "   END IF;"
       "  END LOOP;"
       "  RETURN NULL;"
       " END $$;"
       "CREATE FUNCTION kelvo_job_named_by_rows() RETURNS trigger LANGUAGE plpgsql AS $$"
       " DECLARE job bigint; named text;"
       " BEGIN"
       "  FOR job IN SELECT g.id FROM gone g WHERE NOT EXISTS"
       "   (SELECT 1 FROM jobs j WHERE j.id = g.id) LOOP"
       "   IF EXISTS (SELECT 1 FROM equations WHERE job_id = job) THEN named := 'equations';"
       "   ELSIF EXISTS (SELECT 1 FROM warnings WHERE job_id = job) THEN named := 'warnings';"
       "   ELSE CONTINUE;"
       "   END IF;"
       "   RAISE foreign_key_violation USING"
       "    MESSAGE = format('update or delete on table \"jobs\" violates foreign key constraint"
       " \"%s_job_id_fkey\" on table \"%s\"', named, named),"
       "    DETAIL = format('Key (id)=(%s) is still referenced from table \"%s\".', job, named),"
       "    TABLE = named, CONSTRAINT = named || '_job_id_fkey';"
       "  END LOOP;"
       "  RETURN NULL;"
       " END $$;"
       "ALTER TABLE equations DROP CONSTRAINT IF EXISTS equations_job_id_fkey;"
       "ALTER TABLE warnings DROP CONSTRAINT IF EXISTS warnings_job_id_fkey;"
       "CREATE TRIGGER equations_job_id_fkey AFTER INSERT ON equations"
       " REFERENCING NEW TABLE AS added FOR EACH STATEMENT"
       " EXECUTE FUNCTION kelvo_rows_name_a_job();"
       "CREATE TRIGGER equations_job_id_fkey_update AFTER UPDATE ON equations"
       " REFERENCING NEW TABLE AS added FOR EACH STATEMENT"
       " EXECUTE FUNCTION kelvo_rows_name_a_job();"
       "CREATE TRIGGER warnings_job_id_fkey AFTER INSERT ON warnings"
       " REFERENCING NEW TABLE AS added FOR EACH STATEMENT"
       " EXECUTE FUNCTION kelvo_rows_name_a_job();"
       "CREATE TRIGGER warnings_job_id_fkey_update AFTER UPDATE ON warnings"
       " REFERENCING NEW TABLE AS added FOR EACH STATEMENT"
       " EXECUTE FUNCTION kelvo_rows_name_a_job();"
       "CREATE TRIGGER jobs_named_by_rows AFTER DELETE ON jobs"
       " REFERENCING OLD TABLE AS gone FOR EACH STATEMENT"
       " EXECUTE FUNCTION kelvo_job_named_by_rows();"
       "CREATE TRIGGER jobs_named_by_rows_update AFTER UPDATE ON jobs"
       " REFERENCING OLD TABLE AS gone FOR EACH STATEMENT"
       " EXECUTE FUNCTION kelvo_job_named_by_rows();"},
  };
  return steps;
}

std::string NewerSchemaMessage(int found, int known) {
  return "database: its schema is at version " + std::to_string(found) + ", this server knows " +
         std::to_string(known) + " (a newer server has used it; run that one)";
}

}  // namespace kelvo::server
