// Rule functions whose call is bound exactly as a Python function with the
// parameters (ir, nodes, quant_tab={}) binds it, with the interpreter's
// TypeError texts for a bad call, for rules whose callers rely on those
// texts.  Every other rule is bound with def_rule (bridge.h).
//
// The function object is of a plain C type of its own (a call slot and
// read-only getters), not a pybind11 class: nothing is registered that two
// modules linking this library could collide on.  It carries __name__,
// __qualname__, __module__, __doc__, __defaults__ (a one-element tuple with
// the one default dictionary that every call leaving quant_tab out receives),
// __kwdefaults__ (None) and __signature__.
#pragma once

#include "bridge.h"

namespace vx {

// The TypeError texts, as printf formats of PyErr_Format.
struct EntryTexts {
  // name, bound word ("at least" / "at most"), expected count, plural "s", given count
  const char* count = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
  const char* not_strings = "%.200s() keywords must be strings";  // name
  const char* multiple = "%s() got multiple values for argument '%U'";  // name, keyword
  const char* unexpected = "%s() got an unexpected keyword argument '%U'";  // name, keyword
};

// A traceback entry added to every failure that leaves the function.
struct EntryTrace {
  const char* name = nullptr;  // none when null
  const char* file = "";
  int line = 0;
};

using EntryBody = py::tuple (*)(const Ir& ir, py::object nodes, py::object quant_tab);

struct RuleEntry {
  const char* name;
  const char* module;
  const char* doc;  // null: None
  EntryTexts texts;
  EntryTrace trace;
  EntryBody body;   // a `Refused` inside answers a fresh ([], [])
};

// Make the function object of `entry` (which must outlive the module) and
// set it as the module's attribute `entry.name`.
void def_rule_entry(py::module_& m, const RuleEntry& entry);

}  // namespace vx
