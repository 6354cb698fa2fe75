// The main of every test program of both trees: GoogleTest's, plus a
// watchdog. A test still running after KELVO_TEST_HANG_SECONDS (default
// 150) is named on the error stream and the program ends with exit code 3,
// so a hang shows as a failure that says which test hung, well before
// CTest's time-out for the whole program, which names only the program.
// Where KELVO_TEST_HANG_DIR names a folder, the hung test's name is also
// written there into a file named after the program, for ./kelvo test.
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

namespace {

using Clock = std::chrono::steady_clock;

class Watchdog : public testing::EmptyTestEventListener {
 public:
  Watchdog(std::chrono::seconds limit, std::string program)
      : limit_(limit), program_(std::move(program)), thread_([this] { Watch(); }) {}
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
    started_ = Clock::now();
    running_ = true;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      changed_.wait_for(lock, std::chrono::seconds(1));
      if (running_ && Clock::now() - started_ > limit_) Stop();
    }
  }

  // A hung thread may hold any lock of the runtime, so the program is ended
  // at once, without running exit handlers.
  [[noreturn]] void Stop() {
    std::fprintf(stderr, "\n[  HUNG    ] %s still running after %lld s; the program stops here\n",
                 name_.c_str(), static_cast<long long>(limit_.count()));
    if (const char* folder = std::getenv("KELVO_TEST_HANG_DIR")) {
      if (std::FILE* f = std::fopen((std::string(folder) + "/" + program_).c_str(), "w")) {
        std::fprintf(f, "%s\n", name_.c_str());
        std::fclose(f);
      }
    }
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 3);
#endif
    std::_Exit(3);
  }

  const std::chrono::seconds limit_;
  const std::string program_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  Clock::time_point started_;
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
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Watchdog watchdog(HangLimit(), ProgramName(argv[0]));
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(&watchdog);
  int result = RUN_ALL_TESTS();
  listeners.Release(&watchdog);
  return result;
}
