// What memory a 32-bit program of ours has under Wine, and what running out
// of it does on each side of the host.dll boundary: the facts the answer's
// reading is built on.
#include <windows.h>

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "host/Strings.h"

namespace {

constexpr SIZE_T kMB = 1024 * 1024;

// The largest block HeapAlloc gives now, to the megabyte.
SIZE_T LargestBlock() {
  SIZE_T can = 0, cannot = 0x7FFFFFFF;
  while (cannot - can > kMB) {
    const SIZE_T mid = can + (cannot - can) / 2;
    if (void* p = HeapAlloc(GetProcessHeap(), 0, mid)) {
      HeapFree(GetProcessHeap(), 0, p);
      can = mid;
    } else {
      cannot = mid;
    }
  }
  return can;
}

}  // namespace

// Far less than the 2 GB of address space comes as one block, though most
// of it comes in pieces: an answer's text, two bytes a byte in one block,
// is held to well under that.
TEST(Memory, TheLargestBlockIsFarSmallerThanWhatComesInPieces) {
  const SIZE_T largest = LargestBlock();
  std::vector<void*> pieces;
  SIZE_T total = 0;
  for (SIZE_T size = largest; size >= kMB;) {
    if (void* p = HeapAlloc(GetProcessHeap(), 0, size)) {
      pieces.push_back(p);
      total += size;
    } else {
      size /= 2;
    }
  }
  for (void* p : pieces) HeapFree(GetProcessHeap(), 0, p);
  RecordProperty("largest_mb", static_cast<int>(largest / kMB));
  RecordProperty("total_mb", static_cast<int>(total / kMB));
  EXPECT_LT(largest, 1024 * kMB);
  EXPECT_GT(largest, 256 * kMB);
  EXPECT_GT(total, 1536 * kMB);
  EXPECT_GT(total, largest * 2);
}

// Each module carries its own static C++ runtime, whose unwinder knows only
// that module's frames: an exception thrown inside host.dll ends the
// process even inside a catch-all here, while one thrown in this module's
// own code (an inline host function, such as PMString::Reserve) is caught.
TEST(Memory, RunningOutInsideHostDllEndsTheProcessRunningOutHereIsCaught) {
  bool caught = false;
  try {
    PMString text;
    text.Reserve(0x3FFFFFF0);  // 2 GB, in this module
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  EXPECT_TRUE(caught);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        try {
          PMString text(L"x", 0x3FFFFFF0);  // 2 GB, asked for inside host.dll
        } catch (...) {
        }
      },
      "bad_alloc");
}
