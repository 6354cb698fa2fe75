/*
 * Writes UTF-8 text to standard output or standard error and turns host events into lines, alert
 * boxes and a progress bar. EventPrinter registers Print as a listener when it is built and
 * unregisters it when it goes; Print passes alerts and progress to their own methods and builds
 * the text of the other kinds it shows itself. The bar stays on standard error without a line end,
 * so fBarOpen records that the cursor still stands on it and later output ends that line first.
 * Boxes are measured in terminal columns, not bytes.
 */
#include "Terminal.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "host/Strings.h"

namespace app {

namespace {

void Write(DWORD which, const std::string& utf8) {
  HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || !h) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console, so it picks the route: a console gets UTF-16
  // characters, while a redirected file or pipe gets the UTF-8 bytes unchanged.
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = PMString::FromUtf8(utf8).GetWString();
    DWORD wrote = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
    return;
  }
  DWORD wrote = 0;
  WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &wrote, nullptr);
}

bool IsWide(unsigned c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6);
}

std::vector<std::string> SplitLines(const std::string& text) {
  // Starting with one empty line means the result is never empty: "" gives one line, "a\r\nb" two,
  // and "a\n" gives "a" and an empty line.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  return lines;
}

std::string Pad(const std::string& s, size_t width) {
  size_t w = DisplayWidth(s);
  // The comparison comes first because the sizes are unsigned: a text wider than width would
  // otherwise wrap to a huge count.
  return s + std::string(w < width ? width - w : 0, ' ');
}

std::string Field(const host::HostEvent& e, const char* name) {
  const host::EventValue* v = e.Find(name);
  if (!v || v->IsNull()) return "";
  if (v->GetKind() == host::EventValue::Kind::kString) return v->AsString();
  return v->ToJson();
}

}  // namespace

void Out(const std::string& utf8) { Write(STD_OUTPUT_HANDLE, utf8); }
void Err(const std::string& utf8) { Write(STD_ERROR_HANDLE, utf8); }

size_t DisplayWidth(const std::string& utf8) {
  std::wstring wide = PMString::FromUtf8(utf8).GetWString();
  size_t width = 0;
  for (wchar_t c : wide) {
    if (c >= 0xDC00 && c <= 0xDFFF) continue;  // second half of a pair
    width += IsWide(c) ? 2 : 1;
  }
  return width;
}

EventPrinter::EventPrinter() {
  fListener =
      host::EventRecord::Instance().AddListener([this](const host::HostEvent& e) { Print(e); });
}

// The listener holds this object's address, so it must be removed before the object goes.
EventPrinter::~EventPrinter() {
  host::EventRecord::Instance().RemoveListener(fListener);
  if (fBarOpen) Err("\n");
}

void EventPrinter::Print(const host::HostEvent& e) {
  const std::string& kind = e.Kind();
  if (kind == "alert") return PrintAlert(e);
  if (kind == "progress") return PrintProgress(e);
  if (kind == "error") return;  // the host says it on standard error
  std::string line;
  if (kind == "script") {
    line = "script " + Field(e, "call") + " " + Field(e, "path") + ": " +
           (e.GetBoolean("accepted") ? "accepted" : "refused");
  } else if (kind == "dialog") {
    // Field gives "" for null, so null is tested here to tell a cancelled dialog from an empty
    // answer.
    const host::EventValue* answer = e.Find("answer");
    line = "dialog " + Field(e, "kind") + " \"" + Field(e, "title") +
           "\": " + (answer && !answer->IsNull() ? Field(e, "answer") : std::string("cancelled"));
  } else if (kind == "story") {
    line = "story " + Field(e, "frame") + ":";
    for (const std::string& l : SplitLines(Field(e, "text"))) line += "\n  | " + l;
  } else if (kind == "menu-state") {
    line = "menu " + Field(e, "action") + " " +
           (e.GetBoolean("enabled") ? "enabled " : "disabled") + "  " + Field(e, "menu") + ": " +
           Field(e, "label");
  } else if (kind == "leak") {
    line = "leak: " + Field(e, "what");
  } else if (kind == "plugin") {
    std::string phase = Field(e, "phase");
    if (phase == "load")
      line = "plug-in " + Field(e, "file") + " loaded as " + Field(e, "plugin") + ", " +
             Field(e, "implementations") + " implementations";
    else if (phase == "unload")
      line = "plug-in " + Field(e, "file") + " unloaded";
    else
      line = "plug-in not loaded: " + Field(e, "message");
  } else {
    line = e.ToJson();
  }
  if (fBarOpen) {
    Err("\n");
    fBarOpen = false;
  }
  Out(line + "\n");
}

void EventPrinter::PrintAlert(const host::HostEvent& e) {
  if (fBarOpen) {
    Err("\n");
    fBarOpen = false;
  }
  std::vector<std::string> lines = SplitLines(Field(e, "text"));
  std::string buttons;
  const host::EventValue* list = e.Find("buttons");
  int64 def = e.GetInteger("default");
  if (list && list->GetKind() == host::EventValue::Kind::kArray) {
    // Buttons count from 1: default 2 with OK and Cancel gives "[ OK ] [[ Cancel ]]".
    int64 n = 0;
    for (const host::EventValue& b : list->AsArray()) {
      ++n;
      if (!buttons.empty()) buttons += " ";
      buttons += n == def ? "[[ " + b.AsString() + " ]]" : "[ " + b.AsString() + " ]";
    }
  }
  // Starting from the buttons' width keeps the subtraction that right-aligns them from going below
  // zero.
  size_t width = DisplayWidth(buttons);
  for (const std::string& l : lines) width = std::max(width, DisplayWidth(l));
  std::string rule = "+" + std::string(width + 2, '-') + "+\n";
  std::string box = rule;
  for (const std::string& l : lines) box += "| " + Pad(l, width) + " |\n";
  if (!buttons.empty())
    box += "| " + std::string(width - DisplayWidth(buttons), ' ') + buttons + " |\n";
  box += rule;
  Out(box);
}

void EventPrinter::PrintProgress(const host::HostEvent& e) {
  std::string phase = Field(e, "phase");
  if (phase == "open") {
    if (fBarOpen) Err("\n");
    Err(Field(e, "title") + "\n");
    fBarOpen = false;
    return;
  }
  int64 lo = e.GetInteger("min"), hi = e.GetInteger("max"), value = e.GetInteger("value");
  // With min 10, max 50 and value 20 this is 1000 / 40 = 25 percent, which fills 25 * 30 / 100 = 7
  // cells. An empty range counts as finished, which also avoids dividing by zero.
  int64 percent = hi > lo ? (value - lo) * 100 / (hi - lo) : 100;
  // A value outside the range must not give a negative cell count, for filled and the rest both
  // become string lengths.
  percent = std::max<int64>(0, std::min<int64>(100, percent));
  const int kCells = 30;
  int filled = static_cast<int>(percent * kCells / 100);
  std::string bar = "\r[" + std::string(filled, '#') + std::string(kCells - filled, ' ') + "] " +
                    std::to_string(percent) + "% " + Field(e, "text");
  Err(bar);
  fBarOpen = true;
  if (phase == "close") {
    Err("\n");
    fBarOpen = false;
  }
}

}  // namespace app
