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

// Runs the settings reads end to end on a fixture that gives each test its own registry key and a
// process without KELVO_SERVER_ADDRESS. A test writes values or variables, points
// ActiveSettingsSources() at the key or passes the key's path, and then compares what iGlobal's
// getters or the read functions answer. Those sources and the environment are shared by the whole
// process, so they have to be put back before the next test runs. Expected registry values are
// fetched with plain Windows calls, so that the code under test is not checked against itself.
constexpr REGSAM kView64 = KEY_WOW64_64KEY;

// A key of our own under HKCU\Software, deleted with everything below it.
class TestKey {
 public:
  TestKey() {
    // The process id keeps two test runs at the same time out of each other's keys.
    fPath = L"Software\\Kelvo Transform Tests\\" + std::to_wstring(GetCurrentProcessId());
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, fPath.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | kView64, nullptr, fKey.Receive(), nullptr));
  }
  ~TestKey() {
    // The handle is closed first, so that the key is no longer open here when it is deleted.
    fKey.Reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, fPath.c_str());
    // Deleting a key this way fails while it has subkeys, so the shared parent stays for as long
    // as another running test process has its key below it.
    RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\Kelvo Transform Tests", kView64, 0);
  }
  const std::wstring& Path() const { return fPath; }

  // Writes the bytes exactly as given, with size counted in bytes, so a test can store text
  // without a terminator or with an odd length. A failed ASSERT leaves only this function; the
  // calling test goes on.
  void Set(const wchar_t* name, DWORD type, const void* bytes, DWORD size) {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(fKey.Get(), name, 0, type, static_cast<const BYTE*>(bytes), size));
  }
  void SetString(const wchar_t* name, const std::wstring& text) {
    // The registry counts bytes and the terminator belongs to the value: "abc" is stored as (3 +
    // 1) * 2 = 8 bytes.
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
  // One unit is held back: at most 198 of the 200 bytes are filled, so the last zero still ends
  // the text when the stored value has no terminator.
  DWORD size = sizeof(value) - sizeof(wchar_t);
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key.Get(), L"MachineGuid", nullptr, &type,
                                   reinterpret_cast<BYTE*>(value), &size);
  // A missing value answers "" just as a missing key does, which lets a test state absence as a
  // plain comparison.
  return rc == ERROR_SUCCESS ? std::wstring(value) : std::wstring();
}

// Puts the process-wide sources and the environment back after each test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the sources, so changes a test makes through the reference do not reach the saved
    // ones.
    fSaved = ActiveSettingsSources();
    wchar_t env[1024];
    const DWORD n = GetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", env, 1024);
    // The call answers 0 for a variable that is not set, the length without the terminator when
    // the text fitted, and the size it needs when it did not. Only the middle case leaves text in
    // env.
    fHadEnv = n > 0 && n < 1024;
    if (fHadEnv) fEnv.assign(env, n);
    // Without this, an address set on the developer's machine would win over the registry values
    // the tests write.
    SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", nullptr);
  }
  void TearDown() override {
    ActiveSettingsSources() = fSaved;
    // A null value removes the variable, which is how one that was not set before goes back to
    // that state.
    SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", fHadEnv ? fEnv.c_str() : nullptr);
  }
  // The framework builds a new fixture for every test, so no values carry over from one to the
  // next. The key is made before SetUp and deleted after TearDown, when the sources have stopped
  // pointing at it.
  TestKey fKey;

 private:
  SettingsSources fSaved;
  bool fHadEnv = false;
  std::wstring fEnv;
};

// Joins the two parts with "::", so a machine identifier "abc" and client code "8" give "abc::8".
PMString Identity(const iGlobal& g) {
  PMString identity = g.GetMachineID();
  identity.Append(PMString("::"));
  identity.Append(g.GetClientCode());
  return identity;
}

