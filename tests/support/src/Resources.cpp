/*
 * Builds paths under the folder fixed at build time by KELVO_RESOURCES_DIR and reads files there.
 */
#include "testsupport/Resources.h"

#include "testsupport/Files.h"

namespace testsupport {

std::wstring ResourcePath(const std::string& name) {
  return FromUtf8(std::string(KELVO_RESOURCES_DIR "/") + name);
}

std::string ResourceText(const std::string& name) { return ReadFile(ResourcePath(name)); }

}  // namespace testsupport
