// Reads an HML document into the text part of the plug-in's answer.
#pragma once

#include <string_view>

#include "Conversion.h"

namespace kelvo::server {

// Reads the document with libxml2's parser: no network, no entity
// expansion, no DTD; any encoding its BOM or declaration names. Documents
// that declare a document type are refused: HML never has one, and entity
// definitions are the one way a small upload can make the reader do huge work.
//
// Elements with more attributes than kMaxAttributes, and comments, texts,
// tags or references longer than AttributeScan.h allows, are refused before
// libxml2 reads them (it takes time quadratic in them); the limits end the
// conversion between two nodes (see ConvertLimits).
//
// Controls XML forbids (XmlCharacters.h) are dropped where they stand, with
// a warning on their equation or paragraph; a picture's data is what its
// bytes are (Pictures.h); an IMAGE a generator put outside its PICTURE is
// still that picture's. A document that is not well-formed is refused with
// the line, the column and the text around the place, in both languages.
//
// The text: body paragraphs in order, each ended by CR and starting with
// its head (number or bullet) and a TAB when its shape has one; table rows
// one a line with cells separated by TAB (paragraphs inside a cell by LF);
// notes after the body, each starting with its marker; embedded pictures as
// "[그림 n: n.ext]" with their bytes in `pictures`, others as "[그림 n]";
// text directly inside <TEXT> as well as in <CHAR>; tabs and line breaks
// kept. The result is already safe for the plug-in except for the error
// markers, which BreakErrorMarkers handles on the whole answer.
//
// The parser's events (SAX) carry the conversion: they build no tree, and
// cost about half of a streaming reader's pass. A document they do not take
// through whole and well-formed (a fault, a limit reached, something after
// the root element) is read again by the streaming reader, whose answer is
// given: the two meet the same nodes, but where the reader stops depends on
// how far ahead of its node it has parsed. A conversion told to stop ends
// where it is.
Result<Conversion> ConvertHml(std::string_view document, const ConvertLimits& limits = {});

// The same by the streaming reader alone, for tests that hold the two ways
// to one answer.
Result<Conversion> ConvertHmlByReader(std::string_view document, const ConvertLimits& limits = {});

}  // namespace kelvo::server
