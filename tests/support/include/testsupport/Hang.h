#pragma once
// A test that found something hung (itself, or a process it started) says
// so here: the line goes to the error stream and, where KELVO_TEST_HANG_DIR
// names a folder, into the file there named after the test (KELVO_TEST_NAME,
// else the program), which ./kelvo test reads to tell hangs from other
// failures.
#include <string>

namespace testsupport {

void ReportHang(const std::string& what);

}  // namespace testsupport
