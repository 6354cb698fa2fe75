#include "conversion/AnswerParsing.h"

#include <emmintrin.h>
#include <windows.h>

#include <optional>
#include <vector>

#include "host/Alerts.h"
#include "base/KelvoID.h"

namespace {

constexpr UTF16TextChar kOpeningMarkSecond = L'1';
constexpr int32 kProgressStep = 1024;

UTF16TextChar* PutText(UTF16TextChar* p, const UTF16TextChar* text, int32 count) {
  for (int32 k = 0; k < count; ++k) *p++ = text[k];
  return p;
}

// Writes n as exactly width decimal digits, zeros in front.
UTF16TextChar* PutPadded(UTF16TextChar* p, int32 n, int width) {
  uint32 v = n < 0 ? 0 : static_cast<uint32>(n);
  for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<UTF16TextChar>(L'0' + v % 10);
  return p + width;
}

// An equation's name, stamp + counter + ".eps": its key in the table, or
// inside "<<" ">>" its placeholder in the text; the one writer of names.
// The stamp is written once; the counter, from 1, changes in its digits,
// from their end, so that going on to another name costs next to nothing.
class EquationName {
 public:
  EquationName(const PMString& stamp, bool placeholder) : fPlaceholder(placeholder) {
    fDigits = PutText(placeholder ? PutText(fText, L"<<", 2) : fText, stamp.GetUTF16Buffer(),
                      stamp.CharCount());
    fDigits[0] = L'1';
    PutEnd();
  }

  int32 Counter() const { return fCounter; }
  const UTF16TextChar* Text() const { return fText; }
  int32 Length() const { return static_cast<int32>(fEnd - fText); }

  void Increment() {
    ++fCounter;
    int32 k = fLength - 1;
    while (k >= 0 && fDigits[k] == L'9') fDigits[k--] = L'0';
    if (k >= 0) {
      ++fDigits[k];
      return;
    }
    fDigits[0] = L'1';  // all nines: one digit more
    fDigits[fLength++] = L'0';
    PutEnd();
  }
  void Tenfold() {
    fCounter *= 10;
    fDigits[fLength++] = L'0';
    PutEnd();
  }
  // Down to the counter's tenth; it has two digits or more.
  void DropLastDigit() {
    fCounter /= 10;
    --fLength;
    PutEnd();
  }

 private:
  void PutEnd() {
    fEnd = PutText(fDigits + fLength, L".eps", 4);
    if (fPlaceholder) fEnd = PutText(fEnd, L">>", 2);
  }

  // "<<", "eqn-" + 14 digits + "_", at most 10 digits, ".eps", ">>".
  UTF16TextChar fText[64];
  bool fPlaceholder;
  UTF16TextChar* fDigits;
  UTF16TextChar* fEnd;
  int32 fCounter = 1;
  int32 fLength = 1;
};

// An equation closed in the answer, at the place of its counter less one;
// its name and source are made when the table is filled.
struct ClosedEquation {
  int32 body;    // where the body starts in the answer
  int32 length;  // units of the body
};

// The names of the counters 1..count in their order in the table. With one
// stamp for all of them, and "." before every digit, that is the order of
// the counters' digits, a number before those it begins: 1, 10, 100, ...,
// 101, ..., 11, ..., 2, ... So it is walked, not sorted.
class NameWalk {
 public:
  NameWalk(const PMString& stamp, int32 count) : fName(stamp, false), fCount(count) {}

  const EquationName& Name() const { return fName; }
  // On to the next name; there is none after the last.
  void Step() {
    if (fName.Counter() <= fCount / 10) {  // its tenfold comes next
      fName.Tenfold();
      return;
    }
    // Past a last digit 9, or the count, back to the next number with fewer digits.
    while (fName.Counter() % 10 == 9 || fName.Counter() >= fCount) fName.DropLastDigit();
    fName.Increment();  // no carry: the last digit is not 9
  }

 private:
  EquationName fName;
  int32 fCount;
};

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

bool HasSse2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2") != 0;
}

