#pragma once
// One owner for every kind of Windows handle: the handle's type and the
// function that closes it are the template's arguments, so a kind is one
// line. An owner is moved, never copied, and closes its handle exactly once,
// on whatever path leaves the scope. It sits in the public face because the
// plug-in, the host and the headless host all hold such handles, and the
// plug-in includes nothing else of the host.
#include <windows.h>

#include <utility>

namespace host {

// The value a kind's open call gives on failure: null for most kinds.
template <typename T>
struct NullIsInvalid {
  static T Value() { return T(); }
};

template <typename T, auto Close, typename Invalid = NullIsInvalid<T>>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T handle) : fHandle(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : fHandle(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  T Get() const { return fHandle; }
  bool IsOpen() const { return fHandle != Invalid::Value(); }
  explicit operator bool() const { return IsOpen(); }
  // For an open call that answers through an out-parameter; whatever was
  // held is closed first.
  T* Receive() {
    Reset();
    return &fHandle;
  }
  // Hands the handle over to a caller who closes it.
  T Release() { return std::exchange(fHandle, Invalid::Value()); }
  void Reset(T handle = Invalid::Value()) {
    const T old = std::exchange(fHandle, handle);
    if (old != Invalid::Value()) Close(old);
  }

 private:
  T fHandle = Invalid::Value();
};

struct InvalidHandleValue {
  static HANDLE Value() { return INVALID_HANDLE_VALUE; }
};

inline void FreeFromProcessHeap(void* block) { HeapFree(GetProcessHeap(), 0, block); }

using UniqueHKey = UniqueHandle<HKEY, &RegCloseKey>;
// What CreateFileW opens: it answers INVALID_HANDLE_VALUE on failure.
using UniqueFile = UniqueHandle<HANDLE, &CloseHandle, InvalidHandleValue>;
// What FindFirstFileW opens.
using UniqueFind = UniqueHandle<HANDLE, &FindClose, InvalidHandleValue>;
// A block from the process heap (HeapAlloc).
template <typename T>
using UniqueHeapBlock = UniqueHandle<T*, &FreeFromProcessHeap>;

}  // namespace host
