// vexa.api.tessik: channel pruning.
//
// The analysis records, per tensor, the channels (positions on axis 1) that
// can be cut without changing what the graph computes: a Python dictionary
// `zero_chs` from tensor name to a list of channel indices, ascending, or None
// when none of the tensor's channels may go (pinned, and final).  Entries are
// the Python lists themselves, so two entries may hold one list, as the
// propagation rules intend.  The operator lists and debug switches are module
// attributes, read at each call; debug text goes through Python's print.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bridge.h"
#include "pure/channels.h"
#include "module_support.h"

namespace vx::tessik {

// The module's debug_chs_change flag, read at each use.
bool debug_on();
// Names of a module list as a set (for membership tests within one call).
std::unordered_set<std::string> type_set(std::initializer_list<const char*> lists);

// Printing through Python's print, so that a host or a test sees it on stdout.
void say(const std::string& line);
// With debug_chs_change on, a line that names the step about to run.
void banner(const char* text);

// ---- entries ----------------------------------------------------------------
// An entry as C++ sees it: nullopt for None; TypeError for anything but None
// or a list (or tuple) of integers.
Entry entry_of(py::handle obj);
// A new Python list of the channels, or None.
py::object py_entry(const Entry& e);
py::list py_list(const Chs& c);
// How many channels an entry lists (0 for None).
int64_t n_listed(py::handle entry);

// ---- map operations (the module's functions) ------------------------------------
void debug_show_oper_chs(py::object step, py::dict zero_chs);
void debug_chs_change(py::object oper, py::object chs, py::object chs_new);
py::list list_merge(py::object l1, py::object l2);
py::object list_same(py::object l1, py::object l2);
py::tuple list_same_group(py::object i_chs, py::object o_chs, py::object group, py::object w_shape,
                          py::object is_conv);
bool list_large(py::object l1, py::object l2);
bool set_zero_chs(py::dict zero_chs, py::object name, py::object chs_new);
bool set_none(py::object nod, py::dict zero_chs);
int which_broadcast(py::object shape_1, py::object shape_2);
bool can_broadcast(py::object ir, py::object nod);

// The two passes, and the analysis that runs them to a settled map.
bool forwards(py::object ir, py::dict zero_chs, py::object mode, py::object group_narrow_enable);
bool backwards(py::object ir, py::dict zero_chs, py::object mode, py::object group_narrow_enable);
py::dict create_zero_chs(py::object ir);
// Grouped convolutions densified or narrowed to whole groups; the removal of
// the listed channels (True when it cut); the whole run.
void group_conv(py::object ir, py::dict zero_chs);
bool pruning(py::object ir, py::dict zero_chs);
bool tessik(py::object ir);

// ---- shared by the passes (pass.cc) ---------------------------------------------
// One pass over the graph: the map, the mode, the change flag and the stores
// that fold into it.
struct Pass {
  Ir ir;
  py::dict zc;
  bool expand;
  bool narrow;
  bool group_narrow;
  bool updated = false;

  Pass(py::object ir_obj, py::dict zero_chs, py::object mode, py::object group_narrow_enable);

  bool has(const std::string& name) const { return zc.contains(py::str(name)); }
  // The entry, None when the tensor has none: a tensor no pass has reached
  // counts as pinned wherever a rule reads it.
  py::object at(const std::string& name) const;
  bool pinned(const std::string& name) const { return at(name).is_none(); }
  void store(const std::string& name, py::object chs);
  // `chs` weighed against the entry as the mode directs: in an expand pass
  // `larger` when it holds more zero channels than the entry, in a narrow
  // pass when it holds fewer; in any other mode `not_larger`.
  Weigh weighed(const std::string& name, py::handle chs) const;
  // Stores `chs` when it weighs `larger` (and the rule `allowed` it).  Two
  // lists that are not nested (two rules disagree on the tensor) give the
  // channels in both, with a warning that names the tensor: a channel is cut
  // only where every rule allows it.
  void weigh(const std::string& name, py::object chs, bool allowed = true);
  // The channels in both the entry and `chs`, warned about as above.
  py::object both(const std::string& name, py::handle chs) const;
  void pin(const Node& nod);
  bool one_reader(const std::string& name) const;
};

// Raises RuntimeError, naming the pass, when a tensor is written by more than
// one node: the passes give every tensor one entry from its one producer.
void check_writers(const Ir& ir, const char* pass);

// Per index along `axis` of the array: whether every element of that slice is
// close to zero (numpy's isclose against 0, so NaN never is).
std::vector<char> zero_slices(const py::array& a, int axis);
Chs zero_indices(const py::array& a, int axis);
// The channel count (dimension 1) of each tensor; nullopt when a shape is
// unknown or has fewer than two dimensions.
std::optional<Dims> channel_counts(const Ir& ir, const Strings& names);
// The group count of a convolution, 1 when the attribute is absent; nullopt
// when it is not an integer (the callers judge a count below 1).
std::optional<int64_t> group_of(const Ir& ir, const Node& nod);
// Whether the axis attribute of a Concat or Split names the channel axis (a
// negative axis counted from the end of `rank`; an absent one is not it);
// nullopt when the attribute cannot be read.
std::optional<bool> along_channels(const Ir& ir, const Node& nod, std::optional<int64_t> rank);
// The target's channel alignment (the module's align_sub_c), a positive integer.
int64_t alignment(const Ir& ir);

// The narrow step of a grouped convolution, shared by both passes: a
// depthwise one keeps the channels its input and output share, another one
// the channels of groups that are zero as a whole on both sides.
void narrow_grouped(Pass& p, const std::string& i_name, const std::string& o_name, int64_t group, bool depthwise,
                    const Dims& w_shape, bool is_conv);
// Cuts the Python list `chs` in place to a multiple of `align` (a positive
// integer) by dropping its highest channels; whoever holds the list sees it.
void trim_to_alignment(py::handle chs, int64_t align);

// ---- which nodes the passes follow (map.cc, follows.cc) ---------------------------
// The channel-axis test on a node, with the limited types given.
bool can_broadcast_node(const Ir& ir, const Node& nod, const std::unordered_set<std::string>& limit);
// Whether a node that the forward pass would carry zero channels through
// keeps a zero channel zero and lets the removal cut it (guards for the
// broadcast-type nodes; element-wise types have their own).
bool carries_zero(const Ir& ir, const Node& nod, const Strings& ins, const Strings& outs);
// Whether an output after the first is read (by a node or as a graph output).
bool extra_outputs_read(const Ir& ir, const Strings& outs);

}  // namespace vx::tessik
