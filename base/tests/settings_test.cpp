// The settings object and the registry read, against the real registry of
// the Wine prefix. Every key a test writes lives under the current user's
// hive in a key of this process's own and is removed afterwards.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/UniqueHandle.h"
#include "base/RegistryString.h"
#include "base/iGlobal.h"

namespace {

constexpr REGSAM kView64 = KEY_WOW64_64KEY;

// A key of our own under HKCU\Software, deleted with everything below it.
class TestKey {
 public:
  TestKey() {
    fPath = L"Software\\Kelvo Transform Tests\\" + std::to_wstring(GetCurrentProcessId());
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, fPath.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | kView64, nullptr, fKey.Receive(), nullptr));
  }
  ~TestKey() {
    fKey.Reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, fPath.c_str());
    RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\Kelvo Transform Tests", kView64, 0);
  }
  const std::wstring& Path() const { return fPath; }

  void Set(const wchar_t* name, DWORD type, const void* bytes, DWORD size) {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(fKey.Get(), name, 0, type, static_cast<const BYTE*>(bytes), size));
  }
  void SetString(const wchar_t* name, const std::wstring& text) {
    Set(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  std::wstring fPath;
  host::UniqueHKey fKey;
};

std::wstring W(const PMString& s) { return s.GetWString(); }

// The prefix's MachineGuid, read the way a 64-bit program sees it.
std::wstring MachineGuid(REGSAM view) {
  host::UniqueHKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | view,
                    key.Receive()) != ERROR_SUCCESS)
    return std::wstring();
  wchar_t value[100] = {};
  DWORD size = sizeof(value) - sizeof(wchar_t);
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key.Get(), L"MachineGuid", nullptr, &type,
                                   reinterpret_cast<BYTE*>(value), &size);
  return rc == ERROR_SUCCESS ? std::wstring(value) : std::wstring();
}

// Puts the process-wide sources and the environment back after each test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = ActiveSettingsSources();
    wchar_t env[1024];
    const DWORD n = GetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", env, 1024);
    fHadEnv = n > 0 && n < 1024;
    if (fHadEnv) fEnv.assign(env, n);
    SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", nullptr);
  }
  void TearDown() override {
    ActiveSettingsSources() = fSaved;
    SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", fHadEnv ? fEnv.c_str() : nullptr);
  }
  TestKey fKey;

 private:
  SettingsSources fSaved;
  bool fHadEnv = false;
  std::wstring fEnv;
};

PMString Identity(const iGlobal& g) {
  PMString identity = g.GetMachineID();
  identity.Append(PMString("::"));
  identity.Append(g.GetClientCode());
  return identity;
}

TEST_F(SettingsTest, MachineIdentifierIsThePrefixsGuidFromThe64BitView) {
  const std::wstring guid = MachineGuid(kView64);
  ASSERT_EQ(36u, guid.size()) << "the prefix has no MachineGuid in its 64-bit view";
  // The 32-bit view lacks it, so reading the wrong view would show here.
  EXPECT_EQ(L"", MachineGuid(KEY_WOW64_32KEY));

  iGlobal g;
  g.Initialize();
  EXPECT_EQ(guid, W(g.GetMachineID()));
  EXPECT_EQ(guid + L"::8", W(Identity(g)));
}

TEST_F(SettingsTest, MissingValueOrKeyGivesAnEmptyIdentifier) {
  fKey.SetString(L"Other", L"not the one");
  const std::wstring keys[] = {fKey.Path(), fKey.Path() + L"\\absent"};
  for (const std::wstring& key : keys) {
    SettingsSources& sources = ActiveSettingsSources();
    sources.machineIDHive = SettingsSources::kCurrentUser;
    sources.machineIDKey = key;
    iGlobal g;
    g.Initialize();
    EXPECT_EQ(L"", W(g.GetMachineID())) << key;
    EXPECT_EQ(L"::8", W(Identity(g))) << key;
  }
}

