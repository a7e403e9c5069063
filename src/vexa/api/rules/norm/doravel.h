// The one builder of the Doravel normalization operator, in two steps: a plan
// computed without touching the graph, then the writes and the nodes.  Rules
// run the plan among their own checks, so a refusal leaves the graph as it was.
#pragma once

#include "bridge.h"
#include "pure/layout.h"

namespace vx::norm {

// A scale or bias constant handed to the builder: its name, and optionally the
// value the rule reads it as (a per-channel vector given its broadcast shape);
// otherwise the graph's own value.
struct ScaleBias {
  std::string name;
  std::optional<py::array> value = std::nullopt;
};

struct DoravelPlan {
  layout::Layout lay;
  bool ins_tp = false, ins_rs = false;
  bool allowzero = false;  // a Reshape of the pair holds a 0
  struct Const {
    std::string name;  // the name it is read under
    std::string slot;  // the name its re-laid value is stored under
    py::object value;  // the re-laid value; None for a scalar, which stays as it is
  };
  std::vector<Const> consts;  // in scale_bias order; empty once dropped as the identity
  std::vector<Const> writes;  // what is stored before the nodes are built
};

// The plan for normalizing a tensor of shape `i_shape` over `axes`; nullopt
// when the layout does not exist, a scale or bias is not a constant or does not
// broadcast to the data without enlarging it or without following its layout,
// there are more than two of them, or a Reshape pair to a shape holding a 0 is
// needed below opset 14.  A constant that something besides `removed` reads
// (with no list: more than one node) is stored under a fresh name.
std::optional<DoravelPlan> plan_doravel(const Ir& ir, const Shape& i_shape, const std::vector<int64_t>& axes,
                                        const std::vector<ScaleBias>& scale_bias, const Nodes* removed);

// The writes and the nodes of a plan: [Transpose] [Reshape] Doravel [Reshape]
// [Transpose], the Doravel named `name`, the last node writing `o_name`.
py::list build_doravel(const Ir& ir, const DoravelPlan& plan, const std::string& name, const std::string& i_name,
                       const std::string& o_name, py::object eps, const std::string& mode, py::object quant_tab);

// plan_doravel then build_doravel, refused (the bridge's Refused) without a plan.
py::list make_doravel(const Ir& ir, const std::string& name, const std::string& i_name, const std::string& o_name,
                      const Shape& i_shape, const std::vector<int64_t>& axes, double eps,
                      const std::vector<ScaleBias>& scale_bias, const std::string& mode, const Nodes& removed,
                      py::object quant_tab);

// The usual answer of a recognition: every matched node removed (their inner
// tensors read by nothing else) and one Doravel normalizing `x` over `axes`
// into `o_name` in their place.
py::tuple replace_matched(const Ir& ir, py::list nodes, const std::string& name, const std::string& x,
                          const std::string& o_name, const Shape& x_shape, const std::vector<int64_t>& axes, double eps,
                          const std::vector<ScaleBias>& scale_bias, const std::string& mode, py::object quant_tab);

void register_builder(py::module_& m);  // _make_tp_rs_doravel

}  // namespace vx::norm
