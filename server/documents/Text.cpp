/*
 * Turns client bytes into UTF-8 and rewrites text so that the characters an answer reserves keep a
 * single meaning. The functions share no state; each makes one forward pass over its input. Order
 * matters for a finished answer: AppendDocumentText and EquationTex first take "$" out of the
 * content, then BreakErrorMarkers uses the "$" that are left to tell text from equations.
 */
#include "Text.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>
#include <stdexcept>

namespace kelvo::server {
namespace {

constexpr std::string_view kFullWidthDollar = "\xEF\xBC\x84";   // U+FF04
constexpr std::string_view kFullWidthSolidus = "\xEF\xBC\x8F";  // U+FF0F
constexpr std::string_view kFullWidthBracket = "\xEF\xBC\xBB";  // U+FF3B
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";       // U+FFFD

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    // A failed iconv_open leaves no descriptor to close.
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

Result<std::string> DecodeFromCodePage(std::string_view bytes, const std::string& encoding) {
  Iconv cd("UTF-8", encoding.c_str());
  if (!cd.ok()) return Error(ErrorKind::Refused, "unknown client encoding: " + encoding);
  std::string out;
  // Two-byte characters often become three bytes in UTF-8, hence the half extra; the string still
  // grows if that is too little.
  out.reserve(bytes.size() * 3 / 2 + 8);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    // Kept before the result is looked at: a call that fails may already have converted the bytes
    // ahead of the bad one.
    out.append(buf, o - buf);
    if (r != static_cast<size_t>(-1)) continue;
    // The buffer is full; iconv has moved in and inLeft on, so the next round resumes there.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (cut sequence at the end): one byte becomes U+FFFD.
    out += kReplacement;
    // Stepping over one byte guarantees progress, so the loop ends even on input that never
    // decodes.
    ++in;
    --inLeft;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

void AppendDocumentText(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass, which keeps multi-byte UTF-8 sequences whole.
    if (c >= 0x20 && c != '$' && c != 0x7F) continue;
    if (c == '\t') continue;
    // Copies the pending run up to this byte: "a$b" appends "a", then U+FF04, and "b" after the
    // loop.
    out.append(text, start, i - start);
    start = i + 1;
    if (c == '$')
      out += kFullWidthDollar;
    else if (c == '\n' || c == '\r')
      out += '\n';
  }
  out.append(text, start, std::string_view::npos);
}

std::string StatusField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes would otherwise be negative and turn into blanks below.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/')
      out += kFullWidthSolidus;
    else if (c == '$')
      out += kFullWidthDollar;
    else if (c < 0x20 || c == 0x7F)
      out += ' ';
    else
      out += ch;
  }
  return out;
}

std::string EquationTex(std::string_view tex) {
  std::string out;
  out.reserve(tex.size() + 8);
  for (size_t i = 0; i < tex.size(); ++i) {
    char c = tex[i];
    // Taken as a pair, so no stray backslash stays in front of \text.
    if (c == '\\' && i + 1 < tex.size() && tex[i + 1] == '$') {
      out += "\\text{\\textdollar}";
      ++i;
    } else if (c == '$') {
      out += "\\text{\\textdollar}";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      // dropped: control characters have no meaning in TeX source
    } else {
      out += c;
    }
  }
  return out;
}

void BreakErrorMarkers(std::string& answer) {
  static constexpr std::string_view kError = "error[";
  static constexpr std::string_view kNotFound = "404 Not Found";
  if (answer.find(kError) == std::string::npos && answer.find(kNotFound) == std::string::npos)
    return;
  std::string out;
  out.reserve(answer.size() + 16);
  bool inEquation = false;
  for (size_t i = 0; i < answer.size();) {
    char c = answer[i];
    if (c == '$') {
      // Equation marks come in pairs, so each "$" switches sides.
      inEquation = !inEquation;
      out += c;
      ++i;
      continue;
    }
    std::string_view rest(answer.data() + i, answer.size() - i);
    if (rest.substr(0, kError.size()) == kError) {
      out += "error";
      out += inEquation ? std::string_view("{}[") : kFullWidthBracket;
      i += kError.size();
    } else if (rest.substr(0, kNotFound.size()) == kNotFound) {
      out += inEquation ? std::string_view("404{} Not Found") : std::string_view("404 Not");
      if (!inEquation) {
        out += kIdeographicSpace;
        out += "Found";
      }
      i += kNotFound.size();
    } else {
      out += c;
      ++i;
    }
  }
  answer.swap(out);
}

}  // namespace kelvo::server

namespace kelvo::server {

bool AllDigits(std::string_view s, size_t most) {
  // Leading zeros count towards the length: "007" passes with most 3, not with 2.
  if (s.empty() || s.size() > most) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace kelvo::server
