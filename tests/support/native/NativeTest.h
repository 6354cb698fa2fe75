// What every native test program shares: files read whole, temporary
// folders under $TMPDIR, text in the plug-in's code page (949), and copies
// of programs that a test runs as another user.
#pragma once

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvo::test {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Where temporary folders go: $TMPDIR, else /tmp.
inline std::filesystem::path TempParent() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A fresh folder under TempParent() (mode 0700), removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelvo-test") {
    std::string tmpl = (TempParent() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("cannot make a temporary folder in " + TempParent().string() +
                               " (is TMPDIR a writable folder?)");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The UTF-8 text in CP949; throws when a character has no CP949 form.
inline std::string ToCp949(const std::string& utf8) {
  iconv_t cd = iconv_open("CP949", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP949");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error("not CP949: " + utf8);
  out.resize(out.size() - outLeft);
  return out;
}

inline bool FitsCp949(const std::string& utf8) {
  try {
    ToCp949(utf8);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The first folder on the way to `path` that others cannot pass through,
// or an empty path when every one lets them.
inline std::filesystem::path ClosedToOthers(const std::filesystem::path& path) {
  std::filesystem::path p = std::filesystem::absolute(path);
  for (;; p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IXOTH)) return p;
    if (p == p.root_path() || p.empty()) return {};
  }
}

// Copies of files in a fresh folder that any user can read, for a test that
// runs a program as another user: the build may lie in a private folder (a
// clone in a home folder, mode 0700) that user cannot enter.
class ReachableCopies {
 public:
  ReachableCopies() : dir_("kelvo-reachable") {
    std::filesystem::path closed = ClosedToOthers(dir_.path().parent_path());
    if (!closed.empty())
      throw std::runtime_error("other users cannot pass through " + closed.string() +
                               ", where temporary folders go: set TMPDIR to an open folder");
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
  }
  // A copy of the file, executable by all when the original is executable; its path.
  std::filesystem::path Add(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    fs::path copy = dir_.path() / file.filename();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    bool program = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
    fs::perms read = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::others_read;
    fs::permissions(copy, program ? read | fs::perms::owner_exec | fs::perms::group_exec |
                                        fs::perms::others_exec
                                  : read);
    return copy;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace kelvo::test
