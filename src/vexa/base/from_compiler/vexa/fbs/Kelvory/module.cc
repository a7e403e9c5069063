// vexa.base.from_compiler.vexa.fbs.Kelvory: the flat-buffer table of a shape
// range,
//
//     table Kelvory { range: [Shape]; }     file identifier "VEXA"
//
// read in place by the accessor `Kelvory`, written by the builder functions
// (`KelvoryStart`, `KelvoryAddRange`, `KelvoryStartRangeVector`,
// `KelvoryEnd`, and the short names that call them), and converted to and
// from the plain-object form `VEXAKelvory`.  The FlatBuffers runtime does the
// byte work; the elements are the host's `Shape` tables.
#include "bridge.h"
#include "module_support.h"

namespace vx::kelvory {

// The submodule is imported on each call. After the first, Python's module cache answers, so the
// cost is a lookup.
static py::object fb(const char* submodule, const char* name) {
  return py::module_::import((std::string("flatbuffers.") + submodule).c_str()).attr(name);
}
// UOffsetTFlags' `py_type` is Python's int, so this gives a plain integer to add and compare; it
// does not check the 32-bit range.
static py::object uoffset(py::handle v) { return fb("number_types", "UOffsetTFlags").attr("py_type")(v); }
// The root offset stored at `pos`.
static py::object root_offset(py::handle buf, py::handle pos) {
  // Reads a little-endian unsigned 32-bit number. It is relative to `pos`, so callers add `pos`
  // back to reach the table.
  return fb("encode", "Get")(fb("packer", "uoffset"), buf, pos);
}

// ---------------------------------------------------------------------------
// The accessor.  Slot 0, `range`, sits at vtable entry 4; an offset of 0
// means the table has no such field.
static py::object range_field(py::handle self) { return uoffset(self.attr("_tab").attr("Offset")(4)); }

// `Vector` gives the address just past the vector's length word, and each element there is a
// 4-byte offset relative to its own position. With elements starting at 40, j = 2 reads at 48; if
// 20 is stored there, `Indirect` lands on the Shape table at 68. `j` is not compared with the
// length here, so callers keep it below RangeLength. The Shape returned is a view on the same
// buffer, not a copy of the bytes.
static py::object Range(py::object self, py::object j) {
  py::object o = range_field(self);
  if (o.equal(py::int_(0))) return py::none();
  py::object tab = self.attr("_tab");
  py::object x = tab.attr("Vector")(o) + uoffset(j) * py::int_(4);
  x = tab.attr("Indirect")(x);
  py::object shape = own_attr("Shape")();
  shape.attr("Init")(tab.attr("Bytes"), x);
  return shape;
}

// Returns 0 both for a missing field and for a vector with no elements; RangeIsNone tells the two
// apart.
static py::object RangeLength(py::object self) {
  py::object o = range_field(self);
  if (o.equal(py::int_(0))) return py::int_(0);
  return self.attr("_tab").attr("VectorLen")(o);
}

static bool RangeIsNone(py::object self) { return range_field(self).equal(py::int_(0)); }

static void def_accessor(py::module_& m) {
  py::dict body;
  // `_tab` is the accessor's whole state and is filled by Init, so Init has to run before any of
  // the range methods.
  body["__slots__"] = py::make_tuple("_tab");
  py::object cls = plain_class(m, "Kelvory", nullptr, body);
  def_classmethod(
      cls, "GetRootAs",
      [](py::object cls, py::object buf, py::object offset) {
        // The stored offset counts from where it is stored: 16 read at offset 4 puts the table at
        // 20.
        py::object n = root_offset(buf, offset);
        py::object x = own_attr("Kelvory")();
        x.attr("Init")(buf, n + offset);
        return x;
      },
      py::arg("buf"), py::arg("offset") = 0);
  {
    // The options object restores the earlier settings when this block ends, so only the
    // deprecated method loses its generated signature line.
    py::options doc_only;
    doc_only.disable_function_signatures();
    def_classmethod(
        cls, "GetRootAsKelvory",
        [](py::object cls, py::object buf, py::object offset) { return cls.attr("GetRootAs")(buf, offset); },
        py::arg("buf"), py::arg("offset") = 0, "This method is deprecated. Please switch to GetRootAs.");
  }
  def_classmethod(
      cls, "KelvoryBufferHasIdentifier",
      [](py::object cls, py::object buf, py::object offset, py::object size_prefixed) {
        // The identifier is the four bytes after the root offset, at `offset` + 4, or at `offset`
        // + 8 when a size prefix comes first.
        return fb("util", "BufferHasIdentifier")(buf, offset, py::bytes("VEXA"), "size_prefixed"_a = size_prefixed);
      },
      py::arg("buf"), py::arg("offset"), py::arg("size_prefixed") = false);
  def_method(
      cls, "Init",
      [](py::object self, py::object buf, py::object pos) { self.attr("_tab") = fb("table", "Table")(buf, pos); },
      py::arg("buf"), py::arg("pos"));
  def_method(cls, "Range", &Range, py::arg("j"));
  def_method(cls, "RangeLength", &RangeLength);
  def_method(cls, "RangeIsNone", &RangeIsNone);
}

// ---------------------------------------------------------------------------
// The builder functions; the short names call the long ones through the
// module, so both write the same bytes.
static void def_builders(py::module_& m) {
  // The 1 is the number of vtable slots. It must grow with any field added to the table.
  m.def("KelvoryStart", [](py::object builder) { builder.attr("StartObject")(1); }, py::arg("builder"));
  m.def(
      "KelvoryAddRange",
      [](py::object builder, py::object range) {
        // The last 0 is the default: an offset equal to it is not written, and the field then
        // reads back as missing.
        builder.attr("PrependUOffsetTRelativeSlot")(0, uoffset(range), 0);
      },
      py::arg("builder"), py::arg("range"));
  m.def(
      "KelvoryStartRangeVector",
      [](py::object builder, py::object numElems) { return builder.attr("StartVector")(4, numElems, 4); },
      py::arg("builder"), py::arg("numElems"));
  m.def("KelvoryEnd", [](py::object builder) { return builder.attr("EndObject")(); }, py::arg("builder"));

  m.def("Start", [](py::object builder) { return own_attr("KelvoryStart")(builder); }, py::arg("builder"));
  m.def(
      "AddRange", [](py::object builder, py::object range) { return own_attr("KelvoryAddRange")(builder, range); },
      py::arg("builder"), py::arg("range"));
  m.def(
      "StartRangeVector",
      [](py::object builder, py::object numElems) { return own_attr("KelvoryStartRangeVector")(builder, numElems); },
      py::arg("builder"), py::arg("numElems"));
  m.def("End", [](py::object builder) { return own_attr("KelvoryEnd")(builder); }, py::arg("builder"));
}

// ---------------------------------------------------------------------------
// The object form: `range` is None (no field) or a list of VEXAShape.
static void _UnPack(py::object self, py::object kelvory) {
  if (kelvory.is_none()) return;
  // A missing field leaves `range` as the constructor set it, None, while a present but empty
  // vector goes on to become an empty list. Pack keeps the same distinction.
  if (truthy(kelvory.attr("RangeIsNone")())) return;
  py::list range;
  self.attr("range") = range;
  py::object n = kelvory.attr("RangeLength")();
  for (py::handle i : py::module_::import("builtins").attr("range")(n)) {
    if (kelvory.attr("Range")(i).is_none())
      range.append(py::none());
    else
      range.append(own_attr("VEXAShape").attr("InitFromObj")(kelvory.attr("Range")(i)));
  }
}

// Every element table first, then the vector of their offsets (prepended
// last to first), then the table itself.
static py::object Pack(py::object self, py::object builder) {
  py::object range = self.attr("range");
  py::object vector;
  if (!range.is_none()) {
    py::ssize_t n = py::len(range);
    std::vector<py::object> offsets;
    // FlatBuffers does not let one object be started inside another, so every element must be
    // finished before the vector is opened.
    for (py::ssize_t i = 0; i < n; ++i) offsets.push_back(range[py::int_(i)].attr("Pack")(builder));
    own_attr("KelvoryStartRangeVector")(builder, n);
    // The builder fills its buffer from the end towards the front. For three elements the order is
    // 2, 1, 0, which leaves element 0 at the lowest address, where `Range(0)` looks.
    for (py::ssize_t i = n - 1; i >= 0; --i) builder.attr("PrependUOffsetTRelative")(offsets[i]);
    vector = builder.attr("EndVector")();
  }
  own_attr("KelvoryStart")(builder);
  // An empty list still gets its field, pointing to a vector of length 0; only None leaves the
  // field out.
  if (!range.is_none()) own_attr("KelvoryAddRange")(builder, vector);
  // The result is the table's offset in the builder. Finish is not called, so the caller can nest
  // the table or finish the buffer with it as root.
  return own_attr("KelvoryEnd")(builder);
}

static void def_object_form(py::module_& m) {
  py::object cls = plain_class(m, "VEXAKelvory", nullptr);
  def_init(cls, [](py::object self) { self.attr("range") = py::none(); });
  def_classmethod(
      cls, "InitFromBuf",
      [](py::object cls, py::object buf, py::object pos) {
        // `pos` is the position of the table itself, unlike in InitFromPackedBuf, where it is the
        // position of the root offset.
        py::object k = own_attr("Kelvory")();
        k.attr("Init")(buf, pos);
        return cls.attr("InitFromObj")(k);
      },
      py::arg("buf"), py::arg("pos"));
  def_classmethod(
      cls, "InitFromPackedBuf",
      [](py::object cls, py::object buf, py::object pos) {
        py::object n = root_offset(buf, pos);
        return cls.attr("InitFromBuf")(buf, pos + n);
      },
      py::arg("buf"), py::arg("pos") = 0);
  def_classmethod(
      cls, "InitFromObj",
      [](py::object cls, py::object kelvory) {
        // The constructor must set `range` before `_UnPack` runs, since `_UnPack` may return
        // without touching it.
        py::object x = own_attr("VEXAKelvory")();
        x.attr("_UnPack")(kelvory);
        return x;
      },
      py::arg("kelvory"));
  def_method(cls, "_UnPack", &_UnPack, py::arg("kelvory"));
  def_method(cls, "Pack", &Pack, py::arg("builder"));
}

}  // namespace vx::kelvory

VX_MODULE(Kelvory, m) {
  using namespace vx;
  set_own_module(m);
  // Range and `_UnPack` look these two classes up by name when they are called, so the attribute
  // names must stay as they are.
  m.attr("Shape") = from_import("vexa.base.from_compiler.vexa.fbs.Shape", "Shape");
  m.attr("VEXAShape") = from_import("vexa.base.from_compiler.vexa.fbs.Shape", "VEXAShape");
  m.attr("flatbuffers") = py::module_::import("flatbuffers");
  kelvory::def_accessor(m);
  kelvory::def_builders(m);
  kelvory::def_object_form(m);
}
