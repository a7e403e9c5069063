"""Shapes and values to their fixed point: ONNX's inference and the host's value arithmetic alternate
at load and after each answer until neither learns anything more; every value the host keeps is what
the evaluator computes for that tensor on any input."""
import numpy as np
import pytest

from onnx import TensorProto, helper

from conftest import export_masked_encoder, make_ir, make_model, random_feeds
from vexa.api import shape_infer
from vexa.api.evaluator import core
from vexa.api.ir_graph import GraphIR

I64 = np.int64


def transposed_identity_reshape():
    """x [2, 6] -> Transpose -> t; Reshape(t, Concat(Gather(Shape(t), 0), [-1])) -> Relu: the target is
    computed from the shape of a tensor that ONNX's inference learns in the same sweep."""
    nodes = [("Transpose", ["x"], ["t"], {"perm": [1, 0]}),
             ("Shape", ["t"], ["s"]),
             ("Gather", ["s", "zero"], ["g"], {"axis": 0}),
             ("Unsqueeze", ["g", "axis0"], ["gu"]),
             ("Concat", ["gu", "minus_one"], ["target"], {"axis": 0}),
             ("Reshape", ["t", "target"], ["r"]),
             ("Relu", ["r"], ["y"])]
    consts = {"zero": np.array(0, I64), "axis0": np.array([0], I64), "minus_one": np.array([-1], I64)}
    return make_ir({"x": [2, 6]}, nodes, ["y"], consts=consts)


def padded_to_blocks():
    """Window padding as torch writes it: pads computed from x's shape through ConstantOfShape ->
    Concat -> Reshape -> Slice -> Transpose -> Reshape -> Cast, then a Reshape computed from the padded
    shape."""
    nodes = [("Shape", ["x"], ["xs"]),
             ("Mod", ["xs", "four"], ["m"]),
             ("Sub", ["four", "m"], ["d"]),
             ("Mod", ["d", "four"], ["rem"]),                       # [3, 1]
             ("ConstantOfShape", ["two"], ["zeros"]),               # [0, 0] (float, as torch writes it)
             ("Cast", ["rem"], ["remf"], {"to": 1}),
             ("Concat", ["remf", "zeros"], ["flat"], {"axis": 0}),
             ("Reshape", ["flat", "two_by_two"], ["grid"]),
             ("Slice", ["grid", "minus_one", "far", "axis0", "minus_one"], ["rev"]),
             ("Transpose", ["rev"], ["cols"], {"perm": [1, 0]}),
             ("Reshape", ["cols", "minus_one"], ["pads_f"]),
             ("Cast", ["pads_f"], ["pads"], {"to": 7}),
             ("Pad", ["x", "pads"], ["p"]),
             ("Shape", ["p"], ["ps"]),
             ("Slice", ["ps", "axis0", "one"], ["rows"]),
             ("Concat", ["rows", "minus_one"], ["target"], {"axis": 0}),
             ("Reshape", ["p", "target"], ["y"])]
    consts = {"four": np.array([4], I64), "two": np.array([2], I64), "two_by_two": np.array([2, 2], I64),
              "minus_one": np.array([-1], I64), "far": np.array([-(1 << 62)], I64),
              "axis0": np.array([0], I64), "one": np.array([1], I64)}
    return make_ir({"x": [5, 7]}, nodes, ["y"], consts=consts)


def assert_values_are_the_evaluators(ir, seeds=(0, 1)):
    """Every kept value is what the evaluator computes for that tensor, on inputs of different data."""
    assert ir.shape_values
    for seed in seeds:
        env = core.run(ir, random_feeds(ir, seed), keep_all=True)
        for name, v in ir.shape_values.items():
            got = np.asarray(env[name])
            assert got.dtype == v.dtype and got.shape == v.shape and np.array_equal(got, v), name


def test_a_shape_learnt_in_the_same_sweep_gives_its_value_and_the_reshape_its_extents():
    ir = transposed_identity_reshape()
    assert ir.shape_values["target"].tolist() == [6, -1]
    assert ir.get_shape("r") == [6, 2] and ir.get_shape("y") == [6, 2]
    assert_values_are_the_evaluators(ir)


def test_window_padding_computed_from_constant_of_shape_gives_the_padded_extents():
    ir = padded_to_blocks()
    assert ir.shape_values["pads"].tolist() == [0, 3, 0, 1]
    assert ir.get_shape("p") == [5, 11] and ir.get_shape("y") == [5, 11]
    assert_values_are_the_evaluators(ir)


def test_with_the_fixed_point_off_the_earlier_inference_leaves_them_open(monkeypatch):
    monkeypatch.setattr(shape_infer, "FIXED_POINT", False)
    assert transposed_identity_reshape().get_shape("r") is None
    assert padded_to_blocks().get_shape("p") is None


def test_an_encoder_exported_with_open_dimensions_and_fixed_at_load_has_every_shape(tmp_path):
    """A one-layer TransformerEncoder with a key padding mask, exported with open batch and sequence
    (its attention reshapes are computed from shapes at run time), both fixed at load: every tensor
    has its shape, and the values are the evaluator's."""
    path = export_masked_encoder(tmp_path / "encoder.onnx", layers=1)
    ir = GraphIR(path, input_shapes={"x": [2, 5, 16], "mask": [2, 5]})
    assert [o for n in ir.node for o in n.output if o and ir.get_shape(o) is None] == []
    assert_values_are_the_evaluators(ir)


