/*
 * Reads .npy files in two steps that share one Header: the preamble and the dictionary text give
 * element type, order, shape and data offset, and the float32 loader then uses that shape and
 * offset to fetch the values. The dictionary is searched as text for its quoted keys, not parsed
 * as Python. The loader opens the file a second time, so no stream position passes between the
 * steps.
 */
#include "npy.h"

#include <cstring>
#include <fstream>
#include <limits>

namespace vexa_npy {

namespace {

// The text after `'key':` in the header dictionary, or npos.
size_t value_at(const std::string& dict, const std::string& key) {
  size_t k = dict.find("'" + key + "'");
  if (k == std::string::npos) return k;
  size_t colon = dict.find(':', k);
  if (colon == std::string::npos) return colon;
  // Only spaces are skipped; a key with nothing after its colon also gives npos, so callers have
  // one value to test.
  size_t v = dict.find_first_not_of(" ", colon + 1);
  return v;
}

bool parse_shape(const std::string& dict, std::vector<uint64_t>& shape) {
  size_t v = value_at(dict, "shape");
  if (v == std::string::npos || dict[v] != '(') return false;
  size_t end = dict.find(')', v);
  if (end == std::string::npos) return false;
  shape.clear();
  uint64_t n = 0;
  bool digits = false;
  for (size_t i = v + 1; i < end; ++i) {
    char c = dict[i];
    if (c >= '0' && c <= '9') {
      // The bound keeps n * 10 + 9, the worst next digit, within 64 bits.
      if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else if (c == ',' || c == ' ' || c == 'L') {
      if (c == ',') {
        if (!digits) return false;
        shape.push_back(n);
        n = 0;
        digits = false;
      }
    } else {
      return false;
    }
  }
  // A number is stored at its comma, so only one without a trailing comma is left here: "(2, 3)"
  // adds 3, while "(5,)" and "()" add nothing.
  if (digits) shape.push_back(n);
  return true;
}

}  // namespace

bool read_header(const std::string& path, Header& header, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  char magic[8];
  if (!f.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) {
    error = path + " is not a .npy file";
    return false;
  }
  const int major = static_cast<unsigned char>(magic[6]);
  uint64_t len = 0;
  unsigned char b[4] = {0, 0, 0, 0};
  if (major == 1) {
    if (!f.read(reinterpret_cast<char*>(b), 2)) { error = path + ": short header"; return false; }
    // Little-endian: bytes 0x76 0x00 give 118, so the data starts at 10 + 118 = 128.
    len = b[0] | (b[1] << 8);
    header.data_offset = 10 + len;
  } else if (major == 2 || major == 3) {
    if (!f.read(reinterpret_cast<char*>(b), 4)) { error = path + ": short header"; return false; }
    // The top byte is widened before its shift, since shifted as an int it could reach the sign
    // bit.
    len = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint64_t>(b[3]) << 24);
    header.data_offset = 12 + len;
  } else {
    error = path + ": unknown .npy version " + std::to_string(major);
    return false;
  }
  // The length comes from the file, so it is capped at 1 MiB before memory is taken for it.
  if (len > (1u << 20)) { error = path + ": header too long"; return false; }
  std::string dict(len, '\0');
  if (!f.read(dict.data(), static_cast<std::streamsize>(len))) { error = path + ": short header"; return false; }

  size_t d = value_at(dict, "descr");
  // The value must be a quoted string; the list that NumPy writes for a structured type is
  // refused.
  size_t q = d == std::string::npos ? d : dict.find('\'', d + 1);
  if (d == std::string::npos || dict[d] != '\'' || q == std::string::npos) {
    error = path + ": no element type in the header";
    return false;
  }
  header.descr = dict.substr(d + 1, q - d - 1);
  size_t o = value_at(dict, "fortran_order");
  header.fortran_order = o != std::string::npos && dict.compare(o, 4, "True") == 0;
  if (!parse_shape(dict, header.shape)) {
    error = path + ": no shape in the header";
    return false;
  }
  return true;
}

// Values stay in file order even for a Fortran-ordered array; header.fortran_order tells the
// caller which order that is.
bool load_float32(const std::string& path, Header& header, std::vector<float>& data, std::string& error) {
  if (!read_header(path, header, error)) return false;
  if (header.descr != "<f4") {
    error = path + ": element type " + header.descr + ", not float32";
    return false;
  }
  uint64_t count = 1;
  for (uint64_t s : header.shape) {
    // Keeps count * 4 within 64 bits. A zero extent skips the division and makes the count 0; an
    // empty shape leaves it 1, a scalar.
    if (s != 0 && count > std::numeric_limits<uint64_t>::max() / 4 / s) {
      error = path + ": shape too large";
      return false;
    }
    count *= s;
  }
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<uint64_t>(f.tellg());
  // Dividing the bytes present avoids multiplying the count. Extra bytes after the data are
  // accepted.
  if (!f || size < header.data_offset || (size - header.data_offset) / 4 < count) {
    error = path + ": fewer data than the shape says";
    return false;
  }
  // Resized only after the size check, so a false shape cannot ask for more memory than the file's
  // own data.
  data.resize(count);
  f.seekg(static_cast<std::streamoff>(header.data_offset));
  if (count && !f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(count * 4))) {
    error = path + ": read failed";
    return false;
  }
  return true;
}

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  if (shape.size() == 1) s += ",";
  return s + ")";
}

}  // namespace vexa_npy
