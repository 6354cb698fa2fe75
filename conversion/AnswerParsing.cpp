#include "conversion/AnswerParsing.h"

#include <windows.h>

#include <vector>

#include "conversion/EquationOrder.h"
#include "host/Alerts.h"
#include "plugin/KelvoID.h"

namespace {

constexpr UTF16TextChar kOpeningMarkSecond = L'1';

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

// Writes placeholders: "<<" + "eqn-" year month day hour minute second
// "_" counter ".eps" + ">>", each number in plain decimal. The part up to
// the "_" changes once a second at most, so it is kept between equations.
class PlaceholderWriter {
public:
    // Writes the placeholder at buffer (room for 64 units) and returns its
    // length; stampLength gets the length of the name up to and including
    // the "_".
    int32 Write(UTF16TextChar* buffer, const IDTime& time, int32 counter, int32& stampLength) {
        if (fPrefixLength == 0 || time != fTime) SetTime(time);
        UTF16TextChar* p = buffer;
        for (int32 k = 0; k < fPrefixLength; ++k) *p++ = fPrefix[k];
        stampLength = fPrefixLength - 2;
        p = PutNumber(p, counter);
        for (UTF16TextChar c : {L'.', L'e', L'p', L's', L'>', L'>'}) *p++ = c;
        return static_cast<int32>(p - buffer);
    }

private:
    // The fields keep their presets when the time cannot be read.
    void SetTime(const IDTime& time) {
        fTime = time;
        int32 year = 1974, month = 1, day = 1, hour = 0, minute = 0, second = 1, dayOfWeek = 0;
        time.GetTime(&year, &month, &day, &hour, &minute, &second, &dayOfWeek);
        UTF16TextChar* p = fPrefix;
        for (UTF16TextChar c : {L'<', L'<', L'e', L'q', L'n', L'-'}) *p++ = c;
        for (int32 field : {year, month, day, hour, minute, second}) p = PutNumber(p, field);
        *p++ = L'_';
        fPrefixLength = static_cast<int32>(p - fPrefix);
    }

    IDTime fTime;
    UTF16TextChar fPrefix[80];
    int32 fPrefixLength = 0;
};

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

void ExtractEquations(const PMString& answer, PMString& outputText, EquationTable& table, UTF16TextChar delimiter) {
    const int32 n = answer.CharCount();
    const UTF16TextChar* text = answer.GetUTF16Buffer();
    RangeProgressBar progress(PMString(kInsertBuildTitleKey), 0, n, kTrue, kFalse, nullptr, 0);
    progress.SetTaskText(PMString(kInsertBuildTaskKey), kTrue);
    // Placeholders are longer than the marks they replace; room for that
    // spares a copy of the whole text when the answer holds many equations.
    outputText.Reserve(outputText.CharCount() + n + n / 8);

    // The table is filled at the end, in name order (see EquationOrder.h);
    // equations closed meanwhile wait here.
    PendingEquations pending;
    PlaceholderWriter placeholders;

    int32 counter = 1;
    int32 i = 0;
    while (i < n) {
        progress.SetPosition(i);
        if (text[i] != delimiter) {
            // Copy the whole run up to the next delimiter at once; the bar
            // still sees every position of it.
            int32 end = i + 1;
            while (end < n && text[end] != delimiter) progress.SetPosition(end++);
            outputText.Append(text + i, end - i);
            i = end;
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
        PMString source;
        source.SetTranslatable(kFalse);
        source.Reserve(close - i);
        source.Append(L'$');
        source.Append(text + i + 2, close - (i + 2));
        source.Append(L'$');

        UTF16TextChar placeholder[96];
        int32 stampLength = 0;
        int32 length = placeholders.Write(placeholder, GetCurrentLocalTime(), counter, stampLength);
        outputText.Append(placeholder, length);
        PMString name(placeholder + 2, length - 4);
        name.SetTranslatable(kFalse);
        pending.push_back(PendingEquation{std::move(name), std::move(source), stampLength, counter});
        ++counter;
        i = close + 2;  // the closing delimiter and the character after it
    }
    InsertInNameOrder(pending, table);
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
