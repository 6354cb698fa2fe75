// The main of every test program of both trees: GoogleTest's, plus a
// watchdog. A test still running after KELVO_TEST_HANG_SECONDS (default
// 150), or as long a time with no test running (a suite's set-up, say), is
// named on the error stream and the program ends with exit code 3, so a
// hang shows as a failure that says where it hung, well before CTest's
// time-out for the whole program, which names only the program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "testsupport/Hang.h"

namespace {

std::string gProgram = "test";  // the test's name as CTest knows it
std::mutex gReportMutex;

using Clock = std::chrono::steady_clock;

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    since_ = Clock::now();
    running_ = true;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    since_ = Clock::now();
    running_ = false;
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      changed_.wait_for(lock, std::chrono::seconds(1));
      if (!done_ && Clock::now() - since_ > limit_) Stop();
    }
  }

  // A hung thread may hold any lock of the runtime, so the program is ended
  // at once, without running exit handlers.
  [[noreturn]] void Stop() {
    std::string seconds = std::to_string(limit_.count()) + " s";
    testsupport::ReportHang(
        running_ ? name_ + " still running after " + seconds + "; the program stops here"
        : name_.empty()
            ? "no test started within " + seconds + "; the program stops here"
            : "no test ran for " + seconds + " after " + name_ + "; the program stops here");
    std::fflush(stdout);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 3);
#endif
    std::_Exit(3);
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  Clock::time_point since_ = Clock::now();  // the last test's start or end
  bool running_ = false;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

std::chrono::seconds HangLimit() {
  const char* text = std::getenv("KELVO_TEST_HANG_SECONDS");
  long seconds = text ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 150);
}

// The program's name without its folders and ".exe", as CTest knows it.
std::string ProgramName(const char* path) {
  std::string name(path ? path : "test");
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

}  // namespace

void testsupport::ReportHang(const std::string& what) {
  std::lock_guard<std::mutex> lock(gReportMutex);
  std::fprintf(stderr, "\n[  HUNG    ] %s\n", what.c_str());
  std::fflush(stderr);
  if (const char* folder = std::getenv("KELVO_TEST_HANG_DIR")) {
    if (std::FILE* f = std::fopen((std::string(folder) + "/" + gProgram).c_str(), "a")) {
      std::fprintf(f, "%s\n", what.c_str());
      std::fclose(f);
    }
  }
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* test = std::getenv("KELVO_TEST_NAME");
  gProgram = test && *test ? test : ProgramName(argv[0]);
  Watchdog watchdog(HangLimit());
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(&watchdog);
  int result = RUN_ALL_TESTS();
  listeners.Release(&watchdog);
  return result;
}
