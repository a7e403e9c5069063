// Reshape sub-rules for operators with constant operands (element-wise,
// Gather indices, Doravel weight and bias) and for the operators that work
// per channel (1x1 Conv, BatchNormalization, Doravel).  Constants are
// prepared in consts_new; the framework writes them.
#include <algorithm>

#include "common.h"
#include "pure/gather_index.h"
#include "pure/reshape_map.h"
#include "reshape_ops.h"
#include "swap.h"

namespace vx::swap {

namespace {

// A re-laid constant may grow by at most this many bytes.
constexpr int64_t kGrowthLimit = 1048576;

int64_t nbytes(py::handle a) { return a.attr("nbytes").cast<int64_t>(); }

// The constant laid out for i_shape (elemwise_const_map, as this module binds
// it): the new array, None when it keeps its value; nullopt when the answer
// would not broadcast against i_shape.
std::optional<py::object> relaid_for(const py::array& c, const rsmap::Blocks& blocks, const Shape& i_shape,
                                     const Shape& m_shape) {
  py::list map_im;
  for (const auto& [i_axes, m_axes] : blocks) map_im.append(py::make_tuple(py::cast(i_axes), py::cast(m_axes)));
  py::object r = own_attr("elemwise_const_map")(c, map_im, py::cast(i_shape), py::cast(m_shape));
  const Shape shape = r.is_none() ? Shape(c.shape(), c.shape() + c.ndim()) : r.attr("shape").cast<Shape>();
  if (broadcast(shape, i_shape) != i_shape) return std::nullopt;
  return r;
}

}  // namespace

std::optional<Shape> swap_reshape_elemwise(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                           const Shape& o_shape, const py::dict& consts_new) {
  if (!is_one_of(op, {"Add", "Sub", "Mul", "Div", "PRelu"})) return {};
  // The constant may not broadcast the output beyond the middle tensor.
  if (m_shape != o_shape) return {};
  std::string const_name;
  if (op.is("PRelu")) {
    const_name = op.input(1);
  } else {
    py::tuple found = own_attr("get_elemwise_const")(ir.raw(), op.py());
    if (!found[0].is_none()) const_name = found[0].cast<std::string>();
  }
  if (const_name.empty() || !ir.is_const(const_name)) return {};
  const auto c = ir.get_const(const_name);
  const auto blocks = shape_map(i_shape, m_shape);
  if (!c || !blocks) return {};
  const auto c_new = relaid_for(*c, *blocks, i_shape, m_shape);
  if (!c_new) return {};
  if (!c_new->is_none()) {
    if (nbytes(*c_new) - nbytes(*c) > kGrowthLimit) return {};
    consts_new[py::str(const_name)] = *c_new;
  }
  return i_shape;
}

// BatchNormalization: the Reshape keeps N and C each on its own.
std::optional<Shape> swap_reshape_bn(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape) {
  if (!op.is("BatchNormalization")) return {};
  const auto blocks = shape_map(i_shape, m_shape);
  if (!blocks || blocks->size() < 2) return {};
  const rsmap::Blocks keep = {{{0}, {0}}, {{1}, {1}}};
  if (!std::equal(keep.begin(), keep.end(), blocks->begin())) return {};
  return i_shape;
}

// Gather with a constant one-dimensional index: the axis found on the other
// side of the Reshape; where the Reshape merges the gathered axis with its
// neighbours, the index covers the merged axis.
std::optional<Shape> swap_reshape_gather(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                         const Shape& m_shape, const Shape& o_shape, const py::dict& consts_new) {
  if (!op.is("Gather") || (rs_idx != 0 && rs_idx != 1)) return {};
  const auto stored = ir.attr_or<int64_t>(op, "axis", 0);
  if (!stored) return {};
  const auto axis = norm_axis(*stored, static_cast<int64_t>(m_shape.size()));
  const auto data_shape = ir.shape(op.input(0));
  const auto index = ir.get_const(op.input(1));
  if (!axis || !data_shape || *data_shape != (rs_idx == 0 ? m_shape : o_shape)) return {};
  if (!index || index->ndim() != 1) return {};
  const auto blocks = shape_map(i_shape, m_shape);
  if (!blocks) return {};
  const auto group = std::find_if(blocks->begin(), blocks->end(), [&](const auto& b) {
    return std::find(b.second.begin(), b.second.end(), *axis) != b.second.end();
  });
  if (group == blocks->end()) return {};
  std::vector<int64_t> non_1;
  for (int64_t a : group->first)
    if (i_shape[static_cast<size_t>(a)] != 1) non_1.push_back(a);
  if (non_1.size() != 1) return {};
  const int64_t axis_new = non_1[0];

  py::object index_new;
  int64_t n_new = index->size();
  if (group->second.size() == 1) {
    index_new = index->attr("copy")();
  } else {
    int64_t batch = 1, width = 1;
    for (int64_t a : group->second) {
      if (a < *axis) batch = prod({batch, m_shape[static_cast<size_t>(a)]});
      if (a > *axis) width = prod({width, m_shape[static_cast<size_t>(a)]});
    }
    const int64_t length = (*data_shape)[static_cast<size_t>(*axis)];
    const auto size = gather::expanded_size(batch, index->size(), width);
    if (!size || !gather::growth_allowed(index->size(), *size)) return {};
    const auto values = ir.const_ints(op.input(1));
    if (!values) return {};
    const auto expanded = gather::expand_index(*values, batch, length, width);
    if (!expanded) return {};
    index_new = np().attr("array")(py::cast(*expanded), "dtype"_a = "int64");
    n_new = *size;
  }

  Shape m_shape_new = i_shape;
  if (rs_idx == 0) {
    m_shape_new[static_cast<size_t>(axis_new)] = n_new;
  } else {
    // the gathered axis at its full extent in the Gather's data input
    int64_t others = 1;
    for (size_t k = 0; k < m_shape_new.size(); ++k)
      if (static_cast<int64_t>(k) != axis_new) others = prod({others, m_shape_new[k]});
    const int64_t total = prod(o_shape);
    if (others <= 0 || total % others != 0) return {};
    m_shape_new[static_cast<size_t>(axis_new)] = total / others;
  }
  ir.set_attr(op, "axis", axis_new);
  consts_new[py::str(op.input(1))] = index_new;
  return m_shape_new;
}

// A 1x1 Conv of stride 1 without padding, on a Reshape that keeps N and C
// and only rearranges H and W.  Behind the Conv (Reshape second) the Conv
// must not be grouped: the weight's second dimension is then its input
// channel count.
std::optional<Shape> swap_reshape_conv(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                       const Shape& m_shape) {
  if (!op.is("Conv") || (rs_idx != 0 && rs_idx != 1)) return {};
  if (ir.attr<Shape>(op, "kernel_shape") != Shape{1, 1}) return {};
  const auto all = [](const std::optional<Shape>& v, int64_t x) {
    return v && std::all_of(v->begin(), v->end(), [x](int64_t e) { return e == x; });
  };
  if (ir.has_attr(op, "strides") && !all(ir.attr<Shape>(op, "strides"), 1)) return {};
  if (ir.has_attr(op, "pads") && !all(ir.attr<Shape>(op, "pads"), 0)) return {};
  if (ir.has_attr(op, "auto_pad")) {
    const auto mode = ir.attr<std::string>(op, "auto_pad");
    if (mode != "NOTSET" && mode != "VALID") return {};
  }
  if (rs_idx == 1 && ir.attr_or<int64_t>(op, "group", 1) != int64_t{1}) return {};
  if (i_shape.size() != 4 || m_shape.size() != 4) return {};
  if (i_shape[0] != m_shape[0] || i_shape[1] != m_shape[1]) return {};
  const auto weight = ir.shape(op.input(1));
  if (!weight || weight->size() != 4) return {};
  Shape m_shape_new = i_shape;
  m_shape_new[1] = (*weight)[rs_idx == 0 ? 0 : 1];
  return m_shape_new;
}

// Doravel over the channel or over C, H and W: the Reshape keeps what it
// normalises over (a channel folded from C, H and W normalises over [1, 2, 3]
// after the exchange); weight and bias re-laid for i_shape.
std::optional<Shape> swap_reshape_norm(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                       const Shape& o_shape, const py::dict& consts_new) {
  if (!op.is("Doravel") || m_shape != o_shape || i_shape.size() != 4 || m_shape.size() != 4) return {};
  for (int k = 1; k < op.n_inputs(); ++k)
    if (!ir.is_const(op.input(k))) return {};
  const auto stored = ir.attr<Shape>(op, "axes");
  if (!stored) return {};
  const auto axes = norm_axes(*stored, 4, false);
  if (!axes) return {};
  const auto tail = [](const Shape& s, size_t from) { return prod(s, from); };
  Shape axes_new = *stored;
  if (*axes == Shape{1}) {
    if (i_shape[0] == m_shape[0] && m_shape[2] == 1 && m_shape[3] == 1) {
      axes_new = {1, 2, 3};
    } else if (!(i_shape[0] == m_shape[0] && i_shape[1] == m_shape[1] && tail(i_shape, 2) == tail(m_shape, 2))) {
      return {};
    }
  } else if (*axes == Shape{1, 2, 3}) {
    if (tail(i_shape, 1) != tail(m_shape, 1)) return {};
  } else {
    return {};
  }
  const auto blocks = shape_map(i_shape, m_shape);
  if (!blocks) return {};
  py::dict prepared;
  for (int k = 1; k < op.n_inputs(); ++k) {
    const auto c = ir.get_const(op.input(k));
    if (!c) return {};
    const auto c_new = relaid_for(*c, *blocks, i_shape, m_shape);
    if (!c_new) return {};
    if (c_new->is_none()) continue;
    if (nbytes(*c_new) - nbytes(*c) > kGrowthLimit) return {};
    prepared[py::str(op.input(k))] = *c_new;
  }
  for (auto item : prepared) consts_new[item.first] = item.second;
  ir.set_attr(op, "axes", axes_new);
  return i_shape;
}

}  // namespace vx::swap
