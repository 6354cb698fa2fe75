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
  };
  return steps;
}

std::string NewerSchemaMessage(int found, int known) {
  return "database: its schema is at version " + std::to_string(found) + ", this server knows " +
         std::to_string(known) + " (a newer server has used it; run that one)";
}

}  // namespace kelvo::server
