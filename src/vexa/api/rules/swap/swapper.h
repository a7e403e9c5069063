// The general two-operator swapper: two adjacent nodes exchanged in place.
//
// `n0` feeds `n1` through its first input `mid`; after the exchange a copy of
// `n1` runs first on the pair's input and a copy of `n0` follows it, under a
// new middle tensor.  The frame checks the pair, hands it to at most one
// per-pair case, and relinks the copies in its common tail.  A case reads
// the frame, checks everything it needs first (a failed check refuses the
// whole rule through `need`), then adjusts the copies and the constants it
// owns; the tail never refuses.
#pragma once

#include "bridge.h"

namespace vx::swap::swapper {

struct Frame {
  const Ir& ir;
  Node n0, n1;      // the matched pair, never edited
  Node new0, new1;  // copies: new0 of n1 (runs first), new1 of n0 (runs second)
  std::string inp, mid, outp;
  Nodes pre_nodes;  // producers of inp, never empty
  Shape inp_shape, mid_shape;
  std::optional<Shape> out_shape;         // the pair's output, when recorded
  std::optional<Shape> new_mid_outshape;  // a moved Gather's or Reshape's output (Gather-Reshape pairs)
  // A Reshape first: the target the tail writes for its copy.
  std::optional<py::array> target;
  bool target_allowzero = false;
};

// The swapper's body: the pair nodes[0], nodes[1] exchanged, or refused
// (`Refused`); `quant_tab` is only tested for truth.
py::tuple _p_swap_two_op(const Ir& ir, const py::object& nodes, const py::object& quant_tab);

// Reshape followed by BatchNormalization, Add, Mul, PRelu, a softmax,
// Gather, Slice or Pad (the Reshape only inserts or removes 1s).
void reshape_first(Frame& f);
// Reshape followed by Transpose.
void reshape_transpose(Frame& f);
// Reshape and exDataConvert, either order (`reshape_first`: the Reshape is n0).
void reshape_dataconvert(Frame& f, bool reshape_first);
// Reshape, Transpose or Expand and Cast, either order (`cast_second`: the Cast is n1).
void shape_op_cast(Frame& f, bool cast_second);

// Transpose followed by a constant Mul or Add, by LpNormalization or Gather,
// by Slice.
void transpose_operand(Frame& f);
void transpose_axis(Frame& f);
void transpose_slice(Frame& f);
// Gather followed by Reshape or Transpose.
void gather_first(Frame& f);
// Slice followed by Transpose, by Reshape.
void slice_transpose(Frame& f);
void slice_reshape(Frame& f);
// Softmax or exSoftmax13, and Mul, followed by the Transpose of a Trazzek.
void softmax_transpose(Frame& f);
void mul_transpose(Frame& f);

}  // namespace vx::swap::swapper
