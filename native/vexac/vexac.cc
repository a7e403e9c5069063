// The model compiler library (see README.md): argument checks, the model file
// container, and the two convolution queries.
#include "vexac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Returns one part more than there are separators, so "a##b" gives three parts and an empty text
// gives one empty part. The parts point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_number(std::string_view v) {
  // strtod needs a terminated string, which a view into a longer list is not.
  std::string s(v);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be used up, so "1.5x" fails. The range check refuses 1e400, and isfinite
  // refuses the words "inf" and "nan", which strtod accepts.
  return end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(d);
}

bool is_int32(std::string_view v) {
  std::string s(v);
  // strtoll would skip leading blanks and take a plus sign; testing the first character refuses
  // both. A lone "-" passes here but fails below, because nothing is converted.
  if (s.empty() || !(s[0] == '-' || std::isdigit(static_cast<unsigned char>(s[0])))) return false;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 10);
  return end == s.c_str() + s.size() && errno != ERANGE && x >= INT32_MIN && x <= INT32_MAX;
}

// Inputs by '#', values by ','; an input may have no values at all.
bool normalize_ok(std::string_view text, bool numeric) {
  for (std::string_view input : split(text, '#')) {
    // Without this, splitting an empty input would give one empty value and refuse it. So
    // "0.5,0.5#" passes with its second input empty, while "0.5,,1" fails.
    if (input.empty()) continue;
    for (std::string_view v : split(input, ','))
      if (v.empty() || (numeric && !is_number(v))) return false;
  }
  return true;
}

// Entries by '#', shapes by '@', dimensions by ','; a shape may be empty.
bool shape_range_ok(std::string_view text) {
  if (text.empty()) return true;
  // For example "1,3,224,224@1,3,448,448#" holds two shapes in its first entry and one empty shape
  // in its second.
  for (std::string_view entry : split(text, '#'))
    for (std::string_view shape : split(entry, '@')) {
      if (shape.empty()) continue;
      for (std::string_view dim : split(shape, ','))
        if (!is_int32(dim)) return false;
    }
  return true;
}

