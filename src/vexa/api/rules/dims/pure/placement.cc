/*
 * Translates operator attributes into a 4-D layout by matching the mode string in separate
 * if-chains, one per mapper. No state is kept between calls: results are fresh lists, and messages
 * are appended to the caller's notes. An unsupported mode adds a note and the values pass through
 * without being placed, whereas nullopt means a value could not be indexed. Callers therefore have
 * to look at both the result and the notes. Changing a mode means checking kModes, the rank
 * helpers and each mapper together.
 */
#include "placement.h"

#include <algorithm>
#include <array>

namespace vx::dims::placement {

namespace {

// Only source_rank reads this table. A mode absent from it has rank 0, which new_axes treats as
// unsupported.
constexpr std::array<std::string_view, 10> kModes = {"1A11", "1A1B", "11AB", "AB11", "1ABC",
                                                     "AB1C", "AC1B", "AbC11", "ABc11", "1Abc11"};

// Insert x before the k-th entry from the end (at the front when the list is
// shorter), as list.insert(-k, x) does.
template <class T>
void insert_from_end(std::vector<T>& v, size_t k, T x) {
  // The position is computed from the current size, so repeated calls must allow for entries
  // already inserted.
  size_t pos = v.size() >= k ? v.size() - k : 0;
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(pos), x);
}

// Insert x at position pos, or at the end when the list is shorter.
template <class T>
void insert_at(std::vector<T>& v, size_t pos, T x) {
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(std::min(pos, v.size())), x);
}

// The entry of a short mapping table, nullopt past its ends.
template <size_t N>
std::optional<int64_t> pick(const std::array<int64_t, N>& table, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(N)) return std::nullopt;
  return table[static_cast<size_t>(i)];
}

// Merged extents multiply; integers wrap instead of overflowing, so a shape
// no tensor can have gives a value the caller's checks refuse, never undefined
// behaviour.
int64_t times(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// This overload lets new_shape use the same merging code for lists of double.
double times(double a, double b) { return a * b; }

// Source rank that _new_shape and _new_axes expect of their values.
int shape_rank_expected(std::string_view mode) { return mode == "AB11" || mode == "1A1B" ? 2 : 3; }
// new_axes also adds this rank to negative axes, so "11AB" needs 2 here: axis -1 becomes 1 and
// then maps to 3.
int axes_rank_expected(std::string_view mode) {
  return mode == "AB11" || mode == "1A1B" || mode == "11AB" ? 2 : 3;
}

}  // namespace

int source_rank(std::string_view mode) {
  if (mode == "1A11") return 1;
  if (mode == "1A1B" || mode == "11AB" || mode == "AB11") return 2;
  // Ranks 1 and 2 have returned already, so any mode found here has rank 3. A new mode of lower
  // rank must be tested above.
  for (std::string_view m : kModes)
    if (m == mode) return 3;
  return 0;
}

std::optional<int64_t> elements(const Ints& shape, size_t begin, size_t end) {
  int64_t n = 1;
  for (size_t i = begin; i < std::min(end, shape.size()); ++i) {
    // The product is checked at each step, so extents that overflow give nullopt even when a later
    // extent is 0. An empty range counts as 1.
    if (shape[i] < 0 || __builtin_mul_overflow(n, shape[i], &n)) return std::nullopt;
  }
  return n;
}

bool is_merging(std::string_view mode) { return mode == "AbC11" || mode == "ABc11" || mode == "1Abc11"; }