TEST_F(SettingsTest, MachineIdentifierIsThePrefixsGuidFromThe64BitView) {
  const std::wstring guid = MachineGuid(kView64);
  // 32 digits and 4 dashes make 36. The test stops here otherwise, since Initialize would then
  // fall back to the user's own identifier and the comparisons below would mean nothing.
  ASSERT_EQ(36u, guid.size()) << "the prefix has no MachineGuid in its 64-bit view";
  // The 32-bit view lacks it, so reading the wrong view would show here.
  EXPECT_EQ(L"", MachineGuid(KEY_WOW64_32KEY));

  iGlobal g;
  g.Initialize();
  EXPECT_EQ(guid, W(g.GetMachineID()));
  EXPECT_EQ(guid + L"::8", W(Identity(g)));
}

// Written as a GUID is: 8-4-4-4-12 lowercase hexadecimal digits.
bool LooksLikeAGuid(const std::wstring& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 8 + 5 = 13, 18 and 23, leaving 24 to 35
    // for the last twelve digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // At a dash position anything but "-" fails; elsewhere anything outside the lowercase set
    // does, so "A" is refused where "a" passes.
    if (dash ? id[i] != L'-' : std::wstring(L"0123456789abcdef").find(id[i]) == std::wstring::npos)
      return false;
  }
  return true;
}

// Reads the stored identifier directly. The two bracketed answers can't pass for a GUID, and in a
// failure message they tell a missing key from a missing value.
std::wstring StoredClientId(const std::wstring& key) {
  host::UniqueHKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ | kView64, k.Receive()) !=
      ERROR_SUCCESS)
    return L"<no key>";
  wchar_t value[100] = {};
  DWORD size = sizeof(value) - sizeof(wchar_t);
  return RegQueryValueExW(k.Get(), kClientIdValue, nullptr, nullptr,
                          reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS
             ? std::wstring(value)
             : L"<no value>";
}

// Without a machine identifier every such machine would send the same
// identity: the user's own one is made once, kept in the settings key and
// taken from there ever after.
TEST_F(SettingsTest, WithoutAMachineIdentifierTheUsersOwnIsMadeOnceAndKept) {
  // Makes the first case a key that exists and holds values, but none called MachineGuid.
  fKey.SetString(L"Other", L"not the one");
  fKey.SetString(L"Blank", L" \t ");
  struct {
    const wchar_t* what;
    std::wstring key;
    const wchar_t* value;
  } cases[] = {
      {L"no such value", fKey.Path(), L"MachineGuid"},
      {L"no such key", fKey.Path() + L"\\absent", L"MachineGuid"},
      {L"a blank value", fKey.Path(), L"Blank"},
  };
  const std::wstring settings = fKey.Path() + L"\\settings";  // made by the first read
  ActiveSettingsSources().settingsKey = settings;
  ActiveSettingsSources().machineIDHive = SettingsSources::kCurrentUser;
  std::wstring first;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what);
    ActiveSettingsSources().machineIDKey = c.key;
    ActiveSettingsSources().machineIDValue = c.value;
    // A new object for each case, so an identifier seen again can only have come from outside it.
    iGlobal g;
    g.Initialize();
    const std::wstring id = W(g.GetMachineID());
    EXPECT_TRUE(LooksLikeAGuid(id)) << id;
    EXPECT_EQ(id + L"::8", W(Identity(g)));
    EXPECT_EQ(StoredClientId(settings), id);
    // The first case sets the reference; the later two must then find that same identifier in the
    // settings key.
    if (first.empty()) first = id;
    EXPECT_EQ(id, first) << "one identifier, every time";
  }
  // Another user, or the same after the value was taken away, gets another.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, settings.c_str(), kClientIdValue);
  const std::wstring second = UserClientId(settings);
  EXPECT_TRUE(LooksLikeAGuid(second)) << second;
  EXPECT_NE(second, first);
  // One already there is taken as it is; a machine identifier still wins.
  fKey.SetString(L"Set", L"set-by-the-administrator");
  {
    host::UniqueHKey k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, settings.c_str(), 0, KEY_SET_VALUE | kView64,
                            k.Receive()),
              ERROR_SUCCESS);
    // The blanks around it check that the stored text is trimmed: "given" is expected back.
    const std::wstring given = L" given ";
    RegSetValueExW(k.Get(), kClientIdValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(given.c_str()),
                   static_cast<DWORD>((given.size() + 1) * sizeof(wchar_t)));
  }
  EXPECT_EQ(UserClientId(settings), L"given");
  // Hive and key are still those of the last case, the current user and fKey's path, so changing
  // the value name is enough to make a machine identifier available.
  ActiveSettingsSources().machineIDValue = L"Set";
  iGlobal g;
  g.Initialize();
  EXPECT_EQ(W(g.GetMachineID()), L"set-by-the-administrator");
}

