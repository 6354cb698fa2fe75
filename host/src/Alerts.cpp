/*
 * Turns alerts and progress bars into events posted to the EventRecord, so no window is drawn here
 * and no one is waited for. An alert posts its texts and answers at once with its default button.
 * A progress bar posts "open" when built, "task" and "position" as it changes, and "close" once at
 * its end. Texts go through StringTables for display on the way. Failures while an event is built
 * or posted are swallowed, so callers carry on.
 */
#include "host/Alerts.h"

#include <atomic>

#include "runtime/Events.h"
#include "runtime/HostSettings.h"
#include "runtime/StringTables.h"

const PMString kNullString;

namespace {

constexpr int64 kVisibleSteps = 100;

host::EventValue Shown(const PMString& text) {
  return host::EventValue(host::StringTables::Instance().Display(text));
}

// The string key behind a message, so that a reader of the journal can tell
// messages apart whatever the locale: the key itself, or the key whose text
// the message was made from with its "^1" filled in; null for other texts.
host::EventValue KeyOf(const PMString& message) {
  const auto& tables = host::StringTables::Instance();
  const std::string locale = host::HostSettings::Instance().GetLocale();
  // Starts as the message itself, which is already the key when the message is translatable; in
  // the other case KeyOfText fills it in.
  PMString key(message);
  PMString text;
  const bool found = message.IsTranslatable() ? tables.Lookup(locale, message, text)
                                              : tables.KeyOfText(locale, message, key);
  if (!found) return host::EventValue();
  key.SetTranslatable(kFalse);
  return host::EventValue(key);
}

// Atomic, so bars opened on different threads still get different ids.
std::atomic<int32> gNextBar{1};

}  // namespace

int16 CAlert::ModalAlert(const PMString& message, const PMString& button1, const PMString& button2,
                         const PMString& button3, int16 defaultButton, int16 icon) {
  try {
    std::vector<host::EventValue> buttons;
    for (const PMString* b : {&button1, &button2, &button3})
      if (!b->IsEmpty()) buttons.push_back(Shown(*b));
    host::HostEvent event("alert");
    event.Set("text", Shown(message))
        .Set("key", KeyOf(message))
        .Set("buttons", host::EventValue::Array(buttons))
        .Set("default", defaultButton)
        .Set("icon", icon);
    host::EventRecord::Instance().Post(event);
    // The answer is the default button held within the buttons present. With "Yes" and "No" given
    // and a default of 3, the size is 2 and the answer is 2; a default of 0 gives 1.
    if (buttons.empty()) return 1;
    if (defaultButton < 1) return 1;
    return defaultButton > static_cast<int16>(buttons.size()) ? static_cast<int16>(buttons.size())
                                                              : defaultButton;
  } catch (...) {
    return defaultButton > 0 ? defaultButton : 1;
  }
}

void CAlert::InformationAlert(const PMString& message) {
  ModalAlert(message, PMString("OK"), kNullString, kNullString, 1, 1);
}

// A reversed range collapses onto its lower end: 10 to 5 becomes 10 to 10. The raw title stays in
// use if its lookup throws.
RangeProgressBar::RangeProgressBar(const PMString& title, int32 rangeMin, int32 rangeMax,
                                   bool16 showNow, bool16 cancelable, const void* controlData,
                                   int32 flags)
    : fId(gNextBar++),
      fTitle(title),
      fMin(rangeMin),
      fMax(rangeMax < rangeMin ? rangeMin : rangeMax),
      fPosition(rangeMin),
      fShownPosition(rangeMin) {
  try {
    fTitle = host::StringTables::Instance().Display(title);
  } catch (...) {
  }
  ShowBucketOf(fMin);
  Report("open");
}

RangeProgressBar::~RangeProgressBar() { Abort(); }

void RangeProgressBar::SetTaskText(const PMString& text, bool16 updateNow) {
  if (!fOpen) return;
  try {
    fText = host::StringTables::Instance().Display(text);
  } catch (...) {
    return;
  }
  fHasText = true;
  Report("task");
}

int32 RangeProgressBar::GetPosition() const {
  return fPosition < fMin ? fMin : fPosition > fMax ? fMax : fPosition;
}

// Keeps the raw position but reports the clamped one. On a bar from 0 to 10 that shows 10, moving
// to 15 clamps to 10 and posts nothing.
void RangeProgressBar::MoveTo(int32 position) {
  if (!fOpen) return;
  fPosition = position;
  int32 shown = GetPosition();
  ShowBucketOf(shown);
  if (shown == fShownPosition) return;
  fShownPosition = shown;
  Report("position");
}

// Posts a last position not yet reported before "close", so the record ends on the final value.
// The destructor calls this too; fOpen keeps a second call silent.
void RangeProgressBar::Abort() {
  if (!fOpen) return;
  int32 last = GetPosition();
  if (last != fShownPosition) {
    fShownPosition = last;
    Report("position");
  }
  Report("close");
  fOpen = false;
  // Every later position takes the slow path, which sees the bar closed.
  fShownLow = 0;
  fShownHigh = 0;
}

// Sets [fShownLow, fShownHigh) to the positions drawn the same as position:
// the same hundredth of the range. Positions outside the range draw as its
// ends.
void RangeProgressBar::ShowBucketOf(int32 position) {
  int64 range = static_cast<int64>(fMax) - fMin;
  if (range <= 0) {
    fShownLow = INT_MIN;
    fShownHigh = INT_MAX;
    return;
  }
  int64 offset = static_cast<int64>(position) - fMin;
  // For 0 to 1000, position 255 falls in bucket 25. firstOf rounds up, giving 250 and 260, so 250
  // to 259 draw alike. The 64-bit arithmetic keeps wide ranges from overflowing.
  int64 bucket = offset * kVisibleSteps / range;
  auto firstOf = [&](int64 b) { return fMin + (b * range + kVisibleSteps - 1) / kVisibleSteps; };
  fShownLow = bucket <= 0 ? INT_MIN : static_cast<int32>(firstOf(bucket));
  fShownHigh = bucket >= kVisibleSteps ? INT_MAX : static_cast<int32>(firstOf(bucket + 1));
}

// Also runs from the destructor through Abort, so no exception may leave it.
void RangeProgressBar::Report(const char* phase) {
  try {
    host::HostEvent event("progress");
    event.Set("phase", phase)
        .Set("bar", fId)
        .Set("title", host::EventValue(fTitle))
        .Set("min", fMin)
        .Set("max", fMax)
        .Set("text", fHasText ? host::EventValue(fText) : host::EventValue())
        .Set("value", fShownPosition);
    host::EventRecord::Instance().Post(event);
  } catch (...) {
  }
}
