// Fonts embedded once for a whole batch: dvips makes a font subset for each
// EPS file it writes, which is most of its time on hundreds of pages. It
// instead writes the pages with every Type 1 font taken as resident (so it
// still measures each page's ink), and one PostScript file of all the pages
// gives each font's subset, which goes into every page that uses the font.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kelvo::render {

// A font map (psfonts.map syntax) with every font download dropped and the
// encodings kept: dvips then names the fonts without embedding them.
std::string ResidentMap(const std::string& map);

// The "%%BeginFont: NAME" ... "%%EndFont" blocks of a dvips PostScript file, by NAME.
std::map<std::string, std::string> FontBlocks(const std::string& ps);

// The EPS with the blocks of the fonts its prolog sets up ("/NAME rf") put
// after its procsets (unless it carries them already); nullopt when it has
// no such place or a font has no block.
std::optional<std::string> WithFonts(const std::string& eps,
                                     const std::map<std::string, std::string>& blocks);

}  // namespace kelvo::render
