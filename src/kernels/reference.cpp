// Reference versions of the kernels: plain C++, one sample at a time, the
// arithmetic written as the decoding rules state it.
#include <cstdint>
#include <cstring>

#include "kernels/kernels_internal.h"

namespace {

unsigned char saturate(int v) { return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ---------------------------------------------------------------------------
// Inverse DCT: Chen-Wang butterflies with 11-bit cosine multipliers, one
// row and then one column at a time.
//
// All arithmetic is 32-bit with wrap-around (unsigned), so that the overflow
// of extreme blocks is well defined; right shifts are arithmetic. Row
// results keep their low 16 bits; column results are saturated to
// -256..255.

constexpr uint32_t W1 = 2841;  // 2048 * sqrt(2) * cos(1 * pi / 16)
constexpr uint32_t W2 = 2676;  // 2048 * sqrt(2) * cos(2 * pi / 16)
constexpr uint32_t W3 = 2408;  // 2048 * sqrt(2) * cos(3 * pi / 16)
constexpr uint32_t W5 = 1609;  // 2048 * sqrt(2) * cos(5 * pi / 16)
constexpr uint32_t W6 = 1108;  // 2048 * sqrt(2) * cos(6 * pi / 16)
constexpr uint32_t W7 = 565;   // 2048 * sqrt(2) * cos(7 * pi / 16)

// Arithmetic shift right of a wrapped 32-bit value.
inline uint32_t sra(uint32_t v, int n) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> n); }

// Low 16 bits as a signed sample.
inline short low16(uint32_t v) { return static_cast<short>(static_cast<uint16_t>(v)); }

// A column result shifted and saturated to -256..255.
inline short column_result(uint32_t v, int n) {
  int32_t i = static_cast<int32_t>(v) >> n;
  return static_cast<short>(i < -256 ? -256 : (i > 255 ? 255 : i));
}

inline uint32_t u(short v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// One row: result is 16*sqrt(2) times the 1-D inverse DCT (8 * DC for a
// row holding only its DC term).
void idct_row(short *blk) {
  uint32_t x0, x1, x2, x3, x4, x5, x6, x7, x8;

  x1 = u(blk[4]) << 11;
  x2 = u(blk[6]);
  x3 = u(blk[2]);
  x4 = u(blk[1]);
  x5 = u(blk[7]);
  x6 = u(blk[5]);
  x7 = u(blk[3]);
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    short dc = low16(u(blk[0]) << 3);
    for (int i = 0; i < 8; i++) blk[i] = dc;
    return;
  }
  x0 = (u(blk[0]) << 11) + 128;

  // first stage
  x8 = W7 * (x4 + x5);
  x4 = x8 + (W1 - W7) * x4;
  x5 = x8 - (W1 + W7) * x5;
  x8 = W3 * (x6 + x7);
  x6 = x8 - (W3 - W5) * x6;
  x7 = x8 - (W3 + W5) * x7;

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2);
  x2 = x1 - (W2 + W6) * x2;
  x3 = x1 + (W2 - W6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = sra(181 * (x4 + x5) + 128, 8);
  x4 = sra(181 * (x4 - x5) + 128, 8);

  // fourth stage
  blk[0] = low16(sra(x7 + x1, 8));
  blk[1] = low16(sra(x3 + x2, 8));
  blk[2] = low16(sra(x0 + x4, 8));
  blk[3] = low16(sra(x8 + x6, 8));
  blk[4] = low16(sra(x8 - x6, 8));
  blk[5] = low16(sra(x0 - x4, 8));
  blk[6] = low16(sra(x3 - x2, 8));
  blk[7] = low16(sra(x7 - x1, 8));
}

