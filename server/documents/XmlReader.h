// libxml2's streaming reader as every XML reader of the server sets it up:
// no network, no entity expansion, no DTD loading; errors collected rather
// than printed.
#pragma once

#include <libxml/xmlreader.h>

#include <memory>
#include <string>
#include <string_view>

namespace kelvo::server {

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderDeleter>;

struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlFree>;

// The first error libxml2 reports, with its line.
struct ErrorSink {
  std::string message;
  static void Handle(void* arg, xmlErrorPtr error);
};

constexpr int kSafeOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                             XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

// libxml2 sets up its global tables once, before readers run on many threads.
void InitXml();

Reader OpenReader(std::string_view doc, int options, ErrorSink& errors);

// An attribute of the reader's current element ("" when absent), and as an
// int (`fallback` when absent or not a whole decimal number).
std::string AttributeText(xmlTextReader* r, const char* name);
int IntAttribute(xmlTextReader* r, const char* name, int fallback);

}  // namespace kelvo::server
