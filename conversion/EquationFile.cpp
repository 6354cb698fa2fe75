#include "conversion/EquationFile.h"

#include "host/Files.h"

namespace {

// Mode 10: write, replacing an existing file. Type and creator are four "?".
constexpr uint32 kReplaceForWriting = kOpenOut | kOpenTrunc;
constexpr uint32 kUnknownFileType = 0x3F3F3F3F;

// Flushes, closes and releases the stream on every way out, an exception
// included, so that a failed write never leaves the file open.
class StreamCloser {
public:
    explicit StreamCloser(IPMStream* stream) : fStream(stream) {}
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;
    ~StreamCloser() { Finish(); }
    // Flushes, closes and releases now; true when the stream was still good
    // after the flush.
    bool Finish() {
        if (!fStream) return false;
        fStream->Flush();
        const bool good = fStream->GetStreamState() == kStreamStateGood;
        fStream->Close();
        fStream->Release();
        fStream = nullptr;
        return good;
    }

private:
    IPMStream* fStream;
};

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
    StreamCloser closer(stream);
    if (!stream) return false;
    try {
        WriteStringToStream(stream, content.GetPlatformString(PMString::kEncodingPlatform));
        return closer.Finish();
    } catch (...) {
        return false;  // the file is left as far as it got; the caller decides
    }
}

bool WriteEquationFile(PMString path, PMString content) {
    try {
        const PMString name{WideString(path)};
        IDFile file;
        file.SetFileName(name);
        IPMStream* stream = StreamUtil::CreateFileStreamWriteLazy(file, kReplaceForWriting, kUnknownFileType, kUnknownFileType);
        if (!stream) return false;
        return WriteEquationToStream(stream, content);
    } catch (...) {
        return false;
    }
}
