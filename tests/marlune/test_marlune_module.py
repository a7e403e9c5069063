"""The module as imported: its names in order, each function's and method's parameters and defaults."""
import os
import re
import subprocess
import sys

import numpy as np
import torch

from vexa.api import marlune as m
from vexa.api import session, vexa_utils

IMPORTS = {"os": __import__("os"), "copy": __import__("copy"), "np": np, "math": __import__("math"),
           "time": __import__("time"), "torch": torch, "nn": torch.nn,
           "preprocess_input": vexa_utils.preprocess_input, "get_input_img": vexa_utils.get_input_img,
           "get_input_paths": vexa_utils.get_input_paths, "Session": session.Session}

# name -> parameters (functions), or (base, {method: parameters}) for classes, in definition order
DEFINED = [
    ("repeat_interleave", "x, groupsize, scale, zero"),
    ("cal_quant_error", "x, q, h"),
    ("my_round", "x"),
    ("MyAdam", (object, {"__init__": "param, lr: float", "step": "grad"})),
    ("opt_intW3", "scale_out, zero_out, H00, sym, min_bound, max_bound, x0, x_init=None, max_iter=0, lr=0.001, "
                  "max_inner_iter=0, round_fn='gptq'"),
    ("round_gptq", "W, scale_out, zero_out, sym, min_bound, max_bound, H00=None, **kwargs"),
    ("safe_div", "x, y"),
    ("quantize", "x, scale, zero, min_bound, max_bound, scale_out=None, zero_out=None, return_int=False, "
                 "zero_no_shift=False"),
    ("cal_quant_err_scale_zero", "x, scale, zero, scale_out, zero_out, sym, min_bound, max_bound, groupsize, "
                                 "h=None, x0=None, zero_no_shift=False"),
    ("get_linear_eq", "a, b, c, d, e, f"),
    ("Quantizer", (torch.nn.Module, {
        "__init__": "*args, **kwargs",
        "configure": "bits=4, perchannel=True, sym=False, grid=200, maxshrink=0.8, thr=0.01, iters_for_scale=4, "
                     "zero_no_shift=True",
        "find_params": "x, groupsize=-1, H=None, best=None, x0=None",
        "get_scale_and_zero_out_group": "x=None, scale=None, zero=None, H=None, groupsize=-1, x0=None, x_int=None, "
                                        "double_precision=True",
        "get_scale_and_zero": "xmin, xmax, x, h, scale_out=None, zero_out=None, best=None, scale=None, zero=None, "
                              "groupsize=-1, x0=None",
        "get_minmax": "x, groupsize",
        "quant_via_minmax": "x, groupsize, h, bestp=None",
        "get_fake_int_in": "x, scale, zero, groupsize=-1, zero_no_shift=None",
        "get_scale_and_zero_out": "x, scale, zero, h, x0=None, x_int=None",
        "get_scale_out_sym": "h, x0, x_int, groupsize=-1",
        "get_scale_zero_by_minmax": "xmax, xmin",
        "free": "",
    })),
    ("dadedoruD", (object, {
        "__init__": "layer, name='', print_log=False",
        "add_batch": "inp, out, mask",
        "free": "",
        "startquant": "groupsize, symmetric, max_iter_num, inner_iters_for_round, iters_before_round, dev, lr, "
                      "actorder=True, round_fn='gptq', perdamp=0.01",
    })),
    ("Marlune", (object, {
        "__init__": "ir, param, quant_tab",
        "_get_w_b": "model",
        "_sess_input": "sess, inputs_data_f",
        "_sess_run": "sess, inputs_data_f",
        "quantize": "layer, inp, w_name, quantizers, dev, print_log",
        "run": "",
    })),
]


def params(fn):
    head = fn.__doc__.splitlines()[0]
    inner = head[head.index("(") + 1:head.rindex(")")]
    return re.sub(r": object", "", inner).replace(" = ", "=")


def test_namespace_in_order_with_signatures():
    names = [k for k in vars(m) if not k.startswith("__")]
    assert names == list(IMPORTS) + [n for n, _ in DEFINED]
    assert all(getattr(m, k) is v for k, v in IMPORTS.items())
    assert hasattr(m.opt_intW3, "__wrapped__"), "opt_intW3 runs inside torch.no_grad()"
    for name, sig in DEFINED:
        if isinstance(sig, str):
            assert params(getattr(m, name)) == sig, name
            continue
        base, methods = sig
        cls = getattr(m, name)
        assert cls.__bases__ == (base,) and cls.__module__ == "vexa.api.marlune"
        assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == list(methods), name
        for meth, sig in methods.items():
            want = "self, " + sig if sig else "self"
            assert params(vars(cls)[meth]) == want, (name, meth)


def test_import_has_no_side_effect():
    code = ("import os, torch\n"
            "env, threads = dict(os.environ), torch.get_num_threads()\n"
            "import vexa.api.marlune\n"
            "print(env == dict(os.environ) and threads == torch.get_num_threads())\n")
    out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True)
    assert out.stdout.strip() == "True", out.stderr
