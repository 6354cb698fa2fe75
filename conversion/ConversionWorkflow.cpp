#include "conversion/ConversionWorkflow.h"

#include <windows.h>

#include <boost/shared_ptr.hpp>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/AnswerParsing.h"
#include "conversion/EquationFile.h"
#include "conversion/HmlFileChoice.h"
#include "host/Alerts.h"
#include "host/Documents.h"
#include "host/Files.h"
#include "host/ObjectModel.h"
#include "host/Selection.h"
#include "host/Text.h"
#include "http/ConversionService.h"
#include "base/KelvoID.h"
#include "base/KelvoMessages.h"
#include "base/iGlobal.h"
#include "selection/IKelvoSuite.h"

namespace {

// The longest piece of a server's error page shown in an alert.
constexpr int32 kShownErrorLine = 200;
constexpr uint64 kMegabyte = 1024 * 1024;

// Every message of the conversion: one "OK" button, default 1, icon 1.
void Show(const PMString& message) {
  CAlert::ModalAlert(message, PMString(kKelvoOKButtonText), kNullString, kNullString, 1, 1);
}

// A string key, shown as the plug-in's string table gives it.
void ShowKey(const char* key) { Show(PMString(key)); }

// A string key whose text names something: its "^1" becomes detail.
void ShowKey(const char* key, const PMString& detail) {
  PMString text(key);
  text.Translate();
  std::wstring shown = text.GetWString();
  const size_t at = shown.find(L"^1");
  if (at != std::wstring::npos) shown.replace(at, 2, detail.GetWString());
  PMString message(shown);
  message.SetTranslatable(kFalse);
  Show(message);
}

PMString Literal(const std::wstring& text) {
  PMString literal(text);
  literal.SetTranslatable(kFalse);
  return literal;
}

// One of the Korean messages, kept as CP949 bytes.
void ShowPlatformText(const char* bytes) {
  PMString message;
  message.SetCString(bytes, PMString::kEncodingPlatform);
  message.SetTranslatable(kFalse);
  Show(message);
}

PMString Joined(const PMString& first, const PMString& second) {
  PMString joined(first);
  joined.Append(second);
  joined.SetTranslatable(kFalse);
  return joined;
}

// The frame the text goes into and where: -1 for the whole frame.
struct Target {
  UIDRef frame = UIDRef::gNull;
  int32 index = 0;
};

// The selected text frame, or false (with its message, where the user is
// owed one) when there is none.
bool FindTarget(Target& target) {
  ISession* session = GetExecutionContextSession();
  IActiveContext* context = session ? session->GetActiveContext() : nullptr;
  IPMUnknown* selectionManager =
      context ? context->GetContextSelection(IID_ISELECTIONMANAGER) : nullptr;
  if (!selectionManager) return false;

  InterfacePtr<IKelvoSuite> suite(selectionManager, IID_IKELVOSUITE);
  if (suite) suite->GetTargetFrame(target.frame, target.index);
  if (target.frame == UIDRef::gNull) {
    ShowPlatformText(kKelvoSelectFrameMessage);
    return false;
  }
  InterfacePtr<IFrameData> frameData(target.frame, IID_IFRAMEDATA);
  if (!frameData) return false;
  if (frameData->GetTextContentUID() == kInvalidUID) {
    ShowPlatformText(kKelvoNotTextFrameMessage);
    return false;
  }
  return true;
}

// What both requests carry: the server, this client's identity, the
// time-out and the largest answer taken.
struct Exchange {
  std::string server;
  std::string identity;
  uint32 timeoutSeconds = 0;
  uint64 maxAnswerBytes = 0;
};

// Both requests carry the identity's bytes. One that does not fit is
// refused rather than cut: a cut one would name another client, or split a
// double-byte character.
bool PrepareExchange(Exchange& exchange) {
  PMString identity;
  identity.SetTranslatable(kFalse);
  identity.Append(gGlobal.GetMachineID());
  identity.Append(PMString("::"));
  identity.Append(gGlobal.GetClientCode());
  exchange.identity = identity.GetPlatformString(PMString::kEncodingPlatform);
  if (exchange.identity.size() >= static_cast<size_t>(kIdentityBufferSize)) {
    ShowKey(kIdentityTooLongKey);
    return false;
  }
  exchange.server = gGlobal.GetServerAddress().GetPlatformString(PMString::kEncodingPlatform);
  exchange.timeoutSeconds = gGlobal.GetTimeoutSeconds();
  exchange.maxAnswerBytes = uint64{gGlobal.GetMaxAnswerMB()} * kMegabyte;
  return true;
}

PMString Seconds(uint32 seconds) { return Literal(std::to_wstring(seconds)); }

// A size as the alerts name it: "150 MB", or "64.1 MB" rounded up to a
// tenth, so that a size just past a limit never reads as the limit itself.
PMString Megabytes(uint64 bytes) {
  const uint64 whole = bytes / kMegabyte;
  if (bytes % kMegabyte == 0) return Literal(std::to_wstring(whole) + L" MB");
  const uint64 tenths = (bytes * 10 + kMegabyte - 1) / kMegabyte;
  return Literal(std::to_wstring(tenths / 10) + L"." + std::to_wstring(tenths % 10) + L" MB");
}

// The alert for an answer that did not fit memory, naming its size.
void ShowOutOfMemory(uint64 bytes) { ShowKey(kAnswerOutOfMemoryKey, Megabytes(bytes)); }

// The message for a call that failed before any answer counted.
void ShowFailure(const ServiceReport& report, const Exchange& exchange, const PMString& file) {
  switch (report.failure) {
    case kClientTimedOut:
      ShowKey(kTimedOutKey, Seconds(exchange.timeoutSeconds));
      break;
    case kClientBrokenAnswer:
      ShowKey(kBrokenAnswerKey);
      break;
    case kClientFileUnreadable:
      ShowKey(kFileUnreadableKey, file);
      break;
    case kClientFileTooLarge:
      ShowKey(kFileTooLargeKey, file);
      break;
    case kClientAnswerTooLarge:
      if (report.lengthDeclared)
        ShowKey(kAnswerTooLargeKey, Megabytes(report.answerBytes));
      else
        ShowKey(kAnswerOverLimitKey, Megabytes(exchange.maxAnswerBytes));
      break;
    case kClientOutOfMemory:
      ShowOutOfMemory(report.answerBytes);
      break;
    default:
      ShowKey(kConnectionFailedKey);
      break;
  }
}

// Uploads the chosen file; false (the user told) when no whole answer came.
bool Upload(const Exchange& exchange, const IDFile& chosen, PMString& answer,
            ServiceReport& report) {
  const PMString file = FileUtils::SysFileToPMString(chosen);
  const std::string path = file.GetPlatformString(PMString::kEncodingPlatform);
  int32 errorCode = 0;
  if (SendConversionRequest(exchange.server.c_str(), exchange.identity.c_str(), path.c_str(),
                            answer, errorCode, &report, exchange.timeoutSeconds,
                            exchange.maxAnswerBytes))
    return true;
  if (errorCode == 1) ShowFailure(report, exchange, Literal(file.GetWString()));
  return false;
}

// A line of an error page as a reader sees it: without its markup and the
// blanks around it, and at most kShownErrorLine long. The page is read
// where it lies: it may be as large as an answer.
std::wstring TextOfLine(std::wstring_view line) {
  std::wstring text;
  bool inTag = false;
  for (wchar_t c : line) {
    if (c == L'<')
      inTag = true;
    else if (c == L'>')
      inTag = false;
    else if (!inTag && !(text.empty() && (c == L' ' || c == L'\t')))
      text += c;
    if (text.size() > static_cast<size_t>(kShownErrorLine)) break;
  }
  const size_t last = text.find_last_not_of(L" \t");
  text.erase(last == std::wstring::npos ? 0 : last + 1);
  return text.substr(0, kShownErrorLine);
}

// "500", or "500: " and the first line of the page that holds text, cut to
// a length an alert can show.
PMString StatusDetail(uint32 status, const PMString& answer) {
  std::wstring detail = std::to_wstring(status);
  const std::wstring_view page(answer.GetUTF16Buffer(), static_cast<size_t>(answer.CharCount()));
  for (size_t start = 0; start < page.size();) {
    size_t end = page.find_first_of(L"\r\n", start);
    if (end == std::wstring_view::npos) end = page.size();
    const std::wstring line = TextOfLine(page.substr(start, end - start));
    if (!line.empty()) {
      detail += L": " + line;
      break;
    }
    start = end + 1;
  }
  return Literal(detail);
}

// The answer is used only when the server says it converted the document.
// Its own error marks come first, shown as the server wrote them.
bool AnswerIsUsable(const PMString& answer, uint32 status) {
  if (answer.Contains(PMString("404 Not Found"), 0) || answer.Contains(PMString("error["), 0)) {
    Show(answer);
    return false;
  }
  if (status < 200 || status > 299) {
    ShowKey(kServerErrorKey, StatusDetail(status, answer));
    return false;
  }
  if (answer.IsEmpty()) {
    ShowKey(kEmptyAnswerKey);
    return false;
  }
  return true;
}

// Where an equation's ".tex" file goes: named like its placeholder but for
// the extension.
PMString TexPath(const PMString& beforeFolder, const PMString& name) {
  IDFile placeholder = FileUtils::PMStringToSysFile(Joined(beforeFolder, name));
  PMString baseName = FileUtils::GetBaseFileName(placeholder);
  return Joined(Joined(beforeFolder, baseName), PMString(".tex"));
}

bool AnyNameTaken(const PMString& beforeFolder, const EquationTable& table) {
  for (const auto& entry : table)
    if (FileUtils::DoesFileExist(FileUtils::PMStringToSysFile(TexPath(beforeFolder, entry.first))))
      return true;
  return false;
}

// The text to insert and its equations, under names no file in the folder
// has yet: while one is taken (a conversion earlier in the same second), the
// whole conversion moves on by a second, so its counters still run 1..n.
void ExtractUnderFreeNames(const PMString& answer, const PMString& beforeFolder,
                           PMString& outputText, EquationTable& table) {
  IDTime stamp;
  ExtractEquations(answer, outputText, table, L'$', &stamp);
  while (!table.empty() && AnyNameTaken(beforeFolder, table)) {
    stamp = NextSecond(stamp);
    if (!stamp.IsSet())
      return;  // no later time to be had: the files replace nothing but what is taken
    outputText.Clear();
    table.clear();
    ExtractEquations(answer, outputText, table, L'$', &stamp);
  }
}

// The work folders may have been taken away since the panel made them.
void RemakeWorkFolders(const PMString& beforeFolder, const PMString& afterFolder) {
  for (const PMString* folder : {&beforeFolder, &afterFolder})
    if (!folder->IsEmpty() && !FileUtils::IsDirectory(*folder))
      FileUtils::CreateFolderIfNeeded(*folder, kTrue);
}

void RemoveFiles(const std::vector<PMString>& paths) {
  for (const PMString& path : paths) DeleteFileW(path.GetWString().c_str());
}

// Every ".tex" file on disk before the document changes, or none of them:
// the first that cannot be written takes back those written before it.
// written: the files' paths.
bool WriteEquationFiles(const PMString& beforeFolder, const EquationTable& table,
                        std::vector<PMString>& written) {
  for (const auto& entry : table) {
    const PMString path = TexPath(beforeFolder, entry.first);
    if (!WriteEquationFile(path, entry.second)) {
      RemoveFiles(written);
      DeleteFileW(path.GetWString().c_str());  // a part of it may be there
      ShowKey(kEquationFilesFailedKey,
              beforeFolder.IsEmpty() ? Literal(L".") : Literal(beforeFolder.GetWString()));
      return false;
    }
    written.push_back(path);
  }
  return true;
}

// The story's text model and its commands, reached from the frame.
struct Story {
  InterfacePtr<IHierarchy> hierarchy;
  InterfacePtr<IHierarchy> child;
  InterfacePtr<ITextColumn> column;
  InterfacePtr<ITextModel> model;
  InterfacePtr<ITextModelCmds> commands;
};

bool ReachStory(const UIDRef& frame, Story& story) {
  story.hierarchy = InterfacePtr<IHierarchy>(frame, IID_IHIERARCHY);
  if (!story.hierarchy || story.hierarchy->GetChildCount() < 1) return false;
  story.child.reset(story.hierarchy->QueryChild(0));
  if (!story.child) return false;
  story.column = InterfacePtr<ITextColumn>(story.child, IID_ITEXTCOLUMN);
  if (!story.column) return false;
  story.model = InterfacePtr<ITextModel>(frame.GetDataBase(), story.column->GetTextModelUID(),
                                         IID_ITEXTMODEL);
  if (!story.model) return false;
  story.commands = InterfacePtr<ITextModelCmds>(story.model, IID_ITEXTMODELCMDS);
  return story.commands != nullptr;
}

// Puts the text in; the command's error when the insertion could not be
// done, the story then as it was.
ErrorCode InsertText(Story& story, int32 index, const boost::shared_ptr<WideString>& text) {
  RangeData range(index, index, RangeData::kLeanForward);
  if (index < 0) {
    // A frame picked with the selection tool: all of its story but the
    // end-of-story character makes way for the new text, in the same
    // command, so that a failure leaves the old text.
    const int32 length = story.model->TotalLength();
    range = RangeData(0, length - 1 > 0 ? length - 1 : 0, RangeData::kLeanForward);
  }
  // A text selection gets the text at its start; selected text stays.
  InterfacePtr<ICommand> insertion(story.commands->ReplaceCmd(range, text, nullptr));
  return insertion ? CmdUtils::ProcessCommand(insertion) : kFailure;
}

// Tells the server the conversion is done: the identity, then "/" and each
// status field that is not empty.
void SendNotice(const Exchange& exchange, const StatusFields& fields) {
  PMString endMessage;
  endMessage.SetCString(exchange.identity.c_str(), PMString::kEncodingPlatform);
  for (const PMString& field : fields) {
    if (field.IsEmpty()) continue;
    endMessage.Append(PMString("/"));
    endMessage.Append(field);
  }
  endMessage.SetTranslatable(kFalse);
  const std::string endMessageBytes = endMessage.GetPlatformString(PMString::kEncodingPlatform);

  int32 errorCode = 0;
  ServiceReport report;
  PMString answer;
  answer.SetTranslatable(kFalse);
  if (SendCompletionNotice(exchange.server.c_str(), exchange.identity.c_str(),
                           endMessageBytes.c_str(), answer, errorCode, &report,
                           exchange.timeoutSeconds, exchange.maxAnswerBytes) ||
      errorCode != 1)
    return;
  // The text stays in: it is what the user asked for; only the server's
  // record of it is missing.
  if (report.failure == kClientTimedOut)
    ShowKey(kNoticeTimedOutKey, Seconds(exchange.timeoutSeconds));
  else
    ShowKey(kConnectionFailedKey);
}

// From a usable answer to the changed story: the text and its equations
// made first, then the equation files, then the text put in; false when the
// document was left as it was. The answer's memory is let go of once it has
// been taken apart: inserting the text needs about as much again.
bool PutIntoStory(PMString& answer, uint64 answerBytes, const Target& target,
                  const PMString& beforeFolder, const PMString& afterFolder,
                  RangeProgressBar& connection) {
  EquationTable table;
  boost::shared_ptr<WideString> text;
  RemakeWorkFolders(beforeFolder, afterFolder);
  try {
    PMString outputText;
    outputText.SetTranslatable(kFalse);
    ExtractUnderFreeNames(answer, beforeFolder, outputText, table);
    answer = PMString();
    text.reset(new WideString(outputText));
  } catch (const std::bad_alloc&) {
    // Running out here leaves nothing behind: no file is written yet.
    connection.Abort();
    ShowOutOfMemory(answerBytes);
    return false;
  }
  std::vector<PMString> written;
  if (!WriteEquationFiles(beforeFolder, table, written)) return false;

  // The files stay whatever happens to the story, but for a story that
  // memory could not hold: then the conversion as a whole did not fit.
  Story story;
  if (!ReachStory(target.frame, story)) return false;
  const ErrorCode inserted = InsertText(story, target.index, text);
  if (inserted != kSuccess) {
    // Telling the user the conversion is complete would be untrue; the
    // server is not told either, as when the story cannot be reached.
    connection.Abort();
    if (inserted == kOutOfMemoryError) {
      RemoveFiles(written);
      ShowOutOfMemory(answerBytes);
    } else {
      ShowKey(kInsertFailedKey);
    }
    return false;
  }
  return true;
}

void Convert(const PMString& beforeFolder, const PMString& afterFolder) {
  // The file first: a cancel ends everything before the selection is looked at.
  IDFile chosen;
  if (ChooseHmlFile(chosen) != kHmlFileChosen) return;
  Target target;
  if (!FindTarget(target)) return;
  Exchange exchange;
  if (!PrepareExchange(exchange)) return;

  RangeProgressBar connection(PMString(kConnectionTitleKey), 0, 3, kTrue, kFalse, nullptr, 0);
  connection.SetTaskText(PMString(kConnectionKey), kTrue);
  connection.SetPosition(1);
  PMString answer;
  answer.SetTranslatable(kFalse);
  ServiceReport report;
  if (!Upload(exchange, chosen, answer, report)) return;

  connection.SetPosition(2);
  if (!AnswerIsUsable(answer, report.status)) return;
  StatusFields fields;
  SplitStatusLine(answer, fields, L'/');
  if (!PutIntoStory(answer, report.answerBytes, target, beforeFolder, afterFolder, connection))
    return;

  connection.SetPosition(3);
  connection.Abort();
  ShowKey(kCompleteConversionKey);
  SendNotice(exchange, fields);
}

}  // namespace

void RunConversion(const PMString& beforeFolder, const PMString& afterFolder) {
  // Runs inside the host's notification: nothing may leave. Whatever was
  // acquired is released on the way out.
  try {
    Convert(beforeFolder, afterFolder);
  } catch (const std::bad_alloc&) {
    // Out of memory outside the answer's own steps: still said, if there is
    // memory enough for the alert.
    try {
      ShowKey(kOutOfMemoryKey);
    } catch (...) {
    }
  } catch (...) {
  }
}
