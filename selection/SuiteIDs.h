#pragma once
// The suite's identifiers, until the plug-in's identifier table takes them.
#include "host/ObjectModel.h"

enum : uint32_t {
  IID_IKELVOSUITE = 0x197A00,
  kKelvoSuiteASBImpl = 0x197A01,
  kKelvoSuiteLayoutCSBImpl = 0x197A02,
  kKelvoSuiteTextCSBImpl = 0x197A03,
};
