// Demo program for a converted model.
//
//   vexa_app_demo [MODEL [INPUTS]]
//
// MODEL is the model file, INPUTS the input arrays (.npy, float32) joined
// with "#".  Without arguments the program takes the model and inputs that
// the generator named below.  It checks the model file, reads every input
// and prints its shape, then lists the golden outputs of data/outputs/golden
// to compare the target's results against.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "npy.h"

namespace {

struct AppContext {
  std::string model;
  uintmax_t model_bytes = 0;
};

struct Tensor {
  std::string name;
  vexa_npy::Header header;
  std::vector<float> data;
};

std::vector<std::string> split_inputs(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find('#', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool open_model(const std::string& path, AppContext& ctx) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::fprintf(stderr, "model file not found: %s\n", path.c_str());
    return false;
  }
  ctx.model = path;
  ctx.model_bytes = std::filesystem::file_size(path, ec);
  std::printf("model %s (%ju bytes)\n", path.c_str(), ctx.model_bytes);
  return true;
}

bool read_inputs(const std::vector<std::string>& names, std::vector<Tensor>& tensors) {
  for (const std::string& name : names) {
    Tensor t;
    t.name = name;
    std::string error;
    if (!vexa_npy::load_float32(name, t.header, t.data, error)) {
      std::fprintf(stderr, "input %s: %s\n", name.c_str(), error.c_str());
      return false;
    }
    std::printf("input %s shape %s\n", name.c_str(), vexa_npy::shape_text(t.header.shape).c_str());
    tensors.push_back(std::move(t));
  }
  return true;
}

void list_golden(std::vector<std::string>& found) {
  const std::filesystem::path folder = "data/outputs/golden";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".npy") found.push_back(it->path().string());
  std::sort(found.begin(), found.end());
  if (found.empty()) std::printf("no golden outputs in %s\n", folder.c_str());
  for (const std::string& path : found) {
    vexa_npy::Header h;
    std::string error;
    if (vexa_npy::read_header(path, h, error))
      std::printf("golden %s %s shape %s\n", path.c_str(), h.descr.c_str(), vexa_npy::shape_text(h.shape).c_str());
    else
      std::printf("golden %s: %s\n", path.c_str(), error.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model_path = argc > 1 ? argv[1] : "model.vexa";
  const std::string inputs = argc > 2 ? argv[2] : "test.npy";

  AppContext vexa_app_ctx;
  if (!open_model(model_path, vexa_app_ctx)) return 1;

  std::vector<Tensor> input_buffer;
  if (!read_inputs(split_inputs(inputs), input_buffer)) return 2;

  std::printf("no accelerator runtime on this machine: the model is not run\n");

  std::vector<std::string> output_buffer;
  list_golden(output_buffer);
  return 0;
}
