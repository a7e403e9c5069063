"""The host's quantization optimizer: operator sets the quantization passes consult.

`no_change_node` lists the operator types whose output values are a selection
of their input values (copies, reorders, subsets, maxima), so a tensor they
read keeps its value range through them.
"""

no_change_node = [
    "Identity", "Dropout", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose",
    "Slice", "Gather", "Split", "Concat", "MaxPool", "DepthToSpace", "SpaceToDepth",
]
