#pragma once
// The plug-in's selection suite: which frame a conversion goes into, and at
// which text index.
#include "host/Documents.h"
#include "host/ObjectModel.h"
#include "base/KelvoID.h"

class IKelvoSuite : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IKELVOSUITE };
  // frame: the single target page item, or UIDRef::gNull for none or several.
  // index: -1 for a frame picked with the selection tool, the start of the
  // selected text in one frame, 0 for text across several frames.
  // Both are written only when an answer was found; the result says whether
  // some concrete selection answered.
  virtual bool16 GetTargetFrame(UIDRef& frame, int32& index) = 0;
};
