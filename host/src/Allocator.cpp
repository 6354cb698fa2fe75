#include "host/Allocator.h"

#include <windows.h>

#include <atomic>

// Small blocks come from size classes of 8 bytes up to 512 bytes, each a
// free list, carved from chunks taken from the process heap. Freed blocks go
// back to their list and are reused; chunks stay for the process's life.
// Larger blocks go straight to the process heap. The state is plain data,
// zero before any constructor runs, so blocks may come and go during static
// construction and destruction in any module.
namespace {

constexpr size_t kGranule = 8;
constexpr size_t kLargestSmall = 512;
constexpr size_t kClasses = kLargestSmall / kGranule;
constexpr size_t kChunk = 256 * 1024;

struct Free {
    Free* next;
};

Free* gFree[kClasses + 1];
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

}  // namespace

namespace host {

void* AllocateBlock(size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
    if (bytes > kLargestSmall) return HeapAlloc(GetProcessHeap(), 0, bytes);
    size_t cls = (bytes + kGranule - 1) / kGranule;
    size_t size = cls * kGranule;
    Hold hold;
    if (Free* block = gFree[cls]) {
        gFree[cls] = block->next;
        return block;
    }
    if (static_cast<size_t>(gLimit - gCursor) < size) {
        char* chunk = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, kChunk));
        if (!chunk) return nullptr;
        // What is left of the old chunk goes to the free lists.
        while (gLimit - gCursor >= static_cast<ptrdiff_t>(kGranule)) {
            size_t left = static_cast<size_t>(gLimit - gCursor);
            size_t c = (left > kLargestSmall ? kLargestSmall : left) / kGranule;
            Free* piece = reinterpret_cast<Free*>(gCursor);
            piece->next = gFree[c];
            gFree[c] = piece;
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
    Free* freed = static_cast<Free*>(block);
    freed->next = gFree[cls];
    gFree[cls] = freed;
}

}  // namespace host
