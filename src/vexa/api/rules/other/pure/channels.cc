/*
 * Judges whether one Conv per Concat input pays off, and turns part sizes into consecutive ranges.
 */
#include "channels.h"

namespace vx::other {

bool concat_conv_pays(const std::vector<int64_t>& channels, int64_t concat_channels, int64_t out_channels) {
  if (channels.empty()) return false;
  for (size_t i = 0; i + 1 < channels.size(); ++i)
    if (channels[i] % kAlignChannels != 0) return true;
  // Past this bound the product exceeds INT64_MAX, which no concat_channels can surpass, so false
  // is the exact answer.
  const int64_t n = static_cast<int64_t>(channels.size());
  // out_channels * n without overflow
  if (out_channels > 0 && n > INT64_MAX / out_channels) return false;
  return concat_channels > out_channels * n;
}

std::optional<std::vector<std::pair<int64_t, int64_t>>> part_ranges(const std::vector<int64_t>& sizes, int64_t total) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t acc = 0;
  for (int64_t s : sizes) {
    // Comparing with total - s avoids forming acc + s before it is known to fit.
    if (s <= 0 || acc > total - s) return std::nullopt;
    out.push_back({acc, acc + s});
    acc += s;
  }
  if (acc != total) return std::nullopt;
  return out;
}

}  // namespace vx::other
