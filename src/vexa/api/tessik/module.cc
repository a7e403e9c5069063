// vexa.api.tessik: the module's top level.  The imports, the four operator
// lists that tell the passes how an operator treats channels, the two debug
// switches, then the functions in their order.
#include "tessik.h"

namespace {

using vx::py::list;

// Builds a new Python list in the order given. It stays mutable from Python, and since type_set
// reads the module attribute again at each call, items added or removed later change what the
// passes see.
list names(std::initializer_list<const char*> items) {
  list l;
  for (const char* s : items) l.append(s);
  return l;
}

}  // namespace

VX_MODULE(tessik, m) {
  using namespace vx;
  using namespace vx::tessik;
  m.doc() = "Channel pruning: finds the channels that only ever carry zeros (or that nothing reads) and cuts them "
            "from the weights and shapes of the graph.";
  // The functions reach the switches, operator lists and helpers through own_module and own_attr
  // instead of through m, so the module has to be registered before one of them is called.
  set_own_module(m);

  m.attr("os") = import("os");
  m.attr("sys") = import("sys");
  m.attr("np") = import("numpy");
  // Kept as an attribute and fetched by name at the time of use: Pass::both calls its "w" for
  // lists that are not nested, and the removal calls its "e" for a constant cut down to no
  // elements.
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  // alignment() in pass.cc looks this up again at each call and rejects a result that is not an
  // integer of at least 1.
  m.attr("align_sub_c") = from_import("vexa.api.vexa_utils", "align_sub_c");

  // Channel i of the first input reaches channel i of the first output.
  m.attr("broadcast_op") = names({"Abs", "Asin", "Asinh", "Atan", "Atanh", "AveragePool", "BitShift", "Cast",
                                  "Ceil", "DequantizeLinear", "Dropout", "Erf", "Floor", "GlobalAveragePool",
                                  "GlobalLpPool", "GlobalMaxPool", "Identity", "MaxPool", "MaxRoiPool", "MaxUnpool",
                                  "QuantizeLinear", "Reciprocal", "Resize", "RoiAlign", "Round", "Sign", "Sin",
                                  "Sinh", "Sqrt", "Squeeze", "Tan", "Tanh", "CastLike", "Celu", "Clip", "Elu",
                                  "HardSwish", "LeakyRelu", "PRelu", "Relu", "Selu", "Shrink", "exDataConvert",
                                  "exRoiAlign", "exHardSwish", "exSwish", "exMish", "exGelu"});
  // The same backwards only: a zero on the way in is not zero on the way out.
  m.attr("broadcast_op_back") = names({"Acos", "Acosh", "Cos", "Cosh", "Exp", "IsInf", "IsNaN", "Log", "Neg", "Not",
                                       "Sigmoid", "HardSigmoid"});
  // The same where the node keeps the channel axis in place (_can_broadcast).
  m.attr("broadcast_op_limit") = names({"Pad", "Slice", "Reshape", "Transpose", "Unsqueeze", "Compress", "Gather",
                                        "GatherElements", "ScatterElements", "ScatterND", "Tile", "ReduceMax",
                                        "ReduceMean", "ReduceMin", "ReduceProd", "ReduceSum", "ReduceL1", "ReduceL2",
                                        "ReduceSumSquare"});
  // Two inputs combined element by element, with broadcasting.
  m.attr("elemwise_op") = names({"Add", "And", "Div", "Greater", "Less", "Max", "Min", "Mul", "Or", "Sub", "Xor",
                                 "GreaterOrEqual", "LessOrEqual", "Equal", "Pow"});
  // Holds tensor names and shares its name with the printer but for the leading underscore, so the
  // data and the function do not overwrite each other. While it is empty the printer returns at
  // once.
  m.attr("debug_show_oper_chs") = py::list();
  // Off, this also skips the check that a change does not add and remove channels together, so
  // that RuntimeError can appear only with the switch on.
  m.attr("debug_chs_change") = false;

  m.def("_debug_show_oper_chs", &debug_show_oper_chs, py::arg("step"), py::arg("zero_chs"),
        "Prints the entries of the tensors named in debug_show_oper_chs.");
  m.def("_debug_chs_change", &vx::tessik::debug_chs_change, py::arg("oper"), py::arg("chs"), py::arg("chs_new"),
        "With debug_chs_change on, prints what a change of an entry adds or removes; a change that does both "
        "raises RuntimeError.");
  // overload_cast picks the version taking Python objects; the same name also exists for plain C++
  // entries, and the bare address would be ambiguous.
  m.def("_list_merge", py::overload_cast<py::object, py::object>(&list_merge), py::arg("l1"), py::arg("l2"),
        "The channels of either list, ascending (None counts as empty).");
  m.def("_list_same", py::overload_cast<py::object, py::object>(&list_same), py::arg("l1"), py::arg("l2"),
        "The channels of both lists, ascending; None when either is None.");
  // is_conv tells which weight axis holds which side: [O, I/g, ...] when true, [I, O/g, ...] when
  // false. A transposed convolution called with the default would have its groups sized from the
  // wrong axes.
  m.def("_list_same_group", py::overload_cast<py::object, py::object, py::object, py::object, py::object>(
                                &list_same_group),
        py::arg("i_chs"), py::arg("o_chs"), py::arg("group"), py::arg("w_shape"), py::arg("is_conv") = true,
        "(input, output) channels of the groups of a grouped convolution that are zero as a whole on both sides; "
        "(None, None) when either side is None.");
  // For example ([1, 3], [1]) gives True and ([1], [1, 3]) gives False, while ([1], [2]) raises.
  // Equal lists give False, as does None on both sides.
  m.def("_list_large", py::overload_cast<py::object, py::object>(&list_large), py::arg("l1"), py::arg("l2"),
        "Whether l1 holds more zero channels than l2 (None below every list); lists that are not nested raise "
        "RuntimeError.");
  // Changes the caller's dict in place. The result says whether the map moved, and Pass gathers it
  // in its updated flag.
  m.def("_set_zero_chs", &set_zero_chs, py::arg("zero_chs"), py::arg("name"), py::arg("chs_new"),
        "Stores the entry unless the tensor is pinned or holds it already; True when it stored.");
  m.def("_set_none", &set_none, py::arg("nod"), py::arg("zero_chs"),
        "Pins every input and output of the node; True when an entry changed.");
  m.def("_which_broadcast", py::overload_cast<py::object, py::object>(&which_broadcast), py::arg("shape_1"),
        py::arg("shape_2"), "1 when shape_1 is broadcast along the channel axis, 2 when shape_2 is, else 0.");
  // Builds the type set from broadcast_op_limit at each call. An operator outside that list gives
  // True whatever its shapes are, so the answer says something about limited operators only.
  m.def("_can_broadcast", &can_broadcast, py::arg("ir"), py::arg("nod"),
        "Whether the channel axis of the node's first input reaches its first output intact.");
  // Called with the graph and the map alone, it narrows, with group narrowing off; expanding has
  // to be asked for by mode.
  m.def("_forwards", &forwards, py::arg("ir"), py::arg("zero_chs"), py::arg("mode") = "narrow",
        py::arg("group_narrow_enable") = false,
        "One forward pass over the graph; True when an entry of the map changed.");
  m.def("_backwards", &backwards, py::arg("ir"), py::arg("zero_chs"), py::arg("mode") = "narrow",
        py::arg("group_narrow_enable") = false,
        "One backward pass over the graph; True when an entry of the map changed.");
  m.def("_create_zero_chs", &create_zero_chs, py::arg("ir"),
        "The zero-channel map of the graph: graph inputs and outputs pinned, an expand pair of passes, then "
        "narrow pairs until nothing changes.");
  // Belongs before _pruning: for a convolution that keeps its groups, the removal divides the
  // listed input channels by the channels per group to get the new count. With 4 groups of 8 and
  // 16 channels listed, 4 - 16 / 8 leaves 2, which is right only for lists made of whole groups.
  m.def("_group_conv", &group_conv, py::arg("ir"), py::arg("zero_chs"),
        "Small grouped convolutions become ordinary ones with block-diagonal weights; the others keep their "
        "groups, with the lists of their input and output narrowed to whole groups.");
  // Plans the cuts first and writes them afterwards, so a listed channel outside its dimension
  // raises while the nodes and constants are still as they were.
  m.def("_pruning", &pruning, py::arg("ir"), py::arg("zero_chs"),
        "Cuts the listed channels from the graph's weights, per-channel constants and Split sizes, bypasses "
        "the Concat nodes left with one input and infers the shapes again; True when it cut.");
  // Needs the full qualification: with both using directives in force, the bare name means the
  // namespace as well as the function.
  m.def("tessik", &vx::tessik::tessik, py::arg("ir"),
        "Prunes the graph in place: finds the channels that carry only zeros, densifies small grouped "
        "convolutions, cuts the channels and logs the savings; True when it cut.");
}
