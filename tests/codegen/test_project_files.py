"""The run script and the main source of a generated project."""
import os

import pytest

from vexa.api import codegen

LINE1 = 'ROOT_PWD=$( cd "$( dirname "$0" )" && cd -P "$( dirname "$SOURCE" )" && pwd )\n'
LINE2 = "export LD_LIBRARY_PATH=${ROOT_PWD}/lib/\n"


def project(tmp_path, main_text="int main() {}\n", newline=None):
    folder = tmp_path / "demo"
    (folder / "src").mkdir(parents=True)
    with open(folder / "src" / "main.cc", "w", newline=newline) as f:
        f.write(main_text)
    return str(folder)


def read(folder, *parts):
    with open(os.path.join(folder, *parts), newline="") as f:
        return f.read()


@pytest.mark.parametrize("vexa_name, input_list, cmd", [
    ("net.vexa", None, "./vexa_app_demo net.vexa"),
    ("net.vexa", [], "./vexa_app_demo net.vexa "),
    ("net.vexa", ["a.npy"], "./vexa_app_demo net.vexa data/inputs/a.npy"),
    # the model is named as the build installs it, by its file name
    ("models/net.vexa", ["a.npy", "b.npy"], "./vexa_app_demo net.vexa data/inputs/a.npy#data/inputs/b.npy"),
    ("../out dir/it's.vexa", ["a.npy"], "./vexa_app_demo 'it'\\''s.vexa' data/inputs/a.npy"),
    ("a-b+c=d:e,f@g%h#.vexa", ["x#y.npy"], "./vexa_app_demo a-b+c=d:e,f@g%h#.vexa data/inputs/x#y.npy"),
    # anything else is one single-quoted shell word
    ("#net.vexa", None, "./vexa_app_demo '#net.vexa'"),
    ("my net.vexa", ["a b.npy", "c.npy"], "./vexa_app_demo 'my net.vexa' 'data/inputs/a b.npy#data/inputs/c.npy'"),
    ("it's.vexa", ["$(touch x).npy"], "./vexa_app_demo 'it'\\''s.vexa' 'data/inputs/$(touch x).npy'"),
    ("`id`;*.vexa", ['q"\\.npy'], "./vexa_app_demo '`id`;*.vexa' 'data/inputs/q\"\\.npy'"),
    ("~n\nx", None, "./vexa_app_demo '~n\nx'"),
    ("n\x00.vexa", None, "./vexa_app_demo 'n\x00.vexa'"),
])
def test_run_script(tmp_path, vexa_name, input_list, cmd):
    folder = project(tmp_path)
    given = None if input_list is None else list(input_list)
    assert codegen._gen_custom_code(folder, vexa_name, given) is None
    assert given == input_list           # the caller's list is left as it was
    assert read(folder, "run.sh") == LINE1 + LINE2 + cmd + "\n"


@pytest.mark.parametrize("vexa_name, base", [
    ("net.vexa", "net"), ("models/net.vexa", "models_net"), ("my-net.int8.vexa", "my_net"),
    ("3d-net.vexa", "model_3d_net"), ("./net.vexa", ""), ("_x", "_x"), ("٣d.vexa", "model_٣d"),
])
def test_identifier_prefix(tmp_path, vexa_name, base):
    folder = project(tmp_path, "int main() { vexa_app_ctx; input_buffer; output_buffer; }\n")
    codegen._gen_custom_code(folder, vexa_name)
    assert read(folder, "src", "main.cc") == \
        "int main() { %s_ctx; %s_input_buffer; %s_output_buffer; }\n" % (base, base, base)


HEAD = """\
// model.vexa test.npy vexa_app_ctx input_buffer output_buffer
  int main_not_at_line_start input_buffer
"""
BODY = """\
int main(int argc, char** argv) {
  f("model.vexa", "test.npy", model_vexa, test_npy, xmodel.vexa);
  my_input_buffer input_buffers xinput_buffer input_buffer[0] &input_buffer (input_buffer)
}
after output_buffer
"""


