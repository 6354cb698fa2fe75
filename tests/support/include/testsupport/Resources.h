#pragma once
// The plug-in's resources/ folder as every test reaches it: read from the
// source tree, which Wine shows under drive Z:.
#include <string>

namespace testsupport {

// The full path of a file of resources/, such as "bosses.txt".
std::wstring ResourcePath(const std::string& name);
// Its bytes; "<missing>" when it is not there.
std::string ResourceText(const std::string& name);

}  // namespace testsupport
