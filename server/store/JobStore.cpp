#include "JobStore.h"

#include "Text.h"

namespace kelvo::server {
namespace {

std::string Bounded(const std::string& text) {
  return std::string(Utf8Prefix(text, kRejectionTextLimit));
}

}  // namespace

int64_t JobStore::AddJob(const std::string& identity, const std::string& filePath,
                         const std::string& fileName, int64_t size, int equations,
                         const std::vector<EquationWarning>& warnings,
                         const std::vector<JobPicture>& pictures,
                         const std::vector<JobEquation>& equationList) {
  return InsertJob(
      {identity, filePath, fileName, size, equations, warnings, pictures, equationList});
}

void JobStore::AddRejection(const std::string& endpoint, const std::string& identity,
                            const std::string& fileName, int64_t size, int status,
                            const std::string& reason) {
  RejectionRecord r;
  r.endpoint = Bounded(endpoint);
  r.identity = Bounded(identity);
  r.identityLength = static_cast<int64_t>(identity.size());
  r.fileName = Bounded(fileName);
  r.fileNameLength = static_cast<int64_t>(fileName.size());
  r.size = size;
  r.status = status;
  r.reason = Bounded(reason);
  r.reasonLength = static_cast<int64_t>(reason.size());
  InsertRejection(r);
}

}  // namespace kelvo::server
