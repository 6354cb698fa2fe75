/*
 * Stores a date and time as separate fields exactly as given, without range checks, and returns
 * them with a computed day of the week.
 */
#include "host/Time.h"

void IDTime::SetTime(int32 year, int32 month, int32 day, int32 hour, int32 minute, int32 second) {
  fYear = year;
  fMonth = month;
  fDay = day;
  fHour = hour;
  fMinute = minute;
  fSecond = second;
  fSet = true;
}

bool16 IDTime::GetTime(int32* year, int32* month, int32* day, int32* hour, int32* minute,
                       int32* second, int32* dayOfWeek) const {
  // An unset time leaves the outputs untouched.
  if (!fSet) return kFalse;
  if (year) *year = fYear;
  if (month) *month = fMonth;
  if (day) *day = fDay;
  if (hour) *hour = fHour;
  if (minute) *minute = fMinute;
  if (second) *second = fSecond;
  if (dayOfWeek) {
    // Sakamoto's rule for the Gregorian calendar.
    static const int32 offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count towards the previous year, which puts the leap day last.
    int32 y = fYear - (fMonth < 3 ? 1 : 0);
    int32 m = fMonth >= 1 && fMonth <= 12 ? fMonth : 1;
    // 0 is Sunday. For 1 March 2024 the sum is 2024 + 506 - 20 + 5 + 2 + 1 = 2518, which leaves 5,
    // a Friday.
    int32 w = (y + y / 4 - y / 100 + y / 400 + offsets[m - 1] + fDay) % 7;
    *dayOfWeek = w < 0 ? w + 7 : w;
  }
  return kTrue;
}

bool IDTime::operator==(const IDTime& other) const {
  return fSet == other.fSet && fYear == other.fYear && fMonth == other.fMonth &&
         fDay == other.fDay && fHour == other.fHour && fMinute == other.fMinute &&
         fSecond == other.fSecond;
}
