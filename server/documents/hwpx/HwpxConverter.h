// Reads a HWPX package (a ZIP of XML parts) into the text part of the
// plug-in's answer, through the same writer as HML.
#pragma once

#include <string_view>

#include "Conversion.h"

namespace kelvo::server {

// The package is opened from memory with libzip; no entry name is ever
// used as a path. Refused: a damaged or truncated archive
// (DamagedPackage), an entry name with "..", an absolute path or a drive,
// or two entries of one name (UnsafeEntry), an encrypted entry or a
// password-protected document (Encrypted), entries that inflate beyond
// InflateBudget of the upload or declare more than it (InflatesTooMuch), a
// ZIP archive that is no HWPX package (NotHwpx: its mimetype entry names
// another type, or it has neither a mimetype nor the parts of one).
//
// Read: the sections in the order of Contents/content.hpf's spine (the
// section files' numeric order when the package lists none), each
// streamed; Contents/header.xml for the paragraph heads; the pictures'
// bytes from the entries the manifest names. Master pages, headers and
// footers are not document text.
// The limits end it as they end ConvertHml (the writer checks them).
Result<Conversion> ConvertHwpx(std::string_view document, const ConvertLimits& limits = {});

}  // namespace kelvo::server
