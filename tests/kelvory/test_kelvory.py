"""The shape-range table: reading in place, the builder functions, the object form."""
import subprocess
import sys

import flatbuffers
import pytest

from vexa.base.from_compiler.vexa.fbs import Kelvory as K
from vexa.base.from_compiler.vexa.fbs.Shape import Shape, VEXAShape


def finished(build, size_prefixed=False, ident=b"VEXA"):
    """Bytes of a buffer whose root is the table `build(builder)` writes."""
    b = flatbuffers.Builder(0)
    root = build(b)
    (b.FinishSizePrefixed if size_prefixed else b.Finish)(root, ident)
    return bytes(b.Output())


def packed(range_):
    obj = K.VEXAKelvory()
    obj.range = range_
    return finished(obj.Pack)


def dims(kelvory):
    return [[kelvory.Range(i).Dim(d) for d in range(kelvory.Range(i).DimLength())]
            for i in range(kelvory.RangeLength())]


def test_absent_and_empty_range_stay_distinct():
    absent = K.Kelvory.GetRootAs(packed(None))
    assert absent.RangeIsNone() is True and absent.RangeLength() == 0 and absent.Range(0) is None
    empty = K.Kelvory.GetRootAs(packed([]))
    assert empty.RangeIsNone() is False and empty.RangeLength() == 0
    # Round trip through the object form keeps the two apart.
    assert K.VEXAKelvory.InitFromPackedBuf(packed(None)).range is None
    assert K.VEXAKelvory.InitFromPackedBuf(packed([])).range == []
    written_by_hand = finished(lambda b: (K.KelvoryStart(b), K.KelvoryEnd(b))[1])
    assert written_by_hand == packed(None)


def test_elements_read_back_in_list_order():
    def build(b):
        offs = [VEXAShape(d).Pack(b) for d in ([1, 3, 224, 224], [1, 3, 448, 448], [])]
        K.KelvoryStartRangeVector(b, 3)
        for off in reversed(offs):  # c, b, a
            b.PrependUOffsetTRelative(off)
        vec = b.EndVector()
        K.KelvoryStart(b)
        K.KelvoryAddRange(b, vec)
        return K.KelvoryEnd(b)

    buf = finished(build)
    k = K.Kelvory.GetRootAs(buf)
    assert k.RangeLength() == 3 and isinstance(k.Range(0), Shape)
    assert dims(k) == [[1, 3, 224, 224], [1, 3, 448, 448], []]
    u = K.VEXAKelvory.InitFromPackedBuf(buf)
    assert [type(s) for s in u.range] == [VEXAShape] * 3
    assert [s.dim for s in u.range] == [[1, 3, 224, 224], [1, 3, 448, 448], []]
    # Packing the object form again gives the same bytes.
    assert packed(u.range) == buf


def test_short_builder_names_write_the_same_bytes():
    def build(start, add, start_vector, end):
        def run(b):
            offs = [VEXAShape([n, 2]).Pack(b) for n in (1, 2)]
            start_vector(b, 2)
            for off in reversed(offs):
                b.PrependUOffsetTRelative(off)
            vec = b.EndVector()
            start(b)
            add(b, vec)
            return end(b)
        return finished(run)

    assert build(K.Start, K.AddRange, K.StartRangeVector, K.End) == \
        build(K.KelvoryStart, K.KelvoryAddRange, K.KelvoryStartRangeVector, K.KelvoryEnd)


def test_roots_identifiers_and_size_prefix():
    plain = packed([VEXAShape([7])])
    assert K.Kelvory.KelvoryBufferHasIdentifier(plain, 0) is True
    assert K.Kelvory.KelvoryBufferHasIdentifier(finished(K.VEXAKelvory().Pack, ident=b"VEXB"), 0) is False
    prefixed = finished(K.VEXAKelvory.InitFromPackedBuf(plain).Pack, size_prefixed=True)
    assert K.Kelvory.KelvoryBufferHasIdentifier(prefixed, 0, size_prefixed=True) is True
    assert K.Kelvory.KelvoryBufferHasIdentifier(prefixed, 0) is False
    assert dims(K.Kelvory.GetRootAs(prefixed, 4)) == [[7]]
    # The root offset is read at the given position and counted from there.
    shifted = bytes(8) + plain
    k = K.Kelvory.GetRootAs(shifted, 8)
    assert dims(k) == [[7]] and k._tab.Pos == 8 + int.from_bytes(plain[:4], "little")
    assert K.Kelvory.GetRootAsKelvory(shifted, 8)._tab.Pos == k._tab.Pos
    assert K.Kelvory.GetRootAsKelvory.__doc__ == "This method is deprecated. Please switch to GetRootAs."
    n = int.from_bytes(plain[:4], "little")
    assert K.VEXAKelvory.InitFromBuf(plain, n).range[0].dim == K.VEXAKelvory.InitFromPackedBuf(plain).range[0].dim


def test_accessor_holds_only_its_table():
    k = K.Kelvory()
    with pytest.raises(AttributeError, match="_tab"):
        k.RangeLength()
    with pytest.raises(AttributeError):
        k.other = 1

    class Sub(K.Kelvory):
        pass

    class SubObj(K.VEXAKelvory):
        pass

    buf = packed([])
    assert type(Sub.GetRootAs(buf)) is K.Kelvory
    assert type(SubObj.InitFromObj(None)) is K.VEXAKelvory and K.VEXAKelvory().range is None


def test_unpack_keeps_a_list_when_the_table_has_no_field():
    obj = K.VEXAKelvory()
    obj.range = kept = [VEXAShape([1])]
    obj._UnPack(K.Kelvory.GetRootAs(packed(None)))
    obj._UnPack(None)
    assert obj.range is kept
    obj._UnPack(K.Kelvory.GetRootAs(packed([])))
    assert obj.range == []


def test_pack_writes_elements_before_the_vector(monkeypatch):
    calls = []

    class Element:
        def __init__(self, name):
            self.name = name

        def Pack(self, builder):
            calls.append(self.name)
            return VEXAShape([len(calls)]).Pack(builder)

    start_vector = K.KelvoryStartRangeVector
    monkeypatch.setattr(K, "KelvoryStartRangeVector", lambda b, n: (calls.append(("vector", n)), start_vector(b, n))[1])
    obj = K.VEXAKelvory()
    obj.range = (Element("a"), Element("b"), Element("c"))
    assert dims(K.Kelvory.GetRootAs(finished(obj.Pack))) == [[1], [2], [3]]
    assert calls == ["a", "b", "c", ("vector", 3)]

    calls.clear()
    obj.range = [Element("a"), None]
    with pytest.raises(AttributeError):
        obj.Pack(flatbuffers.Builder(0))
    assert calls == ["a"]


def test_import_fails_with_the_error_of_the_shape_module():
    code = ("import sys, types\n"
            "fake = types.ModuleType('vexa.base.from_compiler.vexa.fbs.Shape')\n"
            "fake.Shape = object\n"
            "sys.modules[fake.__name__] = fake\n"
            "try:\n    import vexa.base.from_compiler.vexa.fbs.Kelvory\n"
            "except Exception as e:\n    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError cannot import name 'VEXAShape'")