BIG = shape_infer.VALUE_LIMIT + 1
SIDE = 100                           # SIDE x SIDE is over the cap, SIDE is not
RANGE = [("Range", ["zero", "side", "step"], ["r"]), ("Unsqueeze", ["r", "ax0"], ["row"]),
         ("Unsqueeze", ["r", "ax1"], ["col"])]
LYING = [helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, 1])]

# (nodes growing values of at most SIDE elements, value_info, {tensor over the cap: its extents})
OVER_THE_CAP = {
    "constant of shape and expand": (
        [("ConstantOfShape", ["big"], ["c"]), ("Expand", ["onef", "square"], ["e"])], None,
        {"c": [BIG], "e": [BIG, BIG]}),
    "a constant of shape whose value_info says [1, 1]": (
        [("ConstantOfShape", ["square"], ["c"])], LYING, {}),
    "a causal mask from two small ranges": (
        RANGE + [("Less", ["row", "col"], ["c"]), ("Where", ["c", "minf", "onef"], ["e"])], None,
        {"c": [SIDE, SIDE], "e": [SIDE, SIDE]}),
    "tile and matmul": (
        RANGE + [("Tile", ["r", "side1"], ["c"]), ("Cast", ["row"], ["rf"], {"to": TensorProto.FLOAT}),
                 ("Cast", ["col"], ["cf"], {"to": TensorProto.FLOAT}), ("MatMul", ["cf", "rf"], ["e"])], None,
        {"c": [SIDE * SIDE], "e": [SIDE, SIDE]}),
}


@pytest.mark.parametrize("nodes, value_info, over", OVER_THE_CAP.values(), ids=list(OVER_THE_CAP))
def test_a_value_over_the_cap_is_never_allocated(evaluations, nodes, value_info, over):
    """Values grown from small ones: their extents are known, their values not, and the evaluator never
    computes them; a value of data (x + 1) is never computed either."""
    consts = {"big": np.array([BIG], I64), "square": np.array([BIG, BIG], I64), "onef": np.array(1, np.float32),
              "zero": np.array(0, I64), "side": np.array(SIDE, I64), "step": np.array(1, I64),
              "ax0": np.array([0], I64), "ax1": np.array([1], I64), "side1": np.array([SIDE], I64),
              "minf": np.array(-1e4, np.float32)}
    nodes = nodes + [("Shape", ["x"], ["s"]), ("Add", ["x", "onef"], ["xd"])]
    ir = GraphIR(make_model({"x": [3]}, nodes, [n[2][0] for n in nodes], consts, value_info=value_info))
    assert {t: ir.get_shape(t) for t in over} == over
    assert not {"c", "e", "xd"} & set(ir.shape_values) and ir.shape_values["s"].tolist() == [3]
    assert max(size for _, size, _ in evaluations) <= SIDE
    assert "Add" not in [op for op, _, _ in evaluations]


def test_values_derived_from_a_changed_tensor_do_not_survive():
    """An edit in place (the Gather reads index 1 instead of 0) and a constant rewritten: the values
    computed from them are computed again, as the driver's re-inference after an answer does."""
    ir = transposed_identity_reshape()
    gather = next(n for n in ir.node if n.op_type == "Gather")
    ir.set_const("one", np.array(1, I64))
    gather.input[1] = "one"
    ir.refresh_maps()
    ir.infer_shapes([gather])
    assert ir.shape_values["g"].tolist() == 2 and ir.shape_values["target"].tolist() == [2, -1]

    ir.set_const("g", ir.shape_values["g"])            # a known value made a constant: nothing changes
    assert ir.shape_values["gu"].tolist() == [2]
    ir.set_const("minus_one", np.array([6], I64))     # the Concat's operand, rewritten
    assert "target" not in ir.shape_values
    ir.infer_shapes([])
    assert ir.shape_values["target"].tolist() == [2, 6]


def test_set_shape_drops_the_values_of_its_shape():
    ir = transposed_identity_reshape()
    ir.set_shape("t", [3, 4])
    assert not {"s", "g", "gu", "target"} & set(ir.shape_values)
    ir.set_shape("x", [2, 6])        # unchanged: the values stay
    ir.infer_shapes([])
    assert ir.shape_values["s"].tolist() == [3, 4] and ir.shape_values["target"].tolist() == [3, -1]


@pytest.mark.parametrize("check", [True, False], ids=["checked", "unchecked"])
@pytest.mark.parametrize("op, operand", [("Expand", [2, 3]), ("Tile", [2])])
def test_a_growing_node_whose_data_input_is_left_empty_learns_nothing(tmp_path, capsys, op, operand, check):
    # as for any node whose required input is empty, which ONNX's checker refuses: the load learns
    # nothing for it, and the tool says what is wrong with the node, the numeric check first
    from vexa.tools.convert import main
    model = make_model({"x": [3]}, [(op, ["", "k"], ["e"], {}, "grow"), ("Add", ["x", "e"], ["y"])],
                       [("y", [2, 3])], {"k": np.array(operand, I64)})
    ir = GraphIR(model)
    assert ir.get_shape("e") is None and "e" not in ir.shape_values
    ir.save(tmp_path / "m.onnx")
    assert main([str(tmp_path / "m.onnx"), "-o", str(tmp_path / "out.onnx")] + ([] if check else ["--no-check"])) == 2
    err = capsys.readouterr().err.strip()
    assert err.startswith("error: ") and "\n" not in err and "grow" in err
    assert ("its input 0 is left empty" if check else "input 0 is marked single") in err
