// Fonts made once for a whole batch: dvips makes a font subset for each
// EPS file it writes, which is most of its time on hundreds of pages. It
// instead writes the pages with every Type 1 font taken as resident (so it
// still measures each page's ink) and without its prologue files, and one
// PostScript file of all the pages gives the prologue and each font's
// subset. Each page then gets the prologue and, of each font it sets up, a
// subset of its own: the batch's cut down to the glyphs the page shows and
// the subroutines they call. A batch's subsets hold every glyph of the
// batch (a Hangul one tens of kilobytes of subroutines), so each page
// carrying them whole would make the output grow with the batch.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::render {

// A font map (psfonts.map syntax) with every font download dropped and the
// encodings kept: dvips then names the fonts without embedding them.
std::string ResidentMap(const std::string& map);

// The "%%BeginFont: NAME" ... "%%EndFont" blocks of a dvips PostScript file, by NAME.
std::map<std::string, std::string> FontBlocks(const std::string& ps);

class Type1Subset;

// The prologue and the font subsets of one dvips PostScript file of all
// the pages of a batch, each font read (and its private part decrypted)
// once; safe to use from several threads at once.
class BatchFonts {
 public:
  explicit BatchFonts(const std::string& ps);
  explicit BatchFonts(const std::map<std::string, std::string>& blocks);  // no prologue
  ~BatchFonts();

  // True when the file's procsets are tex.pro and texps.pro alone: every
  // page needs no other, so pages written without procsets (dvips -h -)
  // can be given them here.
  bool ProcSetsKnown() const { return known_procsets_; }

  // The page with the batch's procsets when it has none (tex.pro, and
  // texps.pro when it sets up a font), and the subset of each font its
  // prolog sets up ("/NAME rf") put after them, unless it carries the font
  // already; its %%DocumentFonts names those fonts. A font the page's
  // prolog does not say enough about to cut goes in whole. Nullopt when
  // the page has no such place, or a font has no block.
  std::optional<std::string> Embed(std::string_view page) const;

 private:
  std::string tex_pro_, texps_pro_;  // "%%BeginProcSet: ..." to "%%EndProcSet" and its line end
  bool known_procsets_ = false;
  std::map<std::string, std::unique_ptr<Type1Subset>, std::less<>> fonts_;
  std::atomic<size_t> cached_{0};  // the bytes of the subsets its fonts keep
};

// The EPS with the blocks of the fonts its prolog sets up ("/NAME rf") put
// after its procsets (unless it carries them already), each cut to the
// page's glyphs when it can be; nullopt when it has no such place or a font
// has no block.
std::optional<std::string> WithFonts(const std::string& eps,
                                     const std::map<std::string, std::string>& blocks);

// The page with its %%DocumentFonts naming the fonts its prolog sets up
// and no others (dvips lists there every font of the pages it was given).
std::string WithOwnFontList(std::string page);

// For the tests: the glyph names of a font block's CharStrings, and its
// private part decrypted; empty when it cannot be read as a Type 1 font.
std::vector<std::string> GlyphsOf(const std::string& block);
std::string PrivatePartOf(const std::string& block);

}  // namespace kelvo::render
