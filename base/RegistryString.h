#pragma once
// One string value read from the registry into a fixed buffer.
#include <windows.h>

constexpr size_t kRegistryStringUnits = 260;

// Reads the value valueName of the key keyPath under root (null: the local
// machine) into output and answers true when it did. The key is opened with
// the create-or-open call in the 64-bit view, so a 32-bit module on 64-bit
// Windows reads what 64-bit programs see. Whatever the value's type, its
// bytes are taken as UTF-16 text up to a terminator or their end; text longer
// than the buffer keeps its first 259 units. output is "" unless true.
bool ReadRegistryString(const wchar_t* keyPath, const wchar_t* valueName,
                        wchar_t (&output)[kRegistryStringUnits], HKEY root = nullptr);
