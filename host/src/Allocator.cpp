#include "host/Allocator.h"

#include <windows.h>

#include <atomic>

// Small blocks come from size classes of 8 bytes up to 512 bytes, carved
// from chunks taken from the process heap. Freed blocks go back to their
// class and are reused; chunks stay for the process's life. Larger blocks go
// straight to the process heap. The state is plain data, zero before any
// constructor runs, so blocks may come and go during static construction and
// destruction in any module.
namespace {

constexpr size_t kGranule = 8;
constexpr size_t kLargestSmall = 512;
constexpr size_t kClasses = kLargestSmall / kGranule;
constexpr size_t kChunk = 256 * 1024;

struct Free {
  Free* next;
};

// The free blocks of a class, as a stack of pointers: taking one reads
// nothing from the block itself. A list threaded through the blocks would
// have to load each block before the next one could be found, a cache miss
// apiece once blocks were freed in scattered order, as a large map's are.
// Blocks freed while the stack cannot grow wait on a list.
struct FreeBlocks {
  void** stack;
  size_t count;
  size_t capacity;
  Free* spilled;
};

FreeBlocks gFree[kClasses + 1];
char* gCursor;
char* gLimit;
std::atomic_flag gBusy = ATOMIC_FLAG_INIT;

class Hold {
 public:
  Hold() {
    while (gBusy.test_and_set(std::memory_order_acquire)) SwitchToThread();
  }
  ~Hold() { gBusy.clear(std::memory_order_release); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

void Push(FreeBlocks& blocks, void* block) {
  if (blocks.count == blocks.capacity) {
    size_t capacity = blocks.capacity ? blocks.capacity * 2 : 1024;
    void* grown = blocks.stack
                      ? HeapReAlloc(GetProcessHeap(), 0, blocks.stack, capacity * sizeof(void*))
                      : HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(void*));
    if (!grown) {
      Free* freed = static_cast<Free*>(block);
      freed->next = blocks.spilled;
      blocks.spilled = freed;
      return;
    }
    blocks.stack = static_cast<void**>(grown);
    blocks.capacity = capacity;
  }
  blocks.stack[blocks.count++] = block;
}

void* Pop(FreeBlocks& blocks) {
  if (blocks.count > 0) return blocks.stack[--blocks.count];
  Free* block = blocks.spilled;
  if (block) blocks.spilled = block->next;
  return block;
}

}  // namespace

namespace host {

void* AllocateBlock(size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargestSmall) return HeapAlloc(GetProcessHeap(), 0, bytes);
  size_t cls = (bytes + kGranule - 1) / kGranule;
  size_t size = cls * kGranule;
  Hold hold;
  if (void* block = Pop(gFree[cls])) return block;
  if (static_cast<size_t>(gLimit - gCursor) < size) {
    char* chunk = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, kChunk));
    if (!chunk) return nullptr;
    // What is left of the old chunk goes to the free blocks.
    while (gLimit - gCursor >= static_cast<ptrdiff_t>(kGranule)) {
      size_t left = static_cast<size_t>(gLimit - gCursor);
      size_t c = (left > kLargestSmall ? kLargestSmall : left) / kGranule;
      Push(gFree[c], gCursor);
      gCursor += c * kGranule;
    }
    gCursor = chunk;
    gLimit = chunk + kChunk;
  }
  void* block = gCursor;
  gCursor += size;
  return block;
}

void FreeBlock(void* block, size_t bytes) noexcept {
  if (!block) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kLargestSmall) {
    HeapFree(GetProcessHeap(), 0, block);
    return;
  }
  size_t cls = (bytes + kGranule - 1) / kGranule;
  Hold hold;
  Push(gFree[cls], block);
}

}  // namespace host
