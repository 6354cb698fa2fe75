#pragma once
// host.dll's allocator for small blocks: host strings and the containers
// that hold many of them take their memory here. Every module calls the
// same two functions, so memory may be allocated in one module and freed in
// another, and it is far cheaper than the system heap under Wine.
#include <cstddef>
#include <new>

#include "host/api.h"

namespace host {

// A block of at least bytes, or null when memory is exhausted. FreeBlock
// takes the same byte count that was asked for.
HOST_API void* AllocateBlock(size_t bytes) noexcept;
HOST_API void FreeBlock(void* block, size_t bytes) noexcept;

// A standard allocator over AllocateBlock. Out of memory throws
// std::bad_alloc here, in the caller's module, never inside host.dll.
template <typename T>
struct HostAllocator {
  typedef T value_type;
  HostAllocator() noexcept = default;
  template <typename U>
  HostAllocator(const HostAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= 8, "host blocks are aligned to 8 bytes");
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = AllocateBlock(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { FreeBlock(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const HostAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const HostAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace host
