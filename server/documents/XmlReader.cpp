/*
 * Opens libxml2 readers over documents held in memory, keeps the first error reported to a sink
 * and reads attributes of the current element as text or whole numbers. The reader keeps the
 * address of the sink, which must therefore outlive it.
 */
#include "XmlReader.h"

#include <charconv>

namespace kelvo::server {

void ErrorSink::Handle(void* arg, xmlErrorPtr error) {
  auto* self = static_cast<ErrorSink*>(arg);
  // Warnings are passed over, and a message already held stays, so a run of errors leaves the
  // first.
  if (!error || !self->message.empty() || error->level < XML_ERR_ERROR) return;
  std::string m = error->message ? error->message : "unknown error";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  self->message = m + " (line " + std::to_string(error->line) + ")";
}

void InitXml() {
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
}

Reader OpenReader(std::string_view doc, int options, ErrorSink& errors) {
  Reader r(xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, options));
  if (r) xmlTextReaderSetStructuredErrorHandler(r.get(), &ErrorSink::Handle, &errors);
  return r;
}

std::string AttributeText(xmlTextReader* r, const char* name) {
  XmlString v(xmlTextReaderGetAttribute(r, BAD_CAST name));
  return v ? std::string(reinterpret_cast<const char*>(v.get())) : std::string();
}

int IntAttribute(xmlTextReader* r, const char* name, int fallback) {
  std::string v = AttributeText(r, name);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // "12px" parses as 12 but stops short of the text's end, which gives the fallback.
  return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : fallback;
}

}  // namespace kelvo::server
