// What one upload may inflate to in all, whatever its format: the HWPX
// package's entries, the HWP 5.0 streams and pictures, HML's compressed
// picture data. 100 times the upload, at least 64 MiB (a picture of one
// colour inflates a thousandfold), at most 256 MiB. Real documents inflate
// to 1 to 20 times their size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kelvo::server {

constexpr uint64_t kInflateRatio = 100;
constexpr uint64_t kInflateFloor = 64ull << 20;
constexpr uint64_t kInflateCap = 256ull << 20;

inline uint64_t InflateBudget(size_t uploadBytes) {
  uint64_t scaled = static_cast<uint64_t>(uploadBytes) * kInflateRatio;
  return std::min(kInflateCap, std::max(kInflateFloor, scaled));
}

}  // namespace kelvo::server
