/*
 * Fills the plug-in's global settings: machine identifier, client code, server address and script
 * paths. iGlobal::Initialize sets them in one go, so their values hold once it has run. It takes
 * the registry locations from ActiveSettingsSources, whose object can be modified, so a change to
 * that object counts only if made before Initialize. The server address comes from the
 * environment, the user's registry, the machine's registry or the built-in default, in that order.
 */
#include "plugin/iGlobal.h"

#include <algorithm>
#include <vector>

#include "plugin/RegistryString.h"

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

// Settings and paths are shown and joined as they are, never looked up.
PMString Literal(const char* text) {
    PMString s(text);
    s.SetTranslatable(kFalse);
    return s;
}

PMString Literal(const std::wstring& text) {
    PMString s(text);
    s.SetTranslatable(kFalse);
    return s;
}

// Blanks around the address and the trailing "/" go: the calls append paths
// that begin with "/".
std::wstring NormalizedAddress(std::wstring address) {
    // Blanks go first, then slashes: " host:80// " becomes "host:80". Blanks alone, or "/" alone,
    // give an empty string, which the callers take as no setting.
    const wchar_t* blanks = L" \t\r\n";
    const size_t first = address.find_first_not_of(blanks);
    if (first == std::wstring::npos) return std::wstring();
    address.erase(0, first);
    address.erase(address.find_last_not_of(blanks) + 1);
    while (!address.empty() && address.back() == L'/') address.pop_back();
    return address;
}

bool EnvironmentAddress(std::wstring& address) {
    const wchar_t* name = L"KELVO_SERVER_ADDRESS";
    // With no buffer the call answers the size including the terminator, with one it answers the
    // length without: "abc" gives 4, then 3. So got >= needed means the variable grew between the
    // calls.
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return false;
    std::vector<wchar_t> value(needed);
    const DWORD got = GetEnvironmentVariableW(name, value.data(), needed);
    if (got == 0 || got >= needed) return false;
    address = NormalizedAddress(std::wstring(value.data(), got));
    return !address.empty();
}

// Our own setting is only read: the key is opened, never created.
bool RegistryAddress(HKEY root, const std::wstring& keyPath, std::wstring& address) {
    HKEY key = nullptr;
    // KEY_WOW64_64KEY picks the 64-bit view of the registry, whatever the bitness of the host
    // process.
    if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
    bool found = false;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"ServerAddress", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        // The size is in bytes and the stored text may lack a terminator, hence the extra zeroed
        // unit: 10 bytes give 6 units, and an odd 11 bytes still fit in them.
        std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
        DWORD read = size;
        if (RegQueryValueExW(key, L"ServerAddress", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &read) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // The second read may return less than the first announced, and the data may hold its
            // own terminator; the text ends at whichever comes first.
            const size_t units = std::min<size_t>(read / sizeof(wchar_t), value.size() - 1);
            address = NormalizedAddress(std::wstring(value.data(), std::find(value.data(), value.data() + units, L'\0')));
            found = !address.empty();
        }
    }
    RegCloseKey(key);
    return found;
}

// Copies text into a fixed buffer, cut to fit with its terminator.
template <size_t N>
void Fill(wchar_t (&buffer)[N], const std::wstring& text) {
    // For N = 100, a text of 120 units keeps its first 99 and the terminator takes the last place.
    const size_t length = std::min(text.size(), N - 1);
    std::copy(text.begin(), text.begin() + length, buffer);
    buffer[length] = L'\0';
}

}  // namespace

SettingsSources& ActiveSettingsSources() {
    static SettingsSources sources;
    return sources;
}

PMString ConfiguredServerAddress(const std::wstring& settingsKey) {
    std::wstring address;
    // The || chain stops at the first source that yields an address. A source that is set but
    // blank returns false, so the next one is still tried.
    if (EnvironmentAddress(address) || RegistryAddress(HKEY_CURRENT_USER, settingsKey, address) ||
        RegistryAddress(HKEY_LOCAL_MACHINE, settingsKey, address))
        return Literal(address);
    return Literal(kDefaultServerAddress);
}

void iGlobal::Initialize() {
    ReadMachineID();
    fClientCode = Literal(kClientCode);
    fServerAddress = ConfiguredServerAddress(ActiveSettingsSources().settingsKey);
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
