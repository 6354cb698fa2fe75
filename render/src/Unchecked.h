// The renderer's chain without CheckMath in front, for the tests of what
// stands behind the check: dvisvgm without specials, Ghostscript in a
// folder of its own, the EPS and SVG checks. Nothing else calls them.
#pragma once

#include <string>
#include <vector>

#include "render/Render.h"

namespace kelvo::render {

std::vector<Rendered> RenderWithoutCheck(const std::vector<std::string>& math,
                                         const Options& options = {});

// dvisvgm's command line, on job.dvi into out/s<page>.svg.
std::vector<std::string> DvisvgmArgs();

}  // namespace kelvo::render
