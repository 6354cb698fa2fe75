/*
 * Reads and writes whole files as plain bytes without line-end conversion, reporting failure
 * through the return value.
 */
#include "Files.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kelvo::render {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a late write error shows in the state returned
  // below.
  out.close();
  return static_cast<bool>(out);
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".part";
  if (!WriteFile(temp, bytes)) {
    std::remove(temp.c_str());
    return false;
  }
  // On POSIX systems this replaces an existing file in one step.
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace kelvo::render
