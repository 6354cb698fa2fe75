/*
 * Runs one child process and gathers its output, and makes and removes temporary folders. Run
 * makes a pipe, has Spawn start the child with both output streams on it, and then has Drain read
 * until end of file while it watches the time limit. Drain appends the bytes to the result and
 * passes them through TakeLines, which cuts them into lines for the callback. Only after that does
 * Run reap the child and fill in the exit code. A failure to make the pipe or start the child
 * leaves started false, with the reason in output.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace kelvo::render {
namespace {

using Clock = std::chrono::steady_clock;

// Puts the extra entries first, then adds each inherited one whose name they do not set. The
// comparison includes the "=", so an extra "AB=1" replaces an inherited "AB=2" but leaves "ABC=3".
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extra)
      overridden |= x.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!overridden) env.emplace_back(entry);
  }
  return env;
}

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged. The
// closing null marks the end of the list for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts the child with its output on the pipe's write end; returns its pid or -1.
pid_t Spawn(const CommandLine& command, int out_fd, std::string& why) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both duplications must come before the close from 3 up, which also closes out_fd in the child.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  // Nothing else of the caller's: a server's client connections held open by
  // TeX would not end when the server closes them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  // Group 0 makes the child leader of a new group numbered by its own pid, which is what lets
  // kill(-pid) reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> argv = command.argv, env = Environment(command.env_extra);
  auto argv_p = Pointers(argv), env_p = Pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argv_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    why = "could not start " + command.argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Without flush an unfinished line waits for more: "ab\ncd" reports "ab" and keeps "cd"; with
// flush "cd" is reported as well. The views point into pending, so they hold only during the
// callback.
void TakeLines(std::string& pending, const CommandLine& command, bool flush) {
  size_t start = 0, nl;
  while ((nl = pending.find('\n', start)) != std::string::npos) {
    if (command.on_line) command.on_line(std::string_view(pending).substr(start, nl - start));
    start = nl + 1;
  }
  if (flush && start < pending.size() && command.on_line)
    command.on_line(std::string_view(pending).substr(start));
  pending.erase(0, flush ? pending.size() : start);
}

// Reads the child's output until it closes the pipe, stopping it at the limit.
void Drain(int fd, pid_t pid, const CommandLine& command, RunResult& result) {
  const auto deadline = Clock::now() + command.limit;
  auto kill_at = Clock::time_point::max();
  std::string pending;
  char buf[8192];
  for (;;) {
    auto now = Clock::now();
    if (!result.timed_out && now >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGINT);
      kill_at = now + std::chrono::seconds(2);
    }
    if (now >= kill_at) kill(-pid, SIGKILL);
    auto until = result.timed_out ? kill_at : deadline;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, POLLIN, 0};
    // Waits at most a second at a time, and never a negative time, which poll would take as no
    // limit.
    int r = poll(&p, 1, static_cast<int>(std::clamp<long long>(wait_ms, 0, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, n);
    pending.append(buf, n);
    TakeLines(pending, command, false);
  }
  TakeLines(pending, command, true);
}

}  // namespace

RunResult Run(const CommandLine& command) {
  RunResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.output = std::string("could not make a pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = Spawn(command, fds[1], result.output);
  // The parent's copy of the write end must go before draining, or the read would never see end of
  // file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  result.started = true;
  Drain(fds[0], pid, command, result);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result.timed_out) kill(-pid, SIGKILL);  // whatever of its group is left
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<TempDir> TempDir::Make(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string templ = base + "/kelvo-render.XXXXXX";
  if (!mkdtemp(templ.data()))
    return Error(ErrorKind::Unavailable,
                 "cannot make a temporary folder in " + base + ": " + std::strerror(errno));
  TempDir made;
  made.path_ = templ;
  // The move out empties this object's path, so its destructor does not remove the folder just
  // handed over.
  return made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;  // moved from
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kelvo::render
