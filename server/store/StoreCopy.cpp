#include "StoreCopy.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Pg.h"
#include "StoreFactory.h"

namespace kelvo::server {
namespace {

// The two sides' failures, told apart as they come back up through the
// target's load and the source's walk, which run one inside the other.
struct SourceFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TargetFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Passes each record on to the target, counting it.
class CountingSink final : public RecordSink {
 public:
  CountingSink(RecordSink& into, CopyCounts& counts) : into_(into), counts_(counts) {}

  void Put(const StoredJob& s) override {
    Write([&] { into_.Put(s); });
    ++counts_.jobs;
    if (s.job.completedAt) ++counts_.completions;
    counts_.warnings += static_cast<int64_t>(s.warnings.size());
    counts_.pictures += static_cast<int64_t>(s.pictures.size());
    counts_.equations += static_cast<int64_t>(s.equations.size());
    counts_.renderings += static_cast<int64_t>(s.renderings.size());
    if (!s.structure.empty()) ++counts_.structures;
  }
  void Put(const RejectionRecord& r) override {
    Write([&] { into_.Put(r); });
    ++counts_.rejections;
  }

 private:
  template <class F>
  void Write(F write) {
    try {
      write();
    } catch (const std::exception& e) {
      throw TargetFailure(e.what());
    }
  }
  RecordSink& into_;
  CopyCounts& counts_;
};

// The database as the store shows it, before it is open.
std::string Shown(const std::string& database) {
  if (IsPostgresUrl(database)) return pg::Redacted(database);
  std::error_code ec;
  auto path = std::filesystem::absolute(database, ec);
  return ec ? database : path.string();
}

std::unique_ptr<JobStore> Open(const char* side, const std::string& database,
                               DatabaseOpening opening) {
  try {
    return OpenJobStore(database, opening, 1);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(side) + " " + Shown(database) + ": " + e.what());
  }
}

// An SQLite target the copy creates goes again when the copy fails, so that
// a failed copy leaves nothing behind.
class CreatedFile {
 public:
  explicit CreatedFile(const std::string& database) {
    std::error_code ec;
    if (!IsPostgresUrl(database) && !std::filesystem::exists(database, ec) && !ec) path_ = database;
  }
  ~CreatedFile() {
    if (path_.empty()) return;
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(path_ + suffix, ec);
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string CopySummary(const CopyCounts& c, const JobStore& source, const JobStore& target) {
  return "copied jobs=" + std::to_string(c.jobs) + " completions=" + std::to_string(c.completions) +
         " warnings=" + std::to_string(c.warnings) + " pictures=" + std::to_string(c.pictures) +
         " equations=" + std::to_string(c.equations) +
         " renderings=" + std::to_string(c.renderings) +
         " structures=" + std::to_string(c.structures) +
         " rejections=" + std::to_string(c.rejections) + " from " + source.Path() + " to " +
         target.Path();
}

}  // namespace

CopyCounts CopyRecords(JobStore& source, JobStore& target) {
  CopyCounts counts;
  try {
    target.Load([&](RecordSink& into) {
      CountingSink sink(into, counts);
      try {
        source.Walk(sink);
      } catch (const TargetFailure&) {
        throw;
      } catch (const std::exception& e) {
        throw SourceFailure(e.what());
      }
    });
  } catch (const SourceFailure& e) {
    throw std::runtime_error("source " + source.Path() + ": " + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error("target " + target.Path() + ": " + e.what());
  }
  return counts;
}

std::string CopyDatabase(const std::string& sourceName, const std::string& targetName) {
  // The source first: a mistyped source must not leave a new target file.
  auto source = Open("source", sourceName, DatabaseOpening::MustExist);
  CreatedFile created(targetName);
  auto target = Open("target", targetName, DatabaseOpening::CreateIfMissing);
  CopyCounts counts = CopyRecords(*source, *target);
  created.Keep();
  return CopySummary(counts, *source, *target);
}

}  // namespace kelvo::server
