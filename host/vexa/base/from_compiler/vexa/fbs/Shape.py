"""The flat-buffer table `Shape`, one shape of a shape range, and its object form.

    table Shape { dim: [int]; }

`Shape` reads a table in place; `ShapeStart`, `ShapeAddDim`,
`ShapeStartDimVector` and `ShapeEnd` write one with a FlatBuffers builder;
`VEXAShape` is the plain-object form (`dim` is None when the table has no
`dim` field, else the list of dimensions).
"""
import flatbuffers
from flatbuffers import number_types as N


class Shape(object):
    __slots__ = ["_tab"]

    def Init(self, buf, pos):
        self._tab = flatbuffers.table.Table(buf, pos)

    def _dim_field(self):
        return N.UOffsetTFlags.py_type(self._tab.Offset(4))

    def Dim(self, j):
        o = self._dim_field()
        if o == 0:
            return 0
        a = self._tab.Vector(o)
        return self._tab.Get(N.Int32Flags, a + N.UOffsetTFlags.py_type(j * 4))

    def DimLength(self):
        o = self._dim_field()
        return self._tab.VectorLen(o) if o != 0 else 0

    def DimIsNone(self):
        return self._dim_field() == 0


def ShapeStart(builder):
    builder.StartObject(1)


def ShapeAddDim(builder, dim):
    builder.PrependUOffsetTRelativeSlot(0, N.UOffsetTFlags.py_type(dim), 0)


def ShapeStartDimVector(builder, numElems):
    return builder.StartVector(4, numElems, 4)


def ShapeEnd(builder):
    return builder.EndObject()


class VEXAShape(object):
    def __init__(self, dim=None):
        self.dim = dim

    @classmethod
    def InitFromObj(cls, shape):
        x = VEXAShape()
        x._UnPack(shape)
        return x

    def _UnPack(self, shape):
        if shape is None or shape.DimIsNone():
            return
        self.dim = [shape.Dim(i) for i in range(shape.DimLength())]

    def Pack(self, builder):
        if self.dim is not None:
            ShapeStartDimVector(builder, len(self.dim))
            for d in reversed(self.dim):
                builder.PrependInt32(d)
            dim = builder.EndVector()
        ShapeStart(builder)
        if self.dim is not None:
            ShapeAddDim(builder, dim)
        return ShapeEnd(builder)
