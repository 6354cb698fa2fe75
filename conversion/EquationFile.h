#pragma once
// Equation source files: each equation the conversion takes out of the
// server's answer is written as a small ".tex" file in the Before\ folder.
// The main panel observer offers these as its own operations.
#include <string>

#include "host/Streams.h"
#include "host/Strings.h"

// Writes content ("$" + body + "$") into the file at path as its platform
// code page bytes followed by CR LF, replacing a file of that name. True
// when the whole file was written; false, with no message, when it could
// not be opened (a folder that does not exist) or a write failed.
bool WriteEquationFile(PMString path, PMString content);

// Writes bytes and CR LF from the start of stream, in one write. A null
// stream is left alone.
void WriteStringToStream(IPMStream* stream, std::string bytes);

// The part of WriteEquationFile after the open: writes content and CR LF,
// then closes and releases stream (closing hands the bytes to the file),
// also when writing failed. True when no write failed, the close's included.
bool WriteEquationToStream(IPMStream* stream, const PMString& content);
