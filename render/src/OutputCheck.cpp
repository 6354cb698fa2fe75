#include "render/OutputCheck.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvo::render {
namespace {

// The prologues dvips writes into an equation's EPS: its own, the one of
// its resident fonts, and font encodings (NAME.enc) from the font map.
bool KnownProcSet(std::string_view name) {
  return name == "tex.pro" || name == "texps.pro" ||
         (name.size() > 4 && name.compare(name.size() - 4, 4, ".enc") == 0);
}

// Operators that reach files, devices, resources on disk, the environment
// or the interpreter's safety. dvips' prologues use none of them; a Type 1
// font's clear text ends with "currentfile eexec", its way to read on.
const std::unordered_set<std::string_view>& Reaching() {
  static const std::unordered_set<std::string_view> ops = {"file",
                                                           "deletefile",
                                                           "renamefile",
                                                           "filenameforall",
                                                           "run",
                                                           "runlibfile",
                                                           ".runlibfile",
                                                           ".libfile",
                                                           ".tempfile",
                                                           "getenv",
                                                           ".getenv",
                                                           "setfileposition",
                                                           "setpagedevice",
                                                           "setdevice",
                                                           ".setdevice",
                                                           "putdeviceprops",
                                                           "getdeviceprops",
                                                           ".putdeviceparams",
                                                           ".getdeviceparams",
                                                           "setdevparams",
                                                           "currentdevparams",
                                                           "finddevice",
                                                           "copydevice",
                                                           "makeimagedevice",
                                                           ".getiodevice",
                                                           "setsystemparams",
                                                           "setuserparams",
                                                           ".setsafe",
                                                           ".locksafe",
                                                           ".setsafeglobal",
                                                           ".forceput",
                                                           ".forcedef",
                                                           ".forceundef",
                                                           ".systemvar",
                                                           "startjob",
                                                           "exitserver",
                                                           ".addcontrolpath",
                                                           ".activatepathcontrol",
                                                           "findresource",
                                                           "resourceforall",
                                                           "resourcestatus",
                                                           "defineresource",
                                                           "undefineresource",
                                                           "currentfile",
                                                           "eexec"};
  return ops;
}

enum class Tok { Name, Literal, String, Other };

bool Space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool Delimiter(char c) {
  return Space(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '/' || c == '%' || c == '\0';
}

bool Number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool digits = false;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.'))
    digits |= t[i] != '.', ++i;
  if (!digits) return false;
  if (i == t.size()) return true;
  if (t[i] == '#' || t[i] == 'e' || t[i] == 'E') return true;  // radix or exponent
  return false;
}

// Calls ON(kind, text) for each token of S until it returns false; false then.
template <class On>
bool Scan(std::string_view s, const On& on) {
  size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (Space(c)) {
      ++i;
    } else if (c == '%') {
      size_t nl = s.find_first_of("\r\n", i);
      i = nl == std::string_view::npos ? n : nl;
    } else if (c == '(') {
      size_t j = i + 1;
      for (int depth = 1; j < n && depth > 0; ++j) {
        if (s[j] == '\\')
          ++j;
        else if (s[j] == '(')
          ++depth;
        else if (s[j] == ')')
          --depth;
      }
      if (!on(Tok::String, s.substr(i + 1, std::min(j, n) - i - 2))) return false;
      i = j;
    } else if (c == '<' && i + 1 < n && s[i + 1] == '<') {
      i += 2;
    } else if (c == '<') {
      size_t end = s.find('>', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == ')') {
      ++i;
    } else {
      bool literal = c == '/' && !(i + 1 < n && s[i + 1] == '/');
      size_t j = i + (c == '/' ? (literal ? 1 : 2) : 0), start = j;
      while (j < n && !Delimiter(s[j])) ++j;
      if (j == start && c != '/') ++j;  // a stray character: skip it
      std::string_view t = s.substr(start, j - start);
      Tok kind = literal ? Tok::Literal : Number(t) ? Tok::Other : Tok::Name;
      if (!on(kind, t)) return false;
      i = j;
    }
  }
  return true;
}

// A string naming an I/O device: "%pipe%ls", "%stdout", "%os%/etc/passwd".
bool DeviceString(std::string_view s) {
  return s.size() > 1 && s[0] == '%' && std::isalpha(static_cast<unsigned char>(s[1]));
}

// What the scan of a procset or of a font's clear text found: the first
// problem, the names it defines.
struct Verdict {
  std::string problem;
  std::unordered_set<std::string> defined;
  std::unordered_set<std::string_view> names;  // views of `defined`
};

// A procset or a font's clear text: no reaching operator (but the font's
// eexec), no device named.
std::shared_ptr<const Verdict> ScanCode(std::string_view s, bool font) {
  auto v = std::make_shared<Verdict>();
  Scan(s, [&](Tok k, std::string_view t) {
    if (k == Tok::String && DeviceString(t))
      return v->problem = "PostScript device (" + std::string(t.substr(0, 40)) + ")", false;
    if (k == Tok::Literal) v->defined.emplace(t);
    if (k != Tok::Name || !Reaching().count(t)) return true;
    if (font && (t == "currentfile" || t == "eexec")) return true;
    return v->problem = "PostScript " + std::string(t), false;
  });
  for (const auto& d : v->defined) v->names.insert(d);
  return v;
}

// A hash of a text's length and some of its bytes: a lookup then compares
// the whole text once, rather than reading it twice (hash and compare) for
// every EPS.
struct Sampled {
  size_t operator()(std::string_view s) const {
    size_t h = s.size();
    for (size_t k = 0; k < 16 && k < s.size(); ++k)
      h = h * 131 + static_cast<unsigned char>(s[k * s.size() / 16]);
    return h;
  }
};

// Every EPS of a batch carries the same prologues and font programs: each
// distinct one is scanned once a process (up to a bound), then looked up.
std::shared_ptr<const Verdict> Code(std::string_view s, bool font) {
  static std::mutex mutex;
  static std::deque<std::string> texts;  // the keys' bytes, which never move
  static std::unordered_map<std::string_view, std::shared_ptr<const Verdict>, Sampled> seen[2];
  constexpr size_t kMostKept = 512;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = seen[font].find(s);
    if (it != seen[font].end()) return it->second;
  }
  auto v = ScanCode(s, font);
  std::lock_guard<std::mutex> lock(mutex);
  if (texts.size() < kMostKept && !seen[font].count(s)) {
    texts.emplace_back(s);
    seen[font].emplace(texts.back(), v);
  }
  return v;
}

