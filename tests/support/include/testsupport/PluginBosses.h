#pragma once
// The plug-in's bosses without Kelvo.pln: its own boss table (the build's
// resources/bosses.txt) loaded under an ID, with the implementations a test
// brings registered, as the host does at load; and the check that a scenario
// left nothing behind. Header only; the test links host_runtime and
// kelvo_testsupport.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "runtime/ObjectRuntime.h"
#include "testsupport/Resources.h"

namespace testsupport {

inline ::testing::AssertionResult RegisterPluginBosses(
    PluginID plugin, std::initializer_list<ImplementationEntry> entries) {
  std::string error;
  if (!host::LoadBossTable(plugin, ResourceText("bosses.txt"), error))
    return ::testing::AssertionFailure() << "boss table: " << error;
  for (const ImplementationEntry& e : entries)
    if (host::RegisterImplementation(plugin, e) != kSuccess)
      return ::testing::AssertionFailure()
             << "implementation 0x" << std::hex << e.id << " not registered";
  return ::testing::AssertionSuccess();
}

// Nothing still held, the plug-ins forgotten, the session ended, and then
// no boss left at all.
inline void ExpectSessionEndsClean(std::initializer_list<PluginID> plugins) {
  EXPECT_EQ(host::DescribeHeldReferences(), "");
  for (PluginID plugin : plugins) host::ForgetPlugin(plugin);
  host::EndSession();
  EXPECT_EQ(host::LiveBossCount(), 0);
}

}  // namespace testsupport
