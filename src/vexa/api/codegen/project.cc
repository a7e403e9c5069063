// The project half of the generator: the template copied with the model's
// install rule, the run script and the main source named for the model, and
// the entry point that puts a project together.
//
// Names from the user (the model file, the input files) land in three
// languages: the run script (shell), the build file (CMake) and the main
// source (a C string literal).  Each is written so that it stays one plain
// name there and can never run as code.
#include <cstdio>
#include <cstring>
#include <string>

#include "codegen.h"

namespace vx::codegen {

namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only(const std::string& s, const char* extra) {
  for (unsigned char c : s)
    if (!ascii_alnum(c) && (c == 0 || !std::strchr(extra, c))) return false;
  return true;
}

// One shell word: names of plain characters stay as they are, any other is
// single-quoted (a quote inside becomes '\'').  A leading "#" would start a
// comment, so such a name is quoted too.
std::string shell_word(const std::string& s) {
  if (only(s, "_./-+#=:,@%") && (s.empty() || s[0] != '#')) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The text of a C string literal: backslash and double quote escaped, control
// characters (C0, DEL and the two-byte UTF-8 forms of C1) as octal escapes.
std::string c_literal_text(const std::string& s) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else if (c1) {
      std::snprintf(buf, sizeof buf, "\\%03o\\%03o", c, static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A model name that the build file cannot carry: CMake writes the install
// path into its generated install script without escaping, where these
// characters would break the script, expand a variable or run as code.
bool unsafe_for_cmake(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == '$' || c == ';' || c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Where the build finds the model: a relative model name (seen from the
// working directory) as the path from the project folder, so that the rule
// holds wherever the project lies and when the project is moved together
// with its model; an absolute one as it stands.  For a project folder that
// is a direct child of the working directory that path is "../" and the
// name as given.
struct ModelPath {
  std::string text;
  bool absolute;
};

ModelPath model_path(py::handle demo_folder, py::handle vexa_name) {
  py::object path = own_attr("os").attr("path");
  const std::string name = py::str(vexa_name).cast<std::string>();
  if (truthy(path.attr("isabs")(vexa_name))) return {name, true};
  py::object folder = path.attr("abspath")(demo_folder);
  if (path.attr("dirname")(folder).equal(path.attr("abspath")(path.attr("curdir")))) return {"../" + name, false};
  py::object rel = path.attr("relpath")(path.attr("abspath")(vexa_name), folder);
  return {py::str(rel).cast<std::string>(), false};
}

std::string install_rule(const ModelPath& m) {
  const std::string at = m.absolute ? m.text : "${CMAKE_SOURCE_DIR}/" + m.text;
  if (only(m.text, "_./+-")) return "\ninstall(PROGRAMS " + at + " DESTINATION ./)";
  return "\ninstall(PROGRAMS \"" + at + "\" DESTINATION ./)";
}

void check_installable(const std::string& vexa_name, const ModelPath& m) {
  if (unsafe_for_cmake(m.text))
    throw py::value_error(fmt("model name {!r}: a model file to install (at {!r}) may not hold a double quote, a "
                              "backslash, '$', ';' or a control character",
                              vexa_name, m.text));
}

// The model's file name: the build installs the model beside the program under it.
std::string file_name_of(const std::string& vexa_name) {
  return py::str(own_attr("os").attr("path").attr("basename")(vexa_name)).cast<std::string>();
}

// re.sub(pattern, <text>, line), the text inserted as it stands (a backslash
// in it is never read as a group reference).
py::object sub_literal(const char* pattern, const std::string& text, py::handle line) {
  py::cpp_function repl([text](py::handle) { return py::str(text); });
  return own_attr("re").attr("sub")(pattern, repl, line);
}

bool exists(py::handle path) { return truthy(own_attr("os").attr("path").attr("exists")(path)); }

void write_text(py::handle path, const char* mode, const std::string& text) {
  py::object f = py::module_::import("builtins").attr("open")(path, mode);
  try {
    f.attr("write")(py::str(text));
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
}

}  // namespace

std::string base_name_of(const std::string& vexa_name) {
  py::str first = py::str(vexa_name).attr("split")(".")[py::int_(0)];
  py::str base = word_chars(first);
  std::string s = base.cast<std::string>();
  if (!s.empty() && truthy(base[py::int_(0)].attr("isdigit")())) s = "model_" + s;
  return s;
}

void _gen_custom_code(py::object demo_folder, py::object vexa_name, py::object input_list) {
  py::object shell_file = join(demo_folder, "run.sh");
  const std::string name = py::str(vexa_name).cast<std::string>();
  std::string input_text;
  if (!input_list.is_none()) {
    py::list paths;
    for (py::handle n : input_list) paths.append(join(py::str("data"), "inputs", n));
    input_text = py::str("#").attr("join")(paths).cast<std::string>();
  }

  // $0 quoted, so that a project folder whose path holds a blank is found too.
  std::string script = "ROOT_PWD=$( cd \"$( dirname \"$0\" )\" && cd -P \"$( dirname \"$SOURCE\" )\" && pwd )\n";
  script += "export LD_LIBRARY_PATH=${ROOT_PWD}/lib/\n";
  // The build installs the model beside the program under its file name, so
  // the run command names it so (a name with folders would not be found).
  const std::string file_name = file_name_of(name);
  std::string cmd = "./vexa_app_demo " + shell_word(file_name);
  if (!input_list.is_none()) cmd += " " + shell_word(input_text);
  write_text(shell_file, "w", script + cmd + "\n");

  const std::string base_name = base_name_of(name);
  py::object main_file = join(demo_folder, "src/main.cc");
  py::object f = py::module_::import("builtins").attr("open")(main_file, "r");
  py::list content;
  try {
    content = f.attr("readlines")();
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();

  // the program's default model: the installed one, as the run command names it
  const std::string model_text = c_literal_text(file_name), inputs_text = c_literal_text(input_text);
  bool code_in_main = false;
  for (size_t i = 0; i < content.size(); ++i) {
    py::object line = content[i];
    if (!(code_in_main || truthy(line.attr("startswith")("int main")))) continue;
    py::object new_l = sub_literal(R"(\bmodel.vexa\b)", model_text, line);
    if (!input_list.is_none()) new_l = sub_literal(R"(\btest.npy\b)", inputs_text, new_l);
    new_l = sub_literal(R"(\bvexa_app_ctx\b)", base_name + "_ctx", new_l);
    new_l = sub_literal(R"(\binput_buffer\b)", base_name + "_input_buffer", new_l);
    new_l = sub_literal(R"(\boutput_buffer\b)", base_name + "_output_buffer", new_l);
    content[i] = new_l;
    code_in_main = true;
  }
  write_text(main_file, "w", py::str("").attr("join")(content).cast<std::string>());
}

void _gen_demo_file(py::object demo_folder, py::object cpp_gen_cfg) {
  py::object path = own_attr("os").attr("path");
  py::object vexa_path = path.attr("dirname")(path.attr("dirname")(own_attr("current_file_path")));
  py::object cpp_folder = join(vexa_path, "3rdparty/codegen");
  // A model name the install rule cannot carry is refused before anything is written.
  if (contains(cpp_gen_cfg, py::str("vexa_name")) && exists(cpp_gen_cfg["vexa_name"]))
    check_installable(py::str(cpp_gen_cfg["vexa_name"]).cast<std::string>(),
                      model_path(demo_folder, cpp_gen_cfg["vexa_name"]));
  own_attr("shutil").attr("copytree")(cpp_folder, demo_folder);
  py::object vexa_name = cpp_gen_cfg["vexa_name"];
  if (exists(vexa_name)) {
    const ModelPath m = model_path(demo_folder, vexa_name);
    check_installable(py::str(vexa_name).cast<std::string>(), m);
    write_text(join(demo_folder, "CMakeLists.txt"), "a", install_rule(m));
  }
}

namespace {

// What the generation refuses before it writes anything: an input file whose
// name holds "#" (the program receives its inputs joined by "#", so such a
// name would be split), and more input files than the model has inputs.
void check_inputs(py::handle inputs, py::object VEXABase) {
  py::object path = own_attr("os").attr("path");
  for (py::handle p : inputs)
    if (py::str(path.attr("basename")(p)).cast<std::string>().find('#') != std::string::npos)
      throw py::value_error(fmt("input file {!r}: an input file name may not hold '#', which separates the input "
                                "files on the demo program's command line",
                                p));
  if (!py::hasattr(inputs, "__len__")) return;
  const size_t n_model = py::len(_get_meta_info(VEXABase)["inputs_meta"]);
  const size_t n_files = py::len(inputs);
  if (n_files > n_model)
    throw py::index_error(fmt("the model has {} inputs, but {} input files were given", n_model, n_files));
}

}  // namespace

int gen_cpp(py::object cpp_gen_cfg, py::object VEXABase) {
  py::object demo_folder = cpp_gen_cfg["output_folder"];
  if (contains(cpp_gen_cfg, py::str("inputs")) && !py::object(cpp_gen_cfg["inputs"]).is_none())
    check_inputs(cpp_gen_cfg["inputs"], VEXABase);
  own_attr("_gen_demo_file")(demo_folder, cpp_gen_cfg);
  py::object input_list = py::none();
  py::object inputs = cpp_gen_cfg["inputs"];
  if (!inputs.is_none()) input_list = own_attr("_prepare_data_and_gen_result")(demo_folder, VEXABase, inputs);
  own_attr("_gen_custom_code")(demo_folder, cpp_gen_cfg["vexa_name"], input_list);
  std::string message = "Codegen success.";
  message += fmt(" Folder named \"{}\" should be created.", demo_folder);
  message += fmt(" Please follow the introduction of \"{}/README.md\" to execute the demo.", demo_folder);
  own_attr("vexaLog").attr("i")(message);
  return 0;
}

}  // namespace vx::codegen
