// Shape arithmetic of the general two-operator swapper.  Plain C++; every
// function answers nullopt for input the rule has to refuse, never indexes
// past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::swap::swapper {

using Ints = std::vector<int64_t>;

// For a Reshape from `inp` to `mid` that only inserts or removes sizes of 1:
// for each axis of `mid`, the axis of `inp` that carries the same dimension,
// -1 where `mid` holds 1.  Sizes are matched greedily, each taking the first
// axis of `inp` of that size not taken before (on two shapes with the same
// sizes other than 1 in the same order this is the data's own
// correspondence).  nullopt when a size finds no partner.
std::optional<Ints> dim_map(const Ints& inp, const Ints& mid);

// The shape of an operand that broadcasts against `mid`, re-laid for the
// Reshape's input (`inp_rank` axes, `map` from dim_map): each dimension goes
// to the input axis carrying its middle axis; a dimension on a middle axis
// of size 1 is dropped.  nullopt when the operand has more dimensions than
// `mid` or a dimension does not broadcast against its middle axis.  The
// caller compares element counts (a dropped dimension other than 1 changes
// them).
std::optional<Ints> operand_shape(const Ints& operand, const Ints& mid, const Ints& map, size_t inp_rank);

// Leading 1s removed, at least one entry kept.
Ints trim_leading_ones(Ints s);

// The input axis behind middle axis `axis` (negative counts from the end of
// `map`); nullopt when it is out of range or lies on a size of 1.
std::optional<int64_t> mapped_axis(const Ints& map, int64_t axis);

// Pads [starts..., ends...] of the middle tensor carried to the Reshape's
// input: nullopt unless `pads` holds 2 * len(map) amounts, none negative, and
// every padded middle axis has an input axis.
std::optional<Ints> mapped_pads(const Ints& pads, const Ints& map, size_t inp_rank);

// The input axes of each middle axis taken in `perm` order (a Reshape that
// merges groups of input axes, then a Transpose): nullopt unless `perm` is a
// permutation of the groups.
std::optional<Ints> group_perm(const std::vector<Ints>& groups, const Ints& perm);

// The permutation a Reshape between two shapes of the same sizes in another
// order stands for: entry i is the position in `from` of the size `to[i]`,
// equal sizes paired left to right.  nullopt when a size finds no partner.
std::optional<Ints> size_perm(const Ints& from, const Ints& to);

// The entries of `perm` that name axes of `shape` of extent other than 1
// stand in increasing order: a Reshape by that perm moves only 1s.
bool moves_only_ones(const Ints& perm, const Ints& shape);

// `shape` without the listed positions (positions outside it remove nothing).
Ints without(const Ints& shape, const Ints& positions);

// The positions 0..n-1 of `values` sorted by value, equal values in order.
Ints sort_order(const Ints& values);

// A Slice (axes `axes` of `x`, renumbered `new_axes` after a Reshape) moved
// below a Reshape of `x` to `target`: the Reshape must carry each sliced
// axis whole, in the same order, with the same element count before it, so
// that slicing the reshaped tensor cuts the same elements.
bool carries_sliced_axes(const Ints& x, const Ints& target, const Ints& axes, const Ints& new_axes);

// Python's sequence index: `i` normalised by `n` (negative counts from the
// end); nullopt out of range.
std::optional<size_t> py_index(int64_t i, size_t n);

}  // namespace vx::swap::swapper
