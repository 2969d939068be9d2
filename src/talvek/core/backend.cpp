// What every back end shares: drawing samples from a distribution it has computed.
#include "talvek/backend.hpp"

#include <algorithm>

namespace talvek {

// With fewer outcomes than shots, one binomial draw per outcome (conditioned on the shots left);
// otherwise one binary search in the cumulative distribution per shot.
ValueCounts draw_counts(std::vector<double> probs, uint64_t shots) {
  ValueCounts counts;
  if (probs.size() <= shots) {
    double left = 0.0;
    size_t last = 0;
    for (size_t v = 0; v < probs.size(); ++v)
      if (probs[v] > 0) left += probs[v], last = v;
    uint64_t shots_left = shots;
    for (size_t v = 0; v <= last && shots_left; ++v) {
      if (!(probs[v] > 0)) continue;
      uint64_t c = shots_left;
      if (v != last && probs[v] < left) {
        std::binomial_distribution<uint64_t> binomial(shots_left, probs[v] / left);
        c = binomial(rng());
      }
      left -= probs[v];
      shots_left -= c;
      if (c) counts.emplace_back(v, c);
    }
    return counts;
  }
  std::vector<double>& cdf = probs;
  for (size_t v = 1; v < cdf.size(); ++v) cdf[v] += cdf[v - 1];
  const double total = cdf.back();
  std::vector<uint64_t> hits(cdf.size(), 0);
  for (uint64_t s = 0; s < shots; ++s) {
    const double u = uniform01() * total;
    const size_t v = size_t(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    ++hits[std::min(v, cdf.size() - 1)];
  }
  for (size_t v = 0; v < hits.size(); ++v)
    if (hits[v]) counts.emplace_back(v, hits[v]);
  return counts;
}

}  // namespace talvek
