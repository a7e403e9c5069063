// Channel-list arithmetic of the pruning analysis and the channel removal.
// Plain C++, no Python.  A channel list is an ascending list of channel
// indices; an Entry is a list or nullopt (pinned: no channel may go).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::tessik {

using Chs = std::vector<int64_t>;
using Entry = std::optional<Chs>;
using Dims = std::vector<int64_t>;

// The channels of either list, ascending, each once (a pinned side counts as empty).
Chs list_merge(const Entry& a, const Entry& b);
// The channels of both lists, ascending, each once; pinned when either side is.
Entry list_same(const Entry& a, const Entry& b);

// Whether `a` holds more zero channels than `b` (pinned below every list).
// Two lists that are weighed must be nested: the shorter one (`b` at equal
// length) inside the other; `not_nested` otherwise.
enum class Weigh { larger, not_larger, not_nested };
Weigh list_large(const Entry& a, const Entry& b);

// Which of two element-wise operands is broadcast along the channel axis
// (axis 1 of the longer shape, shapes aligned at their last dimensions):
// 1 the first, 2 the second, 0 neither.
int which_broadcast(const Dims& s1, const Dims& s2);

// The channels of whole groups that are zero on both sides of a grouped
// convolution (weight [O, I/g, ...] for a Conv, [I, O/g, ...] for a
// ConvTranspose).  nullopt when either side is pinned, and for a group count
// below 1 or a weight shape of fewer than two dimensions (no groups to match).
std::optional<std::pair<Chs, Chs>> list_same_group(const Entry& i_chs, const Entry& o_chs, int64_t group,
                                                   const Dims& w_shape, bool is_conv);

// The channels c of `chs` with begin <= c < begin + count, as c - begin, in order.
Chs channel_slice(const Chs& chs, int64_t begin, int64_t count);
// `chs` without its last elements, as many as its length modulo `align` (align > 0).
void trim_to_align(Chs& chs, int64_t align);

// Whether the element-wise type `op` gives zero (magnitude at most 1e-8, never
// NaN) where its variable operand is 0 and the other operand is `c`;
// `var_first`: the variable is the first operand.  False for a type it does not know.
bool zero_result(const std::string& op, double c, bool var_first);
// Types whose result is zero wherever either operand is zero, whatever the other holds.
bool zero_absorbing(const std::string& op);

// True when every index lies in [0, extent).
bool indices_fit(const Chs& idx, int64_t extent);

// The conversion test of a grouped convolution: the dense weight, what the
// listed channels take off it, and whether converting pays.
struct DenseTest {
  Dims w_shape_new;    // the weight with axis 1 widened by the group count
  Dims w_shape_new2;   // w_shape_new less the listed channels
  int64_t w_size_inc;  // growth in bytes at 4 bytes an element
  double prune_ratio;  // share of the dense weight the listed channels remove
  bool can_convert;
};
// nullopt for a weight of fewer than two dimensions or channel counts that are not positive.
std::optional<DenseTest> dense_test(const Dims& w_shape, int64_t group, int64_t i_n_prune, int64_t o_n_prune,
                                    int64_t in_channels, int64_t out_channels, bool is_conv);

// Fills `dense` ([O, I, k...], zeroed by the caller) from the grouped Conv
// weight `w` ([O, I/g, k...]), both C-ordered, elements of `item` bytes:
// output row r of group r / (O/g) takes its I/g input columns at the group's
// offset.  `kernel` is the product of the kernel dimensions.
void dense_fill(const unsigned char* w, unsigned char* dense, int64_t out_ch, int64_t in_per_group, int64_t group,
                int64_t kernel, int64_t item);

}  // namespace vx::tessik
