// Placement modes of the rank-raising rule and the mappers that carry an
// operator's pads, shapes, axes and permutation into a mode's 4-D layout.
//
// A mode string names the 4-D layout left to right: A, B, C are the source
// dimensions in order, "1" an inserted dimension of extent 1, and a lower-case
// letter a source dimension merged into the one before it:
//
//   "1A11" [1, A, 1, 1]     "1A1B" [1, A, 1, B]    "11AB" [1, 1, A, B]
//   "AB11" [A, B, 1, 1]     "1ABC" [1, A, B, C]    "AB1C" [A, B, 1, C]
//   "AC1B" [A, C, 1, B]     "AbC11" [A*B, C, 1, 1] "ABc11" [A, B*C, 1, 1]
//   "1Abc11" [1, A*B*C, 1, 1]
//
// The mappers take the mode as a string (the host's own setting may hold any
// text) and report what the rule logs as notes, in the order they arise.  A
// value the mapper would have to index past its end answers nullopt; every
// other value is mapped as written, the rule checking the operator's values
// against its rank before it asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vx::dims::placement {

using Ints = std::vector<int64_t>;

// Something a mapper call reports; `n_dims_mode` is the source rank the mapper
// expected, for the two length notes.
struct Note {
  enum Kind { kUnsupportedMode, kShapeTooLong, kTooManyAxes };
  Kind kind;
  int n_dims_mode = 0;
  bool operator==(const Note&) const = default;
};
using Notes = std::vector<Note>;

// Number of source dimensions a mode lays out (1, 2 or 3); 0 for a string that
// names no mode.
int source_rank(std::string_view mode);
// Whether the mode merges source dimensions ("AbC11", "ABc11", "1Abc11").
bool is_merging(std::string_view mode);

// The number of elements of dimensions [begin, end) of a shape; nullopt for a
// negative extent or a count past int64.
std::optional<int64_t> elements(const Ints& shape, size_t begin = 0, size_t end = SIZE_MAX);

// Pads (all begins, then all ends) to the eight pads of the 4-D layout.
std::optional<Ints> new_pads(const Ints& pads, std::string_view mode, Notes& notes);

// A shape or other per-dimension list (sizes, scales, a normalized shape).  A
// list shorter than the mode's rank stands for the trailing dimensions and
// gives the trailing dimensions of the layout; inserted entries are 1, merged
// ones products.  A list longer than expected, or an unsupported mode, comes
// back unchanged with a note.
template <class T>
std::vector<T> new_shape(const std::vector<T>& shape, std::string_view mode, Notes& notes);
extern template std::vector<int64_t> new_shape(const std::vector<int64_t>&, std::string_view, Notes&);
extern template std::vector<double> new_shape(const std::vector<double>&, std::string_view, Notes&);

// Whether a Reshape of `shape` to new_shape(shape, mode) puts every element
// where the mode places it.  All modes but "AC1B" keep the dimensions in
// order; "AC1B" moves the last dimension in front of the middle one, which
// only a Reshape's row-major order agrees with when one of the two is 1.
bool keeps_order(const Ints& shape, std::string_view mode);

// Axis numbers (negative ones count from the end) to axes of the layout, in
// the order received.
std::optional<Ints> new_axes(const Ints& axes, std::string_view mode, Notes& notes);

// A permutation to the 4-D permutation of the layout.  Applied to the input in
// the mode's layout it gives the transposed output in the same layout, except
// "AC1B", whose output comes out in the "AB1C" layout.
std::optional<Ints> new_perm(const Ints& perm, std::string_view mode, Notes& notes);

}  // namespace vx::dims::placement