TEST_F(SettingsTest, ReadRegistryStringTakesAnyValueAsUtf16Text) {
  // 259 units and a terminator make 260, the longest text expected back whole.
  const std::wstring long259(259, L'x');
  // The letter changes exactly where the cut is expected: of 300 units the 259 "y" must come back
  // and none of the 41 "z".
  const std::wstring long300 = std::wstring(259, L'y') + std::wstring(41, L'z');
  const DWORD dword = 0x00420041;  // bytes 41 00 42 00: "AB"
  const char binary[] = {'A', 0, 'B', 0};
  // Three bytes are one whole unit and half of another; the half is dropped and "A" remains.
  const char odd[] = {'A', 0, 'B'};
  // The literal's own terminator supplies the second zero that closes the list. Only the first
  // string, "one", is expected as the text.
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
  // The row "missing" has no bytes and is not written. "zero" does have a pointer, so it is stored
  // as a value of length 0, which the read must refuse as well.
  for (const Case& c : cases)
    if (c.bytes) fKey.Set(c.name, c.type, c.bytes, c.size);

  for (const Case& c : cases) {
    // A guard after the caller's buffer catches a write past its end.
    struct {
      wchar_t buffer[kRegistryStringUnits];
      wchar_t guard[8];
    } out;
    // With no zero in the buffer beforehand, an expected "" proves that the read ended the text
    // itself, also where it answers false.
    std::fill(std::begin(out.buffer), std::end(out.buffer), L'#');
    std::fill(std::begin(out.guard), std::end(out.guard), L'!');
    EXPECT_EQ(c.read,
              ReadRegistryString(fKey.Path().c_str(), c.name, out.buffer, HKEY_CURRENT_USER))
        << c.name;
    // Compares up to the first zero only, so what lies behind the terminator is not looked at.
    EXPECT_EQ(c.text, std::wstring(out.buffer)) << c.name;
    EXPECT_EQ(std::wstring(8, L'!'), std::wstring(out.guard, 8)) << c.name;
  }
}

TEST_F(SettingsTest, ReadRegistryStringWithoutRootReadsTheLocalMachine) {
  wchar_t out[kRegistryStringUnits];
  // The root argument is left out here, so this goes to the real machine key and not to one the
  // test wrote.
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
  // Captures g by reference, so each call reads the getters anew and the second sees what the
  // second Initialize left.
  auto fields = [&g] {
    return std::vector<std::wstring>{W(g.GetServerAddress()), W(g.GetMachineID()),
                                     W(g.GetClientCode()),    W(g.GetScriptPath1()),
                                     W(g.GetScriptPath2()),   W(g.GetScriptPath3()),
                                     W(g.GetScriptPath4()),   W(g.GetScriptPath5())};
  };
  const std::vector<std::wstring> first = fields();
  // Makes sure the comparison below is not between two sets of empty fields.
  EXPECT_EQ(L"http://first.example", first[0]);
  g.Initialize();
  EXPECT_EQ(first, fields());
}

