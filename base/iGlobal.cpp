#include "base/iGlobal.h"

#include <rpc.h>

#include <algorithm>
#include <cwchar>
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

namespace {

// A whole number from 1 to max, from the first source that holds one;
// fallback when none does.
uint32 WholeNumberSetting(const wchar_t* environmentName, const wchar_t* valueName,
                          const std::wstring& settingsKey, uint32 max, uint32 fallback) {
  uint32 number = fallback;
  ReadSetting(environmentName, valueName, settingsKey, [&](const std::wstring& text) {
    const std::wstring digits = Trimmed(text);
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of(L"0123456789") != std::wstring::npos)
      return false;
    const uint32 value = static_cast<uint32>(std::stoul(digits));
    if (value == 0 || value > max) return false;
    number = value;
    return true;
  });
  return number;
}

}  // namespace

uint32 ConfiguredTimeoutSeconds(const std::wstring& settingsKey) {
  return WholeNumberSetting(L"KELVO_TIMEOUT_SECONDS", L"TimeoutSeconds", settingsKey,
                            kMaxTimeoutSeconds, kDefaultTimeoutSeconds);
}

uint32 ConfiguredMaxAnswerMB(const std::wstring& settingsKey) {
  return WholeNumberSetting(L"KELVO_MAX_ANSWER_MB", L"MaxAnswerMB", settingsKey, kMaxMaxAnswerMB,
                            kDefaultMaxAnswerMB);
}

namespace {

// A new random identifier, as a GUID is written: 36 lowercase characters.
std::wstring NewClientId() {
  UUID id;
  const RPC_STATUS made = UuidCreate(&id);
  if (made != RPC_S_OK && made != RPC_S_UUID_LOCAL_ONLY) return std::wstring();
  wchar_t text[40];
  swprintf(text, 40, L"%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
           id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

// Written once; true when the value is there afterwards.
bool StoreClientId(const std::wstring& settingsKey, const std::wstring& id) {
  host::UniqueHKey key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, settingsKey.c_str(), 0, nullptr, 0,
                      KEY_READ | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.Receive(),
                      nullptr) != ERROR_SUCCESS)
    return false;
  return RegSetValueExW(key.Get(), kClientIdValue, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(id.c_str()),
                        static_cast<DWORD>((id.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

std::wstring UserClientId(const std::wstring& settingsKey) {
  std::wstring id;
  if (RegistryText(HKEY_CURRENT_USER, settingsKey, kClientIdValue, id) && !Trimmed(id).empty())
    return Trimmed(id);
  // A registry that cannot be written still gets one identifier for the
  // whole session, not a new one each time.
  static std::wstring unsaved;
  const std::wstring made = NewClientId();
  if (!made.empty() && StoreClientId(settingsKey, made) &&
      RegistryText(HKEY_CURRENT_USER, settingsKey, kClientIdValue, id) && !Trimmed(id).empty())
    return Trimmed(id);  // what is stored, should another process have been first
  if (unsaved.empty()) unsaved = made;
  return unsaved;
}

void iGlobal::Initialize() {
  ReadMachineID();
  fClientCode = Literal(kClientCode);
  fServerAddress = ConfiguredServerAddress(ActiveSettingsSources().settingsKey);
  fTimeoutSeconds = ConfiguredTimeoutSeconds(ActiveSettingsSources().settingsKey);
  fMaxAnswerMB = ConfiguredMaxAnswerMB(ActiveSettingsSources().settingsKey);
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
  // A machine without the identifier takes its user's own: an empty one
  // would be the same for every such machine.
  ReadRegistryString(keyPath, valueName, output, root);
  std::wstring id(output);
  if (Trimmed(id).empty()) id = UserClientId(sources.settingsKey);
  fMachineID = Literal(id);
}