bool read_model(std::string_view path, std::string& bytes) {
  if (path.empty()) return false;
  std::string p(path);
  struct stat st;
  // Requiring a regular file keeps out directories and pipes, whose reported size would not tell
  // how much to read.
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  bytes.assign(static_cast<size_t>(st.st_size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // If the file shrank after stat, the read comes up short and the model is refused; bytes added
  // since then are not read.
  return static_cast<size_t>(in.gcount()) == bytes.size();
}

// The model file: header, then tagged sections (README.md).
class Container {
 public:
  void text(const char* tag, std::string_view s) { section(tag, s.data(), s.size()); }
  void int32(const char* tag, int32_t v) {
    unsigned char b[4];
    // Lowest byte first, shifted as unsigned so that the sign plays no part: -2 is stored as fe ff
    // ff ff.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i));
    section(tag, b, 4);
  }
  // Written beside `path` and renamed onto it once complete.
  int write(const std::string& path, uint32_t kind) const {
    // The header takes 16 bytes: four letters and three 32-bit numbers. The last is the section
    // count, so all sections must have been added before write is called.
    std::string head = "VXMC";
    put(head, 1, 4);
    put(head, kind, 4);
    put(head, count_, 4);
    std::string tmp;
    int fd = create_beside(path, tmp);
    if (fd < 0) return VEXAC_UNWRITABLE_OUTPUT;
    bool ok = write_all(fd, head) && write_all(fd, body_);
    // close stands first in the expression so that the descriptor is released even after a failed
    // write, and an error it reports also counts as failure.
    ok = (close(fd) == 0) && ok;
    // The temporary file is in the same directory, so the rename replaces the old file in one
    // step, and until then a reader of path sees the old contents.
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
      unlink(tmp.c_str());
      return VEXAC_UNWRITABLE_OUTPUT;
    }
    return VEXAC_OK;
  }

 private:
  // A new file next to `path`, with the permissions of an ordinary new file;
  // the name is unique to this process and call.
  static int create_beside(const std::string& path, std::string& tmp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
      // The process id separates processes and the atomic counter separates calls within one,
      // including calls from several threads.
      tmp = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(counter++);
      // O_EXCL makes open fail if the name is taken, for instance by a leftover from an earlier
      // process with the same id. The umask still trims the 0666 mode.
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // Only a taken name is worth another try; other errors, such as a missing directory, end the
      // search at once.
      if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
  }
  static void put(std::string& out, uint64_t v, int n) {
    // Lowest byte first, whatever the machine's own order: 0x0102 in four bytes becomes 02 01 00
    // 00.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // A write may take only part of the data, so the loop goes on from what was accepted. An
      // interrupted call is repeated, and a result of zero counts as failure so that the loop
      // ends.
      ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void section(const char* tag, const void* data, size_t n) {
    // Exactly four bytes of the tag are copied, so a tag must have at least four characters. With
    // the eight-byte length, a text of 5 bytes takes 17 bytes in all.
    body_.append(tag, 4);
    put(body_, n, 8);
    body_.append(static_cast<const char*>(data), n);
    ++count_;
  }
  std::string body_;
  uint32_t count_ = 0;
};

// Both build entries fill this by position, so a new or moved field must be matched in both lists.
struct BuildArgs {
  const char* target;
  const char* request_type;
  const char* onnx_paths;  // one path, or '#'-separated for the shape-range build
  const char* vexa_path;
  const char* dump_dir;
  const char* means;
  const char* stds;
  const char* orders;
  const char* optimize_options;
  const char* shape_range;  // null for the fixed-shape build
  int verbose_level;
  const char* external_data_dir;
  const char* model_type;
};

int build(const BuildArgs& a, bool ranges) {
  // Null pointers are refused before any text is read. The order of the checks also decides which
  // status is returned when several arguments are wrong.
  for (const char* s : {a.target, a.request_type, a.onnx_paths, a.vexa_path, a.dump_dir, a.means, a.stds,
                        a.orders, a.optimize_options, a.external_data_dir, a.model_type})
    if (!s) return VEXAC_MISSING_ARGUMENT;
  if (ranges && !a.shape_range) return VEXAC_MISSING_ARGUMENT;

  if (!normalize_ok(a.means, true) || !normalize_ok(a.stds, true) || !normalize_ok(a.orders, false))
    return VEXAC_BAD_NORMALIZE;
  if (ranges && !shape_range_ok(a.shape_range)) return VEXAC_BAD_SHAPE_RANGE;

  std::vector<std::string> models;
  std::vector<std::string_view> paths;
  // Only the shape-range build splits the paths; in the fixed-shape build a '#' is an ordinary
  // character of the file name.
  if (ranges)
    paths = split(a.onnx_paths, '#');
  else
    paths.push_back(a.onnx_paths);
  // All models are read into memory before the output is touched, so an unreadable one leaves an
  // existing output file in place. A trailing '#' yields an empty path, which read_model refuses.
  for (std::string_view p : paths) {
    models.emplace_back();
    if (!read_model(p, models.back())) return VEXAC_UNREADABLE_MODEL;
  }
  if (a.vexa_path[0] == '\0') return VEXAC_UNWRITABLE_OUTPUT;

  Container c;
  c.text("TRGT", a.target);
  c.text("RQTY", a.request_type);
  c.text("DUMP", a.dump_dir);
  c.text("MEAN", a.means);
  c.text("STDS", a.stds);
  c.text("ORDR", a.orders);
  c.text("OPTS", a.optimize_options);
  if (ranges) c.text("RANG", a.shape_range);
  c.int32("VERB", a.verbose_level);
  c.text("EXTD", a.external_data_dir);
  c.text("MTYP", a.model_type);
  // Each model gets its own section under the same tag, in the order of the given paths.
  for (const std::string& m : models) c.text("ONNX", m);
  return c.write(a.vexa_path, ranges ? 2 : 1);
}

#ifndef VEXAC_WITHOUT_SPARSE_QUERY
// One element of a described array as a zero test, by numpy type number.
bool element_is_zero(const char* p, int dtype) {
  // The argument supplies the type to load as well as the zero to compare with, and memcpy allows
  // for unaligned elements. Negative zero equals zero for float and double, so only half needs a
  // bit mask.
  auto load = [p](auto zero) {
    decltype(zero) v;
    std::memcpy(&v, p, sizeof v);
    return v == zero;
  };
  switch (dtype) {
    case norbix::kI8: return load(int8_t{0});
    case norbix::kU8: return load(uint8_t{0});
    case norbix::kI16: return load(int16_t{0});
    case norbix::kI32: return load(int32_t{0});
    case norbix::kI64: return load(int64_t{0});
    case norbix::kF32: return load(0.0f);
    case norbix::kF64: return load(0.0);
    case norbix::kF16: {  // +0 and -0
      uint16_t bits;
      std::memcpy(&bits, p, 2);
      return (bits & 0x7fff) == 0;
    }
    default: return false;
  }
}

// This list must stay the same as the cases of element_is_zero, where an unlisted type would count
// as nonzero throughout.
bool known_dtype(int dtype) {
  switch (dtype) {
    case norbix::kI8: case norbix::kU8: case norbix::kI16: case norbix::kI32: case norbix::kI64:
    case norbix::kF32: case norbix::kF64: case norbix::kF16:
      return true;
    default: return false;
  }
}
#endif

}  // namespace

extern "C" {

int VEXACompiler_build(const char* target, const char* request_type, const char* onnx_path,
                       const char* vexa_path, const char* dump_dir, const char* channel_means,
                       const char* channel_stds, const char* channel_orders,
                       const char* optimize_options, int verbose_level,
                       const char* external_data_dir, const char* model_type) {
  return build({target, request_type, onnx_path, vexa_path, dump_dir, channel_means, channel_stds,
                channel_orders, optimize_options, nullptr, verbose_level, external_data_dir, model_type},
               false);
}

int VEXACompiler_build_dynshape(const char* target, const char* request_type,
                                const char* onnx_paths, const char* vexa_path,
                                const char* dump_dir, const char* channel_means,
                                const char* channel_stds, const char* channel_orders,
                                const char* optimize_options, const char* shape_range,
                                int verbose_level, const char* external_data_dir,
                                const char* model_type) {
  return build({target, request_type, onnx_paths, vexa_path, dump_dir, channel_means, channel_stds,
                channel_orders, optimize_options, shape_range, verbose_level, external_data_dir, model_type},
               true);
}

bool ifNeedInsertTransposeForBatchConv(const char* target, const char* conv_dtype,
                                       const int* input_shape, const int* output_shape,
                                       int group, const int* kernel_size, const int* strides,
                                       const int* dilations, const int* pads) {
  if (!target || !conv_dtype || !input_shape || !output_shape || !kernel_size || !strides || !dilations ||
      !pads)
    return false;
  const int* in = input_shape;
  const int* out = output_shape;
  // The two shapes are read up to index 3, so each needs four entries. Input {8, 64, 1, 1} to
  // output {8, 128, 1, 1} with a plain 1x1 kernel answers true; a batch of 1 answers false.
  bool batched = in[0] > 1 && out[0] == in[0];
  bool unit_spatial = in[2] == 1 && in[3] == 1 && out[2] == 1 && out[3] == 1;
  bool pointwise = kernel_size[0] == 1 && kernel_size[1] == 1 && strides[0] == 1 && strides[1] == 1 &&
                   dilations[0] == 1 && dilations[1] == 1 && pads[0] == 0 && pads[1] == 0 && pads[2] == 0 &&
                   pads[3] == 0 && group == 1;
  return batched && unit_spatial && pointwise;
}

#ifndef VEXAC_WITHOUT_SPARSE_QUERY
int checkConvWeightSparseType(const char* target, const char* request_type, ArrayC weight, int group) {
  if (!target || !request_type || !weight.ptr || weight.ndim != 4 || !known_dtype(weight.dtype)) return -1;
  int64_t count = 1;
  for (int i = 0; i < 4; ++i) {
    if (weight.shape[i] < 1) return -1;
    count *= weight.shape[i];  // below 2^62: both factors are below 2^31
    if (count > INT32_MAX) return -1;
  }
  if (count != weight.size || group < 1 || weight.shape[0] % group != 0) return -1;

  const int64_t row = int64_t{weight.shape[1]} * weight.shape[2] * weight.shape[3];
  // Each index of axis 0 must divide into whole groups of four: 16 x 1 x 1 does, while 3 x 3 x 3 =
  // 27 does not and answers 0.
  if (row % 4 != 0) return 0;
  const char* base = static_cast<const char*>(weight.ptr);
  for (int m = 0; m < weight.shape[0]; ++m) {
    // Counting restarts for each index of axis 0, so no group of four spans two of them.
    int64_t k = 0, zeros = 0;
    for (int c = 0; c < weight.shape[1]; ++c)
      for (int h = 0; h < weight.shape[2]; ++h)
        for (int w = 0; w < weight.shape[3]; ++w) {
          const char* p = base + int64_t{m} * weight.strides[0] + int64_t{c} * weight.strides[1] +
                          int64_t{h} * weight.strides[2] + int64_t{w} * weight.strides[3];
          zeros += element_is_zero(p, weight.dtype);
          if (++k % 4 == 0) {
            // Every four consecutive elements, with the last axis moving fastest, need at least
            // two zeros: 0, 5, 0, 7 passes, while 0, 5, 6, 7 settles the answer as 0.
            if (zeros < 2) return 0;
            zeros = 0;
          }
        }
  }
  return 1;
}
#endif

}  // extern "C"
