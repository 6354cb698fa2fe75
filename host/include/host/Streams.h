#pragma once
// Streams: the host's reference-counted byte stream and the file streams
// StreamUtil opens.
#include "host/Files.h"
#include "host/Types.h"
#include "host/api.h"

enum StreamState : int32 {
  kStreamStateGood = 0,
  kStreamStateEOF = 1,
  kStreamStateFailure = 2,
};

enum SeekFromWhere : int32 {
  kSeekFromStart = 0,
  kSeekFromCurrent = 1,
  kSeekFromEnd = 2,
};

// How StreamUtil opens a file; flags combine (10 = kOpenOut | kOpenTrunc:
// write, replacing a file of the same name).
enum FileOpenMode : uint32 {
  kOpenIn = 0x1,
  kOpenOut = 0x2,
  kOpenApp = 0x4,    // writes go to the end of an existing file
  kOpenTrunc = 0x8,  // an existing file is emptied first
};

// A byte stream. It is reference counted: whoever gets one from the host
// releases it; the last Release closes it.
class IPMStream {
 public:
  virtual int32 AddRef() const = 0;
  virtual int32 Release() const = 0;

  virtual bool16 IsReading() const = 0;
  virtual bool16 IsWriting() const = 0;
  // Good until a write fails or the stream is closed.
  virtual StreamState GetStreamState() const = 0;
  virtual void SetStreamState(StreamState state) = 0;
  // The new position from the start, or -1 when the stream cannot seek.
  virtual int64 Seek(int64 offset, SeekFromWhere from) = 0;
  virtual int64 GetPosition() const = 0;
  // Writes count bytes; returns how many went in (0 once the stream has
  // failed).
  virtual int32 Write(const void* bytes, int32 count) = 0;
  virtual bool16 WriteByte(uint8 byte) = 0;
  virtual void Flush() = 0;
  virtual void Close() = 0;

 protected:
  virtual ~IPMStream() = default;
};

class HOST_API StreamUtil {
 public:
  // A write stream on file, opened at once so that a file that cannot be
  // opened (for example in a folder that does not exist) gives null. The
  // file type and creator are Macintosh attributes and are ignored here.
  static IPMStream* CreateFileStreamWriteLazy(const IDFile& file,
                                              uint32 mode = kOpenOut | kOpenTrunc,
                                              uint32 fileType = 0x3F3F3F3F,
                                              uint32 creator = 0x3F3F3F3F);
  static IPMStream* CreateFileStreamWrite(const IDFile& file, uint32 mode = kOpenOut | kOpenTrunc,
                                          uint32 fileType = 0x3F3F3F3F,
                                          uint32 creator = 0x3F3F3F3F) {
    return CreateFileStreamWriteLazy(file, mode, fileType, creator);
  }
  // File streams not yet released (the host's leak check reads it).
  static int32 OpenStreamCount();
};
