"""Small models whose If branches and Loop bodies read tensors of the outer graph.

    model = SUBGRAPH_MODELS["if reads a reshape target"]()
    python3 tests/subgraph_models.py OUT_DIR        # writes every one as OUT_DIR/<name>.onnx

Each model is valid (ONNX's full check passes) and reads the tensor named in
its key only inside a branch or body, or there and at the top level too: a
graph object that counts only the top-level readers writes it back invalid.
The If takes a bool graph input `c`; every model has the graph input `x`.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT


def vi(name, shape, elem=F):
    return helper.make_tensor_value_info(name, elem, shape)


def i64(*v):
    return np.array(v, np.int64)


def branch(name, nodes, output, shape):
    """A subgraph without inputs (an If branch) of the given nodes, writing `output`."""
    return helper.make_graph(nodes, name, [], [vi(output, shape)])


def if_node(then_nodes, then_out, else_nodes, else_out, shape, output="y"):
    return helper.make_node("If", ["c"], [output], name="if",
                            then_branch=branch("then", then_nodes, then_out, shape),
                            else_branch=branch("else", else_nodes, else_out, shape))


def model(nodes, inputs, outputs, consts, opset=13, ir_version=8):
    inits = [numpy_helper.from_array(np.asarray(v), k) for k, v in consts.items()]
    graph = helper.make_graph(nodes, "subgraph_reads", inputs, outputs, initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = ir_version
    return m


def if_reads_an_initializer():
    """`w` is read only inside the branches."""
    w = np.linspace(-1, 1, 3).astype(np.float32)
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="relu"),
             if_node([helper.make_node("Add", ["a", "w"], ["t"])], "t",
                     [helper.make_node("Mul", ["a", "w"], ["e"])], "e", [2, 3])]
    return model(nodes, [vi("x", [2, 3]), vi("c", [], TensorProto.BOOL)], [vi("y", [2, 3])], {"w": w})


def if_reads_a_constant_behind_an_identity():
    """`k` is read by an Identity (which the load folds) and by the then branch; `k1`, the Identity's
    output, at the top level and by the else branch; `k2`, a Constant node's output, only by the else
    branch."""
    k = np.arange(3, dtype=np.float32)
    nodes = [helper.make_node("Identity", ["k"], ["k1"], name="id"),
             helper.make_node("Constant", [], ["k2"], name="const",
                              value=numpy_helper.from_array(np.full(3, 2, np.float32))),
             helper.make_node("Add", ["x", "k1"], ["a"], name="add"),
             if_node([helper.make_node("Add", ["a", "k"], ["t"])], "t",
                     [helper.make_node("Sub", ["a", "k1"], ["e0"]), helper.make_node("Mul", ["e0", "k2"], ["e"])],
                     "e", [2, 3])]
    return model(nodes, [vi("x", [2, 3]), vi("c", [], TensorProto.BOOL)], [vi("y", [2, 3])], {"k": k})


def if_reads_a_reshape_target():
    """A Reshape pair whose second target `s2` the then branch reads too; the then branch names a tensor
    `r2_shape`, the name the clean-ups would give the merged target."""
    nodes = [helper.make_node("Reshape", ["x", "s1"], ["r1"], name="rs1"),
             helper.make_node("Reshape", ["r1", "s2"], ["r2"], name="rs2"),
             helper.make_node("Relu", ["r2"], ["z"], name="relu"),
             if_node([helper.make_node("Reshape", ["x", "s2"], ["r2_shape"])], "r2_shape",
                     [helper.make_node("Neg", ["r2"], ["e"])], "e", [4, 6])]
    return model(nodes, [vi("x", [2, 3, 4]), vi("c", [], TensorProto.BOOL)], [vi("y", [4, 6]), vi("z", [4, 6])],
                 {"s1": i64(6, 4), "s2": i64(4, 6)})


def if_reads_an_identity_output():
    """`b`, an Identity's output, is read by a node and by the then branch; `a2`, the input of an
    Identity that writes the graph output `v`, by the else branch."""
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="relu"),
             helper.make_node("Identity", ["a"], ["b"], name="id"),
             helper.make_node("Sigmoid", ["b"], ["z"], name="sig"),
             helper.make_node("Tanh", ["x"], ["a2"], name="tanh"),
             helper.make_node("Identity", ["a2"], ["v"], name="id2"),
             if_node([helper.make_node("Neg", ["b"], ["t"])], "t",
                     [helper.make_node("Abs", ["a2"], ["e"])], "e", [2, 3])]
    return model(nodes, [vi("x", [2, 3]), vi("c", [], TensorProto.BOOL)],
                 [vi("y", [2, 3]), vi("z", [2, 3]), vi("v", [2, 3])], {})


def if_reads_a_transpose_pair_middle():
    """Two Transposes in a row whose middle tensor `m` the else branch reads."""
    nodes = [helper.make_node("Transpose", ["x"], ["m"], name="tp1", perm=[1, 0, 2]),
             helper.make_node("Transpose", ["m"], ["u"], name="tp2", perm=[0, 2, 1]),
             helper.make_node("Relu", ["u"], ["z"], name="relu"),
             if_node([helper.make_node("Identity", ["u"], ["t"])], "t",
                     [helper.make_node("Transpose", ["m"], ["e"], perm=[0, 2, 1])], "e", [3, 4, 2])]
    return model(nodes, [vi("x", [2, 3, 4]), vi("c", [], TensorProto.BOOL)], [vi("y", [3, 4, 2]), vi("z", [3, 4, 2])],
                 {})


def loop_reads_a_reshape_target():
    """A Loop whose body reads `s2`, the second target of a Reshape pair, and holds an If whose
    branch reads the initializer `w` two scopes out; the body's input `s1` shadows the outer `s1`."""
    w = np.full(6, 0.5, np.float32)
    inner = helper.make_node(
        "If", ["cond_in"], ["v2"], name="inner_if",
        then_branch=branch("inner_then", [helper.make_node("Add", ["v1", "w"], ["t"])], "t", [4, 6]),
        else_branch=branch("inner_else", [helper.make_node("Sub", ["v1", "w"], ["e"])], "e", [4, 6]))
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Reshape", ["v_in", "s2"], ["v0"]),
         helper.make_node("Cast", ["s1"], ["s1f"], to=F),
         helper.make_node("Add", ["v0", "s1f"], ["v1"]),
         inner,
         helper.make_node("Neg", ["v2"], ["v_out"])],
        "body", [vi("s1", [], TensorProto.INT64), vi("cond_in", [], TensorProto.BOOL), vi("v_in", [4, 6])],
        [vi("cond_out", [], TensorProto.BOOL), vi("v_out", [4, 6])])
    nodes = [helper.make_node("Reshape", ["x", "s1"], ["r1"], name="rs1"),
             helper.make_node("Reshape", ["r1", "s2"], ["r2"], name="rs2"),
             helper.make_node("Loop", ["n", "go", "r2"], ["y"], name="loop", body=body)]
    return model(nodes, [vi("x", [2, 3, 4])], [vi("y", [4, 6])],
                 {"s1": i64(6, 4), "s2": i64(4, 6), "n": np.array(3, np.int64), "go": np.array(True), "w": w})


