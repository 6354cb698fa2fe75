/*
 * Builds the library's one PlugIn object and gives it the table that ties implementation IDs to
 * their classes. Static initialization builds it before the body of DllMain runs, so the resource
 * file buffer exists when DllMain asks for it through KelvoPlugInObject.
 */
#include "plugin/KelvoPlugIn.h"

#include <iterator>

#include "panel/MainPanelSelectionObserver.h"
#include "plugin/KelvoActionComponent.h"
#include "base/KelvoID.h"
#include "plugin/KelvoStartupShutdown.h"
#include "selection/KelvoSuiteASB.h"
#include "selection/KelvoSuiteCSB.h"

namespace {

// Stays above gPlugIn: statics of one file are initialized in the order they are defined.
const ImplementationEntry kImplementations[] = {
    ImplementationFactory<KelvoActionComponent>::Entry(kKelvoActionComponentImpl),
    ImplementationFactory<KelvoSuiteASB>::Entry(kKelvoSuiteASBImpl),
    ImplementationFactory<KelvoSuiteLayoutCSB>::Entry(kKelvoSuiteLayoutCSBImpl),
    ImplementationFactory<KelvoSuiteTextCSB>::Entry(kKelvoSuiteTextCSBImpl),
    ImplementationFactory<KelvoStartupShutdown>::Entry(kKelvoStartupShutdownImpl),
    ImplementationFactory<MainPanelSelectionObserver>::Entry(kMainPanelSelectionObserverImpl),
};

class KelvoPlugIn : public PlugIn {
 public:
  KelvoPlugIn() {
    SetImplementationList(kImplementations, static_cast<int32>(std::size(kImplementations)));
  }
};

KelvoPlugIn gPlugIn;  // static storage: lives as long as the library

}  // namespace

PlugIn* KelvoPlugInObject() { return &gPlugIn; }
