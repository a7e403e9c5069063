// vexa.api.norbix: the binding of the numeric helper library.
//
// At import it opens the library found at get_vexa_lib_path("norbix") with
// ctypes, declares the argument and result types of its eleven entry points,
// and defines the array descriptor `ArrayC` (a ctypes structure), `_c_arr`,
// the shared result of `sum_p_n` (`ret2`, `ret2_c_arr`) and the class
// `zindler`, whose static methods call the entry points.  Calls go through
// ctypes, so the interpreter lock is released while the library works.
//
// Every value is checked before it reaches the library: a descriptor field or
// an integer argument that does not fit a 32-bit C int raises ValueError, an
// array of more than 20 dimensions IndexError, an array of non-native byte
// order (which the descriptor cannot tell) TypeError; a negative status from
// the library raises instead of handing back an output that was never written.
#include <cstring>

#include "../../../../native/norbix/array_c.h"
#include "bridge.h"
#include "module_support.h"

namespace vx::norbix_binding {

namespace nb = ::norbix;

// Module objects used on every call; leaked on purpose, so that nothing is
// released after the interpreter has shut down.
struct State {
  py::module_ mod;
  py::object array_c, pointer, addressof, empty_like, zeros, float32, float64;
};
State* g = nullptr;

[[noreturn]] void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw py::error_already_set();
}

int32_t fit32(int64_t v, const char* what) {
  if (v < INT32_MIN || v > INT32_MAX) raise(PyExc_ValueError, fmt("{} {} does not fit a 32-bit descriptor field", what, v));
  return static_cast<int32_t>(v);
}

struct Described {
  py::object ptr;  // POINTER(ArrayC) owning its descriptor
  ArrayC desc;
};

// Fills `d` from a numpy array; objects that are not arrays are read through
// the array attributes, failing with AttributeError where one is missing.
void fill(py::handle arr, ArrayC& d) {
  if (py::isinstance<py::array>(arr)) {
    auto a = py::reinterpret_borrow<py::array>(arr);
    const auto nd = a.ndim();
    if (nd > nb::kMaxDims)
      raise(PyExc_IndexError, fmt("an array of {} dimensions does not fit the descriptor's {}", nd, nb::kMaxDims));
    d.ndim = static_cast<int32_t>(nd);
    for (py::ssize_t i = 0; i < nd; ++i) {
      d.shape[i] = fit32(a.shape(i), "extent");
      d.strides[i] = fit32(a.strides(i), "stride");
    }
    d.size = fit32(a.size(), "element count");
    d.dtype = a.dtype().num();
    d.ptr = const_cast<void*>(a.data());
    return;
  }
  const int64_t nd = arr.attr("ndim").cast<int64_t>();
  if (nd > nb::kMaxDims)
    raise(PyExc_IndexError, fmt("an array of {} dimensions does not fit the descriptor's {}", nd, nb::kMaxDims));
  d.ndim = fit32(nd, "rank");
  py::object shape = arr.attr("shape"), strides = arr.attr("strides");
  for (int64_t i = 0; i < nd; ++i) {
    d.shape[i] = fit32(shape[py::int_(i)].cast<int64_t>(), "extent");
    d.strides[i] = fit32(strides[py::int_(i)].cast<int64_t>(), "stride");
  }
  d.size = fit32(arr.attr("size").cast<int64_t>(), "element count");
  d.dtype = arr.attr("dtype").attr("num").cast<int32_t>();
  d.ptr = reinterpret_cast<void*>(arr.attr("ctypes").attr("data").cast<uintptr_t>());
}

Described describe(py::handle arr) {
  Described r;
  std::memset(&r.desc, 0, sizeof(r.desc));
  fill(arr, r.desc);
  py::object desc = g->array_c();
  std::memcpy(reinterpret_cast<void*>(g->addressof(desc).cast<uintptr_t>()), &r.desc, sizeof(ArrayC));
  r.ptr = g->pointer(desc);
  return r;
}

py::object c_arr(py::object arr) { return describe(arr).ptr; }

// An array handed to the library by a wrapper.  The descriptor has no byte
// order, and the library reads native order: other orders are refused.
Described arg(const char* fn, py::handle arr) {
  Described d = describe(arr);
  py::object dtype = arr.attr("dtype");
  if (!dtype.attr("isnative").cast<bool>())
    raise(PyExc_TypeError, fmt("{} failed: an array of non-native byte order ({})", fn, py::str(dtype).cast<std::string>()));
  return d;
}
py::object arg_ptr(const char* fn, py::handle arr) { return arg(fn, arr).ptr; }