TEST_F(SettingsTest, ReadRegistryStringTakesAnyValueAsUtf16Text) {
  const std::wstring long259(259, L'x');
  const std::wstring long300 = std::wstring(259, L'y') + std::wstring(41, L'z');
  const DWORD dword = 0x00420041;  // bytes 41 00 42 00: "AB"
  const char binary[] = {'A', 0, 'B', 0};
  const char odd[] = {'A', 0, 'B'};
  const wchar_t multi[] = L"one\0two\0";
  const wchar_t hangul[] = L"\xD55C\xAE00 \xC218\xC2DD";  // 한글 수식
  struct Case {
    const wchar_t* name;
    DWORD type;
    const void* bytes;
    DWORD size;
    bool read;
    std::wstring text;
  } cases[] = {
      {L"sz", REG_SZ, L"abc", 8, true, L"abc"},
      {L"hangul", REG_SZ, hangul, sizeof(hangul), true, hangul},
      {L"dword", REG_DWORD, &dword, 4, true, L"AB"},
      {L"binary", REG_BINARY, binary, 4, true, L"AB"},
      {L"odd", REG_BINARY, odd, 3, true, L"A"},
      {L"multi", REG_MULTI_SZ, multi, sizeof(multi), true, L"one"},
      {L"emptysz", REG_SZ, L"", 2, true, L""},
      {L"zero", REG_BINARY, binary, 0, false, L""},
      {L"fits", REG_SZ, long259.c_str(), 260 * 2, true, long259},
      {L"long", REG_SZ, long300.c_str(), 301 * 2, true, std::wstring(259, L'y')},
      {L"missing", 0, nullptr, 0, false, L""},
  };
  for (const Case& c : cases)
    if (c.bytes) fKey.Set(c.name, c.type, c.bytes, c.size);

  for (const Case& c : cases) {
    // A guard after the caller's buffer catches a write past its end.
    struct {
      wchar_t buffer[kRegistryStringUnits];
      wchar_t guard[8];
    } out;
    std::fill(std::begin(out.buffer), std::end(out.buffer), L'#');
    std::fill(std::begin(out.guard), std::end(out.guard), L'!');
    EXPECT_EQ(c.read,
              ReadRegistryString(fKey.Path().c_str(), c.name, out.buffer, HKEY_CURRENT_USER))
        << c.name;
    EXPECT_EQ(c.text, std::wstring(out.buffer)) << c.name;
    EXPECT_EQ(std::wstring(8, L'!'), std::wstring(out.guard, 8)) << c.name;
  }
}

