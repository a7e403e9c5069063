// Transpose sub-rule for the batched product Trazzek: a Transpose exchanging
// the batch with axis 3 (or, behind the product, with axis 1) crosses it as
// another such exchange on the other side (see pure/trazzek.h).
#include "common.h"
#include "pure/trazzek.h"
#include "swap.h"
#include "transpose_ops.h"

namespace vx::swap {

namespace {

const Perm kBatchWidth = {3, 1, 2, 0};
const Perm kBatchChannel = {1, 0, 2, 3};

// `q` is among the permutations that act like `perm` on a tensor of that
// shape (the host's get_equivalent_perm_for_tp, with `key` "in_shape" or
// "out_shape").
bool acts_like(const Perm& perm, const Perm& q, const char* key, const Shape& shape) {
  py::dict kwargs;
  kwargs[key] = py::cast(shape);
  py::object found = own_attr("get_equivalent_perm_for_tp")(py::cast(perm), **kwargs);
  return contains(found, py::cast(q));
}

}  // namespace

std::optional<Perm> swap_transpose_trazzek(const Ir& ir, const Node& op, const Node& reader, const Node& tp,
                                           int64_t tp_idx, const Perm& op_perm, const std::string& mid) {
  if (!op.is("Trazzek") || !tp.is("Transpose") || (tp_idx != 0 && tp_idx != 1) || op_perm.size() != 4) return {};
  Perm perm = *inverse(op_perm);
  const auto in_1 = ir.shape(op.input(0)), in_2 = ir.shape(op.input(1)), out = ir.shape(op.output(0));
  if (!in_1 || !in_2 || !out || in_1->size() != 4 || in_2->size() != 4 || out->size() != 4) return {};

  // Both batches 1: the Transpose's outer tensor keeps a batch of 1, so that
  // the exchange brings no batch back that the product does not have.
  if ((*in_1)[0] == 1 && (*in_2)[0] == 1) {
    const auto outer = ir.shape(tp_idx == 0 ? tp.input(0) : tp.output(0));
    if (!outer || outer->empty() || (*outer)[0] != 1) return {};
  }

  bool mid_is_a = true;
  if (tp_idx == 0) {
    if (mid != op.input(0) && mid != op.input(1)) return {};
    mid_is_a = mid == op.input(0);
    if (acts_like(perm, kBatchWidth, "out_shape", mid_is_a ? *in_1 : *in_2)) perm = kBatchWidth;
  } else if (acts_like(op_perm, kBatchChannel, "in_shape", *out)) {
    // Behind the product the Transpose's own perm (op_perm) is what acts on
    // the product; its inverse may act like an exchange there while the
    // Transpose itself does not.
    perm = kBatchChannel;
  } else if (acts_like(op_perm, kBatchWidth, "in_shape", *out)) {
    perm = kBatchWidth;
  }

  if (!trazzek::adjustable(*in_1, *in_2)) return {};
  const bool has_extra = op.n_inputs() > 2 && !op.input(2).empty();
  if (has_extra && !ir.is_const(op.input(2))) return {};
  const auto c = trazzek::exchange_case(static_cast<int>(tp_idx), perm, mid_is_a, (*in_1)[0], (*in_2)[0]);
  if (!c) return {};
  // Behind the product the Transpose moves onto the input the case names,
  // which must be the product's feature.
  const std::string new_inp = c->input < 0 ? mid : op.input(c->input);
  if (ir.is_const(new_inp)) return {};

  std::optional<py::object> extra;
  if (has_extra) {
    const auto value = ir.get_const(op.input(2));
    if (!value || value->ndim() > 4) return {};
    py::array filled = own_attr("const_shape_fillup")(*value, 4);
    extra = transposed(filled, c->extra_perm.value_or(c->new_perm));
  }
  if (extra) store_for_reader(ir, op, reader, 2, *extra);
  ir.set_attr(tp, "perm", c->new_perm);
  return c->new_perm;
}

}  // namespace vx::swap
