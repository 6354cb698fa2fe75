// Whole-file reads and writes for the renderer.
#pragma once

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

}  // namespace kelvo::render
