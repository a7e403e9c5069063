"""The host's graph object: `GraphIR` over an ONNX model.

The graph object keeps its own list of ONNX `NodeProto` records (`ir.node`),
the constants (`ir.consts`, name -> numpy array), and the recorded shape and
element type of every tensor it knows.  Rules query it and edit nodes in
place.  `rebuild()` refreshes the producer and consumer maps and the order
keys of the node list after direct edits of `ir.node`, and infers the shapes
that are not recorded yet; the driver instead edits the list through
`remove_nodes` / `insert_nodes` and refreshes only the maps of the nodes it
touched (`update_maps`), so that an edit costs what it touches, not what the
graph holds.  `to_model()` writes the graph back as an ONNX model, with what
the model held besides its graph (metadata, opset imports, model-local
functions: `_model_metadata`).

Shapes come from the graph inputs, `value_info`, ONNX shape inference and, for
the extended operator types, the extended-operator registry.  They are known
per tensor: `get_shape` answers a list of integers for a tensor whose every
dimension is known, even where other tensors have open dimensions (a
`dim_param` such as a dynamic batch), and None for a tensor with an open or
unknown dimension.  What is known of the latter (the rank, the dimension
names) is kept in `open_shapes` for inference and for writing the model back.
`GraphIR(model, input_shapes={"x": [1, 3, 224, 224]})` fixes the open
dimensions of named inputs before inference.
"""
import bisect
import copy
import os
import weakref

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

from vexa.api import layering, shape_infer
from vexa.api.model_file import fill_initializer, write_model
from vexa.api.op_extents import REDUCE_OPS  # noqa: F401 (the reduction types, importable from here)
from vexa.api.tensor_dims import format_dims, is_complete, type_dims  # noqa: F401 (also importable from here)


# graph object -> a weak reference to what update_maps calls with the names of the tensors whose
# producers or readers it refreshed (the rule driver, while it runs)
map_listeners = weakref.WeakKeyDictionary()

# Documented defaults of the per-graph settings.
DEFAULT_SETTINGS = {
    "opt_level": 3,
    "npu_target": "m6",
    "dynamic_shapes": False,
    "unsqueeze_2d_mode": "1A1B",
    "expand_batch_size": 1,
    "n_dynamic": 0,          # how many graph inputs have dynamic shapes
    "do_quantization": False,
    "qat": False,
    "check": False,          # type checks of the quantization table (hybrid quantization)
    "dynamic_idx": None,
}

# ONNX types that onnx's own shape inference does not know but that are not
# extended operators either: treated as unknown.
_MISSING = object()


def _attr_value(attr):
    """Plain Python value of an AttributeProto (strings decoded, tensors as arrays)."""
    t = attr.type
    A = onnx.AttributeProto
    if t == A.STRING:
        return attr.s.decode("utf-8")
    if t == A.STRINGS:
        return [s.decode("utf-8") for s in attr.strings]
    if t == A.INT:
        return int(attr.i)
    if t == A.INTS:
        return [int(v) for v in attr.ints]
    if t == A.FLOAT:
        return float(attr.f)
    if t == A.FLOATS:
        return [float(v) for v in attr.floats]
    if t == A.TENSOR:
        return numpy_helper.to_array(attr.t)
    return helper.get_attribute_value(attr)


def make_attr(key, value):
    """An AttributeProto from a plain value (tuples become lists, numpy scalars plain)."""
    if isinstance(value, np.ndarray):
        if value.ndim == 0:
            value = value.item()
        else:
            return helper.make_attribute(key, numpy_helper.from_array(value))
    if isinstance(value, tuple):
        value = list(value)
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, list):
        value = [v.item() if isinstance(v, np.generic) else v for v in value]
        value = [int(v) if isinstance(v, bool) else v for v in value]
        if not value:
            a = onnx.AttributeProto()
            a.name = key
            a.type = onnx.AttributeProto.INTS
            return a
    # the plain cases as make_attribute writes them, without its abstract-type checks (several
    # microseconds for a list)
    kind = type(value)
    if kind is int or kind is float or kind is str or (kind is list and all(type(v) is int for v in value)):
        a = onnx.AttributeProto()
        a.name = key
        if kind is int:
            a.i = value
            a.type = onnx.AttributeProto.INT
        elif kind is float:
            a.f = value
            a.type = onnx.AttributeProto.FLOAT
        elif kind is str:
            a.s = value.encode("utf-8")
            a.type = onnx.AttributeProto.STRING
        else:
            a.ints.extend(value)
            a.type = onnx.AttributeProto.INTS
        return a
    return helper.make_attribute(key, value)


def _np_dtype(elem_type):
    return np.dtype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[elem_type])


def _tensor_type_of(dtype):
    return onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)]


def _vi_dims(vi):
    if not vi.type.HasField("tensor_type"):
        return None
    return type_dims(vi.type.tensor_type)


def _vi_dtype(vi):
    tt = vi.type.tensor_type
    if tt.elem_type == 0:
        return None
    try:
        return _np_dtype(tt.elem_type)
    except KeyError:
        return None


def _vi_notes(vi):
    """What a user wrote on a value-info besides its type and dimensions: (doc string, type denotation,
    the dimensions' denotations), or None when it has none of them."""
    tt = vi.type.tensor_type if vi.type.HasField("tensor_type") else None
    dims = [d.denotation for d in tt.shape.dim] if tt is not None and tt.HasField("shape") else []
    if not (vi.doc_string or vi.type.denotation or any(dims)):
        return None
    return vi.doc_string, vi.type.denotation, dims


def _with_notes(vi, notes):
    """The value-info `vi` given the notes `_vi_notes` took from the model's (the dimensions'
    denotations where it has the rank they were written for); `vi` itself."""
    if notes is not None:
        doc, denotation, dims = notes
        if doc:
            vi.doc_string = doc
        if denotation:
            vi.type.denotation = denotation
        tt = vi.type.tensor_type
        if any(dims) and tt.HasField("shape") and len(tt.shape.dim) == len(dims):
            for d, text in zip(tt.shape.dim, dims):
                if text:
                    d.denotation = text
    return vi


def _rebatched(old, new, n, dtype):
    """Whether a tensor of shape `old` at batch 1 may have shape `new` at batch n: the batch
    in front, or for integer tensors (shape arithmetic) also the shape it had."""
    if old and old[0] == 1 and new == [n] + list(old[1:]):
        return True
    return new == list(old) and dtype is not None and np.dtype(dtype).kind in "iub"


def _typed_data(t):
    return any(len(getattr(t, f)) for f in ("float_data", "int32_data", "int64_data", "double_data",
                                             "uint64_data", "string_data"))


def _model_metadata(model):
    """The model without its nodes and weights: what writing it back takes from it.  That is
    everything the model holds but what the conversion makes afresh (nodes, initializers, inputs,
    outputs, `value_info`): its versions, producer, domain, doc strings, `metadata_props`, opset
    imports, model-local functions, the graph's name and doc string and its quantization
    annotations.  `training_info` is left out: its bindings name weights that the rules rewrite."""
    meta = onnx.ModelProto()
    meta.ir_version = model.ir_version
    meta.producer_name = model.producer_name
    meta.producer_version = model.producer_version
    meta.domain = model.domain
    meta.model_version = model.model_version
    meta.doc_string = model.doc_string
    meta.opset_import.extend(model.opset_import)
    meta.metadata_props.extend(model.metadata_props)
    meta.functions.extend(model.functions)
    meta.graph.name = model.graph.name
    meta.graph.doc_string = model.graph.doc_string
    meta.graph.quantization_annotation.extend(model.graph.quantization_annotation)
    return meta


