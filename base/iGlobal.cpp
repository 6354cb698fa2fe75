#include "base/iGlobal.h"

#include <algorithm>
#include <vector>

#include "host/UniqueHandle.h"
#include "base/RegistryString.h"

iGlobal gGlobal;

namespace {

const char kDefaultServerAddress[] = "http://localhost:8080";
const char kClientCode[] = "8";
const char* const kScriptPaths[5] = {
    "\\Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)\\Info.idrc.jsxbin",
    "\\Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)\\Info.idrc2.jsxbin",
    "\\Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)\\Info.idrc3.jsx",
    "\\Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)\\Info.idrc3-1.jsxbin",
    "\\Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)\\Info.idrc4.jsxbin",
};

// Settings and paths are shown and joined as they are, never looked up:
// text is a C string in the platform code page or a std::wstring.
template <typename Text>
PMString Literal(const Text& text) {
  PMString s(text);
  s.SetTranslatable(kFalse);
  return s;
}

// A setting's text with its blanks trimmed; empty counts as not set.
std::wstring Trimmed(std::wstring text) {
  const wchar_t* blanks = L" \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return std::wstring();
  text.erase(0, first);
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

// Blanks around the address and the trailing "/" go: the calls append paths
// that begin with "/".
std::wstring NormalizedAddress(std::wstring address) {
  address = Trimmed(address);
  while (!address.empty() && address.back() == L'/') address.pop_back();
  return address;
}

bool EnvironmentText(const wchar_t* name, std::wstring& text) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return false;
  std::vector<wchar_t> value(needed);
  const DWORD got = GetEnvironmentVariableW(name, value.data(), needed);
  if (got == 0 || got >= needed) return false;
  text = std::wstring(value.data(), got);
  return true;
}

// Our own setting is only read: the key is opened, never created.
bool RegistryText(HKEY root, const std::wstring& keyPath, const wchar_t* name, std::wstring& text) {
  host::UniqueHKey owner;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, owner.Receive()) !=
      ERROR_SUCCESS)
    return false;
  const HKEY key = owner.Get();
  bool found = false;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = size;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &read) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      const size_t units = std::min<size_t>(read / sizeof(wchar_t), value.size() - 1);
      text = std::wstring(value.data(), std::find(value.data(), value.data() + units, L'\0'));
      found = true;
    }
  }
  return found;
}

// Copies text into a fixed buffer, cut to fit with its terminator.
template <size_t N>
void Fill(wchar_t (&buffer)[N], const std::wstring& text) {
  const size_t length = std::min(text.size(), N - 1);
  std::copy(text.begin(), text.begin() + length, buffer);
  buffer[length] = L'\0';
}

}  // namespace

SettingsSources& ActiveSettingsSources() {
  static SettingsSources sources;
  return sources;
}

// The first source that holds the setting in a usable form, accepted by
// take: the environment, then the current user's registry, then the machine's.
template <typename Take>
bool ReadSetting(const wchar_t* environmentName, const wchar_t* valueName,
                 const std::wstring& settingsKey, Take take) {
  std::wstring text;
  return (EnvironmentText(environmentName, text) && take(text)) ||
         (RegistryText(HKEY_CURRENT_USER, settingsKey, valueName, text) && take(text)) ||
         (RegistryText(HKEY_LOCAL_MACHINE, settingsKey, valueName, text) && take(text));
}

PMString ConfiguredServerAddress(const std::wstring& settingsKey) {
  std::wstring address;
  if (ReadSetting(L"KELVO_SERVER_ADDRESS", L"ServerAddress", settingsKey,
                  [&](const std::wstring& text) {
                    address = NormalizedAddress(text);
                    return !address.empty();
                  }))
    return Literal(address);
  return Literal(kDefaultServerAddress);
}

uint32 ConfiguredTimeoutSeconds(const std::wstring& settingsKey) {
  uint32 seconds = kDefaultTimeoutSeconds;
  ReadSetting(L"KELVO_TIMEOUT_SECONDS", L"TimeoutSeconds", settingsKey,
              [&](const std::wstring& text) {
                const std::wstring digits = Trimmed(text);
                if (digits.empty() || digits.size() > 6 ||
                    digits.find_first_not_of(L"0123456789") != std::wstring::npos)
                  return false;
                const uint32 value = static_cast<uint32>(std::stoul(digits));
                if (value == 0 || value > kMaxTimeoutSeconds) return false;
                seconds = value;
                return true;
              });
  return seconds;
}

void iGlobal::Initialize() {
  ReadMachineID();
  fClientCode = Literal(kClientCode);
  fServerAddress = ConfiguredServerAddress(ActiveSettingsSources().settingsKey);
  fTimeoutSeconds = ConfiguredTimeoutSeconds(ActiveSettingsSources().settingsKey);
  fScriptPath1 = Literal(kScriptPaths[0]);
  fScriptPath2 = Literal(kScriptPaths[1]);
  fScriptPath3 = Literal(kScriptPaths[2]);
  fScriptPath4 = Literal(kScriptPaths[3]);
  fScriptPath5 = Literal(kScriptPaths[4]);
}

void iGlobal::ReadMachineID() {
  const SettingsSources& sources = ActiveSettingsSources();
  wchar_t keyPath[260];
  wchar_t valueName[100];
  wchar_t output[kRegistryStringUnits] = {};
  Fill(keyPath, sources.machineIDKey);
  Fill(valueName, sources.machineIDValue);
  HKEY root = sources.machineIDHive == SettingsSources::kCurrentUser ? HKEY_CURRENT_USER : nullptr;
  // A failed read leaves output empty, which is the identifier then.
  ReadRegistryString(keyPath, valueName, output, root);
  fMachineID = Literal(std::wstring(output));
}
