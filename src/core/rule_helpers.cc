#include "rule_helpers.h"

#include <algorithm>
#include <cstring>

namespace vx {

Node matched(const py::list& nodes, size_t i) {
  need(i < py::len(nodes));
  return Node(nodes[i]);
}

bool holds(const Nodes& set, const Node& n) {
  return std::any_of(set.begin(), set.end(), [&](const Node& m) { return m.same(n); });
}

bool inner_only(const Ir& ir, const Nodes& removed, const Strings& kept) {
  for (const Node& n : removed)
    for (const std::string& out : n.outputs()) {
      if (out.empty() || std::find(kept.begin(), kept.end(), out) != kept.end()) continue;
      if (ir.is_output(out)) return false;
      for (const Node& c : ir.consumers(out))
        if (!holds(removed, c)) return false;
    }
  return true;
}

bool read_only_by(const Ir& ir, const std::string& name, const Node& reader) {
  if (ir.is_output(name)) return false;
  const Nodes readers = ir.consumers(name);
  return readers.size() == 1 && readers[0].same(reader);
}

Shape need_shape(const Ir& ir, const std::string& name) {
  Shape s = need(ir.shape(name));
  need(!s.empty());
  return s;
}

std::optional<std::vector<int64_t>> reduce_axes(const Ir& ir, const Node& node) {
  return as<std::vector<int64_t>>(host_attr("vexa.api.ir_utils", "get_reduce_axes")(ir.raw(), node.py()));
}

OpOpts named(const std::string& name, OpOpts opts) {
  opts.name = py::str(name);
  return opts;
}

py::object make_node(const std::string& type, const Strings& inputs, const Strings& outputs,
                     const std::string& name, py::dict attrs, py::handle onnx) {
  py::object helper = onnx ? py::object(onnx.attr("helper")) : import("onnx.helper");
  py::dict kwargs;  // a copy: the caller's attributes may serve several nodes
  kwargs["inputs"] = py::cast(inputs);
  kwargs["outputs"] = py::cast(outputs);
  kwargs["name"] = py::str(name);
  for (auto item : attrs) kwargs[item.first] = item.second;
  return helper.attr("make_node")(type, **kwargs);
}

py::array int64_array(const Shape& values) { return np().attr("array")(py::cast(values), "dtype"_a = "int64"); }

py::array reshaped(const py::array& a, const Shape& shape) { return py::array(a.attr("reshape")(py::cast(shape))); }

namespace {

// The permuted C-order copy of a C-ordered array of elements of N bytes,
// tiled over the output's innermost axis and the output axis that carries
// the input's innermost one: an element-by-element copy reads the input a
// whole row apart at every step, which leaves the cache behind for weights
// of a few megabytes.  Elements are moved as bytes (any alignment, any type).
template <size_t N>
void permute_copy(const unsigned char* in, unsigned char* out, const Shape& in_shape, const Perm& perm) {
  const size_t nd = in_shape.size();
  Shape in_stride(nd, 1), out_shape(nd), out_stride(nd, 1), step(nd);
  for (size_t k = nd - 1; k > 0; --k) in_stride[k - 1] = in_stride[k] * in_shape[k];
  for (size_t k = 0; k < nd; ++k) out_shape[k] = in_shape[static_cast<size_t>(perm[k])];
  for (size_t k = nd - 1; k > 0; --k) out_stride[k - 1] = out_stride[k] * out_shape[k];
  for (size_t k = 0; k < nd; ++k) step[k] = in_stride[static_cast<size_t>(perm[k])];
  const size_t last = nd - 1;
  size_t q = 0;  // the output axis of the input's innermost axis (not the last: see transposed)
  while (static_cast<size_t>(perm[q]) != last) ++q;
  std::vector<size_t> others;
  for (size_t k = 0; k < nd; ++k)
    if (k != q && k != last) others.push_back(k);
  constexpr int64_t kTile = 64;
  const int64_t nq = out_shape[q], nl = out_shape[last];
  const int64_t sq = step[q], sl = step[last], oq = out_stride[q];
  std::vector<int64_t> at(others.size(), 0);
  int64_t in_base = 0, out_base = 0;
  for (bool more = true; more;) {
    for (int64_t q0 = 0; q0 < nq; q0 += kTile) {
      const int64_t q1 = std::min(nq, q0 + kTile);
      for (int64_t l0 = 0; l0 < nl; l0 += kTile) {
        const int64_t l1 = std::min(nl, l0 + kTile);
        for (int64_t i = q0; i < q1; ++i) {
          const unsigned char* src = in + (in_base + i * sq) * static_cast<int64_t>(N);
          unsigned char* dst = out + (out_base + i * oq) * static_cast<int64_t>(N);
          for (int64_t j = l0; j < l1; ++j) std::memcpy(dst + j * static_cast<int64_t>(N), src + j * sl * static_cast<int64_t>(N), N);
        }
      }
    }
    // the next place of the other axes, the last of them fastest; done when they went round
    more = false;
    for (size_t d = others.size(); d > 0 && !more; --d) {
      const size_t k = others[d - 1];
      if (++at[d - 1] < out_shape[k]) {
        in_base += step[k];
        out_base += out_stride[k];
        more = true;
      } else {
        in_base -= step[k] * (out_shape[k] - 1);
        out_base -= out_stride[k] * (out_shape[k] - 1);
        at[d - 1] = 0;
      }
    }
  }
}

}  // namespace

py::array transposed(const py::array& a, const Perm& perm) {
  // numpy's answer is the transposed view itself when that is C-ordered already: a copy of it then
  auto by_numpy = [&] {
    py::array r(np().attr("ascontiguousarray")(np().attr("transpose")(a, py::cast(perm))));
    return r.attr("base").is_none() ? r : py::array(r.attr("copy")());
  };
  const py::ssize_t nd = a.ndim();
  const py::ssize_t item = a.itemsize();
  if (nd < 2 || static_cast<py::ssize_t>(perm.size()) != nd || !is_perm(perm) || !(a.flags() & py::array::c_style) ||
      a.size() == 0 || !(item == 1 || item == 2 || item == 4 || item == 8) ||
      a.dtype().attr("hasobject").cast<bool>())
    return by_numpy();
  // The axes of extent 1 take no room in a C-ordered array: the copy moves the others.
  const Shape in_shape(a.shape(), a.shape() + nd);
  Shape shape;
  std::vector<int64_t> kept(static_cast<size_t>(nd), -1);
  for (size_t k = 0; k < in_shape.size(); ++k)
    if (in_shape[k] != 1) {
      kept[k] = static_cast<int64_t>(shape.size());
      shape.push_back(in_shape[k]);
    }
  Perm moved;
  for (int64_t p : perm)
    if (kept[static_cast<size_t>(p)] >= 0) moved.push_back(kept[static_cast<size_t>(p)]);
  // Already in C order, or the innermost axis stays innermost (numpy's copy reads and writes
  // along it): numpy's.
  if (moved.size() < 2 || std::is_sorted(moved.begin(), moved.end()) ||
      moved.back() == static_cast<int64_t>(moved.size()) - 1)
    return by_numpy();
  std::vector<py::ssize_t> out_shape;
  for (int64_t p : perm) out_shape.push_back(static_cast<py::ssize_t>(in_shape[static_cast<size_t>(p)]));
  py::array out(a.dtype(), out_shape);
  const auto* src = static_cast<const unsigned char*>(a.data());
  auto* dst = static_cast<unsigned char*>(out.mutable_data());
  switch (item) {
    case 1: permute_copy<1>(src, dst, shape, moved); break;
    case 2: permute_copy<2>(src, dst, shape, moved); break;
    case 4: permute_copy<4>(src, dst, shape, moved); break;
    default: permute_copy<8>(src, dst, shape, moved); break;
  }
  return out;
}

std::optional<py::object> single_element(const py::array& a) {
  if (a.size() != 1) return std::nullopt;
  return py::object(a.attr("reshape")(-1)[py::int_(0)]);
}

std::optional<double> single_value(const Ir& ir, const std::string& name) {
  auto a = ir.get_const(name);
  if (!a) return std::nullopt;
  auto v = single_element(*a);
  if (!v) return std::nullopt;
  return as<double>(*v);
}

bool has_zero(const Shape& s) { return std::find(s.begin(), s.end(), 0) != s.end(); }

bool holds_none(const Ir& ir, const std::string& name) {
  if (name.empty()) return false;  // an absent optional input
  const std::optional<Shape> s = ir.shape(name);
  return s && has_zero(*s);
}

bool over_empty(const Ir& ir, const Node& node) {
  for (const Strings& names : {node.inputs(), node.outputs()})
    for (const std::string& name : names)
      if (holds_none(ir, name)) return true;
  return false;
}

bool empty_product(const Ir& ir, const Node& node) {
  return node.is_any("MatMul|Gemm|Einsum|Trazzek") && over_empty(ir, node);
}

bool target_fits(const Ir& ir, const Shape& target) { return !has_zero(target) || ir.opset() >= 14; }

py::dict reshape_attrs(const Ir& ir, const Shape& target) {
  need(target_fits(ir, target));
  return has_zero(target) ? kw("allowzero", 1) : py::dict();
}

}  // namespace vx
