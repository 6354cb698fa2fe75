// The one splitter of the batch and resource lines.
#include "runtime/QuotedWords.h"

#include <utility>

namespace host {

namespace {

bool IsBlank(char c, const WordRules& rules) {
  return c == ' ' || c == '\t' || (c == '\r' && rules.returnIsBlank);
}

// A quoted word from just after its opening quote; i ends after the closing one.
bool QuotedWord(const std::string& line, const WordRules& rules, size_t& i, std::string& word,
                std::string& why) {
  while (i < line.size()) {
    char d = line[i++];
    if (d == '"') return true;
    if (d == '\\') {
      if (i < line.size() && (line[i] == '"' || line[i] == '\\'))
        d = line[i++];
      else if (rules.refuseOtherEscapes)
        return why = std::string("bad escape in a quoted ") + rules.noun + " (use \\\" or \\\\)",
               false;
    }
    word.push_back(d);
  }
  why = std::string("a quoted ") + rules.noun + " is not closed";
  return false;
}

}  // namespace

bool SplitQuotedWords(const std::string& line, const WordRules& rules, QuotedWords& out,
                      std::string& why) {
  out = QuotedWords();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (IsBlank(c, rules)) {
      ++i;
      continue;
    }
    if (c == '#') break;
    out.starts.push_back(i);
    std::string word;
    if (c == '"') {
      ++i;
      if (!QuotedWord(line, rules, i, word, why)) return false;
    } else {
      while (i < line.size() && !IsBlank(line[i], rules) && !(line[i] == '#' && rules.hashEndsWord))
        word.push_back(line[i++]);
    }
    out.words.push_back(std::move(word));
  }
  out.end = i;
  return true;
}

}  // namespace host