@pytest.mark.parametrize("input_list, inputs", [(None, "test.npy"), ([], ""), (["a.npy", "b.npy"], "data/inputs/a.npy#data/inputs/b.npy")])
def test_main_source_substitutions(tmp_path, input_list, inputs):
    folder = project(tmp_path, HEAD + BODY)
    codegen._gen_custom_code(folder, "net.vexa", input_list)
    npy = "test_npy" if input_list is None else inputs
    assert read(folder, "src", "main.cc") == HEAD + """\
int main(int argc, char** argv) {
  f("net.vexa", "%s", net.vexa, %s, xmodel.vexa);
  my_input_buffer input_buffers xinput_buffer net_input_buffer[0] &net_input_buffer (net_input_buffer)
}
after net_output_buffer
""" % (inputs, npy)


@pytest.mark.parametrize("vexa_name, model_text, base", [
    ("models/net.vexa", "net.vexa", "models_net"),
    ("/abs/my-net.vexa", "my-net.vexa", "_abs_my_net"),
    ("./3d.vexa", "3d.vexa", ""),
])
def test_main_source_defaults_to_the_installed_model(tmp_path, vexa_name, model_text, base):
    # the build installs the model beside the program under its file name; the prefix comes from the full name
    folder = project(tmp_path, 'int main() { f("model.vexa"); vexa_app_ctx; }\n')
    codegen._gen_custom_code(folder, vexa_name)
    assert read(folder, "src", "main.cc") == 'int main() { f("%s"); %s_ctx; }\n' % (model_text, base)


def test_main_source_rewriting_starts_at_a_line_starting_with_int_main(tmp_path):
    folder = project(tmp_path, "int main_loop(void) {\ninput_buffer\n")
    codegen._gen_custom_code(folder, "net.vexa")
    assert read(folder, "src", "main.cc") == "int main_loop(void) {\nnet_input_buffer\n"
    folder = project(tmp_path / "b", "\tint main() { input_buffer; }\n  int main\r\n")
    codegen._gen_custom_code(folder, "net.vexa")
    assert read(folder, "src", "main.cc") == "\tint main() { input_buffer; }\n  int main\n"


def test_main_source_with_carriage_returns_is_written_with_newlines(tmp_path):
    folder = project(tmp_path, "x\r\nint main() {\r\n  input_buffer;\r}\r\n", newline="")
    codegen._gen_custom_code(folder, "net.vexa")
    assert read(folder, "src", "main.cc") == "x\nint main() {\n  net_input_buffer;\n}\n"


@pytest.mark.parametrize("vexa_name, inputs, model_text, inputs_text", [
    # a backslash is inserted as it stands, never read as a group reference
    (r"a\1b\g<0>.vexa", [r"c\0.npy"], r"a\\1b\\g<0>.vexa", r"data/inputs/c\\0.npy"),
    ('q"x.vexa', ['"; system("id"); //.npy'], r'q\"x.vexa', r'data/inputs/\"; system(\"id\"); //.npy'),
    ("t\tn\nd\x7fc\x85.vexa", ["\x01\x0012.npy"], r"t\011n\012d\177c\302\205.vexa", r"data/inputs/\001\00012.npy"),
    ("ü-é.vexa", [], "ü-é.vexa", ""),
    # a name holding a word of the table is changed again by the later substitution
    ("input_buffer.vexa", None, "input_buffer_input_buffer.vexa", "test.npy"),
])
def test_main_source_names_are_c_string_text(tmp_path, vexa_name, inputs, model_text, inputs_text):
    folder = project(tmp_path, 'int main() { f("model.vexa", "test.npy"); }\n')
    codegen._gen_custom_code(folder, vexa_name, inputs)
    assert read(folder, "src", "main.cc") == 'int main() { f("%s", "%s"); }\n' % (model_text, inputs_text)


def test_lines_kept_without_int_main_and_failures(tmp_path):
    text = "int  main() { input_buffer; }\nmodel.vexa\n"
    folder = project(tmp_path, text)
    codegen._gen_custom_code(folder, "net.vexa", ["a.npy"])
    assert read(folder, "src", "main.cc") == text
    os.remove(os.path.join(folder, "src", "main.cc"))
    os.remove(os.path.join(folder, "run.sh"))
    with pytest.raises(FileNotFoundError):          # the run script is written first
        codegen._gen_custom_code(demo_folder=folder, vexa_name="net.vexa", input_list=None)
    assert read(folder, "run.sh").endswith("./vexa_app_demo net.vexa\n")
    with pytest.raises(FileNotFoundError):
        codegen._gen_custom_code(str(tmp_path / "none"), "net.vexa")
