// What every pass shares: the pass object (the map, the mode and the guarded
// stores), the one-producer check, the readings of the graph that the forward
// pass, the backward pass, the grouped convolutions and the removal all make
// (zero slices of a constant, channel counts, the group count, the channel
// axis of a Concat or Split, the target's alignment), and the steps on
// channel lists that more than one pass takes.
#include "tessik.h"

namespace vx::tessik {

// ---------------------------------------------------------------------------
// The pass object.
Pass::Pass(py::object ir_obj, py::dict zero_chs, py::object mode, py::object group_narrow_enable)
    : ir(std::move(ir_obj)),
      zc(std::move(zero_chs)),
      expand(py::str("expand").equal(mode)),
      narrow(py::str("narrow").equal(mode)),
      group_narrow(truthy(group_narrow_enable)) {}

// A tensor without an entry and a pinned one both read as None. The difference shows at the store:
// set_zero_chs accepts a list for the first and refuses it for the second.
py::object Pass::at(const std::string& name) const {
  py::str key(name);
  if (!zc.contains(key)) return py::none();
  return zc[key];
}

// The store comes first in the || so that it runs even when an earlier one has already set the
// flag; updated goes from false to true and is not reset here.
void Pass::store(const std::string& name, py::object chs) {
  updated = set_zero_chs(zc, py::str(name), std::move(chs)) || updated;
}

void Pass::pin(const Node& nod) { updated = set_none(nod.py(), zc) || updated; }

bool Pass::one_reader(const std::string& name) const {
  return py::len(ir.raw().attr("next_nodes")(name)) == 1;
}

// Expanding asks whether the proposal holds more channels, narrowing whether the stored list does.
// With [1, 3] stored and [1] proposed, expand answers not_larger and narrow answers larger. Under
// another mode nothing weighs as larger, so weigh stores nothing.
Weigh Pass::weighed(const std::string& name, py::handle chs) const {
  if (!expand && !narrow) return Weigh::not_larger;
  Entry stored = entry_of(at(name)), proposed = entry_of(chs);
  return expand ? vx::tessik::list_large(proposed, stored) : vx::tessik::list_large(stored, proposed);
}

py::object Pass::both(const std::string& name, py::handle chs) const {
  py::object stored = at(name);
  py::object warn = own_attr("vexaLog").attr("w");
  warn(fmt("tessik: the channel lists {} and {} of '{}' are not nested; only the channels in both are cut", stored,
           chs, name));
  return list_same(stored, py::reinterpret_borrow<py::object>(chs));
}

// The allowed flag holds back the plain replacement alone. Lists that are not nested are cut to
// their common part regardless, even when expanding: [1, 2, 3] stored and [2, 5] proposed leave
// [2].
void Pass::weigh(const std::string& name, py::object chs, bool allowed) {
  switch (weighed(name, chs)) {
    case Weigh::larger:
      if (allowed) store(name, std::move(chs));
      break;
    case Weigh::not_nested:
      store(name, both(name, chs));
      break;
    case Weigh::not_larger:
      break;
  }
}

void check_writers(const Ir& ir, const char* pass) {
  std::unordered_map<std::string, std::string> writer;
  for (py::handle h : ir.raw().attr("node")) {
    Node nod(py::reinterpret_borrow<py::object>(h));
    for (const std::string& out : nod.outputs()) {
      // ONNX writes an omitted optional output as an empty name, which several nodes may carry
      // without sharing a tensor.
      if (out.empty()) continue;
      // emplace keeps the first writer, so the error can name both nodes. One node listing the
      // same output twice is caught as well.
      auto [it, fresh] = writer.emplace(out, nod.name());
      if (!fresh)
        throw std::runtime_error(fmt("{}: the tensor '{}' is written by two nodes ('{}' and '{}'); each tensor of "
                                     "a graph has one producer",
                                     pass, out, it->second, nod.name()));
    }
  }
}

// ---------------------------------------------------------------------------
// Readings of the graph.
std::vector<char> zero_slices(const py::array& a, int axis) {
  if (axis < 0 || axis >= a.ndim()) throw std::out_of_range("zero_slices: no such axis");
  const py::ssize_t n = a.shape(axis);
  // Also keeps the division by n below from seeing zero.
  if (n <= 0) return {};
  // With numpy's defaults a value counts as zero up to a magnitude of 1e-8, the bound zero_result
  // uses too; NaN does not count.
  py::object z = np().attr("isclose")(a, 0);
  z = np().attr("moveaxis")(z, axis, 0);
  // One row per slice: shape [2, 3, 4] on axis 1 becomes 3 rows of 8 values, giving 3 flags. If
  // another dimension is 0 the rows are empty and each slice counts as zero.
  z = z.attr("reshape")(n, a.size() / n).attr("all")("axis"_a = 1);
  std::vector<char> out;
  out.reserve(static_cast<size_t>(n));
  for (py::handle v : z.attr("tolist")()) out.push_back(v.cast<bool>() ? 1 : 0);
  return out;
}

Chs zero_indices(const py::array& a, int axis) {
  std::vector<char> z = zero_slices(a, axis);
  Chs out;
  for (size_t c = 0; c < z.size(); ++c)
    if (z[c]) out.push_back(static_cast<int64_t>(c));
  return out;
}

// One unknown shape voids the whole result, so the counts that do come back match the names
// position by position.
std::optional<Dims> channel_counts(const Ir& ir, const Strings& names) {
  Dims out;
  for (const std::string& n : names) {
    auto s = ir.shape(n);
    if (!s || s->size() < 2) return std::nullopt;
    out.push_back((*s)[1]);
  }
  return out;
}

std::optional<int64_t> group_of(const Ir& ir, const Node& nod) {
  return ir.attr_or<int64_t>(nod, "group", int64_t{1});
}

// nullopt means undecided, which differs from false. The rank matters just for a negative axis: -3
// at rank 4 is axis 1, while without a rank it cannot be placed. A missing attribute answers
// false.
std::optional<bool> along_channels(const Ir& ir, const Node& nod, std::optional<int64_t> rank) {
  py::object raw = ir.attr_raw(nod, "axis");
  if (raw.is_none()) return false;
  auto a = as<int64_t>(raw);
  if (!a) return std::nullopt;
  if (*a >= 0) return *a == 1;
  if (!rank) return std::nullopt;
  auto n = norm_axis(*a, *rank);
  if (!n) return std::nullopt;
  return *n == 1;
}

// A value below 1 is refused here because trim_to_alignment takes a remainder by it.
int64_t alignment(const Ir& ir) {
  auto align = as<int64_t>(own_attr("align_sub_c")(ir.raw()));
  if (!align || *align < 1)
    throw py::value_error("align_sub_c: the channel alignment of the target is not a positive integer");
  return *align;
}

// ---------------------------------------------------------------------------
// Steps on channel lists that more than one pass takes.
void narrow_grouped(Pass& p, const std::string& i_name, const std::string& o_name, int64_t group, bool depthwise,
                    const Dims& w_shape, bool is_conv) {
  // Both entries are read before either is stored, so the second store does not depend on the
  // first.
  py::object i_chs = p.at(i_name), o_chs = p.at(o_name);
  // With one channel per group, a channel can go only if both sides list it, so both get the same
  // list. If either side is None the common list is None, and both become pinned.
  if (depthwise) {
    if (i_chs.not_equal(o_chs)) {
      py::object chs_new = list_same(i_chs, o_chs);
      p.store(i_name, chs_new);
      p.store(o_name, chs_new);
    }
    return;
  }
  py::tuple pair = list_same_group(i_chs, o_chs, py::int_(group), py::cast(w_shape), py::bool_(is_conv));
  p.store(i_name, pair[0]);
  p.store(o_name, pair[1]);
}

// Shortens the caller's list itself, so a list still held in the map would change without passing
// set_zero_chs. Ten channels at an alignment of 4 lose the slice from 8 to 10, the highest two
// when the list is ascending.
void trim_to_alignment(py::handle chs, int64_t align) {
  const py::ssize_t n = py::len(chs);
  if (PyList_SetSlice(chs.ptr(), n - n % align, n, nullptr) != 0) throw py::error_already_set();
}

}  // namespace vx::tessik