// One column (elements 8 apart): removes the row pass's scale, rounds and
// saturates to -256..255.
void idct_column(short *blk) {
  uint32_t x0, x1, x2, x3, x4, x5, x6, x7, x8;

  x1 = u(blk[8 * 4]) << 8;
  x2 = u(blk[8 * 6]);
  x3 = u(blk[8 * 2]);
  x4 = u(blk[8 * 1]);
  x5 = u(blk[8 * 7]);
  x6 = u(blk[8 * 5]);
  x7 = u(blk[8 * 3]);
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    short v = column_result(u(blk[0]) + 32, 6);
    for (int i = 0; i < 8; i++) blk[8 * i] = v;
    return;
  }
  x0 = (u(blk[0]) << 8) + 8192;

  // first stage
  x8 = W7 * (x4 + x5) + 4;
  x4 = sra(x8 + (W1 - W7) * x4, 3);
  x5 = sra(x8 - (W1 + W7) * x5, 3);
  x8 = W3 * (x6 + x7) + 4;
  x6 = sra(x8 - (W3 - W5) * x6, 3);
  x7 = sra(x8 - (W3 + W5) * x7, 3);

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2) + 4;
  x2 = sra(x1 - (W2 + W6) * x2, 3);
  x3 = sra(x1 + (W2 - W6) * x3, 3);
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = sra(181 * (x4 + x5) + 128, 8);
  x4 = sra(181 * (x4 - x5) + 128, 8);

  // fourth stage
  blk[8 * 0] = column_result(x7 + x1, 14);
  blk[8 * 1] = column_result(x3 + x2, 14);
  blk[8 * 2] = column_result(x0 + x4, 14);
  blk[8 * 3] = column_result(x8 + x6, 14);
  blk[8 * 4] = column_result(x8 - x6, 14);
  blk[8 * 5] = column_result(x0 - x4, 14);
  blk[8 * 6] = column_result(x3 - x2, 14);
  blk[8 * 7] = column_result(x7 - x1, 14);
}

void idct(short *block) {
  for (int i = 0; i < 8; i++) idct_row(block + 8 * i);
  for (int i = 0; i < 8; i++) idct_column(block + i);
}

// ---------------------------------------------------------------------------
// Blocks

void add_block(const short *block, unsigned char *dst, std::ptrdiff_t stride) {
  for (int i = 0; i < 8; i++, block += 8, dst += stride)
    for (int j = 0; j < 8; j++) dst[j] = saturate(dst[j] + block[j]);
}

void put_block(const short *block, unsigned char *dst, std::ptrdiff_t stride) {
  for (int i = 0; i < 8; i++, block += 8, dst += stride)
    for (int j = 0; j < 8; j++) dst[j] = saturate(block[j] + 128);
}

void clear_block(short *block) { std::memset(block, 0, 64 * sizeof *block); }

void clear_blocks(short *blocks, int count) {
  for (int i = 0; i < count; i++) clear_block(blocks + 64 * i);
}

void saturate_block(short *block) {
  int sum = 0;
  for (int i = 0; i < 64; i++) {
    const short v = block[i] > 2047 ? short(2047) : (block[i] < -2048 ? short(-2048) : block[i]);
    block[i] = v;
    sum += v;
  }
  if ((sum & 1) == 0) block[63] ^= 1;
}

// ---------------------------------------------------------------------------
// Prediction: half-sample interpolation, rounded up, then optionally the
// rounded mean with the destination.

// the kernel of width W, half-sample case (XH, YH), averaging or not
template <int W, int XH, int YH, bool AVG>
struct Predict {
  static void run(const unsigned char *s, std::ptrdiff_t s_interp, std::ptrdiff_t s_step, unsigned char *d,
                  std::ptrdiff_t d_step, int height) {
    for (int j = 0; j < height; j++, s += s_step, d += d_step) {
      const unsigned char *s1 = s + s_interp;
      for (int i = 0; i < W; i++) {
        unsigned int p;
        if constexpr (!XH && !YH)
          p = s[i];
        else if constexpr (XH && !YH)
          p = (s[i] + s[i + 1] + 1u) >> 1;
        else if constexpr (!XH && YH)
          p = (s[i] + s1[i] + 1u) >> 1;
        else
          p = (s[i] + s[i + 1] + s1[i] + s1[i + 1] + 2u) >> 2;
        if constexpr (AVG) p = (d[i] + p + 1u) >> 1;
        d[i] = static_cast<unsigned char>(p);
      }
    }
  }
};