// An integer argument must fit the C int that ctypes would otherwise silently
// wrap it to; other kinds are left for ctypes to accept or refuse.
py::handle c_int_arg(py::handle v, const char* name) {
  if (PyIndex_Check(v.ptr()) && !PyFloat_Check(v.ptr())) {
    py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow || x < INT32_MIN || x > INT32_MAX)
      raise(PyExc_ValueError, fmt("{} = {} does not fit a 32-bit C int", name, py::str(i).cast<std::string>()));
  }
  return v;
}

py::object entry(const char* name) { return g->mod.attr("lib").attr(name); }

void check_status(const char* name, py::handle result) {
  const int st = result.cast<int>();
  if (st >= 0) return;
  const std::string head = fmt("{} failed. Error code: {}", name, st);
  switch (st) {
    case nb::kBadType: raise(PyExc_TypeError, head + ": an element type it does not take");
    case nb::kBadSize: raise(PyExc_ValueError, head + ": array sizes do not match");
    case nb::kBadArg: raise(PyExc_ValueError, head + ": invalid argument");
    case nb::kIoError: raise(PyExc_OSError, head + ": the file could not be written");
    case nb::kNoMemory: raise(PyExc_MemoryError, head + ": out of memory");
    default: raise(PyExc_RuntimeError, head);
  }
}

// The entries that answer a double have no status: what they would refuse is
// refused here, with the same errors.
void check_pair(const char* name, py::handle u, const Described& du, py::handle v, const Described& dv) {
  for (auto [arr, d] : {std::pair{u, &du}, std::pair{v, &dv}})
    if (!nb::readable(d->desc.dtype))
      raise(PyExc_TypeError, fmt("{} failed. Error code: {}: an element type it does not take ({})", name,
                                 int(nb::kBadType), py::str(arr.attr("dtype")).cast<std::string>()));
  if (du.desc.size != dv.desc.size)
    raise(PyExc_ValueError, fmt("{} failed. Error code: {}: array sizes do not match ({} and {} elements)", name,
                                int(nb::kBadSize), du.desc.size, dv.desc.size));
}

// cosine and mean_squared_error: two arrays in, the entry's double out.
py::object pair_value(const char* name, py::object u, py::object v) {
  py::object fn = entry(name);
  Described du = arg(name, u), dv = arg(name, v);
  check_pair(name, u, du, v, dv);
  return fn(du.ptr, dv.ptr);
}
py::object cosine(py::object u, py::object v) { return pair_value("cosine", u, v); }
py::object mean_squared_error(py::object u, py::object v) { return pair_value("mean_squared_error", u, v); }

py::object mean_squared_error_channel(py::object u, py::object v) {
  py::object shape = u.attr("shape");
  py::object channels = py::object(u.attr("ndim")).equal(py::int_(4)) ? shape[py::int_(1)] : shape[py::int_(0)];
  py::object ret = g->zeros(channels, "dtype"_a = g->float64);
  py::object fn = entry("mean_squared_error_channel");
  const char* name = "mean_squared_error_channel";
  py::object pu = arg_ptr(name, u), pv = arg_ptr(name, v), pr = arg_ptr(name, ret);
  check_status(name, fn(pu, pv, pr));
  return ret;
}

py::object fake(py::object tensor, py::object scale, py::object zp, py::object d_min, py::object d_max) {
  py::object ret = g->empty_like(tensor);
  py::object fn = entry("fake");
  py::object pt = arg_ptr("fake", tensor), ps = arg_ptr("fake", scale), pz = arg_ptr("fake", zp),
             pr = arg_ptr("fake", ret);
  check_status("fake", fn(pt, ps, pz, c_int_arg(d_min, "d_min"), c_int_arg(d_max, "d_max"), pr));
  return ret;
}

py::object round_to(const char* name, py::object tensor) {
  py::object ret = g->empty_like(tensor);
  py::object fn = entry(name);
  py::object pt = arg_ptr(name, tensor), pr = arg_ptr(name, ret);
  check_status(name, fn(pt, pr));
  return ret;
}
py::object fake_fp16(py::object tensor) { return round_to("fake_fp16", tensor); }
py::object fake_bfp16(py::object tensor) { return round_to("fake_bfp16", tensor); }
py::object fake_tfp32(py::object tensor) { return round_to("fake_tfp32", tensor); }

py::object exLRN(py::object tensor, py::object inWidth, py::object inHeight, py::object channels,
                 py::object batch_size, py::object alpha, py::object beta, py::object bias, py::object local_size) {
  py::object ret = g->empty_like(tensor);
  py::object fn = entry("exLRN");
  py::object pt = arg_ptr("exLRN", tensor), pr = arg_ptr("exLRN", ret);
  check_status("exLRN", fn(pt, c_int_arg(inWidth, "inWidth"), c_int_arg(inHeight, "inHeight"),
                           c_int_arg(channels, "channels"), c_int_arg(batch_size, "batch_size"), alpha, beta, bias,
                           c_int_arg(local_size, "local_size"), pr));
  return ret;
}

