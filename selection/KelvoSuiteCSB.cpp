#include "selection/KelvoSuiteCSB.h"

#include "host/Selection.h"

KelvoSuiteCSB::KelvoSuiteCSB(IPMUnknown* boss) : CPMUnknown<IKelvoSuite>(boss) {}
KelvoSuiteCSB::~KelvoSuiteCSB() {}

bool16 KelvoSuiteCSB::GetTargetFrame(UIDRef&, int32&) { return kFalse; }

KelvoSuiteLayoutCSB::KelvoSuiteLayoutCSB(IPMUnknown* boss) : KelvoSuiteCSB(boss) {}

// Any single page item is the answer; whether it holds text is the caller's
// question.
bool16 KelvoSuiteLayoutCSB::GetTargetFrame(UIDRef& frame, int32& index) {
  InterfacePtr<ILayoutTarget> target(this, IID_ILAYOUTTARGET);
  if (!target) return kTrue;  // a boss without its target ends the search
  const UIDList items = target->GetItemList(ILayoutTarget::kStripNestedItems, 0);
  if (items.Length() == 0) return kFalse;
  frame = items.Length() == 1 ? items.GetRef(0) : UIDRef::gNull;
  index = -1;
  return kTrue;
}

KelvoSuiteTextCSB::KelvoSuiteTextCSB(IPMUnknown* boss) : KelvoSuiteCSB(boss) {}

bool16 KelvoSuiteTextCSB::GetTargetFrame(UIDRef& frame, int32& index) {
  InterfacePtr<ITextTarget> target(this, IID_ITEXTTARGET);
  if (!target) return kTrue;  // a boss without its target ends the search
  RangeData range = target->GetRange();
  range.Check();
  const UIDRef story = target->GetTextModel();
  UIDList frames(story.GetDataBase());
  {
    InterfacePtr<ITextUtils> utils(static_cast<ITextUtils*>(UtilsBoss::QueryUtils(IID_ITEXTUTILS)));
    if (utils) utils->CollectSelectedTextItems(target, nullptr, nullptr, &frames);
  }
  if (frames.Length() == 0) return kFalse;
  if (frames.Length() == 1) {
    frame = frames.GetRef(0);
    index = range.Start();
  } else {
    frame = UIDRef::gNull;
    index = 0;
  }
  return kTrue;
}
