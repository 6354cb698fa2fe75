/*
 * Stands between the callers and a storage backend, turning exceptions into Result values and
 * preparing new records. Each JobStore operation runs its backend call inside Guarded, and lookups
 * of a single record pass the outcome on through Found. The backend base class does the work
 * common to all databases: its AddJob and AddRejection pack their arguments into one record and
 * hand it to the virtual InsertJob and InsertRejection. A refusal thus goes from
 * JobStore::AddRejection to the backend's method of the same name, which cuts the texts, and then
 * to the database.
 */
#include "JobStore.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "Pg.h"
#include "StoreRows.h"
#include "Text.h"

namespace kelvo::server {
namespace {

// A copy cut to the limit for rejection texts. The full length cannot be told from the result, so
// it has to be taken from the original.
std::string Bounded(const std::string& text) {
  return std::string(Utf8Prefix(text, kRejectionTextLimit));
}

// Where every operation of the store catches its backend's exceptions (the
// copy, the backup and retention are boundaries of their own): a database
// that did not answer in time is unavailable, anything else a failure.
template <class F>
auto Guarded(F work, ErrorKind otherwise = ErrorKind::Internal) -> Result<decltype(work())> {
  // The Result type follows from what work returns, so a lambda without a value gives
  // Result<void>.
  try {
    return ResultOf(work);
  } catch (const pg::TimedOut& e) {
    // A timeout stays Unavailable whatever kind the caller passed in otherwise.
    return Error(ErrorKind::Unavailable, e.what());
  } catch (const std::exception& e) {
    return Error(otherwise, e.what());
  } catch (...) {
    return Error(otherwise, "database: an unknown failure");
  }
}

// A record that may be absent: NotFound, saying what was asked for.
template <class T>
Result<T> Found(Result<std::optional<T>> got, const std::string& what) {
  // A failed query is passed on as it is, so a database error is not mistaken for a missing
  // record.
  if (!got) return std::move(got).error();
  if (!got.value()) return Error(ErrorKind::NotFound, "no " + what);
  // Unwraps twice, the Result and then the optional. got was taken by value, so a record with
  // large bytes, such as a picture, can be moved out.
  return std::move(*got.value());
}

std::string JobName(int64_t id) { return "job " + std::to_string(id); }

}  // namespace

// SHA-256 as lowercase hex, 64 characters for the 32 bytes. The high half of each byte comes
// first: 0xaf gives index 10, "a", then index 15, "f".
std::string ContentHash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
    throw std::runtime_error("database: cannot hash a picture's bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

int64_t JobStoreBackend::AddJob(const std::string& identity, const std::string& filePath,
                                const std::string& fileName, int64_t size, int equations,
                                const std::vector<EquationWarning>& warnings,
                                const std::vector<JobPicture>& pictures,
                                const std::vector<JobEquation>& equationList,
                                const std::string& structure) {
  // The values must follow the field order of NewJob; the first three are all strings, so a swap
  // would still compile. The lists and the structure are held by reference and live only as long
  // as this call's arguments, so InsertJob must not keep them.
  return InsertJob(
      {identity, filePath, fileName, size, equations, warnings, pictures, equationList, structure});
}

void JobStoreBackend::AddRejection(const std::string& endpoint, const std::string& identity,
                                   const std::string& fileName, int64_t size, int status,
                                   const std::string& reason, const std::string& address) {
  RejectionRecord r;
  r.endpoint = Bounded(endpoint);
  r.identity = Bounded(identity);
  // Measured on the text as sent, not on the prefix: a name of 5000 bytes is kept as at most 200,
  // with 5000 as its length. The address is cut too, but has no length field.
  r.identityLength = static_cast<int64_t>(identity.size());
  r.fileName = Bounded(fileName);
  r.fileNameLength = static_cast<int64_t>(fileName.size());
  r.size = size;
  r.status = status;
  r.reason = Bounded(reason);
  r.reasonLength = static_cast<int64_t>(reason.size());
  r.address = Bounded(address);
  InsertRejection(r);
}

Result<int64_t> JobStore::AddJob(const std::string& identity, const std::string& filePath,
                                 const std::string& fileName, int64_t size, int equations,
                                 const std::vector<EquationWarning>& warnings,
                                 const std::vector<JobPicture>& pictures,
                                 const std::vector<JobEquation>& equationList,
                                 const std::string& structure) {
  return Guarded([&] {
    return backend_->AddJob(identity, filePath, fileName, size, equations, warnings, pictures,
                            equationList, structure);
  });
}

Result<CompletionOutcome> JobStore::Complete(int64_t jobId, const std::string& identity,
                                             const std::string& endMessage) {
  // A notice turned down, as with OtherClient or AlreadyComplete, is a successful Result holding
  // that outcome. Callers have to look at both the Result and its value.
  return Guarded([&] { return backend_->Complete(jobId, identity, endMessage); });
}

Result<void> JobStore::AddRejection(const std::string& endpoint, const std::string& identity,
                                    const std::string& fileName, int64_t size, int status,
                                    const std::string& reason, const std::string& address) {
  return Guarded(
      [&] { backend_->AddRejection(endpoint, identity, fileName, size, status, reason, address); });
}

Result<JobRecord> JobStore::Job(int64_t id) {
  // The inner call separates failure from success, the outer one presence from absence; a missing
  // job 7 reads "no job 7".
  return Found(Guarded([&] { return backend_->Job(id); }), JobName(id));
}

Result<std::vector<JobRecord>> JobStore::Jobs() {
  return Guarded([&] { return backend_->Jobs(); });
}

Result<JobWarnings> JobStore::Warnings(int64_t jobId) {
  // The backend returns no optional here, so there is no Found step and no NotFound of its own for
  // an unknown job.
  return Guarded([&] { return backend_->Warnings(jobId); });
}

Result<std::vector<RejectionRecord>> JobStore::Rejections() {
  return Guarded([&] { return backend_->Rejections(); });
}

Result<int64_t> JobStore::RejectionCount() {
  return Guarded([&] { return backend_->RejectionCount(); });
}

Result<void> JobStore::AddPictures(int64_t jobId, const std::vector<JobPicture>& pictures) {
  return Guarded([&] { backend_->AddPictures(jobId, pictures); });
}

Result<JobPicture> JobStore::Picture(int64_t jobId, int number) {
  return Found(Guarded([&] { return backend_->Picture(jobId, number); }),
               "picture " + std::to_string(number) + " of " + JobName(jobId));
}

Result<void> JobStore::AddEquations(int64_t jobId, const std::vector<JobEquation>& equations) {
  return Guarded([&] { backend_->AddEquations(jobId, equations); });
}

Result<std::vector<JobEquation>> JobStore::Equations(int64_t jobId) {
  return Guarded([&] { return backend_->Equations(jobId); });
}

Result<std::string> JobStore::Structure(int64_t jobId) {
  // Found puts "no " in front, so the message reads "no paragraph kinds kept for job 7".
  return Found(Guarded([&] { return backend_->Structure(jobId); }),
               "paragraph kinds kept for " + JobName(jobId));
}

Result<void> JobStore::AddRenderings(int64_t jobId,
                                     const std::vector<EquationRendering>& renderings) {
  return Guarded([&] { backend_->AddRenderings(jobId, renderings); });
}

Result<EquationRendering> JobStore::Rendering(int64_t jobId, int equation,
                                              const std::string& format) {
  return Found(Guarded([&] { return backend_->Rendering(jobId, equation, format); }),
               format + " of equation " + std::to_string(equation) + " of " + JobName(jobId));
}

Result<void> JobStore::Walk(RecordSink& to) {
  // An exception thrown by the sink and let through by the backend also ends up as this call's
  // error.
  return Guarded([&] { backend_->Walk(to); });
}

Result<void> JobStore::Load(const std::function<void(RecordSink&)>& fill) {
  // Guarded goes by the type of an exception, not its origin: a pg::TimedOut escaping from fill
  // gives Unavailable, like one from the target database.
  return Guarded([&] { backend_->Load(fill); });
}

Result<void> JobStore::Check() {
  // The question is whether the database answers, so any failure means Unavailable here, not only
  // a timeout.
  return Guarded([&] { backend_->Check(); }, ErrorKind::Unavailable);
}

}  // namespace kelvo::server
