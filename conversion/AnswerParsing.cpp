#include "conversion/AnswerParsing.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "host/Alerts.h"
#include "plugin/KelvoID.h"

namespace {

constexpr UTF16TextChar kOpeningMarkSecond = L'1';
constexpr int32 kProgressStep = 1024;

// Writes the decimal digits of n (not negative, no leading zeros) at p and
// returns the end.
UTF16TextChar* PutNumber(UTF16TextChar* p, int32 n) {
  UTF16TextChar digits[12];
  int count = 0;
  uint32 v = n < 0 ? 0 : static_cast<uint32>(n);
  do {
    digits[count++] = static_cast<UTF16TextChar>(L'0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (count > 0) *p++ = digits[--count];
  return p;
}

UTF16TextChar* PutText(UTF16TextChar* p, const UTF16TextChar* text, int32 count) {
  for (int32 k = 0; k < count; ++k) *p++ = text[k];
  return p;
}

// An equation's file name, stamp + counter + ".eps": the table's key, and
// inside "<<" ">>" its placeholder in the text.
UTF16TextChar* PutName(UTF16TextChar* p, const PMString& stamp, int32 counter) {
  p = PutText(p, stamp.GetUTF16Buffer(), stamp.CharCount());
  p = PutNumber(p, counter);
  return PutText(p, L".eps", 4);
}

// An equation closed in the answer; its name and source are made when the
// table is filled.
struct ClosedEquation {
  uint64 order;  // the place of its name among the others (see below)
  int32 body;    // where the body starts in the answer
  int32 length;  // units of the body
  int32 counter;
};

// Writes n as exactly width decimal digits, zeros in front.
UTF16TextChar* PutPadded(UTF16TextChar* p, int32 n, int width) {
  uint32 v = n < 0 ? 0 : static_cast<uint32>(n);
  for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<UTF16TextChar>(L'0' + v % 10);
  return p + width;
}

// Names are stamp + counter + ".eps", with one stamp for the whole answer,
// so they sort by the counter's digits followed by ".": digits
// left-aligned, and of equal leading digits the shorter first, since "."
// sorts before every digit.
uint64 CounterOrder(int32 counter) {
  uint64 aligned = static_cast<uint32>(counter);
  uint64 digits = 1;
  for (uint32 v = static_cast<uint32>(counter); v >= 10; v /= 10) ++digits;
  for (uint64 k = digits; k < 10; ++k) aligned *= 10;
  return aligned * 16 + digits;
}

// "eqn-" + yyyyMMddHHmmss + "_": 14 digits, so that no two times give the
// same name.
PMString StampOf(const IDTime& time) {
  // The fields keep their presets when the time cannot be read.
  int32 year = 1974, month = 1, day = 1, hour = 0, minute = 0, second = 1;
  time.GetTime(&year, &month, &day, &hour, &minute, &second);
  UTF16TextChar text[32];
  UTF16TextChar* p = PutText(text, L"eqn-", 4);
  p = PutPadded(p, year, 4);
  for (int32 field : {month, day, hour, minute, second}) p = PutPadded(p, field, 2);
  *p++ = L'_';
  PMString stamp(text, static_cast<int32>(p - text));
  stamp.SetTranslatable(kFalse);
  return stamp;
}

}  // namespace

void SplitStatusLine(const PMString& answer, StatusFields& fields, UTF16TextChar separator) {
  const int32 n = answer.CharCount();
  PMString field;
  field.SetTranslatable(kFalse);
  for (int32 i = 0; i < n; ++i) {
    UTF16TextChar c = answer[i];
    if (c == separator) {
      fields.push_back(field);
      field.Clear();
    } else {
      field.Append(c);
    }
    if (c == L'\n' || c == L'\r') break;
  }
  if (!field.IsEmpty()) fields.push_back(field);
}

namespace {

// Copies the whole run from i up to the next delimiter at once and answers
// where it ends. The bar is told the run's end, and every kProgressStep
// positions within it so that a long run still moves it.
int32 CopyRun(const UTF16TextChar* text, int32 i, int32 n, UTF16TextChar delimiter,
              PMString& outputText, RangeProgressBar& progress) {
  int32 end = i + 1;
  while (end < n && text[end] != delimiter) {
    if (end % kProgressStep == 0) progress.SetPosition(end);
    ++end;
  }
  progress.SetPosition(end - 1);
  outputText.Append(text + i, end - i);
  return end;
}

// Into the table in name order: each entry goes in next to the last one
// instead of being searched for down the tree.
void FillTable(std::vector<ClosedEquation>& closed, const PMString& stamp,
               const UTF16TextChar* text, EquationTable& table) {
  for (ClosedEquation& e : closed) e.order = CounterOrder(e.counter);
  std::sort(closed.begin(), closed.end(),
            [](const ClosedEquation& a, const ClosedEquation& b) { return a.order < b.order; });
  for (const ClosedEquation& e : closed) {
    UTF16TextChar buffer[96];
    UTF16TextChar* p = PutName(buffer, stamp, e.counter);
    PMString name(buffer, static_cast<int32>(p - buffer));
    name.SetTranslatable(kFalse);
    PMString source;
    source.SetTranslatable(kFalse);
    source.Reserve(e.length + 2);
    source.Append(L'$');
    source.Append(text + e.body, e.length);
    source.Append(L'$');
    // Where an entry of the caller's lies in between, the map finds the
    // place itself; one of the same name is replaced.
    table.insert_or_assign(table.end(), std::move(name), std::move(source));
  }
}

}  // namespace

void ExtractEquations(const PMString& answer, PMString& outputText, EquationTable& table,
                      UTF16TextChar delimiter, IDTime* stampTime) {
  const int32 n = answer.CharCount();
  const UTF16TextChar* text = answer.GetUTF16Buffer();
  RangeProgressBar progress(PMString(kInsertBuildTitleKey), 0, n, kTrue, kFalse, nullptr, 0);
  progress.SetTaskText(PMString(kInsertBuildTaskKey), kTrue);
  // Placeholders are longer than the marks they replace; room for that
  // spares a copy of the whole text when the answer holds many equations.
  outputText.Reserve(outputText.CharCount() + n + n / 8);

  IDTime chosen;
  IDTime& time = stampTime ? *stampTime : chosen;
  PMString stamp;
  std::vector<ClosedEquation> closed;
  int32 counter = 1;
  int32 i = 0;
  while (i < n) {
    progress.SetPosition(i);
    if (text[i] != delimiter) {
      i = CopyRun(text, i, n, delimiter, outputText, progress);
      continue;
    }
    if (i + 1 >= n || text[i + 1] != kOpeningMarkSecond) {
      i += 2;  // a stray delimiter goes, with the character after it
      continue;
    }
    int32 close = i + 2;
    while (close < n && text[close] != delimiter) ++close;
    if (close >= n) {
      i += 2;  // never closed: only the opening mark goes
      continue;
    }
    if (stamp.IsEmpty()) {
      if (!time.IsSet()) time = GetCurrentLocalTime();
      stamp = StampOf(time);
    }
    UTF16TextChar placeholder[96];
    UTF16TextChar* p = PutText(placeholder, L"<<", 2);
    p = PutName(p, stamp, counter);
    p = PutText(p, L">>", 2);
    outputText.Append(placeholder, static_cast<int32>(p - placeholder));
    closed.push_back(ClosedEquation{0, i + 2, close - (i + 2), counter});
    ++counter;
    i = close + 2;  // the closing delimiter and the character after it
  }

  FillTable(closed, stamp, text, table);
}

// The local time, read from the system at most about once a second: the
// answer is needed to the second only, and reading the clock is costly
// under Wine while extraction asks once per equation. The tick count says
// when the second read last may have ended; the margin covers its coarse
// resolution on Windows.
IDTime GetCurrentLocalTime() {
  static SYSTEMTIME now;
  static ULONGLONG validUntil = 0;
  static ULONGLONG readAt = 0;
  const ULONGLONG kMargin = 50;
  ULONGLONG tick = GetTickCount64();
  if (tick < readAt || tick >= validUntil) {
    GetLocalTime(&now);
    readAt = GetTickCount64();
    ULONGLONG left = 1000 - now.wMilliseconds;
    validUntil = left > kMargin ? readAt + (left - kMargin) : readAt;
  }
  IDTime time;
  time.SetTime(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  return time;
}

IDTime NextSecond(const IDTime& time) {
  int32 year = 1974, month = 1, day = 1, hour = 0, minute = 0, second = 1;
  time.GetTime(&year, &month, &day, &hour, &minute, &second);
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour);
  t.wMinute = static_cast<WORD>(minute);
  t.wSecond = static_cast<WORD>(second);
  FILETIME f;
  IDTime next;
  if (!SystemTimeToFileTime(&t, &f)) return next;
  ULARGE_INTEGER ticks{{f.dwLowDateTime, f.dwHighDateTime}};
  ticks.QuadPart += 10000000;  // one second in 100 ns
  f.dwLowDateTime = ticks.LowPart;
  f.dwHighDateTime = ticks.HighPart;
  if (FileTimeToSystemTime(&f, &t))
    next.SetTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return next;
}
