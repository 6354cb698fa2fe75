#pragma once
// IDTime: a date and time as its calendar fields, in local time.
#include "host/Types.h"
#include "host/api.h"

class HOST_API IDTime {
 public:
  IDTime() = default;

  // Months and days count from 1; hours 0-23.
  void SetTime(int32 year, int32 month, int32 day, int32 hour, int32 minute, int32 second);
  // Fills each output that is not null; dayOfWeek counts from 0 (Sunday).
  // kFalse, with the outputs untouched, for a time that was never set.
  bool16 GetTime(int32* year, int32* month, int32* day, int32* hour, int32* minute, int32* second,
                 int32* dayOfWeek = nullptr) const;
  bool16 IsSet() const { return fSet ? kTrue : kFalse; }

  bool operator==(const IDTime& other) const;
  bool operator!=(const IDTime& other) const { return !(*this == other); }

 private:
  bool fSet = false;
  int32 fYear = 0, fMonth = 0, fDay = 0, fHour = 0, fMinute = 0, fSecond = 0;
};