// Over [from, to) eight units a round: to the unit c in the round that
// holds one, else to where fewer than eight are left.
__attribute__((target("sse2"))) const UTF16TextChar* SkipWithSse2(const UTF16TextChar* from,
                                                                  const UTF16TextChar* to,
                                                                  UTF16TextChar c) {
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(c));
  for (; to - from >= 8; from += 8) {
    __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    int found = _mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted));
    if (found != 0) return from + __builtin_ctz(static_cast<unsigned>(found)) / 2;
  }
  return from;
}

// The first unit equal to c in [from, to), or to. The scan reads every
// unit of the answer; processors with SSE2 (all but the oldest) compare
// eight at once.
const UTF16TextChar* FindUnit(const UTF16TextChar* from, const UTF16TextChar* to, UTF16TextChar c) {
  static const bool sse2 = HasSse2();
  if (sse2) from = SkipWithSse2(from, to, c);
  while (from < to && *from != c) ++from;
  return from;
}

// Copies the whole run from i up to the next delimiter at once and answers
// where it ends. The bar is told every kProgressStep-th position within the
// run, so that a long one still moves it, and the run's end.
int32 CopyRun(const UTF16TextChar* text, int32 i, int32 n, UTF16TextChar delimiter,
              PMString& outputText, RangeProgressBar& progress) {
  const int32 end = static_cast<int32>(FindUnit(text + i + 1, text + n, delimiter) - text);
  for (int32 step = (i + kProgressStep) & ~(kProgressStep - 1); step < end; step += kProgressStep)
    progress.SetPosition(step);
  progress.SetPosition(end - 1);
  outputText.Append(text + i, end - i);
  return end;
}

PMString KeyOf(const EquationName& name) {
  PMString key(name.Text(), name.Length());
  key.SetTranslatable(kFalse);
  return key;
}

PMString SourceOf(const ClosedEquation& e, const UTF16TextChar* text) {
  PMString source;
  source.SetTranslatable(kFalse);
  source.Reserve(e.length + 2);
  source.Append(L'$');
  source.Append(text + e.body, e.length);
  source.Append(L'$');
  return source;
}

// Into the table in name order, each entry next to the one before instead
// of searched for down the tree. An empty table takes every name at its
// end; among entries of the caller's the map checks the place, and replaces
// one of the same name.
void FillTable(const std::vector<ClosedEquation>& closed, const PMString& stamp,
               const UTF16TextChar* text, EquationTable& table) {
  const int32 count = static_cast<int32>(closed.size());
  if (count == 0) return;
  const bool onlyOurs = table.empty();
  NameWalk walk(stamp, count);
  EquationTable::iterator next = table.end();  // where the name belongs if none lies in between
  for (int32 k = 0; k < count; ++k) {
    if (k > 0) walk.Step();
    const EquationName& name = walk.Name();
    PMString source = SourceOf(closed[name.Counter() - 1], text);
    if (onlyOurs)
      table.emplace_hint(table.end(), KeyOf(name), std::move(source));
    else
      next = std::next(table.insert_or_assign(next, KeyOf(name), std::move(source)));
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
  std::optional<EquationName> placeholder;  // of the last equation closed
  std::vector<ClosedEquation> closed;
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
    const int32 close = static_cast<int32>(FindUnit(text + i + 2, text + n, delimiter) - text);
    if (close >= n) {
      i += 2;  // never closed: only the opening mark goes
      continue;
    }
    if (placeholder) {
      placeholder->Increment();
    } else {
      if (!time.IsSet()) time = GetCurrentLocalTime();
      stamp = StampOf(time);
      placeholder.emplace(stamp, true);
    }
    outputText.Append(placeholder->Text(), placeholder->Length());
    closed.push_back(ClosedEquation{i + 2, close - (i + 2)});
    i = close + 2;  // the closing delimiter and the character after it
  }
  progress.SetPosition(n);  // the whole answer is through: the bar ends at its maximum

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
