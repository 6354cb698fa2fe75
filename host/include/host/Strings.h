#pragma once
// Host strings: PMString (Unicode text with a translatable flag) and
// WideString (plain UTF-16 text handed to text commands).
#include <string>

#include "host/Allocator.h"
#include "host/Types.h"
#include "host/api.h"

class WideString;

namespace host {
// Character operations of host strings, done here instead of through the C
// runtime's wide-character functions, which are slow under Wine.
struct TextTraits : std::char_traits<UTF16TextChar> {
  static size_t length(const char_type* s) {
    const char_type* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
  }
  static int compare(const char_type* a, const char_type* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }
  static const char_type* find(const char_type* s, size_t n, const char_type& c) {
    for (size_t i = 0; i < n; ++i)
      if (s[i] == c) return s + i;
    return nullptr;
  }
  static char_type* copy(char_type* to, const char_type* from, size_t n) {
    return n ? static_cast<char_type*>(__builtin_memcpy(to, from, n * sizeof(char_type))) : to;
  }
  static char_type* move(char_type* to, const char_type* from, size_t n) {
    return n ? static_cast<char_type*>(__builtin_memmove(to, from, n * sizeof(char_type))) : to;
  }
  static char_type* assign(char_type* to, size_t n, char_type c) {
    for (size_t i = 0; i < n; ++i) to[i] = c;
    return to;
  }
  static void assign(char_type& to, const char_type& from) { to = from; }
};
// The storage of host strings: UTF-16 units in host.dll's block allocator.
typedef std::basic_string<UTF16TextChar, TextTraits, HostAllocator<UTF16TextChar>> HostText;
}  // namespace host

// Text as UTF-16 code units. Indices and counts are in code units; the
// Korean text the plug-in handles is all in the Basic Multilingual Plane,
// where a unit is a character.
//
// A translatable string is a string-table key: the host shows the text its
// string table holds for the key in the current locale, at display time.
// Every string starts translatable; computed texts (answers, paths) are
// marked not translatable by whoever makes them.
class HOST_API PMString {
 public:
  // How a string made from a C string is translated.
  enum TranslationArgument : int32 {
    kTranslateOnDisplay = 0,  // stays a key, looked up when shown
    kTranslateNow = 1,        // looked up in the string table at once
  };
  // Encodings of C strings: a Windows code page number, or
  // kEncodingPlatform for the system's ANSI code page (CP949 on a Korean
  // system). 0 (CP_ACP) is the platform code page as well.
  static constexpr int32 kEncodingPlatform = -1;
  static constexpr int32 kEncodingUtf8 = 65001;
  // "All of it" for the count arguments.
  static constexpr int32 kMaxCount = 0x7FFFFFFF;

  PMString() = default;
  // A C string in the platform code page (plain ASCII literals and keys).
  PMString(const char* text, TranslationArgument translation = kTranslateOnDisplay);
  // A C string in the given encoding (-1: platform code page).
  PMString(const char* text, int32 encoding, TranslationArgument translation = kTranslateOnDisplay);
  PMString(const UTF16TextChar* text);
  PMString(const UTF16TextChar* text, int32 count);
  explicit PMString(const std::wstring& text) : fText(text.data(), text.size()) {}
  explicit PMString(const WideString& text);

  PMString(const PMString&) = default;
  PMString(PMString&&) noexcept = default;
  PMString& operator=(const PMString&) = default;
  PMString& operator=(PMString&&) noexcept = default;
  ~PMString() = default;

  // Decoded UTF-8 (invalid sequences become U+FFFD).
  static PMString FromUtf8(const char* bytes, size_t length);
  static PMString FromUtf8(const std::string& bytes) {
    return FromUtf8(bytes.data(), bytes.size());
  }

  // Replaces the text with a C string in the given encoding.
  void SetCString(const char* text, int32 encoding = kEncodingPlatform);
  void SetString(const PMString& other) {
    fText = other.fText;
    fTranslatable = other.fTranslatable;
  }
  void Clear() { fText.clear(); }

  // In-place concatenation. count limits how many code units of the
  // source are appended.
  void Append(const PMString& text, int32 count = kMaxCount);
  void Append(const WideString& text, int32 count = kMaxCount);
  void Append(const char* text, int32 count = kMaxCount, int32 encoding = kEncodingPlatform);
  void Append(const UTF16TextChar* text, int32 count) {
    if (text && count > 0) fText.append(text, static_cast<size_t>(count));
  }
  void Append(UTF16TextChar c) { fText.push_back(c); }
  // Decimal digits, with a leading "-" for negative numbers.
  void AppendNumber(int64 number);
  // Appends UTF-8 bytes decoded straight into Unicode; invalid sequences
  // become U+FFFD. When final is false, an incomplete sequence at the very
  // end is left unread so that the caller can put it in front of the next
  // chunk. Returns the number of bytes consumed.
  size_t AppendUtf8(const char* bytes, size_t length, bool16 final = kTrue);

