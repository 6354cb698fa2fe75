#include "conversion/EquationFile.h"

#include "host/Files.h"
#include "host/UniqueHandle.h"

#include <cstdint>
#include <utility>

namespace {

// Mode 10: write, replacing an existing file. Type and creator are four "?".
constexpr uint32 kReplaceForWriting = kOpenOut | kOpenTrunc;
constexpr uint32 kUnknownFileType = 0x3F3F3F3F;

// Releases the stream on every way out; the last release closes it, so a
// failed write never leaves the file open.
void ReleaseStream(IPMStream* stream) { stream->Release(); }
using UniqueStream = host::UniqueHandle<IPMStream*, &ReleaseStream>;

}  // namespace

void WriteStringToStream(IPMStream* stream, std::string bytes) {
  if (!stream) return;
  stream->Seek(0, kSeekFromStart);
  bytes += "\r\n";
  // One write: the bytes are known in full.
  stream->Write(bytes.data(), static_cast<int32>(bytes.size()));
}

bool WriteEquationToStream(IPMStream* stream, const PMString& content) {
  const UniqueStream owner(stream);
  if (!owner) return false;
  bool whole = true;
  try {
    std::string bytes = content.GetPlatformString(PMString::kEncodingPlatform);
    if (bytes.size() <= static_cast<size_t>(INT32_MAX) - 2)
      WriteStringToStream(stream, std::move(bytes));
    else
      whole = false;
  } catch (...) {
    whole = false;  // the file is left as far as it got; the caller decides
  }
  // Closing hands the bytes to the file; no flush to the disk for each file.
  stream->Close();
  return whole && stream->GetStreamState() != kStreamStateFailure;
}

bool WriteEquationFile(PMString path, PMString content) {
  try {
    const PMString name{WideString(path)};
    IDFile file;
    file.SetFileName(name);
    IPMStream* stream = StreamUtil::CreateFileStreamWriteLazy(file, kReplaceForWriting,
                                                              kUnknownFileType, kUnknownFileType);
    if (!stream) return false;
    return WriteEquationToStream(stream, content);
  } catch (...) {
    return false;
  }
}
