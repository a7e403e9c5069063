// Einsum equations and the layout of a two-input Einsum as one batched matrix
// product
//   first operand [Ba, K, 1, M] . second operand [Bb, K, 1, N] = [B, M, 1, N]
// (a batch of 1 broadcast).  Plain C++, no Python: each function answers
// std::nullopt (or false) for an equation or shape it does not take, and never
// indexes past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "algebra.h"

namespace vx::matmul {

// Whether some input term (the text before the first "->", cut at every ",",
// empty pieces dropped) names one symbol twice.  Every character counts,
// blanks and dots included; the text is UTF-8 and compared by code point.
bool has_repeat_symbol(const std::string& equation);

// An equation cut into its input terms and its output term.  The input side
// is cut at every "," (empty terms kept, so that a count check sees them);
// the output term ends at a second "->", if any.  nullopt without "->".
struct EinsumTerms {
  std::vector<std::string> inputs;
  std::string output;
};
std::optional<EinsumTerms> split_equation(const std::string& equation);

// Whether the text names a character twice.
bool repeats(const std::string& term);

// The role of one input dimension in the product: shared and kept (batch),
// shared and summed (sum), or of one side only, or of different sizes on the
// two sides (ind).
enum class Dim { batch, sum, ind };
using Dims = std::vector<Dim>;

// The class of each dimension of the input with term q1 and shape s1 against
// the other input (q2, s2) and the output term.  Terms and shapes are taken
// in step up to the shorter of the two.
Dims einsum_dim_types(const std::string& q1, const Shape& s1, const std::string& q2, const Shape& s2,
                      const std::string& out);

// The leading-batch rewrite: where the first input's summed dimensions form
// one run behind leading dimensions and the second input has no batch other
// than 1, those leading dimensions become batch dimensions of the product.
// False where the mirrored rewrite would have to make an independent
// dimension of the second input a batch dimension (it would have no place
// in the product).
bool leading_batch_rewrite(const Shape& s1, Dims& t1, const Shape& s2, Dims& t2);

struct EinsumPlan {
  Dims types_1, types_2;       // the classes after the leading-batch rewrite
  Perm perm_1, perm_2;         // each input's axes in product order
  Shape shape_1, shape_2;      // each input's shape in that order
  Shape target_1, target_2;    // [Ba, K, 1, M] and [Bb, K, 1, N]
  Shape out_split;             // the size of every symbol of the product's output
  std::vector<int64_t> reduce_axes;  // symbols of that output the Einsum sums, ascending
  Perm out_perm;               // from the reduced product output to the Einsum's order
};

// The layout of the Einsum in1,in2->out whose inputs have the shapes s1, s2
// and whose output has the recorded shape out_shape.  nullopt when a term
// does not name one symbol per dimension, the output term repeats a symbol
// or disagrees with the output's rank, a size is unknown or negative, the
// leading-batch rewrite refuses, the summed symbols do not line up on both
// sides, an output symbol has no place in the product, the product's output
// names a symbol twice, the sizes disagree with out_shape, or a product of
// sizes leaves the 64-bit range.
std::optional<EinsumPlan> plan_two_input_einsum(const std::string& in1, const Shape& s1, const std::string& in2,
                                                const Shape& s2, const std::string& out, const Shape& out_shape);

// One contraction split off an Einsum of three or more inputs: the pair of
// inputs whose Einsum keeps the fewest symbols (the first such pair in the
// order (0, 1), (0, 2), ..., (1, 2), ...), the symbols it keeps (those of the
// output or of another input, in the order of first appearance in the pair's
// two terms) and their sizes in the pair's inputs (the one other than 1 where
// the two differ).  nullopt when a term does not name one symbol per
// dimension, or a kept symbol has two sizes above 1 in the pair.
struct EinsumPair {
  size_t first, second;
  std::string kept;
  Shape shape;
};
std::optional<EinsumPair> choose_einsum_pair(const std::vector<std::string>& terms, const std::vector<Shape>& shapes,
                                             const std::string& out);

// A one-input Einsum as ReduceSum then Transpose: the positions of the
// symbols the output drops, ascending, and the permutation from the symbols
// left (in input order) to the output's order.  nullopt when the term does
// not name one symbol per dimension, or an output symbol is not in the input
// or repeats.
struct OneInputPlan {
  std::vector<int64_t> reduce_axes;
  Perm perm;
};
std::optional<OneInputPlan> plan_one_input_einsum(const std::string& term, size_t rank, const std::string& out);

}  // namespace vx::matmul
