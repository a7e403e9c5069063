"""Gemm lowered to the batched matrix product; constant Add and Mul folded into a Gemm or MatMul."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from matmul_graphs import operand
from conftest import assert_refused, assert_same_function, drive, make_ir


def gemm_ir(a, b, c=None, const="", attrs=None, dtype=np.float32, dynamic=False, second=False, same=False):
    """Y = Gemm(A, B[, C]); names in `const` are constants; `second` adds a Gemm that reads the same B."""
    rng = np.random.default_rng(6)
    inputs, consts = {}, {}
    for name, shape in (("a", a), ("b", b), ("c", c)):
        if shape is None or (same and name == "b"):
            continue
        operand(name, shape, name in const, inputs, consts, rng, dtype)
    ins = ["a", "a" if same else "b"] + (["c"] if c is not None else [])
    nodes = [("Gemm", ins, ["y"], dict(attrs or {}), "gemm")]
    outputs = ["y"]
    if second:
        inputs["x"] = (list(a), dtype)
        nodes.append(("Gemm", ["x"] + ins[1:], ["z"], dict(attrs or {}), "gemm2"))
        outputs.append("z")
    return make_ir(inputs, nodes, outputs, consts=consts, dynamic_shapes=dynamic)


def run(ir, key, count=1, tol=1e-4, quant_tab=None):
    before = ir.deepcopy()
    from vexa.api.driver import run_rules
    report = run_rules(ir, ["vexa.api.rules.matmul"], keys=[key], quant_tab=quant_tab)
    assert report.fired.get(key) == count
    assert_same_function(before, ir, atol=tol, rtol=tol)
    return [n.op_type for n in ir.node]


# ---- Gemm to the batched matrix product ---------------------------------------------------

LOWER = "convert_gemm_by_trazzek"


@pytest.mark.parametrize("case,ops", [
    # the fully connected layer: B first, transposed back
    (dict(a=[1, 512], b=[1000, 512], c=[1000], const="bc", attrs={"transB": 1}),
     ["Transpose", "Reshape", "Trazzek", "Transpose", "Reshape"]),
    (dict(a=[1, 8], b=[8, 64]), ["Transpose", "Reshape", "Reshape", "Trazzek", "Reshape"]),
    (dict(a=[1, 8], b=[8, 64], dynamic=True), ["Transpose", "Reshape", "Reshape", "Trazzek", "Reshape"]),
    (dict(a=[1, 8], b=[8, 1]), None),
    (dict(a=[8, 3], b=[8, 5], attrs={"transA": 1}), ["Reshape", "Reshape", "Trazzek", "Reshape"]),
    (dict(a=[3, 8], b=[5, 8], attrs={"transB": 1}), None),
    (dict(a=[3, 8], b=[8, 5], const="ab", attrs={"alpha": 2.0}), ["Trazzek", "Transpose", "Reshape"]),
    (dict(a=[3, 8], b=[8, 5], const="ab", c=[3, 5], attrs={"alpha": 2.0, "beta": 0.5}), None),
    (dict(a=[3, 8], b=[8, 5], c=[3, 5], attrs={"alpha": 0.5}), None),
    (dict(a=[3, 8], b=[8, 5], c=[3, 5], attrs={"alpha": 0.5, "beta": 0.25}), None),
    (dict(a=[3, 8], b=[8, 5], attrs={"alpha": 0.0}), None),
    (dict(a=[3, 8], b=[8, 5], c=[5], const="c", attrs={"beta": 0.5}), None),
    (dict(a=[3, 8], b=[8, 5], c=[3, 1], const="b", attrs={"beta": 0.5}), None),
    (dict(a=[1, 8], b=[8, 5], c=[5]), None),                          # swap mode 1 with a computed C [n]
    (dict(a=[1, 8], b=[8, 5], c=[1, 5], const="c"), None),
    (dict(a=[3, 8], b=[8, 5], c=[], attrs={"beta": 0.5}), None),       # a scalar C
    (dict(a=[3, 8], b=[8, 5], c=[], const="c", attrs={"beta": 0.5}), None),
    (dict(a=[3, 8], b=[8, 5], c=[], const="b", attrs={"alpha": 3.0}), None),
    (dict(a=[3, 8], b=[8, 5], c=[3, 5], const="a", attrs={"alpha": 3.0, "transA": 0}), None),
    (dict(a=[6, 6], b=[6, 6], const="a", same=True, attrs={"transB": 1}), None),   # A and B one constant
    (dict(a=[3, 8], b=[8, 5], attrs={"alpha": 0.5}, dtype=np.float16), None),
    (dict(a=[3, 8], b=[8, 5], c=[5], const="bc", attrs={"alpha": 0.5, "beta": 0.5}, dtype=np.float16), None),
])
def test_gemm_lowering(case, ops):
    ir = gemm_ir(**case)
    tol = 1e-2 if case.get("dtype") == np.float16 else 1e-4
    got = run(ir, LOWER, tol=tol)
    assert got.count("Trazzek") == 1 and "Gemm" not in got
    if ops is not None:
        assert got == ops
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert tz.name == "gemm" and list(ir.node[-1].output) == ["y"]
    for name in tz.input:     # constants keep the data's element type (a scaled scalar C too)
        if name in ir.consts:
            assert ir.get_const(name).dtype == case.get("dtype", np.float32)


def source(ir, name):
    """The tensor that a chain of Transpose and Reshape nodes starts from."""
    while True:
        producers = [n for n in ir.node if name in n.output and n.op_type in ("Transpose", "Reshape")]
        if not producers:
            return name
        name = producers[0].input[0]


def test_fully_connected_layouts_and_exchanges():
    ir = gemm_ir([1, 512], [1000, 512], c=[1000], const="bc", attrs={"transB": 1})
    b0 = ir.get_const("b").copy()
    run(ir, LOWER)
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert list(tz.input[::2]) == ["b", "c"] and ir.get_attr(tz, "c_type") == "add"
    np.testing.assert_array_equal(ir.get_const("b"), b0.T.reshape(1, 512, 1, 1000))
    assert ir.get_const("c").shape == (1, 1000, 1, 1)
    for dynamic, first in ((False, "b"), (True, "a")):
        ir = gemm_ir([1, 8], [8, 64], dynamic=dynamic)
        run(ir, LOWER)
        tz = next(n for n in ir.node if n.op_type == "Trazzek")
        assert source(ir, tz.input[0]) == first and len(tz.input) == 2 and ir.get_attr(tz, "c_type") is None
        assert ir.node[ir.node.index(tz) + 1].op_type == "Reshape"      # no Transpose after the product


def test_alpha_as_the_products_multiplier():
    ir = gemm_ir([3, 8], [8, 5], c=[3, 5], attrs={"alpha": 0.5, "beta": 0.25})
    run(ir, LOWER)
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert ir.get_attr(tz, "c_type") == "mul" and ir.get_const(tz.input[2]).tolist() == 0.5
    types = [n.op_type for n in ir.node]
    assert types[types.index("Trazzek") + 1:] == ["Reshape", "Mul", "Add", "Reshape"]


def test_weight_read_by_two_gemms():
    from conftest import apply_answer
    ir = gemm_ir([3, 8], [8, 5], c=[5], const="bc", second=True)
    b0, c0 = ir.get_const("b").copy(), ir.get_const("c").copy()
    before = ir.deepcopy()
    apply_answer(ir, mm._p_convert_gemm_by_trazzek(ir, [ir.node[0]]))
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert tz.input[0] != "b" and tz.input[2] != "c"
    assert np.array_equal(ir.get_const("b"), b0) and np.array_equal(ir.get_const("c"), c0)
    assert_same_function(before, ir)
    run(ir, LOWER)      # the second Gemm, now the only reader, rewrites them under their own names
    assert_same_function(before, ir)


@pytest.mark.parametrize("case,drop", [
    (dict(a=[3, 8], b=[8, 5]), "a"), (dict(a=[3, 8], b=[8, 5]), "b"),
    (dict(a=[3, 8], b=[8, 5], c=[5], const="bc"), "c"),       # a C without a recorded shape
    (dict(a=[3, 8], b=[8, 5], const="b", c=[1, 3, 5]), None),  # a C of three dimensions
    (dict(a=[3, 8], b=[8, 5], attrs={"alpha": 0.5}, dtype=np.int32), None),   # a scale on integers
])
def test_gemm_lowering_refusals(case, drop):
    ir = gemm_ir(**case)
    if drop:
        ir.shapes.pop(drop)
    assert_refused(ir, mm._p_convert_gemm_by_trazzek, [ir.node[0]])


def test_gemm_without_c_name():
    ir = make_ir({"a": [3, 8], "b": [8, 5]}, [("Gemm", ["a", "b", ""], ["y"], {}, "gemm")], ["y"])
    got = run(ir, LOWER)
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert len(tz.input) == 2 and got.count("Add") == 0


# ---- Add folded into Gemm -----------------------------------------------------------------

ADD = "fuse_add_into_gemm"


def add_ir(c=None, c_const=True, add=(5,), add_first=False, beta=None, out=(3, 5), second_reader=None):
    rng = np.random.default_rng(7)
    inputs = {"a": [out[0], 8]}
    consts = {"b": rng.standard_normal((8, out[1])).astype(np.float32),
              "d": rng.standard_normal(add).astype(np.float32)}
    ins = ["a", "b"]
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
    attrs = {} if beta is None else {"beta": beta}
    nodes = [("Gemm", ins, ["y"], attrs, "gemm"), ("Add", ["d", "y"] if add_first else ["y", "d"], ["s"], {}, "add")]
    outputs = ["s"]
    if second_reader:
        inputs["x"] = [out[0], out[1]]
        nodes.append(("Add", ["x", second_reader], ["w"], {}, "other"))
        outputs.append("w")
    return make_ir(inputs, nodes, outputs, consts=consts)


@pytest.mark.parametrize("case", [
    dict(), dict(add_first=True), dict(add=(1, 5)), dict(add=(3, 1)), dict(add=()),
    dict(c=(5,)), dict(c=(5,), add=(1, 5)), dict(c=(3, 5), add=(5,)), dict(c=(5,), beta=1.0),
])
def test_add_folds_into_c(case):
    ir = add_ir(**case)
    gemm = ir.node[0]
    tab = {"c": {"min": 0.0, "max": 1.0, "scale": [0.1], "zero_point": [0], "dtype": "int8"}}
    assert run(ir, ADD, quant_tab=tab) == ["Gemm"]
    assert list(gemm.output) == ["s"] and len(gemm.input) == 3
    if "c" in case:
        assert gemm.input[2] == "c" and tab["c"] == {"dtype": "int8"}
    else:
        assert gemm.input[2] == "d" and "min" in tab["c"]


def test_add_into_a_shared_c():
    ir = add_ir(c=(5,), second_reader="c")
    c0 = ir.get_const("c").copy()
    run(ir, ADD)
    assert ir.node[0].input[2] != "c" and np.array_equal(ir.get_const("c"), c0)


@pytest.mark.parametrize("case", [
    dict(beta=0.5), dict(c=(5,), beta=0.5),
    dict(c=(5,), c_const=False),
    dict(add=(2, 3, 5)),                   # C of three dimensions
    dict(add=(4, 5), out=(1, 5)),          # the output would grow
    dict(c=(5,), add=(4, 5), out=(1, 5)),
])
def test_add_refusals(case):
    ir = add_ir(**case)
    tab = {"c": {"min": 0.0}}
    assert_refused(ir, mm._p_fuse_add_into_gemm, ir.node[:2], quant_tab=tab)


def test_add_refusals_of_the_pattern():
    # the Add's other input is no constant; an Add of the Gemm's output with itself; a C with an empty name
    for nodes in ([("Gemm", ["a", "b"], ["y"], {}, "gemm"), ("Add", ["y", "x"], ["s"], {}, "add")],
                  [("Gemm", ["a", "b"], ["y"], {}, "gemm"), ("Add", ["y", "y"], ["s"], {}, "add")],
                  [("Gemm", ["a", "b", ""], ["y"], {}, "gemm"), ("Add", ["y", "d"], ["s"], {}, "add")]):
        ir = make_ir({"a": [3, 8], "x": [3, 5]}, nodes, ["s"],
                     consts={"b": np.ones((8, 5), np.float32), "d": np.ones(5, np.float32)})
        assert_refused(ir, mm._p_fuse_add_into_gemm, ir.node[:2])


# ---- Mul folded into the weight ---------------------------------------------------------------

def mul_gemm_ir(c, x=(3, 8), c_first=False, attrs=None, w=(8, 5), w_pos=1, into_c=False, shared=False):
    rng = np.random.default_rng(8)
    consts = {"w": rng.standard_normal(w).astype(np.float32), "k": rng.standard_normal(c).astype(np.float32)}
    inputs = {"x": list(x)}
    gin = ["m", "w"] if w_pos == 1 else ["w", "m"]
    if into_c:
        inputs["v"] = list(x)
        gin = ["v", "w", "m"]
    nodes = [("Mul", ["k", "x"] if c_first else ["x", "k"], ["m"], {}, "mul"),
             ("Gemm", gin, ["y"], dict(attrs or {}), "gemm")]
    outputs = ["y"]
    if shared:
        inputs["x2"] = list(x)
        nodes.append(("Gemm", ["x2", "w"], ["y2"], dict(attrs or {}), "gemm2"))
        outputs.append("y2")
    return make_ir(inputs, nodes, outputs, consts=consts)


def mul_matmul_ir(c, x=(3, 8), w=(8, 5), w_pos=1):
    rng = np.random.default_rng(9)
    consts = {"w": rng.standard_normal(w).astype(np.float32), "k": rng.standard_normal(c).astype(np.float32)}
    ins = ["x", "w"] if w_pos == 1 else ["w", "x"]
    return make_ir({"x": list(x)}, [("MatMul", ins, ["y"], {}, "mm"), ("Mul", ["y", "k"], ["z"], {}, "mul")],
                   ["z"], consts=consts)


@pytest.mark.parametrize("build,key", [
    (lambda: mul_gemm_ir([1]), "fuse_mul_into_gemm"),
    (lambda: mul_gemm_ir([], c_first=True), "fuse_mul_into_gemm"),
    (lambda: mul_gemm_ir([1], x=(8, 3), w=(5, 8), w_pos=0), "fuse_mul_into_gemm"),
    (lambda: mul_gemm_ir([8], w=(5, 8), attrs={"transB": 1}), "fuse_mul_into_gemm"),
    (lambda: mul_gemm_ir([1, 8], w=(5, 8), attrs={"transB": 1, "alpha": 0.5}), "fuse_mul_into_gemm"),
    (lambda: mul_matmul_ir([5]), "fuse_mul_into_matmul"),
    (lambda: mul_matmul_ir([1, 5]), "fuse_mul_into_matmul"),
    (lambda: mul_matmul_ir([5], x=(2, 3, 8), w=(2, 8, 5)), "fuse_mul_into_matmul"),
    (lambda: mul_matmul_ir([1], x=(5, 3), w=(4, 5), w_pos=0), "fuse_mul_into_matmul"),
])
def test_mul_folds_into_the_weight(build, key):
    ir = build()
    tab = {"w": {"min": -1.0, "max": 1.0, "scale": [0.01], "zero_point": [0], "qtype": "sym"}}
    types = run(ir, key, quant_tab=tab)
    assert "Mul" not in types
    assert tab["w"] == {"qtype": "sym"}


def test_mul_into_a_shared_weight():
    ir = mul_gemm_ir([1], shared=True)
    w0 = ir.get_const("w").copy()
    run(ir, "fuse_mul_into_gemm")
    assert ir.node[0].input[1] != "w" and np.array_equal(ir.get_const("w"), w0)


@pytest.mark.parametrize("build", [
    lambda: mul_gemm_ir([8]),                               # [K] before a Gemm with transB 0 scales B's rows
    lambda: mul_gemm_ir([8], w=(5, 8), attrs={"transB": 1, "transA": 1}, x=(8, 3)),
    lambda: mul_gemm_ir([8], x=(3, 1), w=(5, 8), attrs={"transB": 1}),   # the Mul widens A
    lambda: mul_gemm_ir([3, 1], w=(5, 8), attrs={"transB": 1}),           # a per-row scale
    lambda: mul_gemm_ir([1], x=(3, 5), into_c=True),        # the Mul feeds C
    lambda: mul_matmul_ir([3, 5]),                          # varies along the rows too
    lambda: mul_matmul_ir([5], x=(5, 3), w=(4, 5), w_pos=0),   # the weight is input 0
    lambda: mul_matmul_ir([1, 1, 5]),                       # the product would grow a dimension
])
def test_inexact_mul_folds_refused(build):
    ir = build()
    tab = {"w": {"min": -1.0, "max": 1.0}}
    nodes = ir.node[:2]
    assert_refused(ir, mm._p_fuse_mul_into_gemm, nodes, quant_tab=tab)


def test_mul_without_a_constant_or_weight():
    ir = make_ir({"x": [3, 8], "k": [3, 8]}, [("Mul", ["x", "k"], ["m"], {}, "mul"),
                                              ("Gemm", ["m", "w"], ["y"], {}, "gemm")], ["y"],
                 consts={"w": np.ones((8, 5), np.float32)})
    assert_refused(ir, mm._p_fuse_mul_into_gemm, ir.node[:2])
    ir = make_ir({"x": [3, 8], "w": [8, 5]}, [("Mul", ["x", "k"], ["m"], {}, "mul"),
                                              ("Gemm", ["m", "w"], ["y"], {}, "gemm")], ["y"],
                 consts={"k": np.ones(1, np.float32)})
    assert_refused(ir, mm._p_fuse_mul_into_gemm, ir.node[:2])
