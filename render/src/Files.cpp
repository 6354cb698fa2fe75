/*
 * Moves whole files between disk and strings with POSIX calls, retrying reads and writes that a
 * signal interrupts. Both writers send their bytes through one loop that finishes short writes.
 * The atomic one tries an unnamed file first and falls back to the plain writer and a rename.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvo::render {
namespace {

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st;
  // The size only sets the reservation: the loop reads to end of file, so a file reporting 0 still
  // comes in whole.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  // close stands first so that the descriptor is released even when the write failed.
  return close(fd) == 0 && ok;
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".part";
  size_t slash = path.rfind('/');
  // A hard link cannot cross file systems, so the unnamed file is made in the folder of PATH:
  // a/b.eps gives a, b.eps gives the current folder, /b.eps the root.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {  // its mode as for a file made by name: 0666 less the umask
    bool ok = WriteAll(fd, bytes);
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (ok && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return close(fd) == 0;
    // PATH exists (or /proc is not there): the written file goes in by a rename.
    bool linked = ok && (std::remove(temp.c_str()), true) &&
                  linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    close(fd);
    if (linked && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    if (linked) std::remove(temp.c_str());
    // A failed write ends here; a failed link or rename goes on to the named file below.
    if (!ok) return false;
  }
  if (!WriteFile(temp, bytes) || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace kelvo::render
