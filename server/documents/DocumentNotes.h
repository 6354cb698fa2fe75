// What the readers say about a document beside the translator's notes on
// its equations, in one catalog: the warnings on its paragraphs, equations
// and pictures (something was dropped or repaired: what, and where to
// look), and the details of a refusal (which picture, which place of the
// file). Each in Korean for the user and in English for the log, saying
// the same thing; numbers and excerpts of the document are the same in both.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

enum class DocumentNote {
  // Warnings: whole lines, the Korean then the English in parentheses.
  ControlsInScript,            // codes, count, place in the script
  ControlsInParagraph,         // paragraph, where, codes, count, excerpt
  ControlsInPictureData,       // binary data, codes, count
  PictureFlaggedCompressed,    // picture, binary data, format: a plain image kept
  PictureFlaggedUncompressed,  // picture, binary data: a zlib stream inflated
  PictureOtherFormat,          // picture, binary data, declared, found, file name
  PictureUnusable,             // picture, binary data, why (a detail below)
  PictureNoImage,              // picture
  MoreOnDocument,              // how many more
  // Details, one clause each (no closing full stop)
  WhereBody,
  WhereTable,           // table
  WhereFootnote,        // note
  WhereEndnote,         // note
  AtScriptCharacter,    // character, excerpt
  DataNotImage,         // neither a zlib stream nor a known image
  DataDoesNotInflate,   // flagged compressed; zlib's reason
  DataInflatesTooMuch,  // megabytes
  PictureNotBase64,     // picture, binary data, the decoder's reason
  PictureEmpty,         // picture, binary data
  PictureNoData,        // picture, binary data
  PictureEncoding,      // picture, binary data, encoding
  PictureNoItem,        // picture, item
  PictureUnreadable,    // picture, binary data, the reader's reason
  XmlAt,                // line, column, what, excerpt
  XmlTagMismatch,
  XmlCutShort,
  XmlBadCharacter,
  XmlBadEncoding,
  XmlSyntax,
};

// A text in both languages.
struct Bilingual {
  std::string korean, english;
};

// An argument of a note: the same in both languages (a number, a code, an
// excerpt), or a detail that has its own words in each.
struct NoteArgument {
  NoteArgument(std::string same) : korean(same), english(std::move(same)) {}  // NOLINT
  NoteArgument(const char* same) : NoteArgument(std::string(same)) {}         // NOLINT
  NoteArgument(int number) : NoteArgument(std::to_string(number)) {}          // NOLINT
  NoteArgument(Bilingual b)
      : korean(std::move(b.korean)), english(std::move(b.english)) {}  // NOLINT
  std::string korean, english;
};

// The note's texts with its arguments in the places "{1}", "{2}", ...
Bilingual NoteTexts(DocumentNote note, std::initializer_list<NoteArgument> arguments = {});

// A warning's one line: the Korean, then the English in parentheses.
std::string WarningLine(DocumentNote note, std::initializer_list<NoteArgument> arguments = {});

// Every note of the catalog, in order.
const std::vector<DocumentNote>& AllDocumentNotes();

// About `around` characters of UTF-8 text on each side of byte `at`, cut at
// character boundaries, with `mark` put in at `at`; line ends and tabs as
// blanks, "..." where it was cut.
std::string ExcerptAround(std::string_view text, size_t at, std::string_view mark,
                          size_t around = 15);

}  // namespace kelvo::server
