"""The host's quantization optimizer: operator sets the quantization passes consult.

`no_change_node` lists the operator types whose output values are a selection
of their input values (copies, reorders, subsets, maxima), so a tensor they
read keeps its value range through them.  `QuantOptimizer(ir).run(quant_tab)`
gives the outputs of such operators the quantization of their data input.
"""

no_change_node = [
    "Identity", "Dropout", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose",
    "Slice", "Gather", "Split", "Concat", "MaxPool", "DepthToSpace", "SpaceToDepth",
]


_PASSED_KEYS = ("dtype", "qtype", "scale", "zero_point", "min", "max")


class QuantOptimizer:
    """Aligns the table with the pass-through operators of the graph."""

    def __init__(self, ir):
        self.ir = ir

    def run(self, quant_tab):
        """The same table object, in which the output entry of each `no_change_node` operator other
        than Concat (whose inputs may have different ranges, so one input's range would clip the
        others) takes a copy of its data input's `dtype`, `qtype`, `scale`, `zero_point`, `min` and
        `max` (new lists), where both entries exist.  Nodes are visited in graph order, so a chain of
        such operators passes one entry along."""
        for node in self.ir.node:
            if node.op_type not in no_change_node or node.op_type == "Concat" or not node.input:
                continue
            src = quant_tab.get(node.input[0])
            if not src:
                continue
            for out in node.output:
                entry = quant_tab.get(out) if out else None
                if entry is None:
                    continue
                for key in _PASSED_KEYS:
                    if key in src:
                        value = src[key]
                        entry[key] = list(value) if isinstance(value, list) else value
        return quant_tab
