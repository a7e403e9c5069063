// The general swapper's callable entry: a function object of this module's
// own type, which binds a call to (ir, nodes, quant_tab={}) as a Python
// function with those parameters would, and hands it to the swapper.
//
// It is a plain C type with a call slot, not a pybind11 class: nothing is
// registered that another module could collide with.  Binding failures and
// failures of the swapper get one traceback entry naming the function.
#include <Python.h>

#include <string>

#include "swap.h"
#include "swapper.h"

namespace vx::swap {

namespace {

constexpr const char* kName = "_p_swap_two_op";
constexpr const char* kModule = "vexa.api.rules.swap";
constexpr const char* kTraceName = "vexa.api.rules.swap._p_swap_two_op";
constexpr const char* kTraceFile = "vexa/api/rules/swap";
constexpr int kTraceLine = 972;
constexpr const char* kParams[] = {"ir", "nodes", "quant_tab"};
constexpr Py_ssize_t kRequired = 2, kParamCount = 3;

constexpr const char kDoc[] =
    "\n"
    "    功能:\n"
    "        用于交换两个OP的顺序\n"
    "    匹配OP:\n"
    "        匹配以下OP对:\n"
    "        [Reshape, Relu], [Reshape, PRelu], [Reshape, LeakyRelu],\n"
    "        [Reshape, BatchNormalization], [Reshape, Add], [Reshape, Mul],\n"
    "        [Reshape, Softmax], [Reshape, exSoftmax13], [Reshape, exMish],\n"
    "        [Reshape, exSwish], [Reshape, Sigmoid], [Reshape, Exp],\n"
    "        [Reshape, Tanh], [Reshape, Transpose], [Reshape, Pad],\n"
    "        [Reshape, exGelu], [Reshape, Slice], [Reshape, Gather],\n"
    "        [Gather, Reshape], [Reshape, exDataConvert], [exDataConvert, Reshape],\n"
    "        [Gather, Transpose], [Transpose, Clip], [Transpose, Relu],\n"
    "        [Transpose, exSwish], [Transpose, Sigmoid], [Transpose, Mul],\n"
    "        [Transpose, Add], [Transpose, exGelu], [Transpose, LpNormalization],\n"
    "        [Transpose, Gather], [Reshape, Cast], [Transpose, Cast],\n"
    "        [Transpose, Slice], [Expand, Cast], [Cast, Reshape], [Cast, Transpose],\n"
    "        [Cast, Expand], [Slice, Transpose], [Slice, Reshape], [Softmax, Transpose],\n"
    "        [exSoftmax13, Transpose], [Mul, Transpose]\n"
    "    代码思路:\n"
    "        1. 主要用于交换Reshape/Transpose与其他OP的顺序, 交换的方向大多为向下交换, 目的\n"
    "           是为了让多个Reshape/Transpose聚集在一起达到融合消除的目的.\n"
    "        2. 除了Reshape/Transpose的交换外, 由于是通用交换规则, 还支持了其他类别的OP的交换.\n"
    "        3. 由于该规则没有考虑整体的交换逻辑(只支持向下交换), 因此对于一些复杂场景下无法对图\n"
    "           进行有效的优化, 并且还支持其他OP种类的交换, 过于复杂, 目前已经被_p_swap_reshape\n"
    "           和_p_swap_transpose代替, 因此目前暂时被禁用.\n"
    "    ";

struct RuleObject {
  PyObject_HEAD
  PyObject* quant_tab_default;  // the one dictionary of every call that leaves quant_tab out
};

// A failure the caller sees with the function's traceback entry.
PyObject* fail_here() {
  _PyTraceback_Add(kTraceName, kTraceFile, kTraceLine);
  return nullptr;
}

PyObject* count_error(const char* bound, Py_ssize_t expected, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", kName, bound,
               expected, "s", given);
  return fail_here();
}

// The arguments bound to the three parameters as a Python function binds
// them: too many positionals first, then the keywords in the order passed,
// then the required parameters still missing.  False with the error set.
bool bind(PyObject* args, PyObject* kwargs, PyObject* dflt, PyObject* (&bound)[kParamCount]) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const bool has_kwargs = kwargs && PyDict_GET_SIZE(kwargs) > 0;
  if (n > kParamCount) return count_error("at most", kParamCount, n), false;
  if (!has_kwargs && n < kRequired) return count_error("at least", kRequired, n), false;
  for (Py_ssize_t i = 0; i < n; ++i) bound[i] = PyTuple_GET_ITEM(args, i);
  if (has_kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", kName);
        return fail_here(), false;
      }
      Py_ssize_t match = -1;
      for (Py_ssize_t i = n; i < kParamCount && match < 0; ++i)
        if (PyUnicode_CompareWithASCIIString(key, kParams[i]) == 0) match = i;
      if (match < 0) {
        bool earlier = false;
        for (Py_ssize_t i = 0; i < n && !earlier; ++i) earlier = PyUnicode_CompareWithASCIIString(key, kParams[i]) == 0;
        PyErr_Format(PyExc_TypeError,
                     earlier ? "%s() got multiple values for keyword argument '%U'"
                             : "%s() got an unexpected keyword argument '%U'",
                     kName, key);
        return fail_here(), false;
      }
      bound[match] = value;
    }
  }
  if (!bound[2]) bound[2] = dflt;
  if (!bound[0] || !bound[1]) return count_error("at least", kRequired, bound[0] ? 1 : 0), false;
  return true;
}

