// What every back end shares: drawing samples from a distribution it has computed.
#include "talvek/backend.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "talvek/interrupt.hpp"

namespace talvek {

namespace {

constexpr double kHalfLogTwoPi = 0.91893853320467274178;

// log(k!) less its Stirling approximation (k + 1/2) log k - k + log(2 pi) / 2, for k >= 1: the
// exact sum of logarithms up to 15, above it the correction's series, whose first neglected term
// is then below 2e-14.
double stirling_error(double k) {
  if (k < 16.0) {
    double log_factorial = 0.0;
    for (double i = 2.0; i <= k; i += 1.0) log_factorial += std::log(i);
    return log_factorial - ((k + 0.5) * std::log(k) - k + kHalfLogTwoPi);
  }
  const double k2 = k * k;
  return (1.0 / 12.0 - (1.0 / 360.0 - (1.0 / 1260.0 - 1.0 / (1680.0 * k2)) / k2) / k2) / k;
}

// x log(x / mean) + mean - x for x >= 1, by its series in (x - mean) / (x + mean) where x is near
// the mean and the two terms would cancel.
double deviance(double x, double mean) {
  if (std::fabs(x - mean) < 0.1 * (x + mean)) {
    const double v = (x - mean) / (x + mean);
    double sum = (x - mean) * v, term = 2.0 * x * v;
    for (int j = 1;; ++j) {
      term *= v * v;
      const double next = sum + term / double(2 * j + 1);
      if (next == sum) return sum;
      sum = next;
    }
  }
  return x * std::log(x / mean) + mean - x;
}

// log of the binomial probability of k successes in n trials (mean n p, n q failures expected),
// for 0 < k < n, accurate to a few units in 1e-14 for any n below 2^53: written through the
// deviances from the means and the Stirling errors, nothing cancels.
double binomial_log_probability(double k, double n, double np, double nq) {
  return stirling_error(n) - stirling_error(k) - stirling_error(n - k) - deviance(k, np) - deviance(n - k, nq) +
         0.5 * std::log(n / (k * (n - k))) - kHalfLogTwoPi;
}

// Inversion, for a mean n p below 10 and p at most 1/2: the first value whose cumulative
// probability exceeds a uniform draw, each probability from the one before by their ratio. Takes
// about n p + 1 steps; q^n is at least e^-14, far from underflow, and taken through log(1 - p),
// which keeps a tiny p's digits. A draw left over by rounding past the last probability is drawn
// again.
uint64_t binomial_by_inversion(uint64_t n, double p) {
  const double ratio = p / (1.0 - p), scaled = (double(n) + 1.0) * ratio;
  const double first = std::exp(double(n) * std::log1p(-p));
  for (;;) {
    double u = uniform01(), f = first;
    uint64_t x = 0;
    while (u >= f && f > 0.0) {
      u -= f;
      f = ++x > n ? 0.0 : f * (scaled / double(x) - ratio);
    }
    if (u < f) return x;
  }
}

// Transformed rejection with a box of immediate acceptance, for a mean n p of 10 or more and p at
// most 1/2: k = floor((2a / (1/2 - |u|) + b) u + c) for a uniform u in [-1/2, 1/2), accepted
// when a second uniform v, scaled to the hat over u, lies below f(k) / f(m), m the mode. The
// probabilities are computed without the C library's log-gamma, which writes a global (the sign
// of its result). Each try is accepted with probability above 0.24 (about 0.8 for a large mean).
uint64_t binomial_by_rejection(uint64_t n, double p) {
  const double nd = double(n), q = 1.0 - p, np = nd * p, nq = nd * q, spread = std::sqrt(np * q);
  const double b = 1.15 + 2.53 * spread, a = -0.0873 + 0.0248 * b + 0.01 * p, c = np + 0.5;
  const double v_box = 0.92 - 4.2 / b, alpha = (2.83 + 5.1 / b) * spread;
  const double at_mode = binomial_log_probability(std::floor((nd + 1.0) * p), nd, np, nq);
  for (;;) {
    const double u = uniform01() - 0.5, v = uniform01();
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2.0 * a / us + b) * u + c);
    if (!(k >= 0.0 && k <= nd)) continue;
    if (us >= 0.07 && v <= v_box) return uint64_t(k);
    const double at_k = k == 0.0 ? nd * std::log1p(-p)
                        : k == nd ? nd * std::log(p)
                                  : binomial_log_probability(k, nd, np, nq);
    if (std::log(v * alpha / (a / (us * us) + b)) <= at_k - at_mode) return uint64_t(k);
  }
}

}  // namespace

// Doubles count every integer below 2^53, and both methods count trials and successes in
// doubles: a draw of more trials is the sum of draws over pieces of 2^52 trials (at most 2^12
// pieces for a count of 64 bits).
constexpr uint64_t kExactTrials = uint64_t(1) << 53;
constexpr uint64_t kTrialPiece = uint64_t(1) << 52;

