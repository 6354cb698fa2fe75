#pragma once
// The whole conversion behind the panel's conversion button: the HML file
// chosen, the target frame found, the file uploaded, the answer checked, its
// equations written as ".tex" files, the text put into the frame's story,
// the user told and the server notified. The main panel observer's own
// RunConversion calls this with its "Before\" folder.
#include "host/Strings.h"
#include "host/Types.h"

// The client identity travels as at most this many platform bytes and a
// terminator; a longer one is refused before anything is sent.
constexpr int32 kIdentityBufferSize = 256;

// Runs one conversion to its end, synchronously. beforeFolder is the work
// folder the ".tex" files go into, ending in a separator, or "" when the
// documents folder was not found (then the files get bare names);
// afterFolder is its sibling. Either is made again, with its parents, when
// it has gone since the panel made it. Every outcome, cancel and failure
// included, ends here; nothing is thrown.
//
// The document changes only after the server's whole answer has arrived
// with a success status and every ".tex" file is on disk; otherwise the
// user is told why and nothing is left behind.
void RunConversion(const PMString& beforeFolder, const PMString& afterFolder = PMString());
