// What dvips and dvisvgm wrote, checked before it is handed out: an EPS
// goes on to Ghostscript here and to the layout host, an SVG to browsers.
// TeX that passed CheckMath cannot put a \special into them; this is the
// second lock, for whatever would get one in all the same.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::render {

// Empty when the EPS is made only of dvips' own prologue (tex.pro, texps.pro,
// font encodings), Type 1 fonts and pages drawn with the prologue's
// procedures; else what is not ("PostScript file", "procset special.pro").
std::string EpsProblem(std::string_view eps);

// Empty when the SVG holds only shapes and references inside itself (no
// script, no image, no link or style, no event handler); else what it holds.
std::string SvgProblem(std::string_view svg);

}  // namespace kelvo::render