struct Checker {
  std::string problem;
  // What the text outside the sections may call: TeXDict begin end, the
  // procsets' names (in the prolog) or tex.pro's (in the pages), the fonts.
  std::vector<std::shared_ptr<const Verdict>> prologue, page;
  std::unordered_set<std::string_view> fonts;

  bool Fail(std::string what) {
    problem = std::move(what);
    return false;
  }

  static bool Knows(const std::vector<std::shared_ptr<const Verdict>>& sets, std::string_view t) {
    for (const auto& v : sets)
      if (v->names.count(t)) return true;
    return false;
  }

  bool Take(const std::shared_ptr<const Verdict>& v) {
    return v->problem.empty() || Fail(v->problem);
  }

  // A Type 1 font: its clear text, then the encrypted part up to its last
  // cleartomark (searched from the end: the hex may hold many a "c").
  bool Font(std::string_view s) {
    size_t eexec = s.find("currentfile eexec");
    if (eexec == std::string_view::npos) return Take(Code(s, true));
    size_t after = s.rfind("cleartomark");
    if (after < eexec) after = std::string_view::npos;
    if (after == std::string_view::npos) return Fail("a font without cleartomark");
    return Take(Code(s.substr(0, eexec + 17), true)) && Take(Code(s.substr(after + 11), true));
  }

  // Text that may only call the names given (and define none, unless in the prolog).
  bool Calls(std::string_view s, bool in_prolog) {
    return Scan(s, [&](Tok k, std::string_view t) {
      if (k == Tok::Literal) {
        if (!in_prolog) return Fail("PostScript /" + std::string(t) + " in a page");
        if (t.size() > 1 && t[0] == 'F') fonts.insert(t);
        return true;
      }
      if (k != Tok::Name || t == "TeXDict" || t == "begin" || t == "end") return true;
      if (in_prolog ? Knows(prologue, t) : Knows(page, t) || fonts.count(t)) return true;
      return Fail("PostScript " + std::string(t));
    });
  }

  // The next line starting with MARKER from AT ('%' is rare outside comments: a fast search).
  static size_t Line(std::string_view s, std::string_view marker, size_t at) {
    for (size_t p = s.find(marker, at); p != std::string_view::npos; p = s.find(marker, p + 1))
      if (p > 0 && s[p - 1] == '\n') return p - 1;
    return std::string_view::npos;
  }