TEST_F(SettingsTest, ServerAddressComesFromEnvironmentThenUserRegistryThenDefault) {
  // Stored as a number under the same name. The default is expected, although ReadRegistryString
  // itself would take such bytes as text, so the address read has to look at the value's type.
  const DWORD dword = 1;
  struct Case {
    const wchar_t* env;       // null: unset
    const wchar_t* registry;  // null: no value
    bool registryIsNumber;
    // In the row with "/" the environment is set, but dropping the slash leaves nothing, so the
    // registry's address is taken.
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
    // Clears what the previous row stored, or a row without a registry value would still find it.
    // The call fails when there is nothing to delete, which does no harm.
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
  // The address goes in through the environment and comes out of the getter without its slash, so
  // Initialize is shown to use the same cleaned-up address as the direct read.
  SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", L"http://127.0.0.1:18080/");
  iGlobal g;
  g.Initialize();
  EXPECT_EQ(L"http://127.0.0.1:18080", W(g.GetServerAddress()));
}

// One whole-number setting: a case's environment text (null: unset) and
// registry text (null: no value; number: a DWORD value instead), and what
// the read answers.
struct NumberCase {
  const wchar_t* env;
  const wchar_t* registry;
  bool registryIsNumber;
  uint32 expected;
};

// Runs the cases of the setting read by read from environment variable env
// and value name value, then has iGlobal take the environment's "7".
void CheckWholeNumberSetting(TestKey& key, const wchar_t* env, const wchar_t* value,
                             uint32 (*read)(const std::wstring&), uint32 (iGlobal::*get)() const,
                             const std::vector<NumberCase>& cases) {
  wchar_t saved[64] = {};
  // The fixture looks after KELVO_SERVER_ADDRESS only, so this variable is saved here and put back
  // at the end.
  const bool hadEnv = GetEnvironmentVariableW(env, saved, 64) != 0;
  // 5 lies within the range of both settings, so a refusal can only be due to the value's type.
  const DWORD dword = 5;
  for (const NumberCase& c : cases) {
    SetEnvironmentVariableW(env, c.env);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key.Path().c_str(), value);
    if (c.registry) key.SetString(value, c.registry);
    if (c.registryIsNumber) key.Set(value, REG_DWORD, &dword, 4);
    EXPECT_EQ(read(key.Path()), c.expected)
        << env << ": " << (c.env ? c.env : L"(unset)") << " / " << (c.registry ? c.registry : L"-");
  }
  ActiveSettingsSources().settingsKey = key.Path();
  // 7 is neither default nor the 0 a new iGlobal holds, so the getter can answer it only if
  // Initialize read this variable.
  SetEnvironmentVariableW(env, L"7");
  iGlobal g;
  g.Initialize();
  EXPECT_EQ((g.*get)(), 7u) << env;
  SetEnvironmentVariableW(env, hadEnv ? saved : nullptr);
}

TEST_F(SettingsTest, TimeoutSecondsComeFromEnvironmentThenUserRegistryThenDefault) {
  // 86400 and 86401 sit on either side of the upper limit, and 99999999999 does not fit in 32
  // bits. "12s" shows that the whole text must be a number, not just its start.
  CheckWholeNumberSetting(
      fKey, L"KELVO_TIMEOUT_SECONDS", L"TimeoutSeconds",
      [](const std::wstring& k) { return ConfiguredTimeoutSeconds(k); },
      &iGlobal::GetTimeoutSeconds,
      {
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
      });
}

TEST_F(SettingsTest, MaxAnswerMBComesFromEnvironmentThenUserRegistryThenDefault) {
  // Both ends of the range are accepted, 1 and 1024, while 0 moves on to the registry's 200 and
  // 1025 ends at the default.
  CheckWholeNumberSetting(
      fKey, L"KELVO_MAX_ANSWER_MB", L"MaxAnswerMB",
      [](const std::wstring& k) { return ConfiguredMaxAnswerMB(k); }, &iGlobal::GetMaxAnswerMB,
      {
          {L"16", L"200", false, 16},
          {nullptr, L" 200\r\n", false, 200},
          {L"0", L"200", false, 200},  // not a usable number: the next source
          {L"1", nullptr, false, 1},
          {L"1024", nullptr, false, 1024},
          {L"1025", nullptr, false, kDefaultMaxAnswerMB},
          {L"64MB", nullptr, false, kDefaultMaxAnswerMB},
          {L"-5", nullptr, false, kDefaultMaxAnswerMB},
          {nullptr, nullptr, true, kDefaultMaxAnswerMB},
          {nullptr, nullptr, false, kDefaultMaxAnswerMB},
      });
}

}  // namespace