PyObject* rule_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* rule = reinterpret_cast<RuleObject*>(self);
  PyObject* bound[kParamCount] = {nullptr, nullptr, nullptr};
  if (!bind(args, kwargs, rule->quant_tab_default, bound)) return nullptr;
  try {
    const Ir ir(py::reinterpret_borrow<py::object>(bound[0]));
    py::tuple result;
    try {
      result = swapper::_p_swap_two_op(ir, py::reinterpret_borrow<py::object>(bound[1]),
                                       py::reinterpret_borrow<py::object>(bound[2]));
    } catch (const Refused&) {
      result = refuse();
    }
    return result.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return fail_here();
}

void rule_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<RuleObject*>(self)->quant_tab_default);
  Py_TYPE(self)->tp_free(self);
}

PyObject* rule_repr(PyObject*) { return PyUnicode_FromFormat("<function %s.%s>", kModule, kName); }

PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString(kName); }
PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString(kModule); }
PyObject* get_defaults(PyObject* self, void*) {
  return PyTuple_Pack(1, reinterpret_cast<RuleObject*>(self)->quant_tab_default);
}
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// What inspect.signature shows: (ir, nodes, quant_tab={}).
PyObject* get_signature(PyObject* self, void*) {
  try {
    const py::module_ inspect = py::module_::import("inspect");
    const py::object param = inspect.attr("Parameter");
    const py::object kind = param.attr("POSITIONAL_OR_KEYWORD");
    const py::object dflt = py::reinterpret_borrow<py::object>(reinterpret_cast<RuleObject*>(self)->quant_tab_default);
    py::list params;
    params.append(param("ir", kind));
    params.append(param("nodes", kind));
    params.append(param("quant_tab", kind, "default"_a = dflt));
    return inspect.attr("Signature")(params).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyGetSetDef rule_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject rule_type = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = "vexa.api.rules.swap.rule_function";
  t.tp_basicsize = sizeof(RuleObject);
  t.tp_dealloc = rule_dealloc;
  t.tp_repr = rule_repr;
  t.tp_call = rule_call;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_getset = rule_getset;
  t.tp_doc = kDoc;
  return t;
}();

}  // namespace

void register_swapper(py::module_& m) {
  if (PyType_Ready(&rule_type) < 0) throw py::error_already_set();
  auto* rule = PyObject_New(RuleObject, &rule_type);
  if (!rule) throw py::error_already_set();
  rule->quant_tab_default = PyDict_New();
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(rule));
  if (!rule->quant_tab_default) throw py::error_already_set();
  m.attr(kName) = fn;
}

}  // namespace vx::swap