  bool Prolog(std::string_view s) {
    size_t at = 0;
    for (;;) {
      size_t begin = Line(s, "%%Begin", at);
      while (begin != std::string_view::npos && s.compare(begin, 17, "\n%%BeginProcSet: ") != 0 &&
             s.compare(begin, 14, "\n%%BeginFont: ") != 0)
        begin = Line(s, "%%Begin", begin + 2);  // another comment, as any other
      if (!Calls(s.substr(at, begin == std::string_view::npos ? s.size() - at : begin - at), true))
        return false;
      if (begin == std::string_view::npos) break;
      bool is_proc = s.compare(begin, 17, "\n%%BeginProcSet: ") == 0;
      size_t name = begin + (is_proc ? 17 : 14), name_end = s.find_first_of(" \r\n", name);
      size_t end = Line(s, is_proc ? "%%EndProcSet" : "%%EndFont", name);
      if (name_end == std::string_view::npos || end == std::string_view::npos)
        return Fail("an unended section");
      std::string_view title = s.substr(name, name_end - name),
                       body = s.substr(name_end, end - name_end);
      if (is_proc) {
        if (!KnownProcSet(title)) return Fail("procset " + std::string(title));
        auto v = Code(body, false);
        if (!Take(v)) return false;
        prologue.push_back(v);
        if (title == "tex.pro") page.push_back(v);
      } else if (!Font(body)) {
        return false;
      }
      at = s.find('\n', end + 1);
      if (at == std::string_view::npos) at = s.size();
    }
    return true;
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string EpsProblem(std::string_view eps) {
  if (eps.rfind("%!PS-Adobe-", 0) != 0 || eps.substr(0, eps.find('\n')).find("EPSF") == eps.npos)
    return "no EPS header";
  size_t prolog_end = eps.find("%%EndProlog");  // '%' is rare, '\n' is not: a fast search
  while (prolog_end != eps.npos && (prolog_end == 0 || eps[prolog_end - 1] != '\n'))
    prolog_end = eps.find("%%EndProlog", prolog_end + 1);
  if (prolog_end != eps.npos) --prolog_end;
  size_t trailer = eps.rfind("\n%%Trailer");
  if (prolog_end == eps.npos || trailer == eps.npos || trailer < prolog_end)
    return "no prolog or trailer";
  Checker c;
  if (!c.Prolog(eps.substr(0, prolog_end)) ||
      !c.Calls(eps.substr(prolog_end, trailer - prolog_end), false))
    return c.problem;
  // The trailer runs the end hook a \special would have defined, no more.
  // Its tokens, each written with a space after it (a literal with its
  // slash), must spell the hook's line: compared as they come.
  constexpr std::string_view kHook = "userdict /end-hook known end-hook if ";
  size_t at = 0;
  bool same = Scan(eps.substr(trailer), [&](Tok k, std::string_view t) {
    if (k == Tok::Literal && (at >= kHook.size() || kHook[at++] != '/')) return false;
    if (kHook.compare(at, t.size(), t) != 0 || at + t.size() >= kHook.size() ||
        kHook[at + t.size()] != ' ')
      return false;
    at += t.size() + 1;
    return true;
  });
  if (!same || at != kHook.size()) return "PostScript in the trailer";
  return {};
}

std::string SvgProblem(std::string_view svg) {
  static const std::set<std::string, std::less<>> kElements = {
      "svg",      "defs",    "g",      "path",    "use",      "rect",  "line",
      "polyline", "polygon", "circle", "ellipse", "clipPath", "title", "desc"};
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (size_t at = svg.find('<'); at != svg.npos; at = svg.find('<', at + 1)) {
    if (svg.compare(at, 5, "<?xml") == 0) continue;
    if (svg.compare(at, 4, "<!--") == 0) {
      at = svg.find("-->", at);
      if (at == svg.npos) return "an unended SVG comment";
      continue;
    }
    if (svg.compare(at, 2, "<!") == 0) return "SVG declaration <!";  // a DOCTYPE's entities
    size_t i = at + 1 + (svg.compare(at, 2, "</") == 0), name = i;
    while (i < svg.size() && !space(svg[i]) && svg[i] != '/' && svg[i] != '>') ++i;
    std::string_view element = svg.substr(name, i - name);
    if (!kElements.count(element))
      return "SVG element <" + std::string(element.substr(0, 40)) + ">";
    // Its attributes: no handler, no style, references only inside the file.
    for (;;) {
      while (i < svg.size() && space(svg[i])) ++i;
      if (i >= svg.size()) return "an unended SVG element";
      if (svg[i] == '>' || svg[i] == '/') break;
      size_t a = i;
      while (i < svg.size() && !space(svg[i]) && svg[i] != '=' && svg[i] != '>') ++i;
      std::string attribute = Lower(svg.substr(a, i - a));
      while (i < svg.size() && space(svg[i])) ++i;
      std::string value;
      if (i < svg.size() && svg[i] == '=') {
        ++i;
        while (i < svg.size() && space(svg[i])) ++i;
        char quote = i < svg.size() ? svg[i] : 0;
        size_t end = quote == '"' || quote == '\'' ? svg.find(quote, i + 1) : svg.npos;
        if (end == svg.npos) return "an SVG attribute without a quoted value";
        value = Lower(svg.substr(i + 1, end - i - 1));
        i = end + 1;
      }
      bool href = attribute == "href" || (attribute.size() > 5 &&
                                          attribute.compare(attribute.size() - 5, 5, ":href") == 0);
      bool outside_url = false;  // url(...) of anything but a fragment of this file
      for (size_t u = value.find("url("); u != std::string::npos; u = value.find("url(", u + 1))
        outside_url |= value.compare(u, 5, "url(#") != 0;
      if (attribute.rfind("on", 0) == 0 || attribute == "style" ||
          (href && value.rfind("#", 0) != 0) || outside_url ||
          value.find("script:") != std::string::npos)
        return "SVG attribute " + attribute.substr(0, 40);
    }
    at = i;
  }
  return {};
}

}  // namespace kelvo::render
