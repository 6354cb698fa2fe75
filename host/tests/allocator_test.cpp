/*
 * Exercises the sized block allocator directly and through HostAllocator, its adapter for standard
 * containers. Blocks carry no size for the caller to query, so each test hands FreeBlock the size
 * it asked for. Checked are alignment, overlap between live blocks, reuse after a free and use by
 * three threads at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "host/Allocator.h"
#include "host/Strings.h"

namespace {

TEST(HostAllocator, BlocksOfEverySizeHoldTheirBytes) {
  struct Block {
    unsigned char* bytes;
    size_t size;
    unsigned char fill;
  };
  std::vector<Block> blocks;
  // The sizes sit on and beside 8 and 512, and include zero, which must still give a non-null
  // block.
  for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(500),
                      size_t(512), size_t(513), size_t(4096), size_t(1) << 20}) {
    for (int k = 0; k < 50; ++k) {
      auto* p = static_cast<unsigned char*>(host::AllocateBlock(size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      // The block's index times 37, modulo 256: neighbours get 0, 37, 74 and so on, so a write
      // into the next block shows up.
      unsigned char fill = static_cast<unsigned char>(blocks.size() * 37);
      std::memset(p, fill, size);
      blocks.push_back({p, size, fill});
    }
  }
  for (const auto& b : blocks)
    for (size_t i = 0; i < b.size; ++i)
      ASSERT_EQ(b.bytes[i], b.fill) << "a block of " << b.size << " bytes was overwritten";
  for (const auto& b : blocks) host::FreeBlock(b.bytes, b.size);
  host::FreeBlock(nullptr, 16);  // nothing happens
}

TEST(HostAllocator, FreedBlocksAreReused) {
  void* a = host::AllocateBlock(40);
  host::FreeBlock(a, 40);
  void* b = host::AllocateBlock(37);  // the same size class
  EXPECT_EQ(a, b);
  host::FreeBlock(b, 37);
}

TEST(HostAllocator, ThreadsShareItSafely) {
  auto work = [](int seed) {
    std::map<PMString, PMString, std::less<PMString>,
             host::HostAllocator<std::pair<const PMString, PMString>>>
        m;
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 500; ++i) {
        PMString key(L"key-");
        // Gives each thread its own keys: seed 1 makes 100000 to 100499, seed 2 starts at 200000.
        key.AppendNumber(seed * 100000 + i);
        m[key] = key;
      }
      for (auto& e : m)
        if (e.first != e.second) std::abort();
      // Hands the nodes back, so later rounds allocate while other threads are freeing.
      m.clear();
    }
  };
  std::thread t1(work, 1), t2(work, 2), t3(work, 3);
  t1.join();
  t2.join();
  t3.join();
  SUCCEED();
}

}  // namespace
