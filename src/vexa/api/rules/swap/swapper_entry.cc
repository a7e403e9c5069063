// The general swapper's callable entry: a rule function object (the
// bridge's def_rule_entry) that binds a call to (ir, nodes, quant_tab={}) as a
// Python function with those parameters would, and hands it to the swapper.
// Binding failures and failures of the swapper get one traceback entry
// naming the function.
#include "rule_entry.h"
#include "swap.h"
#include "swapper.h"

namespace vx::swap {

namespace {

constexpr const char* kName = "_p_swap_two_op";
constexpr const char* kModule = "vexa.api.rules.swap";
constexpr const char* kTraceName = "vexa.api.rules.swap._p_swap_two_op";
constexpr const char* kTraceFile = "vexa/api/rules/swap";
constexpr int kTraceLine = 972;

constexpr const char kDoc[] =
    "\n"
    "    功能:\n"
    "        用于交换两个OP的顺序\n"
    "    匹配OP:\n"
    "        匹配以下OP对:\n"
    "        [Reshape, Relu], [Reshape, PRelu], [Reshape, LeakyRelu],\n"
    "        [Reshape, BatchNormalization], [Reshape, Add], [Reshape, Mul],\n"
    "        [Reshape, Softmax], [Reshape, exSoftmax13], [Reshape, exMish],\n"
    "        [Reshape, exSwish], [Reshape, Sigmoid], [Reshape, Exp],\n"
    "        [Reshape, Tanh], [Reshape, Transpose], [Reshape, Pad],\n"
    "        [Reshape, exGelu], [Reshape, Slice], [Reshape, Gather],\n"
    "        [Gather, Reshape], [Reshape, exDataConvert], [exDataConvert, Reshape],\n"
    "        [Gather, Transpose], [Transpose, Clip], [Transpose, Relu],\n"
    "        [Transpose, exSwish], [Transpose, Sigmoid], [Transpose, Mul],\n"
    "        [Transpose, Add], [Transpose, exGelu], [Transpose, LpNormalization],\n"
    "        [Transpose, Gather], [Reshape, Cast], [Transpose, Cast],\n"
    "        [Transpose, Slice], [Expand, Cast], [Cast, Reshape], [Cast, Transpose],\n"
    "        [Cast, Expand], [Slice, Transpose], [Slice, Reshape], [Softmax, Transpose],\n"
    "        [exSoftmax13, Transpose], [Mul, Transpose]\n"
    "    代码思路:\n"
    "        1. 主要用于交换Reshape/Transpose与其他OP的顺序, 交换的方向大多为向下交换, 目的\n"
    "           是为了让多个Reshape/Transpose聚集在一起达到融合消除的目的.\n"
    "        2. 除了Reshape/Transpose的交换外, 由于是通用交换规则, 还支持了其他类别的OP的交换.\n"
    "        3. 由于该规则没有考虑整体的交换逻辑(只支持向下交换), 因此对于一些复杂场景下无法对图\n"
    "           进行有效的优化, 并且还支持其他OP种类的交换, 过于复杂, 目前已经被_p_swap_reshape\n"
    "           和_p_swap_transpose代替, 因此目前暂时被禁用.\n"
    "    ";

py::tuple body(const Ir& ir, py::object nodes, py::object quant_tab) {
  return swapper::_p_swap_two_op(ir, nodes, quant_tab);
}

EntryTexts texts() {
  EntryTexts t;
  t.multiple = "%s() got multiple values for keyword argument '%U'";
  return t;
}

const RuleEntry kEntry{kName, kModule, kDoc, texts(), EntryTrace{kTraceName, kTraceFile, kTraceLine}, body};

}  // namespace

void register_swapper(py::module_& m) { def_rule_entry(m, kEntry); }

}  // namespace vx::swap
