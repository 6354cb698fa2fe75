#include "JobStore.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "StoreRows.h"
#include "Text.h"

namespace kelvo::server {
namespace {

std::string Bounded(const std::string& text) {
  return std::string(Utf8Prefix(text, kRejectionTextLimit));
}

}  // namespace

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

int64_t JobStore::AddJob(const std::string& identity, const std::string& filePath,
                         const std::string& fileName, int64_t size, int equations,
                         const std::vector<EquationWarning>& warnings,
                         const std::vector<JobPicture>& pictures,
                         const std::vector<JobEquation>& equationList,
                         const std::string& structure) {
  return InsertJob(
      {identity, filePath, fileName, size, equations, warnings, pictures, equationList, structure});
}

void JobStore::AddRejection(const std::string& endpoint, const std::string& identity,
                            const std::string& fileName, int64_t size, int status,
                            const std::string& reason, const std::string& address) {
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
  r.address = Bounded(address);
  InsertRejection(r);
}

}  // namespace kelvo::server