void savetxt(py::object path, py::object tensor) {
  py::object fn = entry("savetxt");
  py::bytes text = path.attr("encode")("utf-8");
  if (std::string_view(text).find('\0') != std::string_view::npos)
    raise(PyExc_ValueError, "savetxt: the path contains a NUL character");
  check_status("savetxt", fn(text, arg_ptr("savetxt", tensor)));
}

py::dict calc_kl(py::object distrib, py::object target_bin) {
  py::object ret = g->zeros(2, "dtype"_a = g->float32);
  py::object fn = entry("calc_kl");
  py::object pd = arg_ptr("calc_kl", distrib), pr = arg_ptr("calc_kl", ret);
  check_status("calc_kl", fn(pd, c_int_arg(target_bin, "target_bin"), pr));
  py::dict out;
  out["min_kl"] = py::float_(ret[py::int_(0)]);
  out["min_id"] = py::int_(ret[py::int_(1)]);  // truncated toward zero
  return out;
}

py::object sum_p_n(py::object tensor) {
  py::object fn = entry("sum_p_n");
  check_status("sum_p_n", fn(arg_ptr("sum_p_n", tensor), g->mod.attr("ret2_c_arr")));
  return g->mod.attr("ret2");
}

// Argument and result types of the entry points, in declaration order.
void declare(py::object lib, py::module_ ctypes, py::object P) {
  py::object c_int = ctypes.attr("c_int"), c_float = ctypes.attr("c_float"), c_double = ctypes.attr("c_double"),
             c_char_p = ctypes.attr("c_char_p");
  auto set = [&](const char* name, py::list args, py::object res) {
    py::object f = lib.attr(name);
    f.attr("argtypes") = args;
    f.attr("restype") = res;
  };
  auto L = [](std::initializer_list<py::object> xs) {
    py::list l;
    for (auto& x : xs) l.append(x);
    return l;
  };
  set("cosine", L({P, P}), c_double);
  set("mean_squared_error", L({P, P}), c_double);
  set("mean_squared_error_channel", L({P, P, P}), c_int);
  set("fake", L({P, P, P, c_int, c_int, P}), c_int);
  set("fake_fp16", L({P, P}), c_int);
  set("fake_bfp16", L({P, P}), c_int);
  set("fake_tfp32", L({P, P}), c_int);
  set("exLRN", L({P, c_int, c_int, c_int, c_int, c_float, c_float, c_float, c_int, P}), c_int);
  set("savetxt", L({c_char_p, P}), c_int);
  set("calc_kl", L({P, c_int, P}), c_int);
  set("sum_p_n", L({P, P}), c_int);
}

py::object make_array_c(py::module_ ctypes) {
  py::object c_int = ctypes.attr("c_int");
  py::object ints20 = py::reinterpret_steal<py::object>(PyNumber_Multiply(c_int.ptr(), py::int_(nb::kMaxDims).ptr()));
  if (!ints20) throw py::error_already_set();
  py::list fields;
  fields.append(py::make_tuple("ndim", c_int));
  fields.append(py::make_tuple("shape", ints20));
  fields.append(py::make_tuple("size", c_int));
  fields.append(py::make_tuple("dtype", c_int));
  fields.append(py::make_tuple("strides", ints20));
  fields.append(py::make_tuple("ptr", ctypes.attr("c_void_p")));
  py::dict ns;
  ns["__module__"] = "vexa.api.norbix";
  ns["__doc__"] = "Array descriptor handed to native code: rank, 20 extents, element count, numpy type number, "
                  "20 byte strides and the address of the first element.";
  ns["_fields_"] = fields;
  py::object cls = import("builtins").attr("type")("ArrayC", py::make_tuple(ctypes.attr("Structure")), ns);
  // The library reads the C layout: make sure ctypes built the same one.
  bool same = ctypes.attr("sizeof")(cls).cast<size_t>() == sizeof(ArrayC) &&
              cls.attr("ptr").attr("offset").cast<size_t>() == offsetof(ArrayC, ptr) &&
              cls.attr("strides").attr("offset").cast<size_t>() == offsetof(ArrayC, strides);
  if (!same) raise(PyExc_ImportError, "ArrayC: ctypes lays the descriptor out differently from the library");
  return cls;
}

}  // namespace vx::norbix_binding