def _distinct_of(table, names):
    """The nodes the table lists for the names, each once (by identity), in the order met."""
    out = []
    for name in names:
        got = table.get(name)
        if got:
            for p in got:
                for q in out:
                    if q is p:
                        break
                else:
                    out.append(p)
    return out


# Standard operator types that hold subgraphs (If branches, Loop and Scan bodies); a node of another
# domain may hold some too, and its attributes are looked at.
_HOLDER_OPS = frozenset(("If", "Loop", "Scan", "SequenceMap"))
_STANDARD_DOMAINS = ("", "ai.onnx")


def rule_op_type(node):
    """The node's operator type as the rules read it: its `op_type` in the standard domain,
    `domain.op_type` in any other.  A node of another domain (a call of a model-local function,
    which torch names after its module's class: a `Softmax` of its own) is no operator of its
    type's name, and no type of a rule's form holds a dot.  The rule modules' bridge reads a
    node's type the same way."""
    domain = getattr(node, "domain", "")
    return node.op_type if not domain or domain == "ai.onnx" else "%s.%s" % (domain, node.op_type)
_GRAPH, _GRAPHS = onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS


def _subgraphs(node):
    """The node's subgraphs (`graph` and `graphs` attributes), in attribute order."""
    out = []
    for a in node.attribute:
        if a.type == _GRAPH:
            out.append(a.g)
        elif a.type == _GRAPHS:
            out.extend(a.graphs)
    return out


# numpy has no bfloat16 (onnx reads such a tensor as float32 and would have it written back as one): a
# model that holds one is refused at load.  The standard operators whose attribute names an element type.
_BF16 = onnx.TensorProto.BFLOAT16
_TYPE_ATTRS = {"Cast": "to", "EyeLike": "dtype", "RandomNormal": "dtype", "RandomUniform": "dtype",
               "RandomNormalLike": "dtype", "RandomUniformLike": "dtype", "Multinomial": "dtype",
               "Bernoulli": "dtype"}


def _some(items, n=5):
    """The first `n` of `items` in a line, and how many more there are."""
    more = len(items) - n
    return ", ".join(items[:n]) + (" and %d more" % more if more > 0 else "")


def _type_has_bf16(tp):
    """Whether the TypeProto holds bfloat16 elements (in a tensor, sequence, map or optional type)."""
    kind = tp.WhichOneof("value")
    if kind in ("tensor_type", "sparse_tensor_type"):
        return getattr(tp, kind).elem_type == _BF16
    if kind == "sequence_type":
        return _type_has_bf16(tp.sequence_type.elem_type)
    if kind == "optional_type":
        return _type_has_bf16(tp.optional_type.elem_type)
    if kind == "map_type":
        return _type_has_bf16(tp.map_type.value_type)
    return False


def _all_nodes(nodes):
    """The nodes and the nodes of their subgraphs, at any depth."""
    for n in nodes:
        yield n
        for g in _subgraphs(n):
            yield from _all_nodes(g.node)


def _typed_attributes(functions):
    """Per model-local function (domain, name): the names of its attributes that its body takes as an
    element type (a Cast whose `to` refers to the caller's attribute), also through the calls of other
    model-local functions in it: the caller's attribute of that name is what the body casts to."""
    typed = {(f.domain, f.name): set() for f in functions}
    changed = True
    while changed:
        changed = False
        for f in functions:
            mine = typed[(f.domain, f.name)]
            for n in _all_nodes(f.node):
                names = _type_attributes_of(n, typed)
                for a in n.attribute:
                    if a.ref_attr_name and a.name in names and a.ref_attr_name not in mine:
                        mine.add(a.ref_attr_name)
                        changed = True
    return typed


def _type_attributes_of(n, typed):
    """The names of the node's attributes that name an element type (`_typed_attributes`)."""
    if n.domain in _STANDARD_DOMAINS:
        return (_TYPE_ATTRS[n.op_type],) if n.op_type in _TYPE_ATTRS else ()
    return typed.get((n.domain, n.op_type), ())


def _bf16_in_nodes(nodes, found, typed):
    for n in nodes:
        names = _type_attributes_of(n, typed)
        for a in n.attribute:
            tensors = list(a.tensors) + [t.values for t in a.sparse_tensors]
            if a.HasField("t"):
                tensors.append(a.t)
            if a.HasField("sparse_tensor"):
                tensors.append(a.sparse_tensor.values)
            types = list(a.type_protos) + ([a.tp] if a.HasField("tp") else [])
            if (any(t.data_type == _BF16 for t in tensors) or any(_type_has_bf16(t) for t in types)
                    or (a.name in names and a.type == onnx.AttributeProto.INT and a.i == _BF16)):
                node = "%s node %r" % (n.op_type, n.name) if n.name else "unnamed %s node" % n.op_type
                found.append("%s (attribute %s)" % (node, a.name))
            for g in ([a.g] if a.HasField("g") else []) + list(a.graphs):
                _bf16_in_graph(g, found, typed)


def _bf16_in_graph(g, found, typed):
    for kind, vis in (("input", g.input), ("output", g.output), ("value_info", g.value_info)):
        found.extend("%s %r" % (kind, vi.name) for vi in vis if _type_has_bf16(vi.type))
    found.extend("initializer %r" % t.name for t in g.initializer if t.data_type == _BF16)
    _bf16_in_nodes(g.node, found, typed)


def bfloat16_places(model):
    """Where the model holds bfloat16 (declared types, weights, node attributes, also an attribute of a
    call that a model-local function casts to, in subgraphs and model-local functions too), in the
    order met; empty when nowhere."""
    found = []
    typed = _typed_attributes(list(model.functions))
    _bf16_in_graph(model.graph, found, typed)
    for f in model.functions:
        before = len(found)
        _bf16_in_nodes(f.node, found, typed)
        found[before:] = ["%s in function %s.%s" % (place, f.domain, f.name) for place in found[before:]]
    return found


def _scope_reads(graph, defined):
    """The names a subgraph reads from the scopes around it, in the order met: the names its nodes
    (and the subgraphs of its nodes, at any depth) read and its outputs name that it does not define
    itself (its inputs, initializers and node outputs).  Every name defined in it at any depth, tensor
    or node, is added to the set `defined`."""
    local = {vi.name for vi in graph.input}
    local.update(t.name for t in graph.initializer)
    local.update(t.values.name for t in graph.sparse_initializer)
    for n in graph.node:
        local.update(n.output)
    reads = {}
    for n in graph.node:
        for i in n.input:
            reads[i] = None
        for g in _subgraphs(n):
            for i in _scope_reads(g, defined):
                reads[i] = None
        if n.name:
            defined.add(n.name)
    for o in graph.output:
        reads[o.name] = None
    local.discard("")
    defined.update(local)
    return tuple(i for i in reads if i and i not in local)


def subgraph_reads(node):
    """(outer names read, names defined) of a node's subgraphs: the tensors of the graph around
    the node that its subgraphs read at any depth (each once, in the order met), and every tensor
    and node name defined inside them; None for a node without subgraphs."""
    graphs = _subgraphs(node)
    if not graphs:
        return None
    reads, defined = {}, set()
    for g in graphs:
        for i in _scope_reads(g, defined):
            reads[i] = None
    return tuple(reads), frozenset(defined)


