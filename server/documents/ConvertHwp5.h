// The HWP 5.0 reader's entry point, called by ConvertDocument for every
// upload that starts with the compound-file signature (D0 CF 11 E0 A1 B1
// 1A E1). The reader (documents/hwp/, a library of its own) checks the
// FileHeader stream's signature itself and refuses (Refusal::NotHwp) a
// compound file of another program; documents/hwp/Hwp5Converter.cpp tells
// its model to AnswerWriter like the other readers.
#pragma once

#include <string_view>

#include "Conversion.h"

namespace kelvo::server {

// The limits end the writing as they end the other readers' (the writer
// checks them before each equation and paragraph's text).
Result<Conversion> ConvertHwp5(std::string_view document, const ConvertLimits& limits = {});

}  // namespace kelvo::server
