"""The graph object, shape inference, the layering and the session import one way only: shape inference and
the layering know nothing of the graph object, the graph object nothing of the session.  Each is imported
first in a fresh interpreter, so that an import leading back would show as a loaded module (or fail)."""
import json
import os
import subprocess
import sys

import pytest

import vexa

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__)))
MODULES = ["ir_graph", "session", "shape_infer", "layering", "tensor_dims"]

# module imported first -> (the modules of MODULES it loads, the ones it must not load)
LAYERS = {
    "tensor_dims": ([], ["ir_graph", "session", "shape_infer", "layering"]),
    "layering": ([], ["ir_graph", "session", "shape_infer", "tensor_dims"]),
    "shape_infer": (["tensor_dims"], ["ir_graph", "session", "layering"]),
    "ir_graph": (["shape_infer", "layering", "tensor_dims"], ["session"]),
    "session": (["ir_graph", "shape_infer", "layering", "tensor_dims"], []),
}


def loaded_after_importing(module):
    code = ("import json, sys; import vexa.api.%s; "
            "print(json.dumps([m for m in %r if 'vexa.api.' + m in sys.modules]))" % (module, MODULES))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return set(json.loads(done.stdout.strip().splitlines()[-1])) - {module}


@pytest.mark.parametrize("module", sorted(LAYERS))
def test_each_module_imported_first_loads_only_what_lies_below_it(module):
    loads, not_loads = LAYERS[module]
    loaded = loaded_after_importing(module)
    assert set(loads) <= loaded, "vexa.api.%s no longer loads %s" % (module, sorted(set(loads) - loaded))
    assert not loaded & set(not_loads), "vexa.api.%s imports back: %s" % (module, sorted(loaded & set(not_loads)))


def test_moved_names_stay_importable_where_they_were():
    from vexa.api import ir_graph, layering, session, tensor_dims
    for name in ("is_complete", "type_dims", "format_dims"):
        assert getattr(ir_graph, name) is getattr(tensor_dims, name)
    for name in ("create_ir_layers", "release_lists", "fused_output"):
        assert getattr(session, name) is getattr(layering, name)