std::optional<Ints> new_pads(const Ints& pads, std::string_view mode, Notes& notes) {
  Ints p = pads;
  auto need = [&](size_t n) { return p.size() >= n; };
  if (mode == "AB1C") {
    // The end half is counted from the back: [a0, b0, c0, a1, b1, c1] first becomes [a0, b0, 0,
    // c0, a1, b1, c1], then gains a 0 before c1. The explicit int64_t keeps the literal 0 from
    // deducing T as int.
    insert_from_end<int64_t>(p, 4, 0);
    insert_from_end<int64_t>(p, 1, 0);
  } else if (mode == "1ABC") {
    // The middle zero goes in first; inserting at the front beforehand would shift position 3.
    insert_at<int64_t>(p, 3, 0);
    insert_at<int64_t>(p, 0, 0);
  } else if (mode == "AC1B") {
    if (!need(6)) return std::nullopt;
    p = {p[0], p[2], 0, p[1], p[3], p[5], 0, p[4]};
  } else if (mode == "AB11") {
    if (!need(4)) return std::nullopt;
    p = {p[0], p[1], 0, 0, p[2], p[3], 0, 0};
  } else if (mode == "1A1B") {
    // Descending k accounts for the growing list: [a0, b0, a1, b1] ends as [0, a0, 0, b0, 0, a1,
    // 0, b1].
    for (size_t k : {4, 3, 2, 1}) insert_from_end<int64_t>(p, k, 0);
  } else if (mode == "11AB") {
    if (!need(4)) return std::nullopt;
    p = {0, 0, p[0], p[1], 0, 0, p[2], p[3]};
  } else if (mode == "1A11") {
    if (!need(2)) return std::nullopt;
    p = {0, p[0], 0, 0, 0, p[1], 0, 0};
  } else {
    notes.push_back({Note::kUnsupportedMode});
  }
  return p;
}

template <class T>
std::vector<T> new_shape(const std::vector<T>& shape, std::string_view mode, Notes& notes) {
  // An empty list has no trailing dimensions to place, so it stays empty except in "1A11", where
  // it becomes four ones.
  if (shape.empty()) return mode == "1A11" ? std::vector<T>{1, 1, 1, 1} : shape;
  const int expected = shape_rank_expected(mode);
  const size_t n = shape.size();
  if (n > static_cast<size_t>(expected)) {
    notes.push_back({Note::kShapeTooLong, expected});
    return shape;
  }
  const std::vector<T>& s = shape;
  std::vector<T> out;
  if (mode == "AB1C") {
    out = s;
    // A single entry is C, already the last dimension of the layout, so no 1 is inserted.
    if (n >= 2) insert_from_end<T>(out, 1, 1);
  } else if (mode == "1ABC") {
    out = s;
    if (n == 3) out.insert(out.begin(), 1);
    if (n == 2) out.insert(out.begin(), {1, 1});
  } else if (mode == "AC1B") {
    if (n == 1) out = {s[0], 1, 1};
    // Two entries are [B, C]. C moves in front, so [3, 4] becomes [4, 1, 3].
    if (n == 2) out = {s[1], 1, s[0]};
    if (n == 3) out = {s[0], s[2], 1, s[1]};
  } else if (is_merging(mode)) {
    if (n == 1) out = {s[0]};
    // With A left out, "AbC11" keeps B and C apart, while the other two modes multiply them: [3,
    // 4] gives [3, 4, 1, 1] or [12, 1, 1].
    if (n == 2) out = mode == "AbC11" ? std::vector<T>{s[0], s[1]} : std::vector<T>{times(s[0], s[1])};
    if (n == 3) {
      if (mode == "AbC11") out = {times(s[0], s[1]), s[2]};
      if (mode == "ABc11") out = {s[0], times(s[1], s[2])};
      if (mode == "1Abc11") out = {1, times(times(s[0], s[1]), s[2])};
    }
    out.insert(out.end(), {1, 1});
  } else if (mode == "AB11") {
    out = s;
    out.insert(out.end(), {1, 1});
  } else if (mode == "1A1B") {
    out = n == 1 ? std::vector<T>{1, s[0]} : std::vector<T>{1, s[0], 1, s[1]};
  } else if (mode == "11AB") {
    out = s;
    out.insert(out.begin(), {1, 1});
  } else if (mode == "1A11") {
    out = s;
    out.insert(out.begin(), 1);
    out.insert(out.end(), {1, 1});
  } else {
    notes.push_back({Note::kUnsupportedMode});
    return shape;
  }
  return out;
}
// The template body is visible only in this source file, so another element type needs its own
// instantiation here and a matching times overload.
template std::vector<int64_t> new_shape(const std::vector<int64_t>&, std::string_view, Notes&);
template std::vector<double> new_shape(const std::vector<double>&, std::string_view, Notes&);

