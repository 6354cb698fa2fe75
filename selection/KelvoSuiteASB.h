#pragma once
// The abstract side of the suite, on the selection manager's boss: asks the
// concrete side of every active selection kind, last to first.
#include "selection/IKelvoSuite.h"

class KelvoSuiteASB : public CPMUnknown<IKelvoSuite> {
 public:
  explicit KelvoSuiteASB(IPMUnknown* boss);
  ~KelvoSuiteASB() override;
  bool16 GetTargetFrame(UIDRef& frame, int32& index) override;
};
