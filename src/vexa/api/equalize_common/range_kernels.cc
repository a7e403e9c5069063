#include "range_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels.h"  // the extended operators' worker pool

namespace vx::equalize {

using extop::parallel_for;

void channel_maxima(const Sample* samples, int64_t n_samples, int64_t d0, int64_t d1, int64_t inner) {
  // One item a (sample, channel).
  parallel_for(n_samples * d1, static_cast<double>(d0 * inner), [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const Sample& s = samples[t / d1];
      const int64_t c = t % d1;
      float best = 0.0f;
      int nan = 0;
      for (int64_t i0 = 0; i0 < d0; ++i0) {
        const float* row = s.data + (i0 * d1 + c) * inner;
#pragma omp simd reduction(max : best) reduction(| : nan)
        for (int64_t j = 0; j < inner; ++j) {
          const float v = std::fabs(row[j]);
          best = v > best ? v : best;
          nan |= v != v;
        }
      }
      s.out[c * s.out_stride] = nan ? std::nanf("") : best;
    }
  });
}

// The score needs the kept magnitudes in ascending order.  Non-negative
// floats (NaN last) sort as their bit patterns do, so the magnitudes are
// bucketed by the top bits of their patterns (sign, exponent and four bits of
// the mantissa), each bucket sorted on its own by the remaining bits, and the
// buckets' shares of the sum taken with their starting ranks:
//
//   score = sum over i of (2i - n - 1) * x_i  /  (n * sum of x_i),   i from 1.
//
// Counting, scattering and the buckets are shared out over the pool; the
// partial sums are added in bucket order, so the result does not depend on
// how the work was shared.
namespace {

constexpr int kLowBits = 19;
constexpr size_t kBuckets = size_t{1} << (32 - kLowBits);

inline uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline float float_of(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Sorts keys that agree in their top bits by their low kLowBits bits: two
// stable counting passes of 10 and 9 bits (a pass whose digit never varies is
// skipped); small runs by comparison.
void sort_low_bits(uint32_t* keys, size_t n, std::vector<uint32_t>& tmp) {
  if (n < 256) {
    std::sort(keys, keys + n);
    return;
  }
  tmp.resize(n);
  uint32_t* src = keys;
  uint32_t* dst = tmp.data();
  for (int shift : {0, 10}) {
    const int width = shift == 0 ? 10 : kLowBits - 10;
    const uint32_t mask = (1u << width) - 1;
    size_t count[1u << 10] = {};
    for (size_t i = 0; i < n; ++i) ++count[(src[i] >> shift) & mask];
    if (count[(src[0] >> shift) & mask] == n) continue;
    size_t sum = 0;
    for (uint32_t d = 0; d <= mask; ++d) sum += std::exchange(count[d], sum);
    for (size_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & mask]++] = src[i];
    std::swap(src, dst);
  }
  if (src != keys) std::memcpy(keys, src, n * sizeof *keys);
}

}  // namespace

double gini_float32(const float* p, size_t n) {
  const float threshold = 1e-4f;
  if (n == 0) return 0.0;
  const size_t chunks = std::clamp<size_t>(n >> 16, 1, 32);
  auto chunk_begin = [&](size_t c) { return n * c / chunks; };

  // Counts of kept magnitudes per chunk and bucket.
  std::vector<size_t> offsets(chunks * kBuckets, 0);
  parallel_for(static_cast<int64_t>(chunks), 2.0 * static_cast<double>(n / chunks), [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      size_t* h = &offsets[static_cast<size_t>(c) * kBuckets];
      for (size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i) {
        const float v = std::fabs(p[i]);
        if (v < threshold) continue;  // NaN is kept
        ++h[bits_of(v) >> kLowBits];
      }
    }
  });

  // Where each bucket starts, and where each chunk writes within it.
  std::vector<size_t> start(kBuckets + 1, 0);
  size_t kept = 0;
  for (size_t k = 0; k < kBuckets; ++k) {
    start[k] = kept;
    for (size_t c = 0; c < chunks; ++c) kept += std::exchange(offsets[c * kBuckets + k], kept);
  }
  start[kBuckets] = kept;
  if (kept == 0) return 0.0;

  std::vector<uint32_t> keys(kept);
  parallel_for(static_cast<int64_t>(chunks), 3.0 * static_cast<double>(n / chunks), [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      size_t* at = &offsets[static_cast<size_t>(c) * kBuckets];
      for (size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i) {
        const float v = std::fabs(p[i]);
        if (v < threshold) continue;
        const uint32_t key = bits_of(v);
        keys[at[key >> kLowBits]++] = key;
      }
    }
  });

  // Runs of buckets holding about kept / 64 values each (a larger bucket is a
  // run of its own), sorted and summed one run an item.
  std::vector<std::pair<size_t, size_t>> runs;
  const size_t target = std::max<size_t>(1, kept / 64);
  for (size_t k = 0, first = 0; k < kBuckets; ++k) {
    if (start[k + 1] - start[first] >= target || k + 1 == kBuckets) {
      if (start[k + 1] > start[first]) runs.emplace_back(first, k + 1);
      first = k + 1;
    }
  }
  struct Partial {
    double weighted = 0.0, total = 0.0;
  };
  std::vector<Partial> partial(runs.size());
  const double n_plus_1 = static_cast<double>(kept) + 1.0;
  parallel_for(static_cast<int64_t>(runs.size()), 12.0 * static_cast<double>(target), [&](int64_t b, int64_t e) {
    std::vector<uint32_t> tmp;
    for (int64_t r = b; r < e; ++r) {
      Partial sum;
      for (size_t k = runs[r].first; k < runs[r].second; ++k) {
        const size_t s = start[k], len = start[k + 1] - s;
        if (len == 0) continue;
        sort_low_bits(keys.data() + s, len, tmp);
        for (size_t i = 0; i < len; ++i) {
          const double x = float_of(keys[s + i]);
          sum.total += x;
          sum.weighted += (2.0 * static_cast<double>(s + i + 1) - n_plus_1) * x;
        }
      }
      partial[r] = sum;
    }
  });
  double weighted = 0.0, total = 0.0;
  for (const Partial& s : partial) {
    weighted += s.weighted;
    total += s.total;
  }
  const double denom = static_cast<double>(kept) * total;
  return denom == 0.0 ? 0.0 : weighted / denom;
}

}  // namespace vx::equalize
