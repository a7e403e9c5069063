// The per-operator sub-rules of the Reshape framework.  Every pair is seen as
// if the Reshape came first: `i_shape` is the Reshape's outer shape, `m_shape`
// the middle tensor's and `o_shape` the operator's outer shape; the answer is
// the middle tensor's shape after the exchange (in that frame), or nullopt to
// refuse.  `op` is the framework's copy of the operator; a sub-rule may edit
// it and adds the constants the exchange needs to `consts_new` (tensor name
// -> value) instead of writing them, so that nothing reaches the graph
// before the framework's verdict.
#pragma once

#include "bridge.h"

namespace vx::swap {

std::optional<Shape> swap_reshape_softmax(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape);
std::optional<Shape> swap_reshape_slice(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                        const Shape& o_shape, const py::dict& consts_new);
std::optional<Shape> swap_reshape_pad(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                      const Shape& o_shape, const py::dict& consts_new);
// `rs_idx`: 0 when the Reshape comes first in the pair, 1 when it comes second.
std::optional<Shape> swap_reshape_exdataconvert(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                                const Shape& m_shape);
std::optional<Shape> swap_reshape_cast(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape);
std::optional<Shape> swap_reshape_glu(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                      const Shape& m_shape);

}  // namespace vx::swap

namespace vx::swap {

// Add, Sub, Mul, Div, PRelu with a constant operand, re-laid for i_shape.
std::optional<Shape> swap_reshape_elemwise(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                           const Shape& o_shape, const py::dict& consts_new);
std::optional<Shape> swap_reshape_bn(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape);
std::optional<Shape> swap_reshape_gather(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                         const Shape& m_shape, const Shape& o_shape, const py::dict& consts_new);
std::optional<Shape> swap_reshape_conv(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                       const Shape& m_shape);
std::optional<Shape> swap_reshape_norm(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                       const Shape& o_shape, const py::dict& consts_new);

}  // namespace vx::swap
