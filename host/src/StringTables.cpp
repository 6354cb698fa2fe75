/*
 * Keeps one table of key and text per locale and searches it by key or by the shown text. LoadFile
 * reads a whole file into memory and passes it to LoadText, which parses "key = text" lines into a
 * temporary map and merges that map only after the last line has passed. Display translates
 * through the table of the locale in HostSettings. The tables live in the single object returned
 * by Instance.
 */
#include "runtime/StringTables.h"

#include <windows.h>

#include <vector>

#include "host/UniqueHandle.h"
#include "runtime/HostSettings.h"

namespace host {

StringTables& StringTables::Instance() {
  static StringTables tables;
  return tables;
}

void StringTables::Add(const std::string& locale, const PMString& key, const PMString& text) {
  fTables[locale][key.GetWString()] = text.GetWString();
}

// On a miss text is left untouched; Display relies on this to fall back to the key itself.
bool StringTables::Lookup(const std::string& locale, const PMString& key, PMString& text) const {
  auto table = fTables.find(locale);
  if (table == fTables.end()) return false;
  auto entry = table->second.find(key.GetWString());
  if (entry == table->second.end()) return false;
  text = PMString(entry->second);
  return true;
}

// Finds the key whose text, with something filled in for its first ^1, gives the shown text. For
// the form "Page ^1 of book" the part before is 5 long and the tail 8, so "Page 12 of book"
// matches on both ends. Texts without ^1 are passed over, and the first match in table order wins.
bool StringTables::KeyOfText(const std::string& locale, const PMString& text, PMString& key) const {
  auto table = fTables.find(locale);
  if (table == fTables.end()) return false;
  const std::wstring shown = text.GetWString();
  for (const auto& entry : table->second) {
    const std::wstring& form = entry.second;
    const size_t at = form.find(L"^1");
    // The length test keeps the compared head and tail from overlapping and the subtraction for
    // the tail's start from wrapping below zero.
    if (at == std::wstring::npos || shown.size() < form.size() - 2) continue;
    const size_t tail = form.size() - at - 2;
    if (shown.compare(0, at, form, 0, at) == 0 &&
        shown.compare(shown.size() - tail, tail, form, at + 2, tail) == 0) {
      key = PMString(entry.first);
      return true;
    }
  }
  return false;
}

size_t StringTables::Count(const std::string& locale) const {
  auto table = fTables.find(locale);
  return table == fTables.end() ? 0 : table->second.size();
}

void StringTables::Clear() { fTables.clear(); }

PMString StringTables::Display(const PMString& s) const {
  PMString shown(s);
  if (s.IsTranslatable()) Lookup(HostSettings::Instance().GetLocale(), s, shown);
  // The result is final text, so passing it through Display again does not look it up a second
  // time.
  shown.SetTranslatable(kFalse);
  return shown;
}

namespace {

bool Unescape(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash at the very end has nothing to escape and is refused, like an unknown escape
    // letter.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

bool StringTables::LoadText(const std::string& locale, const char* data, size_t length,
                            std::string* error) {
  // Entries collect here first, so a bad line leaves the existing table as it was.
  std::map<std::wstring, std::wstring> read;
  size_t pos = 0;
  // A leading UTF-8 byte order mark would otherwise become part of the first key.
  if (length >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
      static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF)
    pos = 3;
  int lineNumber = 0;
  auto fail = [&](const std::string& why) {
    if (error)
      *error = "string table " + locale + ", line " + std::to_string(lineNumber) + ": " + why;
    return false;
  };
  while (pos < length) {
    size_t end = pos;
    while (end < length && data[end] != '\n') ++end;
    std::string line(data + pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The first "=" splits the line, so the text may contain more of them but a key cannot.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected \"key = text\"");
    std::string key = Trim(line.substr(0, eq));
    if (key.empty()) return fail("the key is empty");
    std::string raw = line.substr(eq + 1);
    if (!raw.empty() && raw[0] == ' ') raw.erase(0, 1);  // the one blank after "="
    std::string text;
    if (!Unescape(raw, text)) return fail("bad escape in the text (use \\n, \\r, \\t or \\\\)");
    PMString wideKey = PMString::FromUtf8(key), wideText = PMString::FromUtf8(text);
    // FromUtf8 turns malformed bytes into U+FFFD, so finding one signals bad input. A file that
    // really contains that character is refused too.
    if (wideKey.GetWString().find(0xFFFD) != std::wstring::npos ||
        wideText.GetWString().find(0xFFFD) != std::wstring::npos)
      return fail("not valid UTF-8");
    if (!read.emplace(wideKey.GetWString(), wideText.GetWString()).second)
      return fail("the key " + key + " is given twice");
  }
  auto& table = fTables[locale];
  // A key from an earlier load is replaced here, while a repeat within one input was already an
  // error.
  for (auto& entry : read) table[entry.first] = entry.second;
  return true;
}

bool StringTables::LoadFile(const std::string& locale, const PMString& path, std::string* error) {
  const UniqueFile file(CreateFileW(path.GetUTF16Buffer(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    if (error)
      *error = "cannot open the string table " + path.GetUtf8String() + " (error " +
               std::to_string(GetLastError()) + ")";
    return false;
  }
  std::vector<char> bytes;
  char buffer[8192];
  DWORD got = 0;
  bool ok = true;
  // A successful read of zero bytes means end of file; ok tells that apart from a failed read
  // after the loop.
  while ((ok = ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) != 0) && got > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  if (!ok) {
    if (error) *error = "cannot read the string table " + path.GetUtf8String();
    return false;
  }
  return LoadText(locale, bytes.data(), bytes.size(), error);
}

}  // namespace host
