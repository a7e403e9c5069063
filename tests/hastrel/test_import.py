"""Loading the compiler library and declaring its entry points."""
import ctypes
import os
import subprocess
import sys

import pytest

from vexa.api import hastrel, norbix
from vexa.api.vexa_platform import get_vexa_lib_path


def test_library_opened_with_declared_signatures():
    assert hastrel.vexac_lib_path == get_vexa_lib_path("libvexac")
    assert isinstance(hastrel.g_vexac, ctypes.CDLL) and hastrel.g_vexac._name == hastrel.vexac_lib_path
    assert hastrel.ArrayC is norbix.ArrayC and hastrel._c_arr is norbix._c_arr
    s, i, p = ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)
    declared = {
        "VEXACompiler_build": ([s] * 9 + [i] + [s] * 2, i),
        "VEXACompiler_build_dynshape": ([s] * 10 + [i] + [s] * 2, i),
        "ifNeedInsertTransposeForBatchConv": ([s, s, p, p, i, p, p, p, p], ctypes.c_bool),
        "checkConvWeightSparseType": ([s, s, norbix.ArrayC, i], i),
    }
    for name, (argtypes, restype) in declared.items():
        fn = getattr(hastrel.g_vexac, name)
        assert (list(fn.argtypes), fn.restype) == (argtypes, restype), name


def test_library_survives_null_texts():
    lib = hastrel.g_vexac
    assert lib.VEXACompiler_build(*([None] * 9), 0, None, None) == -5
    assert lib.VEXACompiler_build_dynshape(*([None] * 10), 0, None, None) == -5
    assert lib.ifNeedInsertTransposeForBatchConv(None, None, None, None, 1, None, None, None, None) is False
    assert lib.checkConvWeightSparseType(None, None, norbix.ArrayC(), 1) == -1


def _import_with_library(path):
    env = dict(os.environ, VEXA_LIB_VEXAC=path)
    code = ("import sys\n"
            "try:\n    import vexa.api.hastrel\n"
            "except BaseException as e:\n    print(type(e).__name__, e); sys.exit(3)\n")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_import_fails_on_a_library_without_an_entry_point():
    variant = os.path.join(os.path.dirname(hastrel.vexac_lib_path), "libvexac_nosparse.so")
    assert os.path.exists(variant)
    r = _import_with_library(variant)
    assert r.returncode == 3
    assert r.stdout.startswith("AttributeError") and "checkConvWeightSparseType" in r.stdout


def test_import_fails_on_a_missing_library(tmp_path):
    r = _import_with_library(str(tmp_path / "libvexac.so"))
    assert r.returncode == 3 and r.stdout.startswith("OSError")


def test_import_needs_the_numeric_binding_names():
    code = ("import sys, types\n"
            "fake = types.ModuleType('vexa.api.norbix')\n"
            "import ctypes\n"
            "fake.ArrayC = type('ArrayC', (ctypes.Structure,), {'_fields_': [('ndim', ctypes.c_int)]})\n"
            "sys.modules[fake.__name__] = fake\n"
            "try:\n    import vexa.api.hastrel\n"
            "except Exception as e:\n    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError cannot import name '_c_arr'")
