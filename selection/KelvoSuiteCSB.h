#pragma once
// The concrete side of the suite, one per selection kind. Each sits on the
// concrete selection boss that carries that kind's target.
#include "selection/IKelvoSuite.h"

// For a selection kind the suite does not serve: never answers.
class KelvoSuiteCSB : public CPMUnknown<IKelvoSuite> {
 public:
  explicit KelvoSuiteCSB(IPMUnknown* boss);
  ~KelvoSuiteCSB() override;
  bool16 GetTargetFrame(UIDRef& frame, int32& index) override;
};

// Page items picked with the selection tool: the one item, index -1.
class KelvoSuiteLayoutCSB : public KelvoSuiteCSB {
 public:
  explicit KelvoSuiteLayoutCSB(IPMUnknown* boss);
  bool16 GetTargetFrame(UIDRef& frame, int32& index) override;
};

// A caret or range in a story: the frame that holds it, at the range's start.
class KelvoSuiteTextCSB : public KelvoSuiteCSB {
 public:
  explicit KelvoSuiteTextCSB(IPMUnknown* boss);
  bool16 GetTargetFrame(UIDRef& frame, int32& index) override;
};
