// Work shared out to a few threads: enough to overlap the file and font work
// of hundreds of pages, few enough to leave the cores to TeX and dvips.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace kelvo::render {

// Calls EACH(k) for every k below N, on up to four threads, k taken in turn.
template <class Each>
void OnFewThreads(size_t n, const Each& each) {
  const size_t threads = std::min<size_t>(n, 4);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (size_t k = t; k < n; k += threads) each(k);
    });
  for (auto& w : workers) w.join();
}

}  // namespace kelvo::render
