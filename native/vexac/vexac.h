// The model compiler library: the C entry points the compiler binding calls.
//
// What it does is described in README.md beside this file: the checks made
// on the arguments, the return codes, the model file it writes and the rules
// by which it answers the two convolution queries.
#pragma once

// The array descriptor (ArrayC, 184 bytes, passed by value here) is the one
// the numeric library reads too.
#include "../norbix/array_c.h"

extern "C" {

// Return codes of the two builds (0 is success).
enum {
  VEXAC_OK = 0,
  VEXAC_UNREADABLE_MODEL = -1,
  VEXAC_UNWRITABLE_OUTPUT = -2,
  VEXAC_BAD_NORMALIZE = -3,
  VEXAC_BAD_SHAPE_RANGE = -4,
  VEXAC_MISSING_ARGUMENT = -5,
};

int VEXACompiler_build(const char* target, const char* request_type, const char* onnx_path,
                       const char* vexa_path, const char* dump_dir, const char* channel_means,
                       const char* channel_stds, const char* channel_orders,
                       const char* optimize_options, int verbose_level,
                       const char* external_data_dir, const char* model_type);

int VEXACompiler_build_dynshape(const char* target, const char* request_type,
                                const char* onnx_paths, const char* vexa_path,
                                const char* dump_dir, const char* channel_means,
                                const char* channel_stds, const char* channel_orders,
                                const char* optimize_options, const char* shape_range,
                                int verbose_level, const char* external_data_dir,
                                const char* model_type);

bool ifNeedInsertTransposeForBatchConv(const char* target, const char* conv_dtype,
                                       const int* input_shape, const int* output_shape,
                                       int group, const int* kernel_size, const int* strides,
                                       const int* dilations, const int* pads);

#ifndef VEXAC_WITHOUT_SPARSE_QUERY
int checkConvWeightSparseType(const char* target, const char* request_type, ArrayC weight,
                              int group);
#endif

}  // extern "C"
