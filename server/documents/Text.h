// Text helpers of the conversion server: client code page decoding and the
// protective forms that keep the plug-in from misreading document text.
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"
#include "text/Json.h"
#include "text/Utf8.h"

namespace kelvo::server {

// Decodes bytes in the client's code page (the plug-in sends its platform
// code page, 949 on the systems it is written for) to UTF-8. Bytes that do
// not decode become U+FFFD, so nothing a client sends can break the UTF-8
// we store. Refused for an encoding iconv does not know.
Result<std::string> DecodeFromCodePage(std::string_view bytes, const std::string& encoding);

// Appends document text (UTF-8) to an answer: "$" becomes U+FF04 (the plug-in
// drops "$" and the character after it), CR and LF become LF (a line break
// inside the paragraph), other control characters are dropped (a NUL cuts
// the plug-in's read of a chunk).
void AppendDocumentText(std::string& out, std::string_view text);

// Makes one status-line field: "/" becomes U+FF0F, "$" U+FF04, line breaks
// and other control characters a blank.
std::string StatusField(std::string_view text);

// Makes TeX safe between the "$1" marks: any "$" would close the equation
// early, so "\$" and a bare "$" become \text{\textdollar}; line breaks become
// blanks.
std::string EquationTex(std::string_view tex);

// Breaks the texts the plug-in takes for an error answer ("error[" and
// "404 Not Found") wherever they occur in a finished answer. In document
// text "error[" becomes "error" U+FF3B and the blank of "404 Not Found"
// becomes U+3000; inside an equation an empty group "{}" is put in instead,
// which TeX renders as nothing (the translator leaves them: this is the one
// place). One pass, however many there are. Needs AppendDocumentText/EquationTex to have
// run, so that every "$" left in the answer is an equation mark.
void BreakErrorMarkers(std::string& answer);

}  // namespace kelvo::server

namespace kelvo::server {

// The native tree's UTF-8 and JSON writing, for the server's own texts.
using text::JsonString;
using text::Utf8Prefix;

// Whether s is a decimal number of 1 to `most` digits, no sign: 18 fit an
// int64_t (job ids), 9 an int (picture and equation numbers).
bool AllDigits(std::string_view s, size_t most);

}  // namespace kelvo::server
