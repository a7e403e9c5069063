// The data half of the generator: the model's inputs and outputs in order,
// the user's input files as arrays, and the project's data folder filled with
// the prepared inputs and the golden outputs.
#include <string>

#include "codegen.h"

namespace vx::codegen {

namespace {

// Python's `a == b`, as a truth value.
bool py_equal(py::handle a, py::handle b) { return a.equal(b); }

// Two shapes are equal when they hold the same sizes in the same order.  `got`
// is an array's shape (a tuple); `wanted` a shape from the metadata or a
// shape set (a list or tuple; anything else matches nothing).
bool same_shape(py::handle got, py::handle wanted) {
  if (!py::isinstance<py::list>(wanted) && !py::isinstance<py::tuple>(wanted)) return false;
  py::tuple a = py::tuple(py::reinterpret_borrow<py::object>(got));
  py::tuple b = py::tuple(py::reinterpret_borrow<py::object>(wanted));
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (!py_equal(a[k], b[k])) return false;
  return true;
}

// A shape from the metadata as the messages write it: in square brackets.
std::string bracketed(py::handle shape) {
  if (py::isinstance<py::tuple>(shape) || py::isinstance<py::list>(shape))
    return py::str(py::list(py::reinterpret_borrow<py::object>(shape))).cast<std::string>();
  return py::str(shape).cast<std::string>();
}

std::string bracketed_all(const py::list& shapes) {
  std::string s = "[";
  for (size_t k = 0; k < shapes.size(); ++k) s += (k ? ", " : "") + bracketed(shapes[k]);
  return s + "]";
}

// The i-th shape of every shape set, in set order (an IndexError past the end of a set).
py::list shapes_at(py::handle dynamic_input, size_t i) {
  py::list out;
  for (py::handle set : dynamic_input) out.append(set[py::int_(i)]);
  return out;
}

void log_e(const std::string& msg) { own_attr("vexaLog").attr("e")(msg); }

py::object np_load(py::handle path) { return own_attr("np").attr("load")(path, "allow_pickle"_a = false); }

// The base name of a path and its stem and extension, as the platform splits them.
py::object basename(py::handle path) { return own_attr("os").attr("path").attr("basename")(path); }
py::tuple splitext(py::handle path) { return own_attr("os").attr("path").attr("splitext")(path); }

// `name` + ".npy", or name_1.npy, name_2.npy, ... : the first that `taken` does not hold.
py::str distinct_npy(const py::object& stem, const py::list& taken) {
  py::str name = py::str(stem) + py::str(".npy");
  for (int count = 1; contains(taken, name); ++count)
    name = py::str(stem) + py::str("_" + std::to_string(count) + ".npy");
  return name;
}

}  // namespace

py::dict _get_meta_info(py::object VEXABase) {
  py::object attrs = VEXABase.attr("inputs_meta")["attrs"];
  py::dict inputs_order, outputs_order;
  for (py::handle item : attrs.attr("items")()) {
    py::object name = item[py::int_(0)], entry = item[py::int_(1)];
    py::object is_output = entry["is_output"];
    py::object idx = entry["idx"];
    if (is_output.is(py::handle(Py_True)))
      outputs_order[idx] = name;
    else if (is_output.is(py::handle(Py_False)))
      inputs_order[idx] = name;
  }
  // Indices 0, 1, ... in order; a gap is the KeyError of the missing index.
  py::list inputs_meta, outputs_name;
  for (size_t k = 0; k < inputs_order.size(); ++k)
    inputs_meta.append(attrs[py::object(inputs_order[py::int_(k)])]);
  for (size_t k = 0; k < outputs_order.size(); ++k)
    outputs_name.append(word_chars(py::object(outputs_order[py::int_(k)])));
  py::dict meta;
  meta["inputs_meta"] = inputs_meta;
  meta["outputs_name"] = outputs_name;
  return meta;
}

py::object _load_input_as_array(py::object input_files, py::object inputs_meta, py::object dynamic_input) {
  py::module_ np = py::reinterpret_borrow<py::module_>(own_attr("np"));
  py::object cv2 = own_attr("cv2");
  py::list shape_wanted;
  for (py::handle entry : inputs_meta) shape_wanted.append(entry["shape"]);
  const bool dynamic = !dynamic_input.is_none() && py::len(dynamic_input) > 1;
  if (!dynamic && py::hasattr(input_files, "__len__") && py::len(input_files) > shape_wanted.size())
    throw py::index_error(fmt("the model has {} inputs, but {} input files were given", shape_wanted.size(),
                              py::len(input_files)));

  py::list array_list;
  size_t i = 0;
  for (py::handle path : input_files) {
    py::object array;
    if (truthy(path.attr("endswith")("npy"))) {
      array = np_load(path);
      py::object shape = array.attr("shape");
      bool ok = false;
      std::string expect;
      if (dynamic) {
        py::list candidates = shapes_at(dynamic_input, i);
        for (py::handle c : candidates) ok = ok || same_shape(shape, c);
        expect = bracketed_all(candidates);
      } else {
        py::object wanted = shape_wanted[py::int_(i)];
        ok = same_shape(shape, wanted);
        expect = bracketed(wanted);
      }
      if (!ok) {
        log_e(fmt("input {} shape mismatch: {}, expect: {}", path, shape, expect));
        return py::none();
      }
      if (array.attr("dtype").equal(np.attr("float64"))) array = array.attr("astype")(np.attr("float32"));
      if (py::len(shape) == 4) array = np.attr("transpose")(array, py::make_tuple(0, 2, 3, 1));
    } else {
      py::object img = cv2.attr("imread")(path);
      if (img.is_none()) {
        log_e(fmt("load input file {} failed", path));
        return py::none();
      }
      img = cv2.attr("cvtColor")(img, cv2.attr("COLOR_BGR2RGB"));
      py::object shape = img.attr("shape");
      py::object h = shape[py::int_(0)], w = shape[py::int_(1)];
      if (dynamic) {
        py::list candidates = shapes_at(dynamic_input, i);
        bool ok = false;
        for (py::handle c : candidates)
          ok = ok || (py_equal(h, c[py::int_(2)]) && py_equal(w, c[py::int_(3)]));
        if (!ok) log_e(fmt("input {} shape mismatch: {}, expect: {}", path, shape, bracketed_all(candidates)));
      } else {
        py::object wanted = shape_wanted[py::int_(i)];
        py::object wh = wanted[py::int_(2)], ww = wanted[py::int_(3)];
        if (!(py_equal(h, wh) && py_equal(w, ww))) img = cv2.attr("resize")(img, py::make_tuple(ww, wh));
      }
      array = np.attr("expand_dims")(img, 0);
    }
    array_list.append(array);
    ++i;
  }
  return array_list;
}

py::list _prepare_data_and_gen_result(py::object demo_folder, py::object VEXABase, py::object input_paths) {
  py::module_ np = py::reinterpret_borrow<py::module_>(own_attr("np"));
  py::object os = own_attr("os");

  if (VEXABase.attr("vexa_runtime").is_none())
    VEXABase.attr("init_runtime")("target"_a = py::none(), "device_id"_a = py::none(), "perf_debug"_a = py::none(),
                                  "eval_mem"_a = py::none(), "async_mode"_a = py::none(), "core_mask"_a = 0,
                                  "fallback_prior_device"_a = "cpu");

  py::dict meta_info = _get_meta_info(VEXABase);
  py::object inputs_meta = meta_info["inputs_meta"];
  py::object input_list = _load_input_as_array(input_paths, inputs_meta, VEXABase.attr("args").attr("dynamic_input"));
  // A rejected input file has been logged; the model is not run on nothing.
  if (input_list.is_none())
    throw py::value_error("an input file was rejected (see the error logged before); no golden outputs made");

  py::object output_list = VEXABase.attr("inference")(input_list, "data_format"_a = py::none());

  // Golden outputs, one file per output name; names that the sanitising made
  // equal get _1, _2, ... so that no golden file replaces another.
  py::object golden = join(demo_folder, "data", "outputs", "golden");
  if (!truthy(os.attr("path").attr("exists")(golden))) os.attr("makedirs")(golden);
  py::list golden_names;
  py::list outputs_name = meta_info["outputs_name"];
  for (size_t k = 0; k < outputs_name.size(); ++k) {
    py::object output = output_list[py::int_(k)];
    py::str file = distinct_npy(outputs_name[k], golden_names);
    golden_names.append(file);
    np.attr("save")(join(golden, file), output);
  }

  py::object input_folder = join(demo_folder, "data", "inputs");
  if (!truthy(os.attr("path").attr("exists")(input_folder))) os.attr("makedirs")(input_folder);
  py::list input_files_name;
  for (py::handle p : input_paths) input_files_name.append(basename(p));
  py::list cpp_input_file_name;

  size_t i = 0;
  for (py::handle src_path : input_paths) {
    py::str file_type = splitext(src_path)[1];
    py::str lower = file_type.attr("lower")();
    bool image = false;
    for (const char* ext : {".jpg", ".jpeg", ".png"}) image = image || lower.equal(py::str(ext));
    py::object data;
    if (image) {
      py::object ir = VEXABase.attr("ir");
      if (truthy(ir.attr("do_quantization")) &&
          py_equal(VEXABase.attr("args").attr("quantized_dtype"), py::str("w8a8"))) {
        own_attr("shutil").attr("copy")(src_path, join(input_folder, input_files_name[i]));
        ++i;
        continue;
      }
      data = np.attr("transpose")(input_list[py::int_(i)], py::make_tuple(0, 3, 1, 2));
    } else {
      data = np_load(src_path);
    }
    data = data.attr("astype")(np.attr("float32"));
    py::object entry = inputs_meta[py::int_(i)];
    py::object mean = entry["mean"];
    if (mean.not_equal(py::list()) && py::len(data.attr("shape")) == 4)
      data = data - np.attr("array")(mean).attr("reshape")(1, -1, 1, 1);
    py::object std_ = entry["std"];
    if (std_.not_equal(py::list()) && py::len(data.attr("shape")) == 4)
      data = data / np.attr("array")(std_).attr("reshape")(1, -1, 1, 1);

    py::str save_name = distinct_npy(splitext(input_files_name[i])[0], cpp_input_file_name);
    cpp_input_file_name.append(save_name);
    np.attr("save")(join(input_folder, save_name), data.attr("astype")(np.attr("float32")));
    ++i;
  }
  return cpp_input_file_name;
}

}  // namespace vx::codegen
