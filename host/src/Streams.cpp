/*
 * Creates write-only file streams that gather bytes in a fixed buffer and pass them to Windows in
 * larger pieces. Write fills the buffer; FlushBuffer, reached from Write, Seek, Flush and Close,
 * empties it through WriteFile. The logical position is therefore the offset already written plus
 * the bytes still buffered. A stream is reference counted and starts at one, so the caller of the
 * factory owes one Release, and the last Release closes the file. A shared atomic counter tracks
 * living stream objects, including closed ones not yet released.
 */
#include "host/Streams.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<int32> gOpenStreams{0};

// A buffered write stream over one Windows file handle.
class FileWriteStream final : public IPMStream {
 public:
  explicit FileWriteStream(HANDLE file) : fFile(file) { ++gOpenStreams; }
  FileWriteStream(const FileWriteStream&) = delete;
  FileWriteStream& operator=(const FileWriteStream&) = delete;

  int32 AddRef() const override { return ++fRefs; }
  int32 Release() const override {
    int32 left = --fRefs;
    if (left == 0) delete this;
    return left;
  }

  bool16 IsReading() const override { return kFalse; }
  bool16 IsWriting() const override { return kTrue; }
  StreamState GetStreamState() const override { return fState; }
  void SetStreamState(StreamState state) override { fState = state; }

  // The buffer goes out first, because its bytes belong at the old file position. This also makes
  // relative seeks count from the logical position: with 100 bytes written and 20 buffered, a
  // relative move of 5 lands on 125.
  int64 Seek(int64 offset, SeekFromWhere from) override {
    if (fFile == INVALID_HANDLE_VALUE || !FlushBuffer()) return -1;
    LARGE_INTEGER distance, moved;
    distance.QuadPart = offset;
    DWORD method = from == kSeekFromStart ? FILE_BEGIN
                   : from == kSeekFromEnd ? FILE_END
                                          : FILE_CURRENT;
    if (!SetFilePointerEx(fFile, distance, &moved, method)) return -1;
    fPosition = moved.QuadPart;
    return fPosition;
  }

  int64 GetPosition() const override { return fPosition + static_cast<int64>(fUsed); }

  int32 Write(const void* bytes, int32 count) override {
    if (fState != kStreamStateGood || fFile == INVALID_HANDLE_VALUE || !bytes || count <= 0)
      return 0;
    const char* p = static_cast<const char*>(bytes);
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
      // The buffer is emptied only when another byte needs room. With 16380 bytes buffered, a
      // write of 10 copies 4, flushes on the next pass and copies the remaining 6.
      if (fUsed == sizeof fBuffer && !FlushBuffer()) return count - static_cast<int32>(left);
      size_t n = sizeof fBuffer - fUsed < left ? sizeof fBuffer - fUsed : left;
      std::memcpy(fBuffer + fUsed, p, n);
      fUsed += n;
      p += n;
      left -= n;
    }
    return count;
  }

  bool16 WriteByte(uint8 byte) override { return Write(&byte, 1) == 1 ? kTrue : kFalse; }

  void Flush() override {
    if (fFile == INVALID_HANDLE_VALUE) return;
    if (FlushBuffer()) FlushFileBuffers(fFile);
  }

  // May be called repeatedly: the reset handle makes later calls, such as the destructor's, return
  // at once. A failure state is kept instead of becoming EOF, so the caller can still see it.
  void Close() override {
    if (fFile == INVALID_HANDLE_VALUE) return;
    FlushBuffer();
    CloseHandle(fFile);
    fFile = INVALID_HANDLE_VALUE;
    if (fState == kStreamStateGood) fState = kStreamStateEOF;
  }

 private:
  ~FileWriteStream() override {
    Close();
    --gOpenStreams;
  }

  // Hands the buffered bytes to the file; a failed write fails the stream
  // and drops what was buffered.
  bool FlushBuffer() {
    size_t done = 0;
    // WriteFile may take fewer bytes than offered, so the rest is offered again. Zero bytes taken
    // counts as failure, or the loop would not end.
    while (done < fUsed) {
      DWORD wrote = 0;
      if (!WriteFile(fFile, fBuffer + done, static_cast<DWORD>(fUsed - done), &wrote, nullptr) ||
          wrote == 0) {
        fState = kStreamStateFailure;
        fPosition += static_cast<int64>(done);
        fUsed = 0;
        return false;
      }
      done += wrote;
    }
    fPosition += static_cast<int64>(fUsed);
    fUsed = 0;
    return true;
  }

  HANDLE fFile;
  mutable std::atomic<int32> fRefs{1};
  StreamState fState = kStreamStateGood;
  int64 fPosition = 0;
  size_t fUsed = 0;
  char fBuffer[16384];
};

}  // namespace

IPMStream* StreamUtil::CreateFileStreamWriteLazy(const IDFile& file, uint32 mode, uint32 fileType,
                                                 uint32 creator) {
  if (!(mode & kOpenOut) || file.IsEmpty()) return nullptr;
  // Without kOpenTrunc an existing file keeps its content and writing starts at offset 0, unless
  // kOpenApp moves to the end below.
  DWORD disposition = (mode & kOpenTrunc) ? CREATE_ALWAYS : OPEN_ALWAYS;
  HANDLE handle = CreateFileW(file.GetPathBuffer(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  FileWriteStream* stream = new (std::nothrow) FileWriteStream(handle);
  if (!stream) {
    CloseHandle(handle);
    return nullptr;
  }
  if ((mode & kOpenApp) && !(mode & kOpenTrunc)) stream->Seek(0, kSeekFromEnd);
  return stream;
}

int32 StreamUtil::OpenStreamCount() { return gOpenStreams.load(); }
