/*
 * Edits font maps and PostScript as plain text, so that font subsets can be made once and shared
 * by many EPS files. ResidentMap strips the font downloads from a map, FontBlocks collects the
 * subsets from one PostScript file, and WithFonts copies the ones an EPS needs into its prolog.
 * The blocks pass from the second to the third unchanged, keyed by PostScript font name.
 */
#include "Fonts.h"

#include <cctype>
#include <set>
#include <sstream>
#include <vector>

namespace kelvo::render {
namespace {

// Only S is lowered, so TAIL must be given in lower case: "8R.ENC" matches ".enc".
bool EndsWith(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i])
      return false;
  return true;
}

// One map line without its font downloads. As dvips reads it, "<[" names an
// encoding, "<" a file ending in .enc too, and any other "<" or "<<" a font.
std::string ResidentLine(const std::string& line) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    bool starts = i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1]));
    if (line[i] == '"') quoted = !quoted;
    if (quoted || line[i] != '<' || !starts) {
      out += line[i++];
      continue;
    }
    size_t name = i + 1;
    if (name < line.size() && (line[name] == '<' || line[name] == '[')) ++name;
    while (name < line.size() && line[name] == ' ') ++name;
    size_t end = line.find_first_of(" \t", name);
    if (end == std::string::npos) end = line.size();
    std::string file = line.substr(name, end - name);
    bool encoding =
        line.compare(i, 2, "<[") == 0 || (line.compare(i, 2, "<<") != 0 && EndsWith(file, ".enc"));
    if (encoding) out += line.substr(i, end - i);
    i = end;
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// The PostScript names a prolog sets up: "/NAME rf", the two maybe a line apart.
std::vector<std::string> SetUpFonts(const std::string& prolog) {
  std::istringstream in(prolog);
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::string previous, token;
  while (in >> token) {
    if (token == "rf" && previous.size() > 1 && previous[0] == '/' &&
        seen.insert(previous.substr(1)).second)
      names.push_back(previous.substr(1));
    previous = token;
  }
  return names;
}

}  // namespace

std::string ResidentMap(const std::string& map) {
  std::istringstream in(map);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Comment lines and empty ones are copied whole, as a "<" in them names no file.
    bool comment = line.empty() || std::string("%*#;").find(line[0]) != std::string::npos;
    out += (comment ? line : ResidentLine(line)) + "\n";
  }
  return out;
}

// A block runs from its "%%BeginFont" to the newline after "%%EndFont", so blocks can be joined as
// they are. If a name comes twice, the later block wins; a block without an end stops the scan.
std::map<std::string, std::string> FontBlocks(const std::string& ps) {
  static const std::string kBegin = "\n%%BeginFont: ", kEnd = "\n%%EndFont";
  std::map<std::string, std::string> blocks;
  for (size_t at = ps.find(kBegin); at != std::string::npos; at = ps.find(kBegin, at + 1)) {
    size_t name = at + kBegin.size(), name_end = ps.find_first_of(" \r\n", name);
    size_t end = ps.find(kEnd, name);
    if (name_end == std::string::npos || end == std::string::npos) break;
    end = ps.find('\n', end + 1);
    if (end == std::string::npos) break;
    blocks[ps.substr(name, name_end - name)] = ps.substr(at + 1, end - at);
  }
  return blocks;
}

std::optional<std::string> WithFonts(const std::string& eps,
                                     const std::map<std::string, std::string>& blocks) {
  size_t prolog_end = eps.find("\n%%EndProlog");
  if (prolog_end == std::string::npos) return std::nullopt;
  size_t procsets_end = eps.rfind("\n%%EndProcSet", prolog_end);
  if (procsets_end == std::string::npos) return std::nullopt;
  // The start of the line after the last "%%EndProcSet" of the prolog: the fonts come after the
  // procsets and before the code that sets them up.
  size_t at = eps.find('\n', procsets_end + 1) + 1;
  std::vector<const std::string*> fonts;
  size_t size = eps.size();
  for (const auto& name : SetUpFonts(eps.substr(at, prolog_end - at))) {
    // When nothing is found, find gives npos, which is never below AT, so the font is then looked
    // up in the blocks.
    if (eps.find("\n%%BeginFont: " + name + "\n") < at) continue;  // dvips embedded it after all
    auto block = blocks.find(name);
    if (block == blocks.end()) return std::nullopt;
    fonts.push_back(&block->second);
    size += block->second.size();
  }
  std::string out;
  out.reserve(size);
  out.append(eps, 0, at);
  for (const auto* f : fonts) out += *f;
  out.append(eps, at);
  return out;
}

}  // namespace kelvo::render