// the same in two planes: the kernel of width 8 on each
template <int XH, int YH, bool AVG>
struct Predict_Pair {
  static void run(const unsigned char *s0, const unsigned char *s1, std::ptrdiff_t s_interp, std::ptrdiff_t s_step,
                  unsigned char *d0, unsigned char *d1, std::ptrdiff_t d_step, int height) {
    Predict<8, XH, YH, AVG>::run(s0, s_interp, s_step, d0, d_step, height);
    Predict<8, XH, YH, AVG>::run(s1, s_interp, s_step, d1, d_step, height);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Chroma interpolation and colour conversion

void Reference_Chroma_Filter_Rows(const unsigned char *const r[6], const short c[6], unsigned char *d, int w) {
  for (int x = 0; x < w; x++) {
    int sum = 0;
    for (int k = 0; k < 6; k++) sum += c[k] * r[k][x];
    d[x] = saturate((sum + 128) >> 8);
  }
}

void Reference_Chroma_Row_MPEG2(const unsigned char *p, unsigned char *d, int w) {
  for (int i = 0; i < w; i++) {
    d[2 * i] = p[i];
    const int sum = 21 * (p[i - 2] + p[i + 3]) - 52 * (p[i - 1] + p[i + 2]) + 159 * (p[i] + p[i + 1]);
    d[2 * i + 1] = saturate((sum + 128) >> 8);
  }
}

void Reference_Chroma_Row_MPEG1(const unsigned char *p, unsigned char *d, int w) {
  for (int i = 0; i < w; i++) {
    const int even = 5 * p[i - 3] - 21 * p[i - 2] + 70 * p[i - 1] + 228 * p[i] - 37 * p[i + 1] + 11 * p[i + 2];
    const int odd = 5 * p[i + 3] - 21 * p[i + 2] + 70 * p[i + 1] + 228 * p[i] - 37 * p[i - 1] + 11 * p[i - 2];
    d[2 * i] = saturate((even + 128) >> 8);
    d[2 * i + 1] = saturate((odd + 128) >> 8);
  }
}

// 16.16 fixed point; the blue rounding constant is 32786, as it always was.
void Reference_RGB_Row(const unsigned char *py, const unsigned char *pu, const unsigned char *pv, unsigned char *out, int n,
             const Rgb_Coefficients &c, bool bgr) {
  for (int j = 0; j < n; j++, out += 3) {
    const int y = 76309 * (py[j] - 16);
    const int u = pu[j] - 128, v = pv[j] - 128;
    const unsigned char r = saturate((y + c.crv * v + 32768) >> 16);
    const unsigned char g = saturate((y - c.cgu * u - c.cgv * v + 32768) >> 16);
    const unsigned char b = saturate((y + c.cbu * u + 32786) >> 16);
    out[0] = bgr ? b : r;
    out[1] = g;
    out[2] = bgr ? r : b;
  }
}

size_t Reference_Find_Start_Codes(const unsigned char *p, size_t n, int64_t base, int64_t *out,
                                  size_t room) {
  size_t found = 0;
  for (size_t x = 2; x < n && found < room; ++x) {
    if (p[x] == 1 && p[x - 1] == 0 && p[x - 2] == 0) out[found++] = base + static_cast<int64_t>(x);
  }
  return found;
}

void Fill_Reference_Kernels(Kernel_Table &t) {
  t.idct = idct;
  Fill_Reconstruct<Reconstruct_Steps<saturate_block, idct, add_block, put_block>::R>(t.reconstruct);
  t.add_block = add_block;
  t.put_block = put_block;
  t.clear_block = clear_block;
  t.clear_blocks = clear_blocks;
  t.saturate_block = saturate_block;
  Fill_Predict<Predict, 16>(t.predict[0]);
  Fill_Predict<Predict, 8>(t.predict[1]);
  Fill_Predict_Pair<Predict_Pair>(t.predict_pair);
  t.chroma_filter_rows = Reference_Chroma_Filter_Rows;
  t.chroma_row_mpeg2 = Reference_Chroma_Row_MPEG2;
  t.chroma_row_mpeg1 = Reference_Chroma_Row_MPEG1;
  t.rgb_row = Reference_RGB_Row;
  t.find_start_codes = Reference_Find_Start_Codes;
}
