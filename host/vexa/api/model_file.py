"""Writing a graph object to a file at a bounded memory cost.

`write_model(ir, path)` writes exactly the bytes `onnx.save(ir.to_model())`
writes, without holding the whole model in memory: the records of the
nodes, the graph inputs and outputs and `value_info` are built as
`to_model()` builds them (`GraphIR.model_without_weights()`), and the record
of each weight is written piece by piece, its data straight from the array.
A protobuf message serialises its fields in the order of their numbers, so
the graph's bytes are the fields before `initializer`, the weight records,
and the fields after it; the model's the same around `graph`.

Protobuf cannot serialise or parse a message over 2 GiB - 1 byte: such a
model is refused with a `ValueError` before anything is written (as
`onnx.save` refuses it; weights in external data files are not written).

`stage(ir, path)` writes the model to a temporary file beside `path` and,
where it holds extended operators, the copy that ONNX's checker can read
(`model_check.make_checkable`) to a second one; `Staged.check()` runs the full
check on that file (`model_check.full_check_file`: ONNX's loader reads the
file, and shape inference reads an outline of the model without its large
weights), `Staged.commit()` renames the model into place, and leaving the
`with` block removes whatever was not committed, so that a failed check or
write leaves no file behind.  Checking costs about twice the file in ONNX's
checker (its copy of the file's bytes and the model it parses from them),
beside what the caller holds: the graph object can be dropped once the model
is staged.
"""
import contextlib
import copy
import os
import secrets
import shutil
import signal
import sys
import weakref

import numpy as np
import onnx
from onnx import numpy_helper

from vexa.api.interruptions import INTERRUPTIONS
from vexa.api.model_check import full_check_file, make_checkable

# the largest message protobuf serialises and parses (a signed 32-bit size)
PROTOBUF_LIMIT = 2 ** 31 - 1

_LEN = 2    # the wire type of length-delimited fields
_INITIALIZER = onnx.GraphProto.DESCRIPTOR.fields_by_name["initializer"].number
_GRAPH = onnx.ModelProto.DESCRIPTOR.fields_by_name["graph"].number
_RAW_DATA = onnx.TensorProto.DESCRIPTOR.fields_by_name["raw_data"].number
_TENSOR_TYPES = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE
# weights up to this size keep their data in the outline the full check's shape inference reads
OUTLINE_INLINE_BYTES = 1 << 16


def _varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field_head(number, size):
    """The tag and the length of a length-delimited field of `size` bytes."""
    return _varint(number << 3 | _LEN) + _varint(size)


def _raw(array):
    """Whether `numpy_helper.from_array` stores the array as its native bytes in `raw_data`."""
    return (array.dtype != object and array.dtype.isnative and sys.byteorder == "little"
            and array.dtype in _TENSOR_TYPES)


def fill_initializer(tensor, name, array, doc=""):
    """Fill the empty TensorProto `tensor` as `numpy_helper.from_array(array, name)` makes it (with the
    doc string `doc`, where one is given), with one copy of the data (the record's own) beside a
    transient one of this array."""
    a = np.asarray(array)
    if not _raw(a):
        tensor.CopyFrom(numpy_helper.from_array(a, name))
    else:
        _fill_head(tensor, name, a)
        tensor.raw_data = a.tobytes()
    if doc:
        tensor.doc_string = doc


def _fill_head(tensor, name, a):
    """The fields of a raw-data TensorProto before its data, as `numpy_helper.from_array` sets them."""
    tensor.dims.extend(a.shape)
    if name:
        tensor.name = name
    tensor.data_type = _TENSOR_TYPES[a.dtype]


def _weight_record(name, array, doc=""):
    """(the bytes of an initializer field up to its data, the array whose bytes follow, or None, the
    bytes of the fields after the data: the doc string)."""
    a = np.asarray(array)
    if not _raw(a):
        t = onnx.TensorProto()
        fill_initializer(t, name, a, doc)
        body = t.SerializeToString()
        return _field_head(_INITIALIZER, len(body)) + body, None, b""
    t = onnx.TensorProto()
    _fill_head(t, name, a)
    head = t.SerializeToString() + _field_head(_RAW_DATA, a.nbytes)
    tail = b""
    if doc:
        t = onnx.TensorProto()
        t.doc_string = doc
        tail = t.SerializeToString()       # doc_string's number follows raw_data's
    return _field_head(_INITIALIZER, len(head) + a.nbytes + len(tail)) + head, a, tail


def _split(message, number):
    """The serialised fields of `message` numbered below `number` and those numbered above it."""
    low, high = type(message)(), type(message)()
    low.CopyFrom(message)
    high.CopyFrom(message)
    for field, _ in message.ListFields():
        if field.number >= number:
            low.ClearField(field.name)
        if field.number <= number:
            high.ClearField(field.name)
    return low.SerializeToString(), high.SerializeToString()