class _Writes:
    """What a rule call wrote through the graph object's setters, as it was before the call's first
    write of it: per tensor its constant, shape, open shape, element type and computed value (and
    whether its shape was fixed), per node and attribute key the attribute (a copy, or None where
    the node had none) and its position; the marks the call added, and the lengths of the lists and
    of the history that rules add to directly.  What the call changed in fact is what differs from
    these now (`changes`); `undo` puts them back."""
    __slots__ = ("tensors", "attrs", "marks", "lengths")
    _APPENDED = ("op_convert_stop", "weights_for_align", "op_convert_history")

    def __init__(self, ir):
        # made before every rule call: the lengths are read directly where the lists are there
        self.tensors = {}
        self.attrs = {}
        self.marks = []
        d = ir.__dict__
        try:
            self.lengths = (len(d["op_convert_stop"]), len(d["weights_for_align"]), len(d["op_convert_history"]))
        except (KeyError, TypeError):   # one of them gone, or not a list or dict
            self.lengths = tuple(len(d[k]) if isinstance(d.get(k), (list, dict)) else None for k in self._APPENDED)

    def note_tensor(self, ir, name):
        if name not in self.tensors:
            self.tensors[name] = (ir.consts.get(name, _MISSING), ir.shapes.get(name, _MISSING),
                                  ir.open_shapes.get(name, _MISSING), ir.dtypes.get(name, _MISSING),
                                  ir.shape_values.get(name, _MISSING), name in ir._fixed)

    def note_attr(self, node, key, attr, pos):
        k = (id(node), key)
        if k not in self.attrs:     # the record holds the node, so its id stays its own
            if attr is not None:
                old, attr = attr, onnx.AttributeProto()
                attr.CopyFrom(old)      # the field's element is a view of its slot, not a copy
            self.attrs[k] = (node, key, attr, pos)

    def nodes(self):
        """The nodes whose attributes the call set, each once."""
        return list({id(e[0]): e[0] for e in self.attrs.values()}.values())

    def changes(self, ir):
        """What the call changed in fact: the tensors whose constant, recorded shape or element type
        differs from what it was, and the nodes an attribute of which does (each once)."""
        out = []
        consts, shapes, dtypes = ir.consts, ir.shapes, ir.dtypes
        same_value = shape_infer.same_value
        for name, (const, shape, _, dtype, _, _) in self.tensors.items():
            now = consts.get(name, _MISSING)
            if now is not const and (now is _MISSING or const is _MISSING or not same_value(const, now)):
                out.append(name)
            elif _differ(shapes.get(name, _MISSING), shape) or _differ(dtypes.get(name, _MISSING), dtype):
                out.append(name)
        seen = set()
        for node, key, old, _ in self.attrs.values():
            if id(node) not in seen:
                now = next((a for a in node.attribute if a.name == key), None)
                if (now is None) != (old is None) or (now is not None and now != old):
                    seen.add(id(node))
                    out.append(node)
        return out

    def undo(self, ir, lists=True):
        """Put back what the setters wrote; with `lists`, also the marks and the lists' lengths."""
        values = ir.shape_values
        for name, (const, shape, open_dims, dtype, value, fixed) in self.tensors.items():
            for table, old in ((ir.consts, const), (ir.shapes, shape), (ir.open_shapes, open_dims),
                               (ir.dtypes, dtype), (values, value)):
                if old is _MISSING:
                    table.pop(name, None)
                else:
                    table[name] = old
            if fixed:
                ir._fixed.add(name)
            else:
                ir._fixed.discard(name)
        # the last key first: each position is that of the attributes as the key's write found them
        for node, key, old, pos in reversed(list(self.attrs.values())):
            attrs = node.attribute
            for i, a in enumerate(attrs):
                if a.name == key:
                    del attrs[i]
                    break
            if old is not None:
                attrs.insert(min(pos, len(attrs)), old)
        if not lists:
            return
        for table, name in reversed(self.marks):
            held = getattr(ir, table)
            if name in held:
                held.remove(name)
        for k, n in zip(self._APPENDED, self.lengths):
            held = getattr(ir, k, None)
            if n is None:
                continue
            if isinstance(held, list):
                del held[n:]
            elif isinstance(held, dict):
                for key in list(held)[n:]:
                    del held[key]


def _differ(a, b):
    """Whether two recorded shapes or element types (or _MISSING, none recorded) differ; an absent
    one is told by identity (numpy's dtype float64 compares equal to None)."""
    if a is _MISSING or b is _MISSING:
        return a is not b
    return a != b


