#include "conversion/EquationFile.h"

#include "host/Files.h"
#include "host/UniqueHandle.h"

namespace {

// Mode 10: write, replacing an existing file. Type and creator are four "?".
constexpr uint32 kReplaceForWriting = kOpenOut | kOpenTrunc;
constexpr uint32 kUnknownFileType = 0x3F3F3F3F;

// Closes and releases the stream on every way out, an exception included,
// so that a failed write never leaves the file open.
void CloseStream(IPMStream* stream) {
  stream->Close();
  stream->Release();
}
using UniqueStream = host::UniqueHandle<IPMStream*, &CloseStream>;

}  // namespace

void WriteStringToStream(IPMStream* stream, std::string bytes) {
  if (!stream) return;
  stream->Seek(0, kSeekFromStart);
  for (char byte : bytes) {
    if (stream->GetStreamState() != kStreamStateGood) break;
    stream->WriteByte(static_cast<uint8>(byte));
  }
  stream->Write("\r\n", 2);
}

bool WriteEquationToStream(IPMStream* stream, const PMString& content) {
  const UniqueStream owner(stream);
  if (!owner) return false;
  bool whole = true;
  try {
    WriteStringToStream(stream, content.GetPlatformString(PMString::kEncodingPlatform));
  } catch (...) {
    whole = false;  // the file is left as far as it got; the caller decides
  }
  // Flushed on either way, before the stream's state is read.
  stream->Flush();
  return whole && stream->GetStreamState() == kStreamStateGood;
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
