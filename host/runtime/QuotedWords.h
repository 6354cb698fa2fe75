#pragma once
// Lines of words, as the headless host's batches and a plug-in's panel and
// menu resources write them: words are separated by blanks; a word that
// begins with '"' runs to the next '"' and keeps its blanks, with \" and a
// doubled backslash inside standing for " and a backslash; '#' where a
// word would begin starts a comment. A '"' inside an unquoted word is an
// ordinary character, and a quoted word ends at its closing quote even when
// a word follows at once.
//
// The two forms differ where their text differs:
//   kBatchWords     Windows paths: a backslash before any other character
//                   inside quotes is kept, so "C:\Temp\a b.json" needs no
//                   doubling; '#' inside a word is part of it (a file may be
//                   named so). The batch reader has already taken the line's
//                   end ("\r\n") away. Messages say "argument".
//   kResourceWords  declarations: a backslash inside quotes must be \" or a
//                   doubled backslash (a slip shows at once instead of
//                   reaching a label key); '#' ends a word too, so a
//                   comment needs no blank before it; '\r' is a blank, as
//                   the text may come with CRLF line ends. Messages say
//                   "word".
#include <cstddef>
#include <string>
#include <vector>

#include "host/api.h"

namespace host {

struct WordRules {
  bool refuseOtherEscapes;  // inside quotes, a backslash not before " or \ is an error, not kept
  bool hashEndsWord;        // '#' ends an unquoted word as well as starting a comment
  bool returnIsBlank;       // '\r' separates words as ' ' and '\t' do
  const char* noun;         // what the messages call a word
};

inline constexpr WordRules kBatchWords = {false, false, false, "argument"};
inline constexpr WordRules kResourceWords = {true, true, true, "word"};

struct QuotedWords {
  std::vector<std::string> words;
  std::vector<size_t> starts;  // where each word begins in the line (at its quote)
  size_t end = 0;              // where the words end: the comment's '#', or the line's length
};

// Splits line by rules into out. False with the reason in why for a quoted
// word that is not closed or, by kResourceWords, a bad escape (out is then
// partial).
HOST_API bool SplitQuotedWords(const std::string& line, const WordRules& rules, QuotedWords& out,
                               std::string& why);

}  // namespace host