// A library that cannot be opened, or lacks an entry point, fails the import
// with the loader's own error (OSError, AttributeError).
VX_MODULE(norbix, m) {
  using namespace vx;
  using namespace vx::norbix_binding;
  m.doc() = "Binding of the numeric helper library: the array descriptor ArrayC and the class zindler.";
  py::module_ ctypes = py::module_::import("ctypes");
  py::object numpy = import("numpy");
  m.attr("np") = numpy;
  for (auto item : ctypes.attr("__dict__").cast<py::dict>()) {  // the module's names, as `from ctypes import *`
    std::string name = py::str(item.first);
    if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
  }
  py::object lib_path = host_attr("vexa.api.vexa_platform", "get_vexa_lib_path");
  m.attr("get_vexa_lib_path") = lib_path;

  py::object array_c = make_array_c(ctypes);
  m.attr("ArrayC") = array_c;
  py::object so_path = lib_path("norbix");
  m.attr("so_path") = so_path;
  py::object lib = ctypes.attr("CDLL")(so_path);
  m.attr("lib") = lib;
  declare(lib, ctypes, ctypes.attr("POINTER")(array_c));

  g = new State{m, array_c, ctypes.attr("pointer"), ctypes.attr("addressof"), numpy.attr("empty_like"),
                numpy.attr("zeros"), numpy.attr("float32"), numpy.attr("double")};
  m.def("_c_arr", &c_arr, py::arg("arr"),
        "Pointer to a new ArrayC describing the numpy array in place (no copy; the array must outlive it).");
  py::object ret2 = g->zeros(2, "dtype"_a = g->float32);
  m.attr("ret2") = ret2;
  m.attr("ret2_c_arr") = c_arr(ret2);

  py::object staticmethod = import("builtins").attr("staticmethod");
  py::dict ns;
  ns["__module__"] = "vexa.api.norbix";
  ns["__doc__"] = "Static methods over the numeric helper library's entry points.";
  auto add = [&](const char* name, py::cpp_function f) { ns[name] = staticmethod(f); };
  add("cosine", py::cpp_function(&cosine, py::name("cosine"), py::arg("u"), py::arg("v"),
                                 "Cosine similarity of the two arrays as flat vectors (a float)."));
  add("mean_squared_error",
      py::cpp_function(&mean_squared_error, py::name("mean_squared_error"), py::arg("u"), py::arg("v"),
                       "Mean of the squared element differences (a float)."));
  add("mean_squared_error_channel",
      py::cpp_function(&mean_squared_error_channel, py::name("mean_squared_error_channel"), py::arg("u"),
                       py::arg("v"),
                       "Per-channel mean squared error (axis 1 of a 4-D u, else axis 0) as a float64 array."));
  add("fake", py::cpp_function(&fake, py::name("fake"), py::arg("tensor"), py::arg("scale"), py::arg("zp"),
                               py::arg("d_min"), py::arg("d_max"),
                               "Fake quantization with scale and zero point (one, or one per index of axis 0), "
                               "clipped to [d_min, d_max]."));
  add("fake_fp16", py::cpp_function(&fake_fp16, py::name("fake_fp16"), py::arg("tensor"),
                                    "The tensor rounded to float16 precision, in its own element type."));
  add("fake_bfp16", py::cpp_function(&fake_bfp16, py::name("fake_bfp16"), py::arg("tensor"),
                                     "The tensor rounded to bfloat16 precision, in its own element type."));
  add("fake_tfp32", py::cpp_function(&fake_tfp32, py::name("fake_tfp32"), py::arg("tensor"),
                                     "The tensor rounded to tf32 precision, in its own element type."));
  add("exLRN", py::cpp_function(&exLRN, py::name("exLRN"), py::arg("tensor"), py::arg("inWidth"),
                                py::arg("inHeight"), py::arg("channels"), py::arg("batch_size"), py::arg("alpha"),
                                py::arg("beta"), py::arg("bias"), py::arg("local_size"),
                                "Local response normalization across channels of an NCHW tensor."));
  add("savetxt", py::cpp_function(&savetxt, py::name("savetxt"), py::arg("path"), py::arg("tensor"),
                                  "Writes the elements, one per line, to the file at path."));
  add("calc_kl", py::cpp_function(&calc_kl, py::name("calc_kl"), py::arg("distrib"), py::arg("target_bin"),
                                  "Smallest KL divergence of the histogram's cuts against their target_bin-bin "
                                  "quantization: {'min_kl': float, 'min_id': int}."));
  add("sum_p_n", py::cpp_function(&sum_p_n, py::name("sum_p_n"), py::arg("tensor"),
                                  "Sums of the positive and of the negative elements, in the shared array ret2."));
  m.attr("zindler") = import("builtins").attr("type")("zindler", py::make_tuple(import("builtins").attr("object")), ns);
}
