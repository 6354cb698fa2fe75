#include "base/RegistryString.h"

#include <algorithm>
#include <vector>

#include "host/UniqueHandle.h"

namespace {

constexpr REGSAM kReadIn64BitView = KEY_READ | KEY_WOW64_64KEY;  // 0x20119

}  // namespace

bool ReadRegistryString(const wchar_t* keyPath, const wchar_t* valueName,
                        wchar_t (&output)[kRegistryStringUnits], HKEY root) {
  output[0] = L'\0';
  try {
    host::UniqueHKey key;
    // The key path doubles as the class string of a key this call creates.
    if (RegCreateKeyExW(root ? root : HKEY_LOCAL_MACHINE, keyPath, 0, const_cast<wchar_t*>(keyPath),
                        0, kReadIn64BitView, nullptr, key.Receive(), nullptr) != ERROR_SUCCESS)
      return false;

    DWORD size = 0;
    if (RegQueryValueExW(key.Get(), valueName, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size == 0)
      return false;

    // Twice the size asked for leaves room for a value that grows a little
    // between the two calls.
    std::vector<BYTE> data(static_cast<size_t>(size) * 2);
    DWORD read = static_cast<DWORD>(data.size());
    if (RegQueryValueExW(key.Get(), valueName, nullptr, nullptr, data.data(), &read) !=
        ERROR_SUCCESS)
      return false;

    const size_t units = std::min<size_t>(read, data.size()) / sizeof(wchar_t);
    const wchar_t* text = reinterpret_cast<const wchar_t*>(data.data());
    size_t length = 0;
    while (length < units && length < kRegistryStringUnits - 1 && text[length] != L'\0') ++length;
    std::copy(text, text + length, output);
    output[length] = L'\0';
    return true;
  } catch (...) {
    output[0] = L'\0';
    return false;
  }
}