TEST_F(SettingsTest, ReadRegistryStringWithoutRootReadsTheLocalMachine) {
  wchar_t out[kRegistryStringUnits];
  ASSERT_TRUE(ReadRegistryString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", out));
  EXPECT_EQ(MachineGuid(kView64), std::wstring(out));
}

TEST_F(SettingsTest, GettersBeforeInitializeAreEmpty) {
  iGlobal g;
  const PMString fields[] = {g.GetServerAddress(), g.GetMachineID(),   g.GetClientCode(),
                             g.GetScriptPath1(),   g.GetScriptPath2(), g.GetScriptPath3(),
                             g.GetScriptPath4(),   g.GetScriptPath5()};
  for (const PMString& field : fields) EXPECT_TRUE(field.IsEmpty()) << field.GetUtf8String();
}

TEST_F(SettingsTest, SecondInitializeChangesNothing) {
  ActiveSettingsSources().settingsKey = fKey.Path();
  fKey.SetString(L"ServerAddress", L"http://first.example");
  iGlobal g;
  g.Initialize();
  auto fields = [&g] {
    return std::vector<std::wstring>{W(g.GetServerAddress()), W(g.GetMachineID()),
                                     W(g.GetClientCode()),    W(g.GetScriptPath1()),
                                     W(g.GetScriptPath2()),   W(g.GetScriptPath3()),
                                     W(g.GetScriptPath4()),   W(g.GetScriptPath5())};
  };
  const std::vector<std::wstring> first = fields();
  EXPECT_EQ(L"http://first.example", first[0]);
  g.Initialize();
  EXPECT_EQ(first, fields());
}

TEST_F(SettingsTest, ServerAddressComesFromEnvironmentThenUserRegistryThenDefault) {
  const DWORD dword = 1;
  struct Case {
    const wchar_t* env;       // null: unset
    const wchar_t* registry;  // null: no value
    bool registryIsNumber;
    std::wstring expected;
  } cases[] = {
      {L"http://10.0.0.5:9000/", L"http://registry.example", false, L"http://10.0.0.5:9000"},
      {nullptr, L"http://registry.example//", false, L"http://registry.example"},
      {L"", L" http://registry.example:81 \r\n", false, L"http://registry.example:81"},
      {L"/", L"http://registry.example", false, L"http://registry.example"},
      {nullptr, nullptr, false, L"http://localhost:8080"},
      {nullptr, L"", false, L"http://localhost:8080"},
      {nullptr, nullptr, true, L"http://localhost:8080"},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", c.env);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, fKey.Path().c_str(), L"ServerAddress");
    if (c.registry) fKey.SetString(L"ServerAddress", c.registry);
    if (c.registryIsNumber) fKey.Set(L"ServerAddress", REG_DWORD, &dword, 4);
    const PMString address = ConfiguredServerAddress(fKey.Path());
    EXPECT_EQ(c.expected, W(address))
        << (c.env ? c.env : L"(unset)") << " / " << (c.registry ? c.registry : L"-");
    EXPECT_FALSE(address.IsTranslatable());
  }
}

TEST_F(SettingsTest, InitializeTakesTheConfiguredAddress) {
  ActiveSettingsSources().settingsKey = fKey.Path();
  SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", L"http://127.0.0.1:18080/");
  iGlobal g;
  g.Initialize();
  EXPECT_EQ(L"http://127.0.0.1:18080", W(g.GetServerAddress()));
}

TEST_F(SettingsTest, TimeoutSecondsComeFromEnvironmentThenUserRegistryThenDefault) {
  wchar_t saved[64] = {};
  const bool hadEnv = GetEnvironmentVariableW(L"KELVO_TIMEOUT_SECONDS", saved, 64) != 0;
  const DWORD dword = 5;
  struct Case {
    const wchar_t* env;       // null: unset
    const wchar_t* registry;  // null: no value
    bool registryIsNumber;
    uint32 expected;
  } cases[] = {
      {L"2", L"40", false, 2},
      {nullptr, L" 40\r\n", false, 40},
      {L"0", L"40", false, 40},  // not a usable number: the next source
      {L"-3", nullptr, false, kDefaultTimeoutSeconds},
      {L"12s", nullptr, false, kDefaultTimeoutSeconds},
      {L"86400", nullptr, false, 86400},
      {L"86401", nullptr, false, kDefaultTimeoutSeconds},
      {L"99999999999", nullptr, false, kDefaultTimeoutSeconds},
      {nullptr, nullptr, true,
       kDefaultTimeoutSeconds},  // a number value is not the string the setting is
      {nullptr, nullptr, false, kDefaultTimeoutSeconds},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"KELVO_TIMEOUT_SECONDS", c.env);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, fKey.Path().c_str(), L"TimeoutSeconds");
    if (c.registry) fKey.SetString(L"TimeoutSeconds", c.registry);
    if (c.registryIsNumber) fKey.Set(L"TimeoutSeconds", REG_DWORD, &dword, 4);
    EXPECT_EQ(ConfiguredTimeoutSeconds(fKey.Path()), c.expected)
        << (c.env ? c.env : L"(unset)") << " / " << (c.registry ? c.registry : L"-");
  }
  ActiveSettingsSources().settingsKey = fKey.Path();
  SetEnvironmentVariableW(L"KELVO_TIMEOUT_SECONDS", L"7");
  iGlobal g;
  g.Initialize();
  EXPECT_EQ(g.GetTimeoutSeconds(), 7u);
  SetEnvironmentVariableW(L"KELVO_TIMEOUT_SECONDS", hadEnv ? saved : nullptr);
}

}  // namespace
