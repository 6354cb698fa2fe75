#include "conversion/ConversionWorkflow.h"

#include <boost/shared_ptr.hpp>
#include <string>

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
#include "plugin/KelvoID.h"
#include "plugin/KelvoMessages.h"
#include "plugin/iGlobal.h"
#include "selection/IKelvoSuite.h"

namespace {

// Every message of the conversion: one "OK" button, default 1, icon 1.
void Show(const PMString& message) {
  CAlert::ModalAlert(message, PMString(kKelvoOKButtonText), kNullString, kNullString, 1, 1);
}

// A string key, shown as the plug-in's string table gives it.
void ShowKey(const char* key) { Show(PMString(key)); }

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

// One ".tex" file per equation, in table order, named like its placeholder
// but for the extension.
void WriteEquationFiles(const PMString& beforeFolder, const EquationTable& table) {
  for (const auto& entry : table) {
    IDFile placeholder = FileUtils::PMStringToSysFile(Joined(beforeFolder, entry.first));
    PMString baseName = FileUtils::GetBaseFileName(placeholder);
    PMString path = Joined(Joined(beforeFolder, baseName), PMString(".tex"));
    WriteEquationFile(path, entry.second);
  }
}

void Convert(const PMString& beforeFolder) {
  // The file first: a cancel ends everything before the selection is looked at.
  IDFile chosen;
  if (ChooseHmlFile(chosen) != kHmlFileChosen) return;

  ISession* session = GetExecutionContextSession();
  IActiveContext* context = session ? session->GetActiveContext() : nullptr;
  IPMUnknown* selectionManager = context ? context->GetContextSelection(IID_ISELECTIONMANAGER) : nullptr;
  if (!selectionManager) return;

  InterfacePtr<IKelvoSuite> suite(selectionManager, IID_IKELVOSUITE);
  if (!suite) {
    ShowPlatformText(kKelvoSelectFrameMessage);
    return;
  }
  UIDRef frame = UIDRef::gNull;
  int32 index = 0;
  suite->GetTargetFrame(frame, index);
  if (frame == UIDRef::gNull) {
    ShowPlatformText(kKelvoSelectFrameMessage);
    return;
  }

  InterfacePtr<IFrameData> frameData(frame, IID_IFRAMEDATA);
  if (!frameData) return;
  if (frameData->GetTextContentUID() == kInvalidUID) {
    ShowPlatformText(kKelvoNotTextFrameMessage);
    return;
  }

  PMString identity;
  identity.SetTranslatable(kFalse);
  identity.Append(gGlobal.GetMachineID());
  identity.Append(PMString("::"));
  identity.Append(gGlobal.GetClientCode());
  // Both requests carry these bytes. An identity that does not fit is
  // refused rather than cut: a cut one would name another client, or split
  // a double-byte character.
  const std::string identityText = identity.GetPlatformString(PMString::kEncodingPlatform);
  if (identityText.size() >= static_cast<size_t>(kIdentityBufferSize)) {
    ShowKey(kIdentityTooLongKey);
    return;
  }

  const std::string serverAddress = gGlobal.GetServerAddress().GetPlatformString(PMString::kEncodingPlatform);
  const std::string filePath = FileUtils::SysFileToPMString(chosen).GetPlatformString(PMString::kEncodingPlatform);
  PMString answer;
  answer.SetTranslatable(kFalse);
  int32 errorCode = 0;

  RangeProgressBar connection(PMString(kConnectionTitleKey), 0, 3, kTrue, kFalse, nullptr, 0);
  connection.SetTaskText(PMString(kConnectionKey), kTrue);
  connection.SetPosition(1);

  if (!SendConversionRequest(serverAddress.c_str(), identityText.c_str(), filePath.c_str(), answer, errorCode)) {
    if (errorCode == 1) ShowKey(kConnectionFailedKey);
    return;
  }

  connection.SetPosition(2);
  if (answer.Contains(PMString("404 Not Found"), 0) || answer.Contains(PMString("error["), 0)) {
    Show(answer);
    return;
  }

  StatusFields fields;
  SplitStatusLine(answer, fields, L'/');
  PMString outputText;
  outputText.SetTranslatable(kFalse);
  EquationTable table;
  ExtractEquations(answer, outputText, table, L'$');

  // All files are written before the story is touched; they stay whatever
  // happens to the story.
  WriteEquationFiles(beforeFolder, table);

  InterfacePtr<IHierarchy> hierarchy(frame, IID_IHIERARCHY);
  if (!hierarchy || hierarchy->GetChildCount() < 1) return;
  InterfacePtr<IHierarchy> child(hierarchy->QueryChild(0));
  if (!child) return;
  InterfacePtr<ITextColumn> column(child, IID_ITEXTCOLUMN);
  if (!column) return;
  InterfacePtr<ITextModel> textModel(frame.GetDataBase(), column->GetTextModelUID(), IID_ITEXTMODEL);
  if (!textModel) return;
  InterfacePtr<ITextModelCmds> textCmds(textModel, IID_ITEXTMODELCMDS);
  if (!textCmds) return;

  // Made before the old text goes, so that running out of memory here
  // cannot leave a layout selection's frame emptied.
  boost::shared_ptr<WideString> text(new WideString());
  text->Append(WideString(outputText));

  if (index < 0) {
    // A frame picked with the selection tool: all of its story but the
    // end-of-story character makes way for the new text.
    const int32 length = textModel->TotalLength();
    if (length - 1 > 0) {
      InterfacePtr<ICommand> deletion(textCmds->DeleteCmd(0, length - 1, kFalse));
      if (deletion) CmdUtils::ExecuteCommand(deletion);
    }
    index = 0;
  }

  // A text selection gets the text at its start; selected text stays.
  InterfacePtr<ICommand> insertion(textCmds->ReplaceCmd(RangeData(index, index, RangeData::kLeanForward), text, nullptr));
  if (!insertion || CmdUtils::ProcessCommand(insertion) != kSuccess) {
    // Telling the user the conversion is complete would be untrue; the
    // server is not told either, as when the story cannot be reached.
    connection.Abort();
    ShowKey(kInsertFailedKey);
    return;
  }

  connection.SetPosition(3);
  connection.Abort();
  ShowKey(kCompleteConversionKey);

  PMString endMessage;
  endMessage.SetCString(identityText.c_str(), PMString::kEncodingPlatform);
  for (const PMString& field : fields) {
    if (field.IsEmpty()) continue;
    endMessage.Append(PMString("/"));
    endMessage.Append(field);
  }
  endMessage.SetTranslatable(kFalse);
  const std::string endMessageBytes = endMessage.GetPlatformString(PMString::kEncodingPlatform);

  errorCode = 0;
  if (!SendCompletionNotice(serverAddress.c_str(), identityText.c_str(), endMessageBytes.c_str(), answer, errorCode) &&
      errorCode == 1)
    ShowKey(kConnectionFailedKey);
}

}  // namespace

void RunConversion(const PMString& beforeFolder) {
  // Runs inside the host's notification: nothing may leave. Whatever was
  // acquired is released on the way out.
  try {
    Convert(beforeFolder);
  } catch (...) {
  }
}