class GraphIR:
    """Graph object over an ONNX ModelProto (or the path of an .onnx file)."""

    def __init__(self, model=None, input_shapes=None, **settings):
        if model is None:
            model = helper.make_model(helper.make_graph([], "empty", [], []))
        if isinstance(model, (str, os.PathLike)):
            model = onnx.load(str(model))
        self._model = _model_metadata(model)
        # the model-local functions by (domain, name): the operator types that nodes of the
        # function's domain call
        self._functions = {(f.domain, f.name): f for f in self._model.functions}
        for k, v in DEFAULT_SETTINGS.items():
            setattr(self, k, v)
        self.opset = 13
        for imp in model.opset_import:
            if imp.domain in ("", "ai.onnx"):
                self.opset = int(imp.version)
        self.op_convert_history = {}
        self.op_convert_stop = []     # names of nodes that later conversions leave alone
        self.node_swap_up = set()
        self.node_ban_swap_up = set()
        self.op_rt_cache = {}
        self.weights_for_align = []   # weight names of the channel-alignment convolutions
        self.producer_name = model.producer_name
        for k, v in settings.items():
            setattr(self, k, v)

        g = model.graph
        self.consts = {}
        self.shapes = {}
        self.open_shapes = {}   # name -> dims with open entries (names or None), rank known
        self.shape_values = {}  # name -> value of the shape arithmetic, as inference computed it
        self.dtypes = {}
        self._fixed = set()   # names whose shape came from the model or a rule
        if len(g.sparse_initializer):
            # not read into constants: refused rather than converted without those weights
            raise ValueError("the model holds sparse initializer(s) %s, which this host does not read"
                             % ", ".join(repr(t.values.name) for t in g.sparse_initializer))
        bf16 = bfloat16_places(model)
        if bf16:
            # read as float32, such a model would be checked and written back as float32
            raise ValueError("the model holds bfloat16 (%s), which this host does not read: numpy has no bfloat16"
                             % _some(bf16))
        for init in g.initializer:
            self.consts[init.name] = numpy_helper.to_array(init)
        # what writing back carries over besides types and values: the doc strings of the weights, and
        # the doc strings and denotations of the inputs, outputs and value_info, by tensor name
        self._weight_docs = {t.name: t.doc_string for t in g.initializer if t.doc_string}
        self._notes = {}
        for vi in list(g.input) + list(g.output) + list(g.value_info):
            notes = _vi_notes(vi)
            if notes is not None:
                self._notes.setdefault(vi.name, notes)
        self.node = []
        self._bodies = {}      # id -> (node, outer reads, names defined) of nodes that hold subgraphs
        for n in g.node:
            n = copy.deepcopy(n)
            if (n.op_type == "Constant" and n.domain in ("", "ai.onnx") and len(n.output) == 1
                    and self._fold_constant(n)):    # a call of a function named Constant stays a call
                continue
            self.node.append(n)
        self.inputs = [vi.name for vi in g.input if vi.name not in self.consts]
        # from IR version 4 on, a graph input that has an initializer too is a default a user may
        # feed in its place; the graph object holds it as a constant, no longer an input
        self.initializer_inputs = [] if 0 < model.ir_version < 4 else list(dict.fromkeys(
            vi.name for vi in g.input if vi.name in self.consts))
        self.outputs = [vi.name for vi in g.output]
        # the graph's inputs and outputs as the model declares them, for writing back
        self._declared = {vi.name: copy.deepcopy(vi) for vi in list(g.input) + list(g.output)
                          if vi.name not in self.consts}
        self._fold_identity_constants()
        for vi in list(g.input) + list(g.output) + list(g.value_info):
            if vi.name in self.consts:
                continue
            dims, dtype = _vi_dims(vi), _vi_dtype(vi)
            if is_complete(dims):
                self.shapes[vi.name] = dims
                self._fixed.add(vi.name)
            elif dims is not None and vi.name in self.inputs:
                self.open_shapes[vi.name] = dims   # other open tensors are left to inference
            if dtype is not None:
                self.dtypes[vi.name] = dtype
        for name, shape in self._given_shapes(input_shapes or {}).items():
            self.shapes[name] = shape
            self.open_shapes.pop(name, None)
            self._fixed.add(name)
        for name, arr in self.consts.items():
            self.shapes[name] = list(arr.shape)
            self.dtypes[name] = arr.dtype
        self._handed_out = set()
        self._next_suffix = {}   # name stem -> the first numbered suffix fresh_name may still try
        self._name_nodes()
        self.rebuild()

    def _given_shapes(self, given):
        """The shapes of `input_shapes`, checked against the inputs the model declares."""
        out, named = {}, {}
        for name, shape in given.items():
            if name not in self.inputs:
                raise ValueError("no graph input is named %r (inputs: %s)" % (name, ", ".join(self.inputs) or "none"))
            dims = list(shape) if isinstance(shape, (list, tuple, np.ndarray)) else None
            if dims is None or not all(isinstance(d, (int, np.integer)) and not isinstance(d, bool) for d in dims):
                raise ValueError("the shape given for input %r, %r, is not a list of integers" % (name, shape))
            shape = [int(d) for d in dims]
            if any(d < 0 for d in shape):
                raise ValueError("the shape given for input %r, %s, has a negative dimension" % (name, shape))
            declared = self.get_shape(name) or self.open_shapes.get(name)
            if declared is not None:
                if len(declared) != len(shape):
                    raise ValueError("the shape given for input %r, %s, has %d dimension(s); the input has %d, %s"
                                     % (name, shape, len(shape), len(declared), format_dims(declared)))
                for k, (d, v) in enumerate(zip(declared, shape)):
                    if isinstance(d, int) and d != v:
                        raise ValueError("the shape given for input %r, %s, contradicts its dimension %d, fixed to %d"
                                         " in %s" % (name, shape, k, d, format_dims(declared)))
                    if isinstance(d, str):
                        seen = named.setdefault(d, (v, name))
                        if seen[0] != v:
                            raise ValueError("the shapes given make dimension %s %d for input %r and %d for input %r"
                                             % (d, seen[0], seen[1], v, name))
            out[name] = shape
        return out

    def __setstate__(self, state):
        # a copy holds other node objects: the order keys (by identity) are made afresh
        self.__dict__.update(state)
        self._bodies = {id(e[0]): e for e in state.get("_bodies", {}).values()}
        if "node" in state:
            self._rekey()

    def _fold_identity_constants(self):
        """An Identity of a constant becomes a constant of its own: its output tensor, under the
        same name, holds a copy of the value (exporters write shared biases this way).  The input
        constant goes when nothing else reads it; an Identity that writes a graph output stays."""
        outputs = set(self.outputs)
        readers = {}
        for n in self.node:
            for i in set(self.node_reads(n)):
                readers[i] = readers.get(i, 0) + 1
        kept = []
        for n in self.node:
            if (n.op_type == "Identity" and n.domain in ("", "ai.onnx") and len(n.input) == 1
                    and len(n.output) == 1 and n.input[0] in self.consts and n.output[0]
                    and n.output[0] not in outputs and n.output[0] not in self.consts):
                x, y = n.input[0], n.output[0]
                self.consts[y] = np.array(self.consts[x], copy=True)
                readers[x] -= 1
                if readers[x] == 0 and x not in outputs:
                    del self.consts[x]
                continue
            kept.append(n)
        self.node = kept

    def _name_nodes(self):
        """Every unnamed node gets a unique name made from its operator type; names that exist
        are kept."""
        if all(n.name for n in self.node):
            return
        from vexa.api.ir_utils import node_name_join
        self._names = self._all_names()
        for n in self.node:
            if not n.name:
                n.name = node_name_join(self, n.op_type or "node", "")

    def _all_names(self):
        """Every tensor and node name of the graph, those defined inside subgraphs included."""
        names = set(self.consts) | set(self.inputs) | set(self.outputs)
        for n in self.node:
            names.update(n.input)
            names.update(n.output)
            if n.name:
                names.add(n.name)
            body = self._body(n)
            if body is not None:
                names.update(body[1])
                names.update(body[2])
        names.discard("")
        return names

    def _fold_constant(self, n):
        from vexa.api.evaluator.core import constant_value
        value = constant_value(n)
        if value is None:
            return False
        self.consts[n.output[0]] = value
        return True

    # ---- structure -------------------------------------------------------
    def rebuild(self, clean_shape=False):
        """Refresh producer/consumer maps after edits of `ir.node`; infer missing shapes.

        With `clean_shape` every recorded shape and element type is dropped and
        inferred again, those of the model's `value_info` and those rules set
        included; only graph inputs, graph outputs and constants keep theirs (a
        pass that changed channel counts leaves no stale shape behind).
        """
        self._bodies = {}      # a direct edit may have reached inside a subgraph: read them afresh
        self.refresh_maps()
        if clean_shape:
            keep = set(self.inputs) | set(self.outputs) | set(self.consts)
            self.shapes = {k: v for k, v in self.shapes.items() if k in keep}
            self.open_shapes = {k: v for k, v in self.open_shapes.items() if k in self.inputs}
            self.shape_values = {}
            self.dtypes = {k: v for k, v in self.dtypes.items() if k in keep}
            self._fixed &= keep
        self.infer_shapes()

    def refresh_maps(self):
        """Refresh the producer/consumer maps, the names in use and the order keys after edits of
        `ir.node` that made no tensor whose shape is unknown (`rebuild()` without the inference)."""
        self._producers = {}
        self._consumers = {}
        self._can_frees = None
        # the maps are made afresh: a new epoch, and the per-tensor counters of update_maps start over
        self._map_epoch = getattr(self, "_map_epoch", 0) + 1
        self._map_version = {}
        old, self._bodies = self._bodies, {}
        for n in self.node:
            e = old.get(id(n))
            if e is not None and e[0] is n:
                self._bodies[id(n)] = e
        for n in self.node:
            for o in n.output:
                if o:
                    self._producers.setdefault(o, []).append(n)
            # a tensor read twice (or also inside a subgraph) lists the node once
            for i in dict.fromkeys(self.node_reads(n)):
                if i:
                    self._consumers.setdefault(i, []).append(n)
        self._names = self._all_names()
        self._rekey()

    def update_maps(self, gone=(), new=(), pos=None):
        """Refresh the producer and consumer maps for a few nodes, as `rebuild()` would.

        `gone`: (node, inputs, outputs) of nodes that left the graph or changed,
        as they read and wrote before; `new`: nodes that joined the graph or
        changed, as they are now.  Lists keep graph order.  Shapes are not
        inferred here (`infer_shapes(nodes)` does that).  `pos` may give the
        nodes' order (id -> order key or index); by default the order keys.
        """
        if pos is None:
            pos = self._key
        self._can_frees = None
        gone = gone if type(gone) is list else list(gone)
        # the inputs and outputs of a node record are read once (a slice: iterating a repeated field
        # of the record costs several times as much)
        new = [(node, self.node_reads(node), node.output[:]) for node in new]
        # a node's subgraphs are not edited: what they read (recorded by identity) leaves with the node
        gone = [(node, list(ins) + list(self.outer_reads(node)), outs) if self._body(node) is not None
                else (node, ins, outs) for node, ins, outs in gone]
        # every tensor whose producers or readers may change counts one more (the driver remembers
        # what a rule read of the maps against these counters)
        version = self._map_version
        touched = set()
        add = touched.update
        for _, ins, outs in gone:
            add(ins)
            add(outs)
        for _, ins, outs in new:
            add(ins)
            add(outs)
        get = version.get
        for t in touched:
            version[t] = get(t, 0) + 1
        listener = map_listeners.get(self) if map_listeners else None
        listener = listener() if listener is not None else None
        if listener is not None:
            listener(touched)

        producers, consumers = self._producers, self._consumers
        for node, ins, outs in gone:
            for table, names in ((producers, outs), (consumers, ins)):
                for name in names:
                    if not name:
                        continue
                    lst = table.get(name)
                    if lst is None:
                        continue
                    if len(lst) == 1:
                        if lst[0] is node:
                            lst.clear()
                            del table[name]
                        continue
                    # the node leaves the list (every entry of it, by identity); the list object stays
                    for at in range(len(lst) - 1, -1, -1):
                        if lst[at] is node:
                            del lst[at]
                    if not lst:
                        del table[name]
        pos_get = pos.get
        names_add = self._names.update
        named = False
        for node, ins, outs in new:
            k = pos_get(id(node))
            if k is None:
                continue
            for table, names in ((producers, outs), (consumers, ins)):
                for name in names:
                    if not name:
                        continue
                    lst = table.get(name)
                    if lst is None:
                        table[name] = [node]
                        continue
                    for x in lst:
                        if x is node:
                            break
                    else:
                        at = len(lst)
                        while at > 0 and pos_get(id(lst[at - 1]), -1) > k:
                            at -= 1
                        lst.insert(at, node)
            names_add(ins)
            names_add(outs)
            named = True
            name = node.name
            if name:
                self._names.add(name)
            body = self._body(node)
            if body is not None:
                names_add(body[2])
        if named:
            self._names.discard("")     # an absent input or output names no tensor

    # ---- the node list and its order ---------------------------------------
    # Every node of `ir.node` has an order key: integers that increase along
    # the list, with gaps, so that nodes inserted between two others take
    # keys between theirs and "comes before" is one comparison.  `rebuild()`
    # numbers the list afresh; `remove_nodes` and `insert_nodes` keep the keys
    # (a stretch is renumbered when a gap is used up).  A list edited directly
    # is noticed when a node is not found where its key says, and renumbered.
    _GAP = 1 << 32
    _MIN_GAP = 1 << 12

    def _rekey(self):
        self._keys = [(k + 1) * self._GAP for k in range(len(self.node))]   # along the list
        self._key = dict(zip(map(id, self.node), self._keys))              # by node identity

    def node_key(self, node):
        """The order key of a node of the list (comparable with other nodes' keys), or None."""
        return self._key.get(id(node))

    def key_index(self, key):
        """The list position where a node of order key `key` stands or would stand."""
        if len(self._keys) != len(self.node):
            self._rekey()
        return bisect.bisect_left(self._keys, key)

    def node_index(self, node):
        """The position of a node in `ir.node` (by identity), or None when it is not there."""
        if len(self._keys) == len(self.node):
            i = self._position(node)
            if i >= 0:
                return i
        self._rekey()
        k = self._key.get(id(node))
        if k is None:
            return None
        i = k // self._GAP - 1
        return i if self.node[i] is node else None

    def _position(self, node):
        """Where the node stands by its order key, or -1 (nothing is renumbered)."""
        k = self._key.get(id(node))
        if k is None:
            return -1
        i = bisect.bisect_left(self._keys, k)
        return i if i < len(self.node) and self.node[i] is node else -1

    def remove_nodes(self, nodes):
        """Take the nodes out of the list by identity; ValueError for one that is not in it.
        The producer and consumer maps are left to the caller (`update_maps`)."""
        for n in nodes:
            i = self.node_index(n)
            if i is None:
                raise ValueError("node %s is not in the graph" % n.name)
            del self.node[i]
            del self._keys[i]
            del self._key[id(n)]

    def insert_nodes(self, index, nodes):
        """Put the nodes into the list at `index`, in their order, with order keys between their
        neighbours'.  The maps are left to the caller (`update_maps`)."""
        nodes = list(nodes)
        if not nodes:
            return
        if len(self._keys) != len(self.node):
            self._rekey()
        index = max(0, min(int(index), len(self.node)))
        keys = self._keys_at(index, len(nodes))
        for n, k in zip(nodes, keys):
            self._key[id(n)] = k
        self.node[index:index] = nodes
        self._keys[index:index] = keys

    def replace_nodes(self, gone, anchor, nodes):
        """`remove_nodes(gone)`, then `insert_nodes` where a node of order key `anchor` stood (at
        the end when `anchor` is None), with the same order keys.  Where the removed nodes stand
        together at the anchor and the keys there leave room, the list is edited once, in place:
        a node replaced by one moves no other node, as a delete and an insert would (each shifts
        the rest of the list)."""
        nodes = list(nodes)
        keys, n = self._keys, len(self.node)
        if gone and anchor is not None and len(keys) == n:
            at = [self._position(g) for g in gone]
            if len(at) > 1:
                at.sort()
            i, r, m = at[0], len(at), len(nodes)
            if i >= 0 and at[-1] - i == r - 1 and keys[i] == anchor:
                new_keys = self._room(i, r, m)
                if new_keys is not None:
                    for g in gone:
                        del self._key[id(g)]
                    for x, k in zip(nodes, new_keys):
                        self._key[id(x)] = k
                    self.node[i:i + r] = nodes
                    keys[i:i + r] = new_keys
                    return
        self.remove_nodes(gone)
        self.insert_nodes(len(self.node) if anchor is None else self.key_index(anchor), nodes)

    def set_keys(self, nodes, keys):
        """After a stretch of the list was reordered in place: its nodes, in their new order,
        take the stretch's keys, `keys` (ascending)."""
        for n, k in zip(nodes, keys):
            self._key[id(n)] = k

    def _room(self, i, r, m):
        """m increasing keys for nodes going in at list position i in place of the r nodes that
        stand there, spread over the gap between the neighbours; None when it has no room."""
        keys, n = self._keys, len(self.node)
        lo = keys[i - 1] if i > 0 else 0
        hi = keys[i + r] if i + r < n else lo + (m + 1) * self._GAP
        if hi - lo <= m:
            return None
        step = (hi - lo) // (m + 1)
        return [lo + step * (t + 1) for t in range(m)]

    def _keys_at(self, i, m):
        """m increasing keys for nodes going in at list position i.  Where the gap there is
        used up, the smallest stretch around i (doubling) whose keys leave room is renumbered;
        the end of the list is open."""
        got = self._room(i, 0, m)
        if got is not None:
            return got
        nodes, keys, n = self.node, self._keys, len(self.node)
        w = 1
        while True:
            w *= 2
            a, b = max(0, i - w), min(n, i + w)
            lo = keys[a - 1] if a > 0 else 0
            hi = keys[b] if b < n else keys[n - 1] + (b - a + m + 1) * self._GAP
            count = b - a + m
            if hi - lo >= (count + 1) * self._MIN_GAP:
                break
        step = (hi - lo) // (count + 1)
        out, k = [], lo
        for j in range(a, b + 1):
            if j == i:
                for _ in range(m):
                    k += step
                    out.append(k)
            if j < b:
                k += step
                keys[j] = k
                self._key[id(nodes[j])] = k
        return out

    def topological_order(self):
        """The nodes sorted so that every producer comes before its consumers (stable)."""
        known = set(self.inputs) | set(self.consts) | {""}
        pending = list(self.node)
        order = []
        while pending:
            rest = []
            for n in pending:
                if all(i in known for i in self.node_reads(n)):
                    order.append(n)
                    known.update(n.output)
                else:
                    rest.append(n)
            if len(rest) == len(pending):
                order.extend(rest)   # a cycle or dangling input: keep the rest as it is
                break
            pending = rest
        return order

    def infer_shapes(self, nodes=None):
        """Fill in shapes and dtypes that are not recorded, node by node in graph order."""
        shape_infer.infer(self, nodes)

    def remove_node(self, node):
        self.node[:] = [n for n in self.node if n is not node]
        self.rebuild()

    def deepcopy(self):
        return copy.deepcopy(self)

    def create_ir_layers(self, fuse_op=False, quant_tab=None):
        """(layer models, tensors free after each layer, tensor -> reading layers) for the host's Session.

        Without `fuse_op` layer i is the layer of `self.node[i]`; see `vexa.api.layering`.
        """
        return layering.create_ir_layers(self, fuse_op=fuse_op, quant_tab=quant_tab)

    _can_frees = None

    @property
    def can_frees(self):
        """Per node of `self.node` (layer of the no-argument layering) the tensors it reads last:
        model inputs and outputs of earlier nodes, never a constant nor a graph output.
        Kept until the maps are refreshed (`rebuild`, `update_maps`)."""
        if self._can_frees is None:
            self._can_frees = layering.release_lists(self, [[n] for n in self.node])
        return self._can_frees

    def expand_batch(self, n):
        """Re-batch the graph to n samples; True when it takes them as one batch.

        Every model input must have a recorded batch of 1, and after inferring
        the shapes again every tensor whose shape was known must have the same
        shape with batch n in front (integer tensors, the shape arithmetic, may
        also keep their shapes); constants and the tensors computed from
        constants only are not checked.  Otherwise the answer is False and the graph
        stays exactly as it was.
        """
        n = int(n)
        if n < 1:
            return False
        for i in self.inputs:
            s = self.get_shape(i)
            if not s or s[0] != 1:
                return False
        saved = (dict(self.shapes), dict(self.dtypes), set(self._fixed), dict(self.open_shapes),
                 dict(self.shape_values))
        fixed = self._constant_computed()
        before = {k: v for k, v in self.shapes.items() if k not in fixed}
        keep = set(self.consts) | set(self.inputs)
        self.shapes = {k: v for k, v in self.shapes.items() if k in keep}
        self.open_shapes = {k: v for k, v in self.open_shapes.items() if k in self.inputs}
        self.shape_values = {}
        for i in self.inputs:
            self.shapes[i] = [n] + list(before[i][1:])
        self.infer_shapes()
        ok = all(_rebatched(s, self.shapes.get(k), n, self.dtypes.get(k)) for k, s in before.items())
        if not ok:
            self.shapes, self.dtypes, self._fixed, self.open_shapes, self.shape_values = saved
        return ok

    def _constant_computed(self):
        """The constants and every tensor computed from constants only: their shapes never
        depend on the graph inputs."""
        out = set(self.consts)
        for n in self.topological_order():
            if all(not i or i in out for i in self.node_reads(n)):
                out.update(o for o in n.output if o)
        return out

    # ---- names ---------------------------------------------------------
    def name_in_use(self, name):
        return (name in self._names or name in self.consts or name in self.shapes
                or name in self._handed_out)

    def fresh_name(self, base, suffix=""):
        """A name no tensor or node has and that was never handed out before: `base + suffix`
        when it is free, else the stem numbered `_1`, `_2`, ...; a counter per stem remembers
        how far the numbers are taken, so a call does not try them all again."""
        stem = base + suffix
        if not self.name_in_use(stem):
            self._handed_out.add(stem)
            return stem
        k = self._next_suffix.get(stem, 1)
        cand = "%s_%d" % (stem, k)
        while self.name_in_use(cand):
            k += 1
            cand = "%s_%d" % (stem, k)
        self._next_suffix[stem] = k + 1
        self._handed_out.add(cand)
        return cand

    # ---- tensors -------------------------------------------------------
    def tensor_names(self):
        names = set(self.consts) | set(self.shapes) | set(self.inputs) | set(self.outputs)
        for n in self.node:
            names.update(n.input)
            names.update(n.output)
        names.discard("")
        return names

    def get_shape(self, name):
        s = self.shapes.get(name)
        return list(s) if s is not None else None

    def set_shape(self, name, shape, dtype=None, check_size=True):
        shape = [int(v) for v in shape]
        if self._writes is not None:
            self._writes.note_tensor(self, name)
        if self.shape_values and self.shapes.get(name) != shape:
            shape_infer.forget_values(self, name)   # a Shape of it, and what follows, change
        if name in self.consts:
            arr = self.consts[name]
            if int(np.prod(shape, dtype=np.int64)) == arr.size:
                self.consts[name] = arr.reshape(shape)
            elif check_size:
                raise ValueError("set_shape: %s holds %d elements, shape %s does not fit"
                                 % (name, arr.size, shape))
        self.shapes[name] = shape
        self.open_shapes.pop(name, None)
        self._fixed.add(name)
        if dtype is not None:
            self.dtypes[name] = np.dtype(dtype)

    def get_dtype(self, name):
        return self.dtypes.get(name)

    def set_dtype(self, name, dtype):
        dtype = np.dtype(dtype)
        if self._writes is not None:
            self._writes.note_tensor(self, name)
        self.dtypes[name] = dtype

    def get_size(self, name):
        s = self.get_shape(name)
        return None if s is None else int(np.prod(s, dtype=np.int64))

    def get_const(self, name):
        return self.consts.get(name)

    def get_const_optional(self, node, index=None):
        if isinstance(node, str):
            return self.consts.get(node, index)
        if index is None or index >= len(node.input) or index < 0:
            return None
        name = node.input[index]
        return self.consts.get(name) if name else None

    def set_const(self, name, array):
        arr = np.asarray(array)
        if self._writes is not None:
            self._writes.note_tensor(self, name)
        values = self.shape_values
        # values computed from the old one go; a computed value that becomes the constant (the
        # conversion's folding) changes nothing computed from it
        if values and (name in self.consts or values.get(name) is not arr):
            shape_infer.forget_values(self, name, arr)
        self.consts[name] = arr
        self.shapes[name] = list(arr.shape)
        self.open_shapes.pop(name, None)
        self.dtypes[name] = arr.dtype

    def get_array(self, x, ref=True):
        """The constant named `x`, or of the initializer record `x` (a layer model's record stands
        for the graph's constant of its name; its own data only when the graph holds none).
        With `ref` the stored array itself, else a copy; None for a name that is no constant."""
        if isinstance(x, onnx.TensorProto):
            arr = self.consts.get(x.name)
            if arr is None:
                size = int(np.prod(list(x.dims), dtype=np.int64))
                if size and not x.raw_data and x.data_location != onnx.TensorProto.EXTERNAL \
                        and not _typed_data(x):
                    raise KeyError("get_array: the graph holds no constant %r and its record carries no data"
                                   % x.name)
                return numpy_helper.to_array(x)   # a new array already
        else:
            arr = self.consts.get(x)
            if arr is None:
                return None
        return arr if ref else arr.copy()

    def set_array(self, x, array):
        """Store `array` as the constant named `x` (or named after the record `x`), as `set_const`:
        a new array object, so arrays handed out before keep their values."""
        self.set_const(x.name if isinstance(x, onnx.TensorProto) else x, array)

    def is_invalid(self, name):
        """True when the tensor has no recorded shape or an empty dimension."""
        s = self.get_shape(name)
        return s is None or any(v <= 0 for v in s)

    def node_use_target_const(self, name):
        return self._seen(list(self._consumers.get(name, [])))

    # While the driver runs a rule it collects here every node that the rule
    # got from the topology queries: the only kept nodes a rule can edit in
    # place besides the ones it was handed.
    _touched = None

    def _seen(self, nodes):
        touched = self._touched
        if touched is not None:
            for n in nodes:
                touched[id(n)] = n
        return nodes

    # ---- model-local functions -------------------------------------------
    @property
    def functions(self):
        """The model-local functions (FunctionProto records), as the model holds them; written back
        as they are, with the model's opset imports."""
        return list(self._model.functions)

    def local_function(self, node):
        """The model-local function that the node calls, or None."""
        functions = self._functions
        return functions.get((node.domain, node.op_type)) if functions else None

    def function_opset_imports(self):
        """The model's opset imports of the domains other than the standard one, and of every
        function's domain (version 1 where the model imports none): what a model that calls the
        functions imports besides the standard domain."""
        out = [o for o in self._model.opset_import if o.domain not in ("", "ai.onnx")]
        have = {o.domain for o in out}
        for f in self._model.functions:
            if f.domain not in have:
                have.add(f.domain)
                out.append(helper.make_opsetid(f.domain, 1))
        return out

    # ---- attributes ------------------------------------------------------
    def get_attr(self, node, key, default=_MISSING):
        for a in node.attribute[:]:     # a slice: iterating the repeated field costs more
            if a.name == key:
                return _attr_value(a)
        return None if default is _MISSING else default

    def set_attr(self, node, key, value):
        new = make_attr(key, value)
        attrs = node.attribute
        for i, a in enumerate(attrs):
            if a.name == key:
                if a == new:
                    return      # the same value already: the node stays as it is
                if self._writes is not None:
                    self._writes.note_attr(node, key, a, i)
                del attrs[i]
                break
        else:
            if self._writes is not None:
                self._writes.note_attr(node, key, None, len(attrs))
        attrs.append(new)

    # ---- topology ------------------------------------------------------
    # A node's subgraphs (If branches, Loop and Scan bodies, at any depth) may read tensors of this
    # graph by name: those count as read by the node itself, in the reader maps (`next_nodes`,
    # `node_use_target_const`), for what `to_model()` writes and for the order of the nodes.  They
    # are found once per node object (the host never edits a subgraph; `rebuild()` reads them
    # afresh).
    def _body(self, node):
        """(node, outer reads, names defined) of a node that holds subgraphs, else None."""
        if node.op_type not in _HOLDER_OPS and node.domain in _STANDARD_DOMAINS:
            return None
        e = self._bodies.get(id(node))
        if e is not None and e[0] is node:
            return e
        found = subgraph_reads(node)
        if found is None:
            return None
        e = self._bodies[id(node)] = (node,) + found
        return e

    def outer_reads(self, node):
        """The tensors of this graph that the node's subgraphs read (a tuple, empty for a node
        without subgraphs)."""
        e = self._body(node)
        return () if e is None else e[1]

    def node_reads(self, node):
        """A list of the tensors the node reads: its inputs, then what its subgraphs read."""
        e = self._body(node)
        return node.input[:] if e is None else node.input[:] + list(e[1])

    def pre_nodes(self, x):
        if isinstance(x, str):
            return self._seen(list(self._producers.get(x, ())))
        return self._seen(_distinct_of(self._producers, self.node_reads(x)))

    def next_nodes(self, x):
        if isinstance(x, str):
            return self._seen(list(self._consumers.get(x, ())))
        return self._seen(_distinct_of(self._consumers, x.output[:]))

    # ---- swap and fusion permissions --------------------------------------
    def can_fuse(self, *args, **kwargs):
        """Whether the host may fuse the node with its neighbour; this host never forbids it."""
        return True

    def set_swap_up(self, node):
        """Mark a node (or a node name) as one a swap may move up."""
        name = node if isinstance(node, str) else node.name
        if self._writes is not None:
            self._note_mark("node_swap_up", name)
        self.node_swap_up.add(name)

    def ban_swap_up(self, node):
        """Forbid moving a node up: a node, a name, or a list of names."""
        if isinstance(node, (list, tuple, set)):
            for n in node:
                self._ban_one(n)
        else:
            self._ban_one(node)

    def _ban_one(self, node):
        name = node if isinstance(node, str) else node.name
        if self._writes is not None:
            self._note_mark("node_ban_swap_up", name)
        self.node_ban_swap_up.add(name)

    # ---- what a rule wrote ------------------------------------------------------
    # The driver opens a record of writes before it calls a rule (`begin_writes`) and closes it once
    # it has taken the answer.  While it is open, the setters note what each write replaces, once per
    # tensor, attribute and mark; the record also holds the lengths of the lists and the history
    # that rules add to directly.  It serves both ends: what the call changed in fact (`changes()`,
    # an answer ([], []) that changed the graph in place has applied an answer all the same; a call
    # that stored what was there, or wrote a value and then the old one back, has not), and
    # `undo_writes()`, which puts all of it back for an answer the driver refuses.
    _writes = None

    def begin_writes(self):
        self._writes = _Writes(self)

    def end_writes(self):
        """Close the record of writes (what it holds goes)."""
        self._writes = None

    def undo_writes(self, forms=(), lists=True):
        """Undo what the setters wrote since `begin_writes`, and close the record.  `forms`: pairs
        (node, serialized form) of kept nodes the caller saw edited otherwise, which take those forms
        back after the record is undone; without `lists` the marks and what rules appended to the
        lists stay.  The values computed from what was written, which the writes dropped, are
        computed again."""
        w, self._writes = self._writes, None
        if w is not None:
            w.undo(self, lists)
        for node, form in forms:
            node.ParseFromString(form)
        if self.__dict__.get("_revalue"):
            shape_infer.infer(self, [])

    def _note_mark(self, table, name):
        if name not in getattr(self, table):
            self._writes.marks.append((table, name))

    # ---- statistics ------------------------------------------------------
    def calc_params_tflops(self):
        """(weight size in megabytes, compute in 10^12 operations) of the graph.

        The weight size is the bytes of every constant over 2^20.  The compute
        counts 2 operations per multiply-add: a Conv 2 * output elements *
        the product of its weight's dimensions after the first, a ConvTranspose
        the same with its input elements, a Gemm or MatMul with a constant
        weight 2 * output elements * the reduced extent.  A node whose sizes
        are unknown adds nothing.
        """
        params = sum(int(np.asarray(a).nbytes) for a in self.consts.values()) / float(1 << 20)
        ops = 0
        for n in self.node:
            if len(n.input) < 2 or n.op_type not in ("Conv", "ConvTranspose", "Gemm", "MatMul"):
                continue
            w = self.consts.get(n.input[1])
            if w is None or w.ndim < 1:
                continue
            if n.op_type in ("Conv", "ConvTranspose"):
                size = self.get_size(n.output[0] if n.op_type == "Conv" else n.input[0])
                per = int(np.prod(w.shape[1:], dtype=np.int64))
            elif n.op_type == "Gemm":
                size = self.get_size(n.output[0])
                per = w.shape[-1] if self.get_attr(n, "transB", 0) and w.ndim == 2 else w.shape[0]
            else:
                size = self.get_size(n.output[0])
                per = w.shape[-2] if w.ndim >= 2 else w.shape[0]
            if size:
                ops += 2 * size * int(per)
        return params, ops / 1e12

    # ---- writing back ----------------------------------------------------
    def _dims(self, name):
        """What is known of a tensor's dimensions: its shape, its open dims, or None."""
        s = self.shapes.get(name)
        return s if s is not None else self.open_shapes.get(name)

    def _value_info(self, name):
        """A value-info with the element type and dimensions known, or None when either is unknown."""
        dtype, dims = self.dtypes.get(name), self._dims(name)
        if dtype is None or dims is None:
            return None
        return _with_notes(helper.make_tensor_value_info(name, _tensor_type_of(dtype), dims), self._notes.get(name))

    def _io_value_info(self, name):
        """A graph input or output: the recorded element type and dimensions where they are
        known, else as the model declared them (a named dimension stays named)."""
        declared = self._declared.get(name)
        elem = _tensor_type_of(self.dtypes[name]) if name in self.dtypes else (
            declared.type.tensor_type.elem_type if declared is not None else onnx.TensorProto.UNDEFINED)
        dims = self.shapes.get(name)
        if dims is None:
            have = self.open_shapes.get(name)
            want = _vi_dims(declared) if declared is not None else None
            if want is not None and have is not None and len(want) == len(have):
                dims = [w if w is not None else h for w, h in zip(want, have)]
            else:
                dims = have if have is not None else want
        return _with_notes(helper.make_tensor_value_info(name, elem, dims), self._notes.get(name))

    def to_model(self, value_info=True):
        """An ONNX model of the graph as it stands (constants as initializers).

        Inputs and outputs keep their element types and dimensions (named
        dimensions stay named); `value_info` holds the other tensors whose
        element type and rank are known.  The constants written are those a
        node (or a node's subgraph) reads or that are graph outputs; a model
        of IR version 3 lists them among the graph inputs too, as that version
        requires.  Each initializer is built in its place in the model, so that
        the model holds one copy of the weights.  The rest is the model's own
        (`_model_metadata`), the standard domain imported at `self.opset`.
        """
        model, weights = self.model_without_weights(value_info)
        initializers = model.graph.initializer
        for name, a, doc in weights:
            fill_initializer(initializers.add(), name, a, doc)
        return model

    def model_without_weights(self, value_info=True):
        """(the model `to_model()` makes, without its initializers; the initializers it holds, as
        (name, array, doc string) in order): what `vexa.api.model_file` writes without building the
        model.  A weight that stays under its name keeps the model's doc string of it."""
        used = set()
        for n in self.node:
            used.update(self.node_reads(n))
        used.update(self.outputs)
        docs = self._weight_docs
        weights = [(name, a, docs.get(name, "")) for name, a in self.consts.items() if name in used]
        vis = []
        if value_info:
            io = set(self.inputs) | set(self.outputs) | set(self.consts)
            produced = {o for n in self.node for o in n.output if o}
            vis = [v for v in (self._value_info(t) for t in sorted(produced - io)) if v is not None]
        inputs = [self._io_value_info(i) for i in self.inputs]
        if 0 < self._model.ir_version < 4:
            # up to IR version 3 every initializer is a graph input too
            inputs += [_with_notes(helper.make_tensor_value_info(name, _tensor_type_of(np.asarray(a).dtype),
                                                                 np.shape(a)), self._notes.get(name))
                       for name, a, _ in weights]
        nodes = list(self.topological_order())
        graph = helper.make_graph(
            nodes, self._model.graph.name or "graph",
            inputs,
            [self._io_value_info(o) for o in self.outputs],
            value_info=vis, doc_string=self._model.graph.doc_string or None)
        notes = self._model.graph.quantization_annotation
        if notes:
            # the annotations of the tensors the graph still holds
            held = {o for n in nodes for o in n.output} | set(self.inputs) | set(self.outputs)
            held.update(w[0] for w in weights)
            graph.quantization_annotation.extend(a for a in notes if a.tensor_name in held)
        meta = self._model
        model = helper.make_model(graph, producer_name=meta.producer_name or "vexa")
        for key in ("producer_version", "domain", "model_version", "doc_string"):
            value = getattr(meta, key)
            if value:
                setattr(model, key, value)
        del model.opset_import[:]
        # the standard domain at the opset the graph's nodes are built for (a rule builds for ir.opset)
        for o in meta.opset_import or [helper.make_opsetid("", self.opset)]:
            model.opset_import.append(o)
            if o.domain in ("", "ai.onnx") and o.version != self.opset:
                model.opset_import[-1].version = self.opset
        if not any(o.domain in ("", "ai.onnx") for o in model.opset_import):
            model.opset_import.append(helper.make_opsetid("", self.opset))
        imported = {o.domain for o in model.opset_import}
        for o in self.function_opset_imports():
            if o.domain not in imported:     # the domain of a function the model did not import
                model.opset_import.append(o)
        model.metadata_props.extend(meta.metadata_props)
        model.functions.extend(meta.functions)
        model.ir_version = meta.ir_version or model.ir_version
        return model, weights

    @property
    def model(self):
        """A live view of the model: `model.graph.node` is `ir.node` itself, so passes
        may pop and insert nodes there and then call `rebuild()`.  Anything else is
        read from a fresh `to_model()`."""
        return _ModelView(self)

    @property
    def graph(self):
        return _GraphView(self)

    def save(self, path):
        """Write the model to `path`: the bytes of `onnx.save(self.to_model(), path)`, without
        building it (`vexa.api.model_file.write_model`)."""
        write_model(self, str(path))

    def summary(self):
        """Operator counts, inputs and outputs, as text."""
        counts = {}
        for n in self.node:
            counts[n.op_type] = counts.get(n.op_type, 0) + 1
        lines = ["inputs:  " + ", ".join("%s%s" % (i, self.get_shape(i)) for i in self.inputs),
                 "outputs: " + ", ".join("%s%s" % (o, self.get_shape(o)) for o in self.outputs),
                 "nodes:   %d" % len(self.node)]
        for op in sorted(counts):
            lines.append("  %-24s %d" % (op, counts[op]))
        return "\n".join(lines)


class _GraphView:
    def __init__(self, ir):
        self._ir = ir

    @property
    def node(self):
        return self._ir.node

    @property
    def initializer(self):
        return [numpy_helper.from_array(np.asarray(a), n) for n, a in self._ir.consts.items()]

    def __getattr__(self, key):
        return getattr(self._ir.to_model().graph, key)


class _ModelView:
    def __init__(self, ir):
        self._ir = ir
        self.graph = _GraphView(ir)

    @property
    def producer_name(self):
        return self._ir._model.producer_name

    def __getattr__(self, key):
        return getattr(self._ir.to_model(), key)
