/*
 * Answers for the whole selection by asking the concrete suites in the integrator's list, last to
 * first, until one returns true.
 */
#include "selection/KelvoSuiteASB.h"

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/ref.hpp>
#include <memory>

#include "host/Selection.h"

KelvoSuiteASB::KelvoSuiteASB(IPMUnknown* boss) : CPMUnknown<IKelvoSuite>(boss) {}
KelvoSuiteASB::~KelvoSuiteASB() {}

bool16 KelvoSuiteASB::GetTargetFrame(UIDRef& frame, int32& index) {
  // The concrete implementations write the caller's own variables.
  boost::function<bool16(IKelvoSuite*)> ask = boost::bind(
      &IKelvoSuite::GetTargetFrame, boost::placeholders::_1, boost::ref(frame), boost::ref(index));

  InterfacePtr<IIntegratorTarget> integrator(this, IID_IINTEGRATORTARGET);
  if (!integrator) return kFalse;
  std::unique_ptr<TargetSuiteCollection> suites(integrator->GetTarget(IID_IKELVOSUITE));
  if (!suites) return kFalse;

  bool16 answered = kFalse;
  // The index is signed so that the loop can end below zero; an empty list is skipped.
  for (int32 i = static_cast<int32>(suites->size()) - 1; i >= 0; --i) {
    IKelvoSuite* suite = static_cast<IKelvoSuite*>((*suites)[i]);
    if (suite && ask(suite)) {
      answered = kTrue;
      break;
    }
  }
  // Suites not reached after an early answer need their release too; the unique_ptr frees only the
  // collection.
  for (IPMUnknown* suite : *suites)
    if (suite) suite->Release();
  return answered;
}