bool keeps_order(const Ints& shape, std::string_view mode) {
  // For [2, 3, 4] the second element has C = 1 and belongs at [0, 1, 0, 0] of [2, 4, 1, 3], but a
  // Reshape would put it at [0, 0, 0, 1].
  if (mode != "AC1B") return true;
  // [A, B, C] -> [A, C, 1, B] and [B, C] -> [C, 1, B]
  if (shape.size() == 3) return shape[1] == 1 || shape[2] == 1;
  if (shape.size() == 2) return shape[0] == 1 || shape[1] == 1;
  return true;
}

std::optional<Ints> new_axes(const Ints& axes, std::string_view mode, Notes& notes) {
  const int expected = axes_rank_expected(mode);
  // Excess axes only add a note; the loop still maps all of them.
  if (axes.size() > static_cast<size_t>(expected)) notes.push_back({Note::kTooManyAxes, expected});
  const bool supported = source_rank(mode) != 0 && !is_merging(mode);
  Ints out;
  for (int64_t axis : axes) {
    if (axis < 0) axis += expected;
    std::optional<int64_t> a = axis;
    if (!supported) {
      // Added once per axis, so an empty axes list gives no such note. The axis itself is kept,
      // after any negative value has been adjusted.
      notes.push_back({Note::kUnsupportedMode});
    } else if (mode == "AB1C") {
      a = axis == 2 ? 3 : axis;
    } else if (mode == "1ABC") {
      a = axis + 1;
    } else if (mode == "AC1B") {
      // Indexed by source axis: A stays at 0, B lands on 3 and C on 1. Anything outside 0 to 2
      // gives nullopt.
      a = pick<3>({0, 3, 1}, axis);
    } else if (mode == "1A1B") {
      a = pick<2>({1, 3}, axis);
    } else if (mode == "11AB") {
      a = pick<2>({2, 3}, axis);
    } else if (mode == "1A11") {
      a = 1;
    }  // "AB11" keeps the axis
    if (!a) return std::nullopt;
    out.push_back(*a);
  }
  return out;
}

std::optional<Ints> new_perm(const Ints& perm, std::string_view mode, Notes& notes) {
  Ints out;
  if (mode == "AB1C") {
    for (int64_t p : perm) out.push_back(p == 2 ? 3 : p);
    // Axis 2 is the inserted 1 and stays third in the output: [0, 2, 1] maps to [0, 3, 1] and then
    // [0, 3, 2, 1].
    insert_from_end<int64_t>(out, 1, 2);
  } else if (mode == "1ABC") {
    out.push_back(0);
    for (int64_t p : perm) out.push_back(p + 1);
  } else if (mode == "AC1B") {
    for (int64_t p : perm) {
      auto m = pick<3>({0, 3, 1}, p);
      if (!m) return std::nullopt;
      out.push_back(*m);
    }
    // For [0, 2, 1] the mapped axes are [0, 1, 3], and inserting 2 gives the identity, since the
    // input layout [A, C, 1, B] already has the transposed order.
    insert_from_end<int64_t>(out, 1, 2);
  } else if (mode == "AB11") {
    out = perm;
    out.insert(out.end(), {2, 3});
  } else if (mode == "1A1B") {
    out.push_back(0);
    // Source axes 0 and 1 sit at 1 and 3, so [1, 0] gives [0, 3, 1] here and [0, 3, 2, 1] after
    // the insertion.
    for (int64_t p : perm) out.push_back(p == 1 ? 3 : p + 1);
    insert_from_end<int64_t>(out, 1, 2);
  } else if (mode == "11AB") {
    out = {0, 1};
    for (int64_t p : perm) out.push_back(p + 2);
  } else if (mode == "1A11") {
    // One source dimension has nothing to trade places with, so perm is not read.
    out = {0, 1, 2, 3};
  } else {
    notes.push_back({Note::kUnsupportedMode});
    out = perm;
  }
  return out;
}

}  // namespace vx::dims::placement
