// The conversion of an upload, whatever its format: told by its first
// bytes, never by its name (extensions lie: HWPX packages named .hwp and
// HWP 5.0 files named .hwpx are common).
#pragma once

#include <string_view>

#include "Conversion.h"

namespace kelvo::server {

enum class DocumentFormat {
  Empty,
  CompoundFile,  // D0 CF 11 E0 A1 B1 1A E1: HWP 5.0 (or another program's compound file)
  Zip,           // "PK": a HWPX package (or another ZIP archive)
  OldHwp,        // "HWP Document File V3.00": the binary format before HWP 5.0
  Envelope,      // "<TAG>" and binary: a copy-protection envelope around a document
  Xml,           // anything else is read as XML: HML, or refused as not XML
};

DocumentFormat DetectFormat(std::string_view document);

// Hands the document to the reader of its format: ConvertHwp5, ConvertHwpx
// or ConvertHml; refuses the older binary format and protected envelopes.
// The limits go to the reader.
Result<Conversion> ConvertDocument(std::string_view document, const ConvertLimits& limits = {});

}  // namespace kelvo::server
