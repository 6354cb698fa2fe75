// Programs run directly (no shell), in a given folder, with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

namespace kelvo::render {

struct RunResult {
  bool started = false;    // false: the program could not be started (see output)
  bool timed_out = false;  // stopped at the time limit
  int exit_code = -1;      // the program's exit status, -1 when killed
  std::string output;      // standard output and error, merged
};

struct CommandLine {
  std::vector<std::string> argv;       // argv[0] is looked up in PATH
  std::string cwd;                     // the child's working folder
  std::vector<std::string> env_extra;  // "NAME=value", set over the inherited ones
  std::chrono::milliseconds limit{60000};
  std::function<void(std::string_view line)> on_line;  // each output line as it comes
};

// Runs the program with standard input from /dev/null. At the time limit it
// gets SIGINT (TeX then writes its log and stops), two seconds later SIGKILL,
// both to its whole process group.
RunResult Run(const CommandLine& command);

// A private temporary folder (mode 0700), removed with all it holds.
class TempDir {
 public:
  // In `parent` ($TMPDIR, else /tmp, when empty); the error says why not.
  static Result<TempDir> Make(const std::string& parent);
  // The same for tests, where a folder that cannot be made ends the test.
  explicit TempDir(const std::string& parent) : TempDir(Make(parent).value()) {}
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  TempDir() = default;
  std::string path_;
};

}  // namespace kelvo::render