def write_parts(f, model, weights):
    """Write to the binary file `f` the model `model` (whose graph holds no initializer) with the
    initializers `weights` ((name, array, doc string) in order), as `onnx.save` writes the model
    holding them."""
    if len(model.graph.initializer):
        raise ValueError("write_parts: the graph already holds initializers")
    records = [_weight_record(*w) for w in weights]
    graph_head, graph_tail = _split(model.graph, _INITIALIZER)
    graph_size = (len(graph_head) + len(graph_tail)
                  + sum(len(head) + (0 if a is None else a.nbytes) + len(tail) for head, a, tail in records))
    model_head, model_tail = _split(model, _GRAPH)
    model_head += _field_head(_GRAPH, graph_size)
    total = len(model_head) + graph_size + len(model_tail)
    if total > PROTOBUF_LIMIT:
        raise ValueError("the model takes %d bytes, more than the %d bytes of protobuf's limit on a message "
                         "(2 GiB); it cannot be written as one ONNX file" % (total, PROTOBUF_LIMIT))
    f.write(model_head)
    f.write(graph_head)
    for head, a, tail in records:
        f.write(head)
        if a is not None and a.nbytes:
            f.write(np.ascontiguousarray(a).reshape(-1).view(np.uint8))
        f.write(tail)
    f.write(graph_tail)
    f.write(model_tail)
    return total


def outline(model, weights, location):
    """The model `model` holding the initializers `weights`, those of more than OUTLINE_INLINE_BYTES
    bytes without their data: marked as stored externally in `location` (the file that holds them),
    as ONNX records such a tensor.  What the checker's shape inference reads without the weights."""
    inline_bytes = OUTLINE_INLINE_BYTES
    out = onnx.ModelProto()
    out.CopyFrom(model)
    for name, array, doc in weights:
        a = np.asarray(array)
        t = out.graph.initializer.add()
        if a.nbytes <= inline_bytes or not _raw(a):
            fill_initializer(t, name, a, doc)
            continue
        _fill_head(t, name, a)
        t.data_location = onnx.TensorProto.EXTERNAL
        entry = t.external_data.add()
        entry.key, entry.value = "location", location
    return out


def write_model(ir, path):
    """Write the graph object to `path` as `onnx.save(ir.to_model(), path)` does; the size in bytes."""
    model, weights = ir.model_without_weights()
    with open(path, "wb") as f:
        return write_parts(f, model, weights)


# ---- writing beside the target, checking, renaming into place ---------------------------------
@contextlib.contextmanager
def _signals_held():
    """Interruptions (`INTERRUPTIONS`: SIGINT, SIGTERM, SIGHUP) wait until the block ends: where a
    handler raises an exception, it comes after the block, not in the middle of it."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTIONS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _create_beside(path, tag, made):
    """A new empty file in the folder of `path`, named after it: (name, open binary file); its name is
    added to the list `made` as it is created, so that an interruption cannot come between the two.
    Created as `open(path, "wb")` creates a file (mode 0o666 less the umask)."""
    folder, base = os.path.split(path)
    for _ in range(100):
        name = os.path.join(folder, ".%s.%s%s.tmp" % (base, secrets.token_hex(4), tag))
        try:
            with _signals_held():
                fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                made.append(name)
        except FileExistsError:
            continue
        return name, os.fdopen(fd, "wb")
    raise FileExistsError("no free temporary name beside %s" % path)


def _remove_files(names):
    """Remove the named files that exist, and empty the list."""
    for name in names:
        try:
            os.remove(name)
        except FileNotFoundError:
            pass
    del names[:]


def writable_target(path):
    """The file that writing `path` replaces (symbolic links followed), once it is known that a
    file can be created in its folder and that it is not a folder nor a file that may not be
    written; OSError otherwise, with a message that says which.  Leaves no file behind."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise FileNotFoundError("the folder %s does not exist" % os.path.dirname(path or "."))
    if os.path.isdir(target):
        raise IsADirectoryError("it is a folder")
    if os.path.exists(target) and not os.access(target, os.W_OK):
        raise PermissionError("the file may not be written")
    made = []
    try:
        _create_beside(target, "", made)[1].close()
    finally:
        _remove_files(made)
    return target


class Staged:
    """A model written beside its target and not yet in place (see `stage`)."""

    def __init__(self, ir, path):
        self.target = writable_target(path)
        self._temps = []
        # what was not committed goes also when the object goes without leaving a `with` block (an
        # exception or an interruption between `stage` and the block) or is still there as the
        # interpreter exits
        self._finalizer = weakref.finalize(self, _remove_files, self._temps)
        try:
            model, weights = ir.model_without_weights()
            self.file = self._write(model, weights, "")
            checked = copy.deepcopy(model)
            self.check_file = self._write(checked, weights, ".check") if make_checkable(checked) else self.file
            self._outline = outline(checked, weights, os.path.basename(self.check_file))
        except BaseException:
            self.discard()
            raise

    def _write(self, model, weights, tag):
        name, f = _create_beside(self.target, tag, self._temps)
        with f:
            write_parts(f, model, weights)
        return name

    def check(self):
        """ONNX's full check of the written model (its checkable copy), read from the file."""
        full_check_file(self.check_file, self._outline)

    def commit(self):
        """Rename the written model into place (an existing file keeps its permissions)."""
        if os.path.exists(self.target):
            shutil.copymode(self.target, self.file)
        os.replace(self.file, self.target)
        self._temps.remove(self.file)
        self.discard()

    def discard(self):
        """Remove what was written and not committed."""
        _remove_files(self._temps)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.discard()
        return False


def stage(ir, path):
    """The model of `ir` written beside `path` (and its checkable copy where it needs one), not yet
    in place: `with stage(ir, path) as s: s.check(); s.commit()`.  The graph object may be dropped
    once this returns: the files hold everything the check and the renaming need."""
    return Staged(ir, path)
