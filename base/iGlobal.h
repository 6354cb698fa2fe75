#pragma once
// iGlobal: the plug-in's one process-wide settings object. The main panel
// observer fills it; the script launchers and the conversion read it.
#include <string>

#include "host/Strings.h"

class iGlobal {
 public:
  // Every field starts empty, so every getter answers "" until Initialize.
  iGlobal() = default;
  iGlobal(const iGlobal&) = delete;
  iGlobal& operator=(const iGlobal&) = delete;
  virtual ~iGlobal() = default;

  // Fills every field, reading the registry again each time.
  void Initialize();
  // The Windows machine identifier (MachineGuid); on a machine without one,
  // this user's own identifier (UserClientId).
  void ReadMachineID();

  PMString GetServerAddress() const { return fServerAddress; }
  PMString GetMachineID() const { return fMachineID; }
  PMString GetClientCode() const { return fClientCode; }
  // Seconds the server calls wait to send and to receive (and at most to
  // connect) before they give up.
  uint32 GetTimeoutSeconds() const { return fTimeoutSeconds; }
  // The largest answer the conversion reads, in MB.
  uint32 GetMaxAnswerMB() const { return fMaxAnswerMB; }
  PMString GetScriptPath1() const { return fScriptPath1; }
  PMString GetScriptPath2() const { return fScriptPath2; }
  PMString GetScriptPath3() const { return fScriptPath3; }
  PMString GetScriptPath4() const { return fScriptPath4; }
  PMString GetScriptPath5() const { return fScriptPath5; }

 private:
  PMString fServerAddress;
  PMString fMachineID;
  PMString fClientCode;
  PMString fScriptPath1;
  PMString fScriptPath2;
  PMString fScriptPath3;
  PMString fScriptPath4;
  PMString fScriptPath5;
  uint32 fTimeoutSeconds = 0;
  uint32 fMaxAnswerMB = 0;
};

// The instance the plug-in uses; it lives as long as the library.
extern iGlobal gGlobal;

// The conversion server's base address, from the first of: the environment
// variable KELVO_SERVER_ADDRESS, the string value ServerAddress under
// settingsKey in the current user's registry, then in the local machine's,
// then "http://localhost:8080". Surrounding blanks and every trailing "/"
// are dropped; a source left empty by that counts as not set.
PMString ConfiguredServerAddress(const std::wstring& settingsKey = L"Software\\Kelvo Transform");

// Long enough for a large document on a slow line; a setting can change it.
constexpr uint32 kDefaultTimeoutSeconds = 300;
constexpr uint32 kMaxTimeoutSeconds = 86400;

// The server calls' time-out in seconds, read from the same sources in the
// same order as the server address: KELVO_TIMEOUT_SECONDS, then the string
// value TimeoutSeconds under settingsKey (current user, local machine). A
// source that is not a whole number from 1 to kMaxTimeoutSeconds counts as
// not set; kDefaultTimeoutSeconds when none is.
uint32 ConfiguredTimeoutSeconds(const std::wstring& settingsKey = L"Software\\Kelvo Transform");

// The largest answer the conversion reads, in whole MB: well under what the
// host's 32-bit process can hold of an answer while it converts it
// (http/PLATFORM-NOTES.md). A larger one is refused with its size named.
constexpr uint32 kDefaultMaxAnswerMB = 64;
constexpr uint32 kMaxMaxAnswerMB = 1024;

// The answer limit in MB, read like the time-out: KELVO_MAX_ANSWER_MB,
// then the string value MaxAnswerMB under settingsKey (current user, local
// machine). A source that is not a whole number from 1 to kMaxMaxAnswerMB
// counts as not set; kDefaultMaxAnswerMB when none is.
uint32 ConfiguredMaxAnswerMB(const std::wstring& settingsKey = L"Software\\Kelvo Transform");

// The string value under HKEY_CURRENT_USER\settingsKey that holds this
// user's client identifier.
inline constexpr wchar_t kClientIdValue[] = L"ClientId";

// This user's client identifier: the value ClientId under
// HKEY_CURRENT_USER\settingsKey, made once (a random identifier written as
// a GUID is) and stored there when it is missing or empty. When it cannot
// be stored, one made for the session.
std::wstring UserClientId(const std::wstring& settingsKey = L"Software\\Kelvo Transform");

// Where iGlobal reads. The plug-in keeps the defaults; tests point the reads
// at keys of their own so that they never change the machine's values.
struct SettingsSources {
  enum Hive { kLocalMachine, kCurrentUser };
  Hive machineIDHive = kLocalMachine;
  std::wstring machineIDKey = L"SOFTWARE\\Microsoft\\Cryptography";
  std::wstring machineIDValue = L"MachineGuid";
  std::wstring settingsKey = L"Software\\Kelvo Transform";
};
SettingsSources& ActiveSettingsSources();