  void Insert(const PMString& text, int32 position);
  void Remove(int32 position, int32 count = kMaxCount);
  void Reserve(int32 count) {
    if (count > 0) fText.reserve(static_cast<size_t>(count));
  }

  // A new string of at most count units from start, which the caller
  // deletes; null when start lies outside 0..CharCount().
  PMString* Substring(int32 start, int32 count = kMaxCount) const;
  // Position of the first occurrence at or after start, or -1.
  int32 IndexOf(const PMString& text, int32 start = 0) const;
  bool16 Contains(const PMString& text, int32 start = 0) const {
    return IndexOf(text, start) >= 0 ? kTrue : kFalse;
  }

  bool16 IsEmpty() const { return fText.empty() ? kTrue : kFalse; }
  int32 CharCount() const { return static_cast<int32>(fText.size()); }
  int32 NumUTF16TextChars() const { return CharCount(); }
  int32 length() const { return CharCount(); }
  // The code unit at index, or 0 outside the string.
  UTF16TextChar operator[](int32 index) const {
    return (index >= 0 && static_cast<size_t>(index) < fText.size())
               ? fText[static_cast<size_t>(index)]
               : UTF16TextChar(0);
  }

  void SetTranslatable(bool16 translatable) { fTranslatable = translatable != 0; }
  bool16 IsTranslatable() const { return fTranslatable ? kTrue : kFalse; }
  // Replaces a translatable string with its text from the current
  // locale's string table (the key itself when the table has no entry)
  // and marks it not translatable.
  void Translate();

  // The text in the given code page (-1: the platform code page), through
  // WideCharToMultiByte; characters the code page lacks come out as its
  // default character.
  std::string GetPlatformString(int32 encoding = kEncodingPlatform) const;
  std::string GetUtf8String() const;
  const UTF16TextChar* GetUTF16Buffer() const { return fText.c_str(); }
  // A copy of the text as a standard wide string.
  std::wstring GetWString() const { return std::wstring(fText.data(), fText.size()); }
  const host::HostText& GetText() const { return fText; }

  // Ordered by 16-bit code values; the translatable flag does not count.
  // Compared here rather than through the C runtime's wmemcmp, which is
  // slow under Wine: equation tables compare long shared prefixes.
  bool operator<(const PMString& other) const {
    const size_t n = fText.size() < other.fText.size() ? fText.size() : other.fText.size();
    const UTF16TextChar* a = fText.data();
    const UTF16TextChar* b = other.fText.data();
    size_t i = 0;
    // Over the common start four units a round: equation names share
    // their first twenty.
    for (; i + 4 <= n; i += 4) {
      uint64 x, y;
      __builtin_memcpy(&x, a + i, sizeof x);
      __builtin_memcpy(&y, b + i, sizeof y);
      if (x != y) break;
    }
    for (; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return fText.size() < other.fText.size();
  }
  bool operator==(const PMString& other) const { return fText == other.fText; }
  bool operator!=(const PMString& other) const { return fText != other.fText; }

  // Strings created with new by the host and deleted by a plug-in (as
  // Substring's result is) use host.dll's heap on both sides.
  static void* operator new(size_t size);
  static void operator delete(void* p);

 private:
  void AppendEncoded(const char* text, size_t length, int32 encoding, int32 count);

  host::HostText fText;
  bool fTranslatable = true;
};

// Plain UTF-16 text.
class HOST_API WideString {
 public:
  WideString() = default;
  explicit WideString(const PMString& text)
      : fText(text.GetUTF16Buffer(), static_cast<size_t>(text.CharCount())) {}
  WideString(const UTF16TextChar* text) : fText(text ? text : L"") {}
  WideString(const UTF16TextChar* text, size_t count) : fText(text, count) {}
  explicit WideString(const std::wstring& text) : fText(text) {}

  void Append(const WideString& text) { fText.append(text.fText); }
  void Append(UTF16TextChar c) { fText.push_back(c); }
  void Append(const UTF16TextChar* text, size_t count) { fText.append(text, count); }
  void Clear() { fText.clear(); }

  int32 CharCount() const { return static_cast<int32>(fText.size()); }
  int32 Length() const { return CharCount(); }
  bool16 IsEmpty() const { return fText.empty() ? kTrue : kFalse; }
  UTF16TextChar operator[](int32 index) const {
    return (index >= 0 && static_cast<size_t>(index) < fText.size())
               ? fText[static_cast<size_t>(index)]
               : UTF16TextChar(0);
  }
  const UTF16TextChar* GetUTF16Buffer() const { return fText.c_str(); }
  const std::wstring& GetWString() const { return fText; }
  std::string GetUtf8String() const;

  bool operator<(const WideString& other) const { return fText < other.fText; }
  bool operator==(const WideString& other) const { return fText == other.fText; }
  bool operator!=(const WideString& other) const { return fText != other.fText; }

  static void* operator new(size_t size);
  static void operator delete(void* p);

 private:
  std::wstring fText;
};

inline PMString::PMString(const WideString& text)
    : fText(text.GetUTF16Buffer(), static_cast<size_t>(text.CharCount())) {}
