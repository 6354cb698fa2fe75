// Whole-file reads and writes for the renderer.
#pragma once

#include <optional>
#include <string>

namespace kelvo::render {

std::optional<std::string> ReadFile(const std::string& path);
// Writes through a temporary name and a rename, so a reader never sees half a file.
bool WriteFileAtomic(const std::string& path, const std::string& bytes);
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace kelvo::render
