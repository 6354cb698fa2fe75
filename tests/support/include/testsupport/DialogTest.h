#pragma once
// A fixture for tests that go through the host's open-file dialog: each test
// starts with an empty event record, no queued answers and the dialog
// available, and must let go of every boss it made. Header only; the test
// links host_runtime.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/Dialogs.h"
#include "runtime/Events.h"
#include "runtime/ObjectRuntime.h"

namespace testsupport {

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::EventRecord::Instance().Clear();
    host::OpenFileDialogAnswers::Clear();
    host::OpenFileDialogAnswers::SetAvailable(true);
    fBosses = host::LiveBossCount();
  }
  void TearDown() override {
    EXPECT_EQ(fBosses, host::LiveBossCount()) << host::DescribeHeldReferences();
    host::OpenFileDialogAnswers::Clear();
    host::OpenFileDialogAnswers::SetAvailable(true);
    host::EventRecord::Instance().Clear();
  }
  // The dialogs shown so far.
  static std::vector<host::HostEvent> Shown() {
    return host::EventRecord::Instance().OfKind("dialog");
  }

  int32 fBosses = 0;
};

}  // namespace testsupport
