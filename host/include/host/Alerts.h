#pragma once
// What the host shows a person: modal alerts and progress bars. Both are
// host events (the headless host reports them); texts that are string keys
// are shown as the current locale's string table gives them.
#include <climits>

#include "host/Strings.h"
#include "host/Types.h"
#include "host/api.h"

// "No button" (and any empty text) for the alert's button arguments.
extern HOST_API const PMString kNullString;

class HOST_API CAlert {
 public:
  // Shows message with up to three buttons (an empty label is no button)
  // and returns, once dismissed, the number of the button that closed it,
  // counting from 1. Without a person to answer, the default button does.
  static int16 ModalAlert(const PMString& message, const PMString& button1, const PMString& button2,
                          const PMString& button3, int16 defaultButton, int16 icon);
  // The one-button form: "OK", default button 1, icon 1.
  static void InformationAlert(const PMString& message);
};

// A progress window for a task of positions rangeMin..rangeMax, open from
// construction until Abort or destruction.
//
// SetPosition is cheap enough to call once per character: the bar reports a
// position only when it moves the shown bar (one hundredth of the range),
// and the last position when it closes.
class HOST_API RangeProgressBar {
 public:
  RangeProgressBar(const PMString& title, int32 rangeMin, int32 rangeMax, bool16 showNow = kTrue,
                   bool16 cancelable = kFalse, const void* controlData = nullptr, int32 flags = 0);
  ~RangeProgressBar();
  RangeProgressBar(const RangeProgressBar&) = delete;
  RangeProgressBar& operator=(const RangeProgressBar&) = delete;

  void SetTaskText(const PMString& text, bool16 updateNow = kTrue);
  void SetPosition(int32 position) {
    if (position >= fShownLow && position < fShownHigh) {
      fPosition = position;
      return;
    }
    MoveTo(position);
  }
  // The position last set, within the range.
  int32 GetPosition() const;
  // Closes the bar; later calls do nothing.
  void Abort();
  bool16 IsOpen() const { return fOpen ? kTrue : kFalse; }
  // Nobody can cancel the headless host's bars.
  bool16 WasCancelled() const { return kFalse; }

 private:
  void MoveTo(int32 position);
  void Report(const char* phase);
  void ShowBucketOf(int32 position);

  int32 fId;
  PMString fTitle;
  PMString fText;
  bool fHasText = false;
  bool fOpen = true;
  int32 fMin, fMax;
  int32 fPosition;
  int32 fShownPosition;
  // The positions that leave the shown bar as it is: [fShownLow, fShownHigh).
  int32 fShownLow = INT_MIN;
  int32 fShownHigh = INT_MAX;
};
