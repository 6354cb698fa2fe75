// The HWP 5.0 reader's entry point, called by ConvertDocument for every
// upload that starts with the compound-file signature (D0 CF 11 E0 A1 B1
// 1A E1). The reader checks the FileHeader stream's signature itself and
// refuses (Refusal::NotHwp) a compound file of another program; it writes
// the answer through AnswerWriter like the other readers.
//
// Until the reader is built in, Hwp5Pending.cpp answers with a weak
// definition that refuses (Refusal::HwpNotYet). The reader's own, strong
// definition replaces it when both are linked as objects; from static
// libraries the linker takes whichever it meets first, so the build drops
// Hwp5Pending.cpp when the reader comes in (server/CMakeLists.txt).
#pragma once

#include <string_view>

#include "Conversion.h"

namespace kelvo::server {

ConversionResult ConvertHwp5(std::string_view document);

}  // namespace kelvo::server