def with_branch_reads(model, names, cond="c_if"):
    """The model with an If more (bool input `cond`) whose two branches read the named tensors of
    the graph through Identities; the If's outputs `if_out<k>` are graph outputs.  `names` maps
    each name to its element type (a TensorProto type)."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    outs = {side: [vi("%s%d" % (side, k), None, elem) for k, elem in enumerate(names.values())]
            for side in ("then", "else")}
    graphs = {side: helper.make_graph([helper.make_node("Identity", [t], [o.name]) for t, o in zip(names, outs[side])],
                                      side, [], outs[side]) for side in outs}
    results = [vi("if_out%d" % k, None, elem) for k, elem in enumerate(names.values())]
    m.graph.node.append(helper.make_node("If", [cond], [r.name for r in results], name="if_reads",
                                         then_branch=graphs["then"], else_branch=graphs["else"]))
    m.graph.input.append(vi(cond, [], TensorProto.BOOL))
    m.graph.output.extend(results)
    return m


SUBGRAPH_MODELS = {
    "if reads an initializer": if_reads_an_initializer,
    "if reads a constant behind an identity": if_reads_a_constant_behind_an_identity,
    "if reads a reshape target": if_reads_a_reshape_target,
    "if reads an identity output": if_reads_an_identity_output,
    "if reads a transpose pair middle": if_reads_a_transpose_pair_middle,
    "loop reads a reshape target": loop_reads_a_reshape_target,
}


def main(argv):
    if len(argv) != 1:
        print("usage: python3 tests/subgraph_models.py OUT_DIR", file=sys.stderr)
        return 2
    os.makedirs(argv[0], exist_ok=True)
    for key, build in SUBGRAPH_MODELS.items():
        path = os.path.join(argv[0], key.replace(" ", "_") + ".onnx")
        onnx.save(build(), path)
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
