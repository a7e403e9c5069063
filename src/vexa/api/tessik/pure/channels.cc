/*
 * Decides on plain integer lists which channels two tensors can give up together, and works out
 * what a grouped weight becomes once they are gone. Two entries are combined or compared through
 * hash sets, with order restored by sorting or by walking ordered groups. Input that has no answer
 * comes back as nullopt or not_nested, which leaves raising to the Python-facing callers. No state
 * is kept between calls; trim_to_align and dense_fill write into storage the caller owns, and the
 * other functions return new values.
 */
#include "channels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>

#include "algebra.h"

namespace vx::tessik {

namespace {

Chs sorted_unique(Chs v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

Chs list_merge(const Entry& a, const Entry& b) {
  Chs all;
  if (a) all.insert(all.end(), a->begin(), a->end());
  if (b) all.insert(all.end(), b->begin(), b->end());
  return sorted_unique(std::move(all));
}

Entry list_same(const Entry& a, const Entry& b) {
  if (!a || !b) return std::nullopt;
  std::unordered_set<int64_t> in_b(b->begin(), b->end());
  Chs out;
  for (int64_t c : *a)
    if (in_b.count(c)) out.push_back(c);
  return sorted_unique(std::move(out));
}

Weigh list_large(const Entry& a, const Entry& b) {
  // Tested first, so two pinned entries also give not_larger.
  if (!a) return Weigh::not_larger;
  if (!b) return Weigh::larger;
  // At equal length a is taken as the longer, so [1, 2] against [1, 3] tests 3 in a and comes out
  // not_nested, while two equal lists give not_larger.
  const Chs& longer = a->size() >= b->size() ? *a : *b;
  const Chs& shorter = a->size() >= b->size() ? *b : *a;
  std::unordered_set<int64_t> in_longer(longer.begin(), longer.end());
  for (int64_t c : shorter)
    if (!in_longer.count(c)) return Weigh::not_nested;
  return a->size() > b->size() ? Weigh::larger : Weigh::not_larger;
}

// Follows the same rule as the version in map.cc that compares Python dimensions; a change to one
// has to be made in the other.
int which_broadcast(const Dims& s1, const Dims& s2) {
  const int64_t n1 = static_cast<int64_t>(s1.size()), n2 = static_cast<int64_t>(s2.size());
  int ret = 0;
  if (n1 > n2) {
    ret = 2;
    const int64_t idx_ch = n2 - n1 + 1;
    if (idx_ch >= 0 && n2 > idx_ch && s2[static_cast<size_t>(idx_ch)] != 1) ret = 0;
  } else if (n1 < n2) {
    ret = 1;
    const int64_t idx_ch = n1 - n2 + 1;
    if (idx_ch >= 0 && n1 > idx_ch && s1[static_cast<size_t>(idx_ch)] != 1) ret = 0;
  } else if (n1 >= 2 && s1[1] != s2[1]) {
    if (s1[1] == 1) ret = 1;
    if (s2[1] == 1) ret = 2;
  }
  return ret;
}

std::optional<std::pair<Chs, Chs>> list_same_group(const Entry& i_chs, const Entry& o_chs, int64_t group,
                                                   const Dims& w_shape, bool is_conv) {
  if (!i_chs || !o_chs) return std::nullopt;
  if (group <= 0 || w_shape.size() < 2) return std::nullopt;
  // Channels per group on each side. A Conv weight [4, 3, 3, 3] with 2 groups has 3 inputs and 2
  // outputs per group. If inputs 0, 1, 2, 4 and outputs 0, 1, 2 are listed, group 0 qualifies and
  // group 1 fails for want of inputs 3 and 5, giving {0, 1, 2} and {0, 1}.
  const int64_t i_g = is_conv ? w_shape[1] : w_shape[0] / group;
  const int64_t o_g = is_conv ? w_shape[0] / group : w_shape[1];
  const std::unordered_set<int64_t> i_set(i_chs->begin(), i_chs->end());
  const std::unordered_set<int64_t> o_set(o_chs->begin(), o_chs->end());

  // Only a group holding a listed channel can be zero throughout (a group of
  // no channels on both sides adds nothing), so the candidates come from the
  // lists rather than from all `group` groups.
  std::set<int64_t> candidates;
  if (i_g > 0) {
    for (int64_t c : i_set)
      if (c >= 0) candidates.insert(c / i_g);
  } else if (o_g > 0) {
    for (int64_t c : o_set)
      if (c >= 0) candidates.insert(c / o_g);
  }
  // A side with no channels per group passes trivially. The product is formed in 128 bits because
  // size times g may exceed 64, and an index that large cannot be in the set.
  auto whole = [](const std::unordered_set<int64_t>& set, int64_t size, int64_t g) {
    for (int64_t k = 0; k < size; ++k) {
      __int128 c = static_cast<__int128>(size) * g + k;
      if (c > INT64_MAX || !set.count(static_cast<int64_t>(c))) return false;
    }
    return true;
  };
  std::pair<Chs, Chs> out;
  for (int64_t g : candidates) {
    // The candidates are ordered, so the first index past the group count ends the search; the
    // same order keeps both result lists ascending.
    if (g >= group) break;
    if (!whole(i_set, i_g, g) || !whole(o_set, o_g, g)) continue;
    for (int64_t k = 0; k < i_g; ++k) out.first.push_back(i_g * g + k);
    for (int64_t k = 0; k < o_g; ++k) out.second.push_back(o_g * g + k);
  }
  return out;
}

// Rebases a list onto one part of a wider tensor: [1, 4, 6] with begin 4 and count 3 gives [0, 2].
// The test subtracts begin from c, so begin + count is not computed and cannot overflow.
Chs channel_slice(const Chs& chs, int64_t begin, int64_t count) {
  Chs out;
  for (int64_t c : chs)
    if (c >= begin && c - begin < count) out.push_back(c - begin);
  return out;
}

void trim_to_align(Chs& chs, int64_t align) {
  // An alignment of 0 would make the remainder below undefined, so the list is left whole.
  if (align <= 0) return;
  chs.resize(chs.size() - chs.size() % static_cast<size_t>(align));
}

// Evaluates the operator once with 0 in the variable's place. Div with c = 2 is zero for 0 / 2 but
// not for 2 / 0; Pow gives 0 for 0^2 but 1 for 0^0; Equal with c = 5 yields false, which counts as
// zero.
bool zero_result(const std::string& op, double c, bool var_first) {
  const double a = var_first ? 0.0 : c, b = var_first ? c : 0.0;
  const bool ta = a != 0.0, tb = b != 0.0;  // truth values, NaN true as numpy has it
  double r;
  if (op == "Add") r = a + b;
  else if (op == "Sub") r = a - b;
  else if (op == "Mul") r = a * b;
  else if (op == "Div") {
    if (b == 0.0) return false;  // 0/0 and c/0: NaN or infinite
    r = a / b;
  } else if (op == "Pow") r = std::pow(a, b);
  else if (op == "Max") r = std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b);
  else if (op == "Min") r = std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b);
  else if (op == "And") r = ta && tb;
  else if (op == "Or") r = ta || tb;
  else if (op == "Xor") r = ta != tb;
  else if (op == "Greater") r = a > b;
  else if (op == "Less") r = a < b;
  else if (op == "GreaterOrEqual") r = a >= b;
  else if (op == "LessOrEqual") r = a <= b;
  else if (op == "Equal") r = a == b;
  else return false;
  return !std::isnan(r) && std::fabs(r) <= 1e-8;
}

bool zero_absorbing(const std::string& op) { return op == "Mul" || op == "And"; }

// An empty list fits every extent, including 0.
bool indices_fit(const Chs& idx, int64_t extent) {
  return std::all_of(idx.begin(), idx.end(), [&](int64_t c) { return c >= 0 && c < extent; });
}

std::optional<DenseTest> dense_test(const Dims& w_shape, int64_t group, int64_t i_n_prune, int64_t o_n_prune,
                                    int64_t in_channels, int64_t out_channels, bool is_conv) {
  if (w_shape.size() < 2 || group <= 0 || in_channels <= 0 || out_channels <= 0) return std::nullopt;
  DenseTest t;
  t.w_shape_new = w_shape;
  __int128 widened = static_cast<__int128>(w_shape[1]) * group;
  if (widened > INT64_MAX) return std::nullopt;
  t.w_shape_new[1] = static_cast<int64_t>(widened);
  t.w_shape_new2 = t.w_shape_new;
  // Axis 1 holds the inputs of a Conv but the outputs of a transposed one, so the two counts swap
  // axes.
  t.w_shape_new2[1] -= is_conv ? i_n_prune : o_n_prune;
  t.w_shape_new2[0] -= is_conv ? o_n_prune : i_n_prune;
  auto grown = checked_prod(t.w_shape_new2), had = checked_prod(w_shape);
  if (!grown || !had) return std::nullopt;
  // Widened because the difference times 4 may leave 64 bits; the next line clamps it to the range
  // of int64_t.
  __int128 inc = (static_cast<__int128>(*grown) - *had) * 4;
  t.w_size_inc = inc > INT64_MAX ? INT64_MAX : inc < INT64_MIN ? INT64_MIN : static_cast<int64_t>(inc);
  t.prune_ratio = 1.0 - (1.0 - static_cast<double>(i_n_prune) / static_cast<double>(in_channels)) *
                            (1.0 - static_cast<double>(o_n_prune) / static_cast<double>(out_channels));
  // Take weight [32, 1, 3, 3] in 32 groups. With 16 channels listed per side, the dense weight
  // shrinks to [16, 16, 3, 3]: 2304 - 288 elements more, 8064 bytes, and a ratio of 0.75, so it
  // converts. With 8 listed it grows by 19584 bytes and does not.
  t.can_convert = t.w_size_inc < 16384 && t.prune_ratio > 0.25 && is_conv;
  return t;
}

void dense_fill(const unsigned char* w, unsigned char* dense, int64_t out_ch, int64_t in_per_group, int64_t group,
                int64_t kernel, int64_t item) {
  if (group <= 0) return;
  const int64_t per_group = out_ch / group;
  // In C order a row's input columns and kernel values lie together, so one memcpy moves the row.
  // For weight [4, 2] in 2 groups with 4-byte items, the block is 8 bytes and a dense row 16; row
  // 3, in group 1, goes from byte 24 to 3 * 16 + 8 = 56.
  const size_t block = static_cast<size_t>(in_per_group * kernel * item);
  const size_t dense_row = block * static_cast<size_t>(group);
  for (int64_t g = 0; g < group; ++g)
    for (int64_t oc = 0; oc < per_group; ++oc) {
      const size_t row = static_cast<size_t>(oc + g * per_group);
      std::memcpy(dense + row * dense_row + static_cast<size_t>(g) * block, w + row * block, block);
    }
}

}  // namespace vx::tessik
