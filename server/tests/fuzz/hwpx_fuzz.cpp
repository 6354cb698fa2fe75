// libFuzzer over the HWPX reader (and the detection in front of it): no
// input may crash it, and an answer's every "$" must be an equation mark.
#include <cstdint>
#include <cstdlib>

#include "DocumentConverter.h"
#include "HwpxFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string upload = kelvo::server::test::UploadFromFuzzInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  auto r = kelvo::server::ConvertDocument(upload);
  if (r.ok()) {
    size_t marks = 0;
    for (char c : r->text) marks += c == '$';
    if (marks != 2 * static_cast<size_t>(r->equations)) std::abort();
  } else if (r.error().reason.empty()) {
    std::abort();  // every refusal says why
  }
  return 0;
}
