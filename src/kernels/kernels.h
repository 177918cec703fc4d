// The hot kernels of the decoder behind one table of function pointers.
//
// Every kernel has a plain C++ reference version, written for clarity and
// checked by the unit tests against the decoding rules, and may have fast
// versions for a processor level (SSE2, AVX2) that give exactly the
// reference's result for every input, checked against it by the kernel test
// (tests/unit/kernels_test.cpp). All versions are compiled in every build;
// the table the decoder uses, Kernels (driver/global.h), is filled before
// main from the processor's features and is read-only afterwards.
//
// Adding a kernel:
//   1. add a member to Kernel_Table below (a function pointer, with a
//      comment saying what it computes and which inputs it accepts);
//   2. write the reference version in kernels/reference.cpp and set the
//      member in Fill_Reference_Kernels;
//   3. write fast versions where they pay, in kernels/x86_sse2.cpp (baseline
//      x86-64, no flags) or kernels/x86_avx2.cpp (compiled with -mavx2: keep
//      everything there in its anonymous namespace), and set the
//      member in that file's Fill_ function; a level without its own version
//      keeps the one of the level below;
//   4. add a case to the table of kernels_test.cpp (it refuses to compile
//      while a member has no case) and, if useful, to bench/kernel_bench.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// Processor levels, each including the ones before it.
enum class Cpu_Level { Reference = 0, SSE2 = 1, AVX2 = 2 };
constexpr int CPU_LEVEL_COUNT = 3;

// Motion-compensated prediction of one block of `height` rows, W = 16 or 8
// samples wide. s points at the block's first reference sample, s_interp is
// the distance to the sample below it for vertical half-sample
// interpolation, s_step and d_step the distances of successive rows. With a
// half-sample horizontal offset W + 1 columns are read, with a vertical one
// also the samples s_interp beyond each row. Store variants write the
// prediction, average variants the rounded mean (d + p + 1) / 2 with d.
using Predict_Kernel = void (*)(const unsigned char *s, std::ptrdiff_t s_interp,
                                std::ptrdiff_t s_step, unsigned char *d, std::ptrdiff_t d_step,
                                int height);

// The same prediction of a block 8 samples wide in two planes of one size
// (the two chrominance planes): from s0 into d0 and from s1 into d1, with
// the strides, reads and writes of a Predict_Kernel in each.
using Predict_Pair_Kernel = void (*)(const unsigned char *s0, const unsigned char *s1, std::ptrdiff_t s_interp,
                                     std::ptrdiff_t s_step, unsigned char *d0, unsigned char *d1,
                                     std::ptrdiff_t d_step, int height);

// Index of a prediction kernel: half-sample offsets xh, yh (0 or 1), store
// (0) or average (1).
constexpr int Predict_Index(int xh, int yh, int average) { return xh + 2 * yh + 4 * average; }

// RGB conversion constants of one matrix (see storergb.cpp).
struct Rgb_Coefficients {
  int crv, cbu, cgu, cgv;
};

struct Kernel_Table {
  // 8x8 fixed-point inverse DCT in place, raster order, any 16-bit input;
  // results saturated to -256..255.
  void (*idct)(short *block);
  // dst[i][j] = saturate(dst[i][j] + block[8 * i + j]) over 8 rows `stride`
  // apart, for any 16-bit block values.
  void (*add_block)(const short *block, unsigned char *dst, std::ptrdiff_t stride);
  // dst[i][j] = saturate(block[8 * i + j] + 128): an intra block, whose
  // level offset of 128 is added here.
  void (*put_block)(const short *block, unsigned char *dst, std::ptrdiff_t stride);
  // Zeroes one 64-coefficient block (16-byte aligned).
  void (*clear_block)(short *block);
  // Zeroes `count` (0..12) consecutive blocks of 64 coefficients (16-byte aligned).
  void (*clear_blocks)(short *blocks, int count);
  // Saturation and mismatch control of 64 coefficients: each limited to
  // -2048..2047, then the last one's lowest bit toggled if their sum is
  // even.
  void (*saturate_block)(short *block);
  // The reconstruction of one block into the picture, [mismatch][add]:
  // saturate_block (with mismatch 1), idct, then put_block (add 0: an
  // intra block) or add_block (add 1) to dst, 8 rows `stride` apart. The
  // block is left as those leave it.
  void (*reconstruct[2][2])(short *block, unsigned char *dst, std::ptrdiff_t stride);

  // [0] width 16, [1] width 8; by Predict_Index.
  Predict_Kernel predict[2][8];
  // width 8 in two planes at once; by Predict_Index.
  Predict_Pair_Kernel predict_pair[8];

  // One row of the vertical 6-tap chroma filter: d[x] = saturate((sum over
  // k of c[k] * r[k][x] + 128) >> 8) for x < w. Coefficients in -256..255.
  // In this and the next three the destination does not overlap the input.
  void (*chroma_filter_rows)(const unsigned char *const r[6], const short c[6], unsigned char *d,
                             int w);
  // One row of 4:2:2 chroma to full width (2 * w samples), MPEG-2 and MPEG-1
  // filters; p points at the row's first sample, the row padded with three
  // repeated edge samples on either side.
  void (*chroma_row_mpeg2)(const unsigned char *p, unsigned char *d, int w);
  void (*chroma_row_mpeg1)(const unsigned char *p, unsigned char *d, int w);
  // n pixels of full-resolution Y'CbCr to 3 bytes each: R, G, B, or with
  // bgr set B, G, R (Targa).
  void (*rgb_row)(const unsigned char *y, const unsigned char *u, const unsigned char *v,
                  unsigned char *out, int n, const Rgb_Coefficients &c, bool bgr);

  // The start-code prefixes 00 00 01 in p[0 .. n): base + x for every x
  // (2 <= x < n) with p[x - 2] = p[x - 1] = 0 and p[x] = 1, stored in out
  // in increasing order, at most `room` of them; returns how many. Reads no
  // byte outside p[0 .. n).
  size_t (*find_start_codes)(const unsigned char *p, size_t n, int64_t base, int64_t *out,
                             size_t room);
};

// Whether this processor runs the code of `level`.
bool Cpu_Supports(Cpu_Level level);
// The highest level this processor runs.
Cpu_Level Best_Cpu_Level();
// "reference", "sse2", "avx2".
const char *Cpu_Level_Name(Cpu_Level level);
// The table of a level: for each kernel the version of the highest level at
// or below `level` that has one. Callable for any level; only run its
// kernels where Cpu_Supports(level).
Kernel_Table Kernel_Table_For(Cpu_Level level);
