#pragma once
// The headless host's readable output: host events as a person reads them
// (alerts in a box, progress as a bar on standard error), and its own
// messages. Text is UTF-8; a real Windows console gets it as UTF-16.
#include <string>

#include "runtime/Events.h"

namespace app {

void Out(const std::string& utf8);  // standard output
void Err(const std::string& utf8);  // standard error

// Prints every host event posted while it lives.
class EventPrinter {
 public:
  EventPrinter();
  ~EventPrinter();
  EventPrinter(const EventPrinter&) = delete;
  EventPrinter& operator=(const EventPrinter&) = delete;

 private:
  void Print(const host::HostEvent& event);
  void PrintAlert(const host::HostEvent& event);
  void PrintProgress(const host::HostEvent& event);
  int32 fListener;
  bool fBarOpen = false;
};

// Columns a text takes on a terminal: wide (Hangul, CJK) characters two.
size_t DisplayWidth(const std::string& utf8);

}  // namespace app
