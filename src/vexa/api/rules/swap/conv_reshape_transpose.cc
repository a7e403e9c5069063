// A 1x1 Conv on N x C x 1 x 1, a Reshape splitting its channels into heads
// and embedding, and a Transpose bringing those first and the batch last:
// the batch moves last before the Conv (a Transpose by [3, 1, 2, 0] to
// 1 x C x 1 x N), the Conv runs there, and one Reshape, regrouping only the
// channel of a batch of 1, gives the final layout.
#include "common.h"
#include "patterns.h"
#include "swap.h"

namespace vx::swap {

py::tuple _p_swap_conv_reshape_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes chain = matched(nodes, {"Conv", "Reshape", "Transpose"});
  const Node& conv = chain[0];
  const Node& reshape = chain[1];
  const Node& transpose = chain[2];
  need(reshape.input(0) == conv.output(0) && transpose.input(0) == reshape.output(0));
  need(ir.consumers(reshape).size() == 1 && !ir.is_output(reshape.output(0)));
  need(ir.consumers(conv).size() == 1 && !ir.is_output(conv.output(0)));

  const Shape conv_in = need(ir.shape(conv.input(0)));
  const Shape reshape_in = need(ir.shape(reshape.input(0)));
  const Shape transpose_in = need(ir.shape(transpose.input(0)));
  const Shape transpose_out = need(ir.shape(transpose.output(0)));
  for (const Shape* s : {&conv_in, &reshape_in, &transpose_in, &transpose_out}) need(!s->empty());
  need(conv_in.size() == 4 && reshape_in.size() == 4 && transpose_in.size() == 4 && transpose_out.size() == 4);
  need(conv_in[2] == 1 && conv_in[3] == 1 && conv_in[0] != 1);
  need(transpose_out[2] == 1);
  need(ir.attr<Shape>(conv, "kernel_shape") == Shape{1, 1} && ir.attr<Shape>(conv, "dilations") == Shape{1, 1} &&
       ir.attr<Shape>(conv, "pads") == Shape{0, 0, 0, 0} && ir.attr<Shape>(conv, "strides") == Shape{1, 1});

  Shape in_non1, mid_non1;
  for (int64_t d : reshape_in)
    if (d != 1) in_non1.push_back(d);
  for (int64_t d : transpose_in)
    if (d != 1) mid_non1.push_back(d);
  const auto parts = need(independent_parts(in_non1, mid_non1));
  need(parts.size() == 2);
  const rsmap::Blocks::value_type batch_alone = {{0}, {0}};
  need(parts[0] == batch_alone || parts[1].second.size() == 2);
  const Perm perm = need(ir.attr<Perm>(transpose, "perm"));
  need(perm.size() == 4 && is_perm(perm));
  need(prod({transpose_out[0], transpose_out[1]}) == reshape_in[1] && perm[0] <= perm[1]);
  // The rewrite puts the batch last: the Transpose must too.
  need(perm[3] == 0);
  bool allowzero = false;
  const py::array target = target_constant(ir, transpose_out, allowzero);

  // No refusal from here on.
  Builder g(ir);
  const std::string tp = g.op("Transpose", {conv.input(0)}, kw("perm", Perm{3, 1, 2, 0}));
  const Node new_conv = conv.deep_copy();
  new_conv.set_input(0, tp);
  new_conv.set_output(0, ir.oper_name_join(conv.output(0), "_sw"));
  g.nodes().append(new_conv.py());
  py::dict attrs;
  if (allowzero) attrs["allowzero"] = 1;
  g.op("Reshape", {new_conv.output(0), In(target)}, attrs, outputs(transpose.output(0)));
  return answer(nodes, g.nodes());
}

}  // namespace vx::swap
