// Shared pieces of the renderer tests: a documents folder with sources as the
// plug-in writes them, programs run the way the renderer runs them, and
// equations drawn by Ghostscript cut into glyphs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Files.h"
#include "NativeTest.h"
#include "Process.h"
#include "render/Render.h"
#include "Tex.h"
#include "eqn/Translate.h"

namespace kelvo::render::test {

namespace fs = std::filesystem;

using kelvo::test::ToCp949;

// Why an equation has no rendering, as its user reads it ("" when it has one).
inline std::string Why(const Rendered& r) { return r ? "" : ErrorText(r.error()); }
// Refused for good: the source's fault, not a run's.
inline bool Refused(const Rendered& r) { return !r && r.error().kind == ErrorKind::Refused; }

// A documents folder; Source() writes Before/<name>.tex as the plug-in does.
struct Documents {
  TempDir dir{""};
  std::string before = dir.path() + "/Kelvo Transform/Before";
  std::string after = dir.path() + "/Kelvo Transform/After";

  Documents() { fs::create_directories(before); }
  void Source(const std::string& base, const std::string& utf8_source) const {
    WriteFile(before + "/" + base + ".tex", ToCp949(utf8_source) + "\r\n");
  }
};

inline RunResult Tool(const std::vector<std::string>& argv, const std::string& cwd) {
  return RunTool(argv, cwd, std::chrono::seconds(60));
}

// A grey image: 0 is black.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> grey;
  bool Ink(int x, int y) const { return grey[size_t(y) * width + x] < 128; }
};

// The EPS drawn by Ghostscript at 600 dpi, cropped to its bounding box.
inline Image Draw(const std::string& eps, const std::string& work) {
  std::string pgm = work + "/draw.pgm";
  auto r = Tool({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-r600",
                 "-sDEVICE=pgmraw", "-o", pgm, eps},
                work);
  if (r.exit_code != 0) throw std::runtime_error("gs failed on " + eps + ": " + r.output);
  std::string bytes = ReadFile(pgm).value_or("");
  // "P5", then width, height and maximum, with "#" comment lines between.
  std::vector<int> fields;
  size_t i = 2;
  while (fields.size() < 3 && i < bytes.size()) {
    if (bytes[i] == '#')
      i = bytes.find('\n', i);
    else if (std::isdigit(static_cast<unsigned char>(bytes[i]))) {
      size_t end = i;
      fields.push_back(std::stoi(bytes.substr(i), &end));
      i += end;
      continue;
    }
    ++i;
  }
  Image img;
  if (bytes.rfind("P5", 0) != 0 || fields.size() < 3) throw std::runtime_error("not a PGM from gs");
  img.width = fields[0], img.height = fields[1];
  if (bytes.size() < i + 1 + size_t(img.width) * img.height)
    throw std::runtime_error("short PGM from gs");
  img.grey.assign(bytes.begin() + i + 1, bytes.begin() + i + 1 + size_t(img.width) * img.height);
  return img;
}

// One connected patch of ink: its box and its pixels, relative to the box.
struct Glyph {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<bool> bits;
  int Ink() const { return int(std::count(bits.begin(), bits.end(), true)); }
};

inline std::vector<Glyph> Glyphs(const Image& img) {
  std::vector<int> label(size_t(img.width) * img.height, -1);
  std::vector<Glyph> glyphs;
  for (int y0 = 0; y0 < img.height; ++y0)
    for (int x0 = 0; x0 < img.width; ++x0) {
      if (!img.Ink(x0, y0) || label[size_t(y0) * img.width + x0] >= 0) continue;
      std::vector<std::pair<int, int>> stack{{x0, y0}}, pixels;
      label[size_t(y0) * img.width + x0] = int(glyphs.size());
      while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        pixels.push_back({x, y});
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= img.width || ny >= img.height || !img.Ink(nx, ny))
              continue;
            int& l = label[size_t(ny) * img.width + nx];
            if (l < 0) l = int(glyphs.size()), stack.push_back({nx, ny});
          }
      }
      Glyph g;
      int x1 = x0, y1 = y0, x2 = x0, y2 = y0;
      for (auto [x, y] : pixels)
        x1 = std::min(x1, x), x2 = std::max(x2, x), y1 = std::min(y1, y), y2 = std::max(y2, y);
      g.x = x1, g.y = y1, g.w = x2 - x1 + 1, g.h = y2 - y1 + 1;
      g.bits.assign(size_t(g.w) * g.h, false);
      for (auto [x, y] : pixels) g.bits[size_t(y - y1) * g.w + (x - x1)] = true;
      glyphs.push_back(std::move(g));
    }
  return glyphs;
}

// Pixels that differ with both glyphs put at the same top-left corner, as a
// share of the larger one's ink.
inline double Difference(const Glyph& a, const Glyph& b) {
  int w = std::max(a.w, b.w), h = std::max(a.h, b.h), diff = 0;
  auto at = [](const Glyph& g, int x, int y) {
    return x < g.w && y < g.h && g.bits[size_t(y) * g.w + x];
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) diff += at(a, x, y) != at(b, x, y);
  return double(diff) / std::max({a.Ink(), b.Ink(), 1});
}

// Every glyph of A has its like in B (and none is left over): shapes compared,
// positions not.
inline void ExpectSameGlyphs(const std::vector<Glyph>& a, const std::vector<Glyph>& b,
                             const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what << ": another number of glyphs";
  std::vector<bool> used(b.size(), false);
  for (size_t i = 0; i < a.size(); ++i) {
    size_t best = b.size();
    double best_diff = 1e9;
    for (size_t j = 0; j < b.size(); ++j)
      if (!used[j] && std::abs(a[i].w - b[j].w) <= 2 && std::abs(a[i].h - b[j].h) <= 2 &&
          Difference(a[i], b[j]) < best_diff)
        best = j, best_diff = Difference(a[i], b[j]);
    ASSERT_LT(best, b.size()) << what << ": glyph " << i << " (" << a[i].w << "x" << a[i].h
                              << ") has no like";
    EXPECT_LT(best_diff, 0.15) << what << ": glyph " << i << " differs";
    used[best] = true;
  }
}

}  // namespace kelvo::render::test
