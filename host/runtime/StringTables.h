#pragma once
// The string tables: per locale, key -> text. A translatable string shown to
// the user is looked up in the current locale's table at display time; a key
// without an entry is shown as the key.
#include <map>
#include <string>

#include "host/Strings.h"
#include "host/api.h"

namespace host {

class HOST_API StringTables {
 public:
  static StringTables& Instance();

  void Add(const std::string& locale, const PMString& key, const PMString& text);
  // The text for key in locale; false (and text untouched) without an entry.
  bool Lookup(const std::string& locale, const PMString& key, PMString& text) const;
  size_t Count(const std::string& locale) const;
  // The key whose text in locale, its "^1" standing for any text, is text;
  // false when no entry has that form.
  bool KeyOfText(const std::string& locale, const PMString& text, PMString& key) const;
  void Clear();

  // What the user sees for s: its table text in the current locale when s
  // is translatable and has an entry, otherwise s itself. Never translatable.
  PMString Display(const PMString& s) const;

  // Reads a table in the plug-in's resource format into locale: UTF-8
  // (a byte-order mark is skipped), one "key = text" a line, "#" comment
  // lines and blank lines ignored; in the text "\n", "\r", "\t" and "\\"
  // stand for line feed, carriage return, tab and backslash. All or
  // nothing: on a bad line nothing is added and error names the line.
  bool LoadText(const std::string& locale, const char* data, size_t length, std::string* error);
  bool LoadFile(const std::string& locale, const PMString& path, std::string* error);

 private:
  StringTables() = default;
  std::map<std::string, std::map<std::wstring, std::wstring>> fTables;
};

}  // namespace host
