// Whole-file reads and writes for the renderer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo::render {

std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);

// Writes BYTES as PATH so that a reader sees the whole file or none of it:
// a file made without a name (O_TMPFILE) is linked in once written, or,
// where PATH exists already or the system cannot, PATH.part is written and
// renamed over it.
bool WriteFileAtomic(const std::string& path, const std::string& bytes);

// At most N threads at once between Enter and Leave: threads making files
// in one folder wait for each other in the kernel, spinning, so a few at a
// time make them sooner and at less cost than all at once.
class Gate {
 public:
  explicit Gate(size_t n) : free_(n) {}
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++free_;
    }
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t free_;
};

}  // namespace kelvo::render
