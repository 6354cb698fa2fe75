#pragma once
// Base types shared by every part of the host layer and the plug-ins.
#include <cstddef>
#include <cstdint>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef unsigned char uchar;

// The host's booleans are 16-bit, 0 or 1.
typedef int16 bool16;
constexpr bool16 kFalse = 0;
constexpr bool16 kTrue = 1;

// Result codes: 0 is success.
typedef int32 ErrorCode;
constexpr ErrorCode kSuccess = 0;
constexpr ErrorCode kFailure = 1;

// One UTF-16 code unit. wchar_t is 16-bit on Windows, so it goes straight
// into the wide Windows functions.
typedef wchar_t UTF16TextChar;
static_assert(sizeof(UTF16TextChar) == 2, "the host's text is UTF-16");
