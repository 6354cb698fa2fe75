// Turns an HML document into the text part of the plug-in's answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "EquationWarning.h"
#include "Pictures.h"

namespace kelvo::server {

// An equation as the document writes it and as the answer gives it.
struct ConvertedEquation {
  std::string script;
  std::string tex;
};

struct Conversion {
  std::string text;  // paragraphs ended by CR, equations as "$1" TeX "$1"
  int equations = 0;
  std::vector<ConvertedEquation> equationList;  // in the answer's order
  int tables = 0;
  std::vector<Picture> pictures;  // embedded and linked ones, in document order
  int notes = 0;
  // The translator's notes, by equation number in the answer's order.
  std::vector<EquationWarning> warnings;
};

// Why a document cannot be converted, as a kind the server can word for
// the user; `error` below keeps the short technical reason.
enum class Refusal {
  None,
  Empty,              // no bytes at all
  TooLarge,           // beyond what the reader can address
  Unreadable,         // the reader could not be set up on it
  NotWellFormed,      // XML syntax error (a text file that is no XML lands here too)
  NoRootElement,      // XML without any element
  NotHml,             // XML whose root is not <HWPML>
  DocumentType,       // declares a document type
  TooManyAttributes,  // an element with more attributes than any real document has
  Oversized,          // a comment, text, tag or equation far longer than any real document's
  BrokenPicture,      // a picture's data is missing or not valid base64
  AnswerTooLarge,     // the text written passed ConvertLimits::maxText
  Stopped,            // ConvertLimits::stop was set
};

// What bounds one conversion from outside: a flag that stops it, read
// between the document's nodes (and so between its paragraphs and
// equations), and the most text it may write, counted as it is written.
struct ConvertLimits {
  const std::atomic<bool>* stop = nullptr;
  size_t maxText = SIZE_MAX;
};

struct ConversionResult {
  bool ok = false;
  Conversion conversion;
  Refusal refusal = Refusal::None;
  std::string error;  // why the document cannot be converted, for "error[...]"
};

// Reads the document with libxml2's streaming reader: no network, no entity
// expansion, no DTD; any encoding its BOM or declaration names. Documents
// that declare a document type are refused: HML never has one, and entity
// definitions are the one way a small upload can make the reader do huge work.
//
// Elements with more attributes than kMaxAttributes, and comments, texts,
// tags or references longer than AttributeScan.h allows, are refused before
// libxml2 reads them (it takes time quadratic in them); so is an equation
// whose script is longer than kMaxConstructUnits bytes.
//
// The text: body paragraphs in order, each ended by CR and starting with
// its head (number or bullet) and a TAB when its shape has one; table rows
// one a line with cells separated by TAB (paragraphs inside a cell by LF);
// notes after the body, each starting with its marker; embedded pictures as
// "[그림 n: n.ext]" with their bytes in `pictures`, others as "[그림 n]";
// text directly inside <TEXT> as well as in <CHAR>; tabs and line breaks
// kept. The result is already safe for the plug-in except for the error
// markers, which BreakErrorMarkers handles on the whole answer.
ConversionResult ConvertHml(std::string_view document, const ConvertLimits& limits = {});

}  // namespace kelvo::server
