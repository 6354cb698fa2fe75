/*
 * Tells an upload's format from its leading bytes, then passes the whole document and its limits
 * to one reader or refuses it at once. DetectFormat tests the exact signatures before the looser
 * envelope pattern, and what matches nothing counts as XML, so unknown files get their answer from
 * ConvertHml. No state is kept between calls.
 */
#include "DocumentConverter.h"

#include <cctype>

#include "ConvertHwp5.h"
#include "HmlConverter.h"
#include "hwpx/HwpxConverter.h"

namespace kelvo::server {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// "<NAME>" and then a control character no XML text may hold: the
// envelope some copy-protection products wrap a document in.
bool IsEnvelope(std::string_view d) {
  if (d.size() < 3 || d[0] != '<') return false;
  size_t i = 1;
  while (i < d.size() && i < 64 && (std::isalnum(static_cast<unsigned char>(d[i])) || d[i] == '_'))
    ++i;
  // The name has to run straight up to '>': "<?xml" stops at i == 1 and "<HWPML Version" at the
  // blank, so both are left to the XML reader.
  if (i == 1 || i >= d.size() || d[i] != '>') return false;
  // Looks at 64 bytes after the '>' at most; a control character further on does not make the file
  // an envelope.
  for (size_t k = i + 1; k < d.size() && k < i + 65; ++k) {
    unsigned char c = static_cast<unsigned char>(d[k]);
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

}  // namespace

DocumentFormat DetectFormat(std::string_view d) {
  if (d.empty()) return DocumentFormat::Empty;
  if (StartsWith(d, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return DocumentFormat::CompoundFile;
  // A local file header, or the end record of an archive without entries.
  if (StartsWith(d, "PK\x03\x04") || StartsWith(d, "PK\x05\x06")) return DocumentFormat::Zip;
  if (StartsWith(d, "HWP Document File V")) return DocumentFormat::OldHwp;
  if (IsEnvelope(d)) return DocumentFormat::Envelope;
  return DocumentFormat::Xml;
}

Result<Conversion> ConvertDocument(std::string_view document, const ConvertLimits& limits) {
  switch (DetectFormat(document)) {
    case DocumentFormat::CompoundFile:
      return ConvertHwp5(document, limits);
    case DocumentFormat::Zip:
      return ConvertHwpx(document, limits);
    case DocumentFormat::OldHwp:
      return Refused(Refusal::OldHwp,
                     "the file is an HWP 3.x document (signature \"HWP Document File V3\"), a "
                     "format before HWP 5.0; only HWP 5.0, HWPX and HML are read");
    case DocumentFormat::Envelope:
      return Refused(Refusal::Encrypted,
                     "the file is a copy-protection envelope around a document, not the "
                     "document itself");
    // ConvertHml refuses an empty document itself, with Refusal::Empty.
    case DocumentFormat::Empty:
    case DocumentFormat::Xml:
      break;
  }
  return ConvertHml(document, limits);
}

}  // namespace kelvo::server