uint64_t binomial_draw(uint64_t n, double p) {
  if (n == 0 || !(p > 0.0)) return 0;
  if (p >= 1.0) return n;
  if (n >= kExactTrials) {
    uint64_t successes = 0;
    for (; n >= kExactTrials; n -= kTrialPiece) successes += binomial_draw(kTrialPiece, p);
    return successes + binomial_draw(n, p);
  }
  if (p > 0.5) return n - binomial_draw(n, 1.0 - p);  // 1 - p is exact for p above 1/2
  return double(n) * p < 10.0 ? binomial_by_inversion(n, p) : binomial_by_rejection(n, p);
}

namespace {

// Of `shots`, those that fall on a part of weight `part` against the rest's `other`: drawn from the
// lighter side, whose share keeps its digits (the heavier side's share, 1 less a tiny one, would
// round to 1 and the lighter side never be drawn). A part of weight 0 gets none; a part of positive
// weight against a rest of 0 gets them all.
uint64_t split(uint64_t shots, double part, double other) {
  return part <= other ? binomial_draw(shots, part / (part + other))
                       : shots - binomial_draw(shots, other / (part + other));
}

// The counts of the outcomes [begin, end) of `probs`, which share `shots` shots: one draw per
// outcome against the weight of the outcomes after it, `after[v]` (room for one per outcome),
// summed from the end: a weight left by subtraction from the total keeps none of a tiny outcome's
// digits. The last outcome of positive probability takes what is left and an outcome of
// probability 0 gets no shot.
void draw_in_turn(const std::vector<double>& probs, size_t begin, size_t end, uint64_t shots, ValueCounts& counts,
                  std::vector<double>& after, InterruptPoll& interrupt) {
  double rest = 0.0;
  for (size_t v = end; v-- > begin;) {
    after[v] = rest;
    if (probs[v] > 0) rest += probs[v];
  }
  for (size_t v = begin; v < end && shots; ++v) {
    interrupt.after(0);
    if (!(probs[v] > 0)) continue;
    const uint64_t c = split(shots, probs[v], after[v]);
    shots -= c;
    if (c) counts.emplace_back(v, c);
  }
}

double weight(const std::vector<double>& probs, size_t begin, size_t end) {
  double sum = 0.0;
  for (size_t v = begin; v < end; ++v)
    if (probs[v] > 0) sum += probs[v];
  return sum;
}

// draw_in_turn, once the shots are fewer than 2^53. More shots would make every outcome's draw one
// of thousands of pieces (see binomial_draw): the range is halved instead, the shots split between
// the halves by one draw, until each part's shots are few enough. Each level of halving costs the
// pieces of all the shots once, a few thousand draws at most.
void draw_by_halves(const std::vector<double>& probs, size_t begin, size_t end, uint64_t shots, ValueCounts& counts,
                    std::vector<double>& after, InterruptPoll& interrupt) {
  if (shots < kExactTrials || end - begin == 1)
    return draw_in_turn(probs, begin, end, shots, counts, after, interrupt);
  const size_t middle = begin + (end - begin) / 2;
  const uint64_t to_low = split(shots, weight(probs, begin, middle), weight(probs, middle, end));
  if (to_low) draw_by_halves(probs, begin, middle, to_low, counts, after, interrupt);
  if (shots - to_low) draw_by_halves(probs, middle, end, shots - to_low, counts, after, interrupt);
}

}  // namespace

void check_drawable(double weight) {
  if (!std::isfinite(weight))
    throw std::invalid_argument(
        "cannot draw outcomes: the state holds NaN or infinite amplitudes (a gate angle that is not a finite "
        "number makes them)");
}

// With fewer outcomes than shots, binomial draws by outcome; otherwise one binary search in the
// cumulative distribution per shot. Neither allocates for the shots themselves: a count for each
// outcome drawn (never more than the shots), and a number per outcome (by outcome the weight after
// it, by shot its tally of hits). Both answer an interrupt. By shot, the probabilities become
// their running sums, whose last is the total checked; by outcome they are summed for the check
// alone, a cost far below a draw per outcome.
ValueCounts draw_counts(std::vector<double> probs, uint64_t shots) {
  const bool by_outcome = probs.size() <= shots;
  const double outcomes = double(probs.size());
  check_allocation(sizeof(ValueCounts::value_type) * std::min(outcomes, double(shots)) +
                       (by_outcome ? sizeof(double) : sizeof(uint64_t)) * outcomes,
                   "drawing " + std::to_string(shots) + " shots from " + count_text(outcomes) + " outcomes");
  if (!by_outcome) std::partial_sum(probs.begin(), probs.end(), probs.begin());
  check_drawable(by_outcome ? std::accumulate(probs.begin(), probs.end(), 0.0) : probs.back());
  InterruptPoll interrupt;
  ValueCounts counts;
  if (by_outcome) {
    std::vector<double> after(probs.size());
    if (!probs.empty()) draw_by_halves(probs, 0, probs.size(), shots, counts, after, interrupt);
    return counts;
  }
  const std::vector<double>& cdf = probs;
  const double total = cdf.back();
  std::vector<uint64_t> hits(cdf.size(), 0);
  for (uint64_t s = 0; s < shots; ++s) {
    interrupt.after(0);
    const double u = uniform01() * total;
    const size_t v = size_t(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    ++hits[std::min(v, cdf.size() - 1)];
  }
  for (size_t v = 0; v < hits.size(); ++v)
    if (hits[v]) counts.emplace_back(v, hits[v]);
  return counts;
}

}  // namespace talvek
