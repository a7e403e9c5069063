// A small reader of NumPy .npy files: the header (element type, order and
// shape) of any file, and the data of float32 files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa_npy {

struct Header {
  std::string descr;          // element type as NumPy writes it, e.g. "<f4"
  bool fortran_order = false;
  std::vector<uint64_t> shape;
  uint64_t data_offset = 0;   // where the data starts in the file
};

// Both return false and say why in `error` when the file cannot be read,
// is not a .npy file, or (load_float32) does not hold little-endian float32.
bool read_header(const std::string& path, Header& header, std::string& error);
bool load_float32(const std::string& path, Header& header, std::vector<float>& data, std::string& error);

// A shape as NumPy prints it: "(1, 3, 224, 224)", "(5,)", "()".
std::string shape_text(const std::vector<uint64_t>& shape);

}  // namespace vexa_npy
