#pragma once
// The observer behind the plug-in's panel: it makes the work folders when
// it is created, listens to the panel's four buttons and one check box while
// the panel is shown, and turns each press or check-box change into a
// script run or the HML conversion. The conversion and its helpers run as
// its operations; only the conversion reads its state (the Before\ folder).
#include "conversion/AnswerParsing.h"
#include "host/Files.h"
#include "host/Strings.h"
#include "host/Widgets.h"

class MainPanelSelectionObserver : public ActiveSelectionObserver {
 public:
  // On the panel's boss: fills iGlobal and makes <Documents>\Kelvo
  // Transform\Before\ and ...\After\ where they are missing.
  explicit MainPanelSelectionObserver(IPMUnknown* boss);
  ~MainPanelSelectionObserver() override;

  void Update(ClassID theChange, ISubject* theSubject, const PMIID& protocol,
              void* changedBy) override;
  // As the panel is shown: attach to the panel and its five controls, and
  // uncheck the check box without running a script.
  void AutoAttach() override;
  // As the panel is hidden.
  void AutoDetach() override;

  // Sets the check box (or any tri-state widget) of the panel, notifying
  // unless a silent reset was asked for. 0 when set; 1 when the panel
  // control data, the widget or its ITriStateControlData is missing.
  int32 SetCheckBoxState(WidgetID widget, ITriStateControlData::TriState state);

  // The work folders, each ending in "\"; empty when the documents folder
  // was not found.
  const PMString& GetBeforeFolder() const { return fBeforeFolder; }
  const PMString& GetAfterFolder() const { return fAfterFolder; }

  // The conversion and its steps.
  void RunConversion();
  void SplitStatusLine(const PMString& answer, StatusFields& fields, UTF16TextChar separator);
  void ExtractEquations(const PMString& answer, PMString& outputText, EquationTable& table,
                        UTF16TextChar delimiter);
  IDTime GetCurrentLocalTime();
  void WriteEquationFile(PMString path, PMString content);
  int32 ChooseHmlFile(IDFile& file);

 protected:
  void AttachPanelWidget(IPanelControlData* panel, WidgetID widget, const PMIID& protocol);
  void DetachPanelWidget(IPanelControlData* panel, WidgetID widget, const PMIID& protocol);

 private:
  void Dispatch(WidgetID widget, ClassID theChange);

  PMString fBeforeFolder;
  PMString fAfterFolder;
  bool16 fResetFlag;  // the next SetCheckBoxState is silent
};
