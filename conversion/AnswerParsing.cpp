#include "conversion/AnswerParsing.h"

#include <windows.h>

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

// "eqn-" year month day hour minute second "_" counter ".eps", each number
// in plain decimal. The fields keep their presets when the time cannot be read.
PMString EquationName(const IDTime& time, int32 counter) {
    int32 year = 1974, month = 1, day = 1, hour = 0, minute = 0, second = 1, dayOfWeek = 0;
    time.GetTime(&year, &month, &day, &hour, &minute, &second, &dayOfWeek);
    UTF16TextChar buffer[96];
    UTF16TextChar* p = buffer;
    for (UTF16TextChar c : {L'e', L'q', L'n', L'-'}) *p++ = c;
    for (int32 field : {year, month, day, hour, minute, second}) p = PutNumber(p, field);
    *p++ = L'_';
    p = PutNumber(p, counter);
    for (UTF16TextChar c : {L'.', L'e', L'p', L's'}) *p++ = c;
    PMString name(buffer, static_cast<int32>(p - buffer));
    name.SetTranslatable(kFalse);
    return name;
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

void ExtractEquations(const PMString& answer, PMString& outputText, EquationTable& table, UTF16TextChar delimiter) {
    const int32 n = answer.CharCount();
    const UTF16TextChar* text = answer.GetUTF16Buffer();
    RangeProgressBar progress(PMString(kInsertBuildTitleKey), 0, n, kTrue, kFalse, nullptr, 0);
    progress.SetTaskText(PMString(kInsertBuildTaskKey), kTrue);
    outputText.Reserve(outputText.CharCount() + n);

    int32 counter = 1;
    int32 i = 0;
    while (i < n) {
        progress.SetPosition(i);
        if (text[i] != delimiter) {
            // Copy the whole run up to the next delimiter at once; the bar
            // still sees every position of it.
            int32 end = i + 1;
            while (end < n && text[end] != delimiter) progress.SetPosition(end++);
            outputText.Append(text + i, static_cast<size_t>(end - i));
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
        source.Append(text + i + 2, static_cast<size_t>(close - (i + 2)));
        source.Append(L'$');

        PMString name = EquationName(GetCurrentLocalTime(), counter);
        ++counter;
        outputText.Append(L'<');
        outputText.Append(L'<');
        outputText.Append(name);
        outputText.Append(L'>');
        outputText.Append(L'>');
        table[std::move(name)] = std::move(source);
        i = close + 2;  // the closing delimiter and the character after it
    }
}

IDTime GetCurrentLocalTime() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    IDTime time;
    time.SetTime(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return time;
}
