#pragma once
// How the headless host's open-file dialog is answered. It has no window: it
// reports what it would show as a "dialog" host event (kind "open-file",
// title, filters with their names and extensions, answer) and takes its
// answer from a queue that the host application or a test fills beforehand.
// An empty queue answers as a cancel.
#include <vector>

#include "host/Strings.h"
#include "host/api.h"

namespace host {

class HOST_API OpenFileDialogAnswers {
 public:
  // The next dialog confirms this file (made a full path, as a real
  // dialog gives it).
  static void QueueFile(const PMString& path);
  // The next dialog confirms these files, in order (none: a cancel).
  static void QueueFiles(const std::vector<PMString>& paths);
  // The next dialog is cancelled.
  static void QueueCancel();
  static size_t Pending();
  static void Clear();

  // While false, the host cannot create its open-file dialog, as when it
  // has none to offer: the boss answers no interface.
  static void SetAvailable(bool available);
};

}  // namespace host
