// Fast fixed-point 8x8 inverse DCT (Chen-Wang butterflies, 11-bit cosine
// multipliers), in place on a block of 16-bit values in raster order.
//
// Fast_IDCT_Scalar is the transform written one row and one column at a
// time. Fast_IDCT gives exactly its results for every block, computed by
// the widest vector code this processor runs (AVX2 or SSE2 on x86, chosen
// by Initialize_Fast_IDCT; the scalar code elsewhere).
//
// All arithmetic is 32-bit with wrap-around, so that the overflow of
// extreme blocks is well defined: the scalar code uses unsigned values, the
// vector code wrapping lane instructions. Right shifts are arithmetic. Row
// results keep their low 16 bits; column results are saturated to
// -256..255.
//
// How the vector code gets the same values. Within one pass every value up
// to the 181/256 butterflies is a sum of input products, and 32-bit wrapping
// arithmetic is exact modulo 2^32, so the multiplications by the cosine
// factors can be regrouped freely: W7*(x4+x5) + (W1-W7)*x4 is W1*x4 + W7*x5.
// Each such pair of products is one multiply-add of two 16-bit inputs (a
// sum of two 16x16-bit products, which cannot overflow 32 bits with these
// factors). The 181 butterflies and the shifts are done as in the scalar
// code, with 32-bit wrapping multiplies. A row or column holding only its
// first coefficient takes no shortcut in the vector code: the full path
// gives the same value there ((d << 11) + 128 >> 8 is d << 3, and
// (d << 8) + 8192 >> 14 is (d + 32) >> 6).
#include <cstdint>
#include <cstring>

#include "idct/idct.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define IDCT_X86 1
#include <immintrin.h>
#else
#define IDCT_X86 0
#endif

namespace {

constexpr int W1 = 2841;  // 2048 * sqrt(2) * cos(1 * pi / 16)
constexpr int W2 = 2676;  // 2048 * sqrt(2) * cos(2 * pi / 16)
constexpr int W3 = 2408;  // 2048 * sqrt(2) * cos(3 * pi / 16)
constexpr int W5 = 1609;  // 2048 * sqrt(2) * cos(5 * pi / 16)
constexpr int W6 = 1108;  // 2048 * sqrt(2) * cos(6 * pi / 16)
constexpr int W7 = 565;   // 2048 * sqrt(2) * cos(7 * pi / 16)

// Saturation table: iclp[i] is i limited to -256..255 for i in -512..511.
short iclip[1024];
short *const iclp = iclip + 512;

// ---------------------------------------------------------------------------
// Scalar transform.

// Arithmetic shift right of a wrapped 32-bit value.
inline uint32_t sra(uint32_t v, int n) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> n); }

// Low 16 bits as a signed sample.
inline short low16(uint32_t v) { return static_cast<short>(static_cast<uint16_t>(v)); }

// Table look-up of a column result; indices beyond the table saturate like
// its edges (only extreme blocks get there).
inline short clip_index(uint32_t v, int n) {
  int32_t i = static_cast<int32_t>(v) >> n;
  i = i < -512 ? -512 : i;
  i = i > 511 ? 511 : i;
  return iclp[i];
}

inline uint32_t u(short v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

constexpr uint32_t U1 = W1, U2 = W2, U3 = W3, U5 = W5, U6 = W6, U7 = W7;

// One row: result is 16*sqrt(2) times the 1-D inverse DCT (8 * DC for a
// row holding only its DC term).
inline void idctrow(short *blk) {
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
  x8 = U7 * (x4 + x5);
  x4 = x8 + (U1 - U7) * x4;
  x5 = x8 - (U1 + U7) * x5;
  x8 = U3 * (x6 + x7);
  x6 = x8 - (U3 - U5) * x6;
  x7 = x8 - (U3 + U5) * x7;

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = U6 * (x3 + x2);
  x2 = x1 - (U2 + U6) * x2;
  x3 = x1 + (U2 - U6) * x3;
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
inline void idctcol(short *blk) {
  uint32_t x0, x1, x2, x3, x4, x5, x6, x7, x8;

  x1 = u(blk[8 * 4]) << 8;
  x2 = u(blk[8 * 6]);
  x3 = u(blk[8 * 2]);
  x4 = u(blk[8 * 1]);
  x5 = u(blk[8 * 7]);
  x6 = u(blk[8 * 5]);
  x7 = u(blk[8 * 3]);
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    short v = clip_index(u(blk[0]) + 32, 6);
    for (int i = 0; i < 8; i++) blk[8 * i] = v;
    return;
  }
  x0 = (u(blk[0]) << 8) + 8192;

  // first stage
  x8 = U7 * (x4 + x5) + 4;
  x4 = sra(x8 + (U1 - U7) * x4, 3);
  x5 = sra(x8 - (U1 + U7) * x5, 3);
  x8 = U3 * (x6 + x7) + 4;
  x6 = sra(x8 - (U3 - U5) * x6, 3);
  x7 = sra(x8 - (U3 + U5) * x7, 3);

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = U6 * (x3 + x2) + 4;
  x2 = sra(x1 - (U2 + U6) * x2, 3);
  x3 = sra(x1 + (U2 - U6) * x3, 3);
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
  blk[8 * 0] = clip_index(x7 + x1, 14);
  blk[8 * 1] = clip_index(x3 + x2, 14);
  blk[8 * 2] = clip_index(x0 + x4, 14);
  blk[8 * 3] = clip_index(x8 + x6, 14);
  blk[8 * 4] = clip_index(x8 - x6, 14);
  blk[8 * 5] = clip_index(x0 - x4, 14);
  blk[8 * 6] = clip_index(x3 - x2, 14);
  blk[8 * 7] = clip_index(x7 - x1, 14);
}

// A block whose only non-zero coefficient is the DC one (very common) comes
// out flat: the row shortcut turns row 0 into the low 16 bits of DC << 3 and
// leaves the other rows zero, so every column takes the column shortcut on
// that value.
inline short dc_only_value(short dc) {
  int d = low16(u(dc) << 3);
  int v = (d + 32) >> 6;
  return static_cast<short>(v < -256 ? -256 : (v > 255 ? 255 : v));
}

inline bool is_dc_only(const short *block) {
  int any = 0;
  for (int i = 1; i < 64; i++) any |= block[i];
  return any == 0;
}

void scalar_kernel(short *block) {
  if (is_dc_only(block)) {
    const short v = dc_only_value(block[0]);
    for (int i = 0; i < 64; i++) block[i] = v;
    return;
  }
  Fast_IDCT_Scalar(block);
}

// ---------------------------------------------------------------------------
// Vector transforms (x86).
//
// Layout. The row pass runs with one block row per 32-bit lane, the column
// pass with one block column per lane. Each pass reads its inputs as four
// vectors of 16-bit pairs, lane by lane the pairs (b0, b4), (b1, b7),
// (b2, b6), (b5, b3) of its row or column, so that each value of the first
// two stages is one multiply-add of a pair with a pair of factors.

#if IDCT_X86

// Two 16-bit factors in each 32-bit lane, lo in the low half.
constexpr int factors(int lo, int hi) {
  return static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu));
}

constexpr int F_ROW_SUM = factors(2048, 2048), F_ROW_DIFF = factors(2048, -2048);
constexpr int F_COL_SUM = factors(256, 256), F_COL_DIFF = factors(256, -256);
constexpr int F_17A = factors(W1, W7), F_17B = factors(W7, -W1);
constexpr int F_26A = factors(W2, W6), F_26B = factors(W6, -W2);
constexpr int F_53A = factors(W5, W3), F_53B = factors(W3, -W5);

#define SSE2_INLINE [[gnu::always_inline]] inline

// ----- SSE2: four lanes per vector, each pass done on two halves.

// 181 * v modulo 2^32 with shifts and adds: 181 = 4 * 5 * 9 + 1.
SSE2_INLINE __m128i sse2_mul181(__m128i v) {
  __m128i v5 = _mm_add_epi32(v, _mm_slli_epi32(v, 2));
  __m128i v45 = _mm_add_epi32(v5, _mm_slli_epi32(v5, 3));
  return _mm_add_epi32(_mm_slli_epi32(v45, 2), v);
}

SSE2_INLINE __m128i sse2_madd(__m128i pair, int f) { return _mm_madd_epi16(pair, _mm_set1_epi32(f)); }

// Eight vectors of eight 16-bit values, vector i holding line i of an 8x8
// array, to the pairs of the pass across the lines: lo[k] holds lines 0-3,
// hi[k] lines 4-7, lane by lane the k-th pair of elements of that line
// (pairs (0, 4), (1, 7), (2, 6), (5, 3)).
SSE2_INLINE void sse2_pairs(const __m128i r[8], __m128i lo[4], __m128i hi[4]) {
  for (int h = 0; h < 2; h++) {
    const __m128i *q = r + 4 * h;
    __m128i *p = h ? hi : lo;
    __m128i a0 = _mm_unpacklo_epi16(q[0], q[1]);  // elements 0-3 of lines 0, 1 interleaved
    __m128i a1 = _mm_unpackhi_epi16(q[0], q[1]);  // elements 4-7
    __m128i a2 = _mm_unpacklo_epi16(q[2], q[3]);
    __m128i a3 = _mm_unpackhi_epi16(q[2], q[3]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2);  // element 0 of lines 0-3, then element 1
    __m128i b1 = _mm_unpackhi_epi32(a0, a2);  // elements 2, 3
    __m128i b2 = _mm_unpacklo_epi32(a1, a3);  // elements 4, 5
    __m128i b3 = _mm_unpackhi_epi32(a1, a3);  // elements 6, 7
    p[0] = _mm_unpacklo_epi16(b0, b2);        // (0, 4)
    p[1] = _mm_unpackhi_epi16(b0, b3);        // (1, 7)
    p[2] = _mm_unpacklo_epi16(b1, b3);        // (2, 6)
    p[3] = _mm_unpackhi_epi16(b2, b1);        // (5, 3)
  }
}

// The row pass on four rows; o[j] gets output j of each row before its
// final shift.
SSE2_INLINE void sse2_rows(const __m128i p[4], __m128i o[8]) {
  const __m128i c128 = _mm_set1_epi32(128);
  __m128i x8 = _mm_add_epi32(sse2_madd(p[0], F_ROW_SUM), c128);
  __m128i x0 = _mm_add_epi32(sse2_madd(p[0], F_ROW_DIFF), c128);
  __m128i x4 = sse2_madd(p[1], F_17A);
  __m128i x5 = sse2_madd(p[1], F_17B);
  __m128i x3 = sse2_madd(p[2], F_26A);
  __m128i x2 = sse2_madd(p[2], F_26B);
  __m128i x6 = sse2_madd(p[3], F_53A);
  __m128i x7 = sse2_madd(p[3], F_53B);

  __m128i x1 = _mm_add_epi32(x4, x6);
  x4 = _mm_sub_epi32(x4, x6);
  x6 = _mm_add_epi32(x5, x7);
  x5 = _mm_sub_epi32(x5, x7);

  x7 = _mm_add_epi32(x8, x3);
  x8 = _mm_sub_epi32(x8, x3);
  x3 = _mm_add_epi32(x0, x2);
  x0 = _mm_sub_epi32(x0, x2);
  x2 = _mm_srai_epi32(_mm_add_epi32(sse2_mul181(_mm_add_epi32(x4, x5)), c128), 8);
  x4 = _mm_srai_epi32(_mm_add_epi32(sse2_mul181(_mm_sub_epi32(x4, x5)), c128), 8);

  o[0] = _mm_add_epi32(x7, x1);
  o[1] = _mm_add_epi32(x3, x2);
  o[2] = _mm_add_epi32(x0, x4);
  o[3] = _mm_add_epi32(x8, x6);
  o[4] = _mm_sub_epi32(x8, x6);
  o[5] = _mm_sub_epi32(x0, x4);
  o[6] = _mm_sub_epi32(x3, x2);
  o[7] = _mm_sub_epi32(x7, x1);
}

// The column pass on four columns; o[y] gets output y of each column,
// shifted, before saturation.
SSE2_INLINE void sse2_columns(const __m128i p[4], __m128i o[8]) {
  const __m128i c4 = _mm_set1_epi32(4), c128 = _mm_set1_epi32(128), c8192 = _mm_set1_epi32(8192);
  __m128i x8 = _mm_add_epi32(sse2_madd(p[0], F_COL_SUM), c8192);
  __m128i x0 = _mm_add_epi32(sse2_madd(p[0], F_COL_DIFF), c8192);
  __m128i x4 = _mm_srai_epi32(_mm_add_epi32(sse2_madd(p[1], F_17A), c4), 3);
  __m128i x5 = _mm_srai_epi32(_mm_add_epi32(sse2_madd(p[1], F_17B), c4), 3);
  __m128i x3 = _mm_srai_epi32(_mm_add_epi32(sse2_madd(p[2], F_26A), c4), 3);
  __m128i x2 = _mm_srai_epi32(_mm_add_epi32(sse2_madd(p[2], F_26B), c4), 3);
  __m128i x6 = _mm_srai_epi32(_mm_add_epi32(sse2_madd(p[3], F_53A), c4), 3);
  __m128i x7 = _mm_srai_epi32(_mm_add_epi32(sse2_madd(p[3], F_53B), c4), 3);

  __m128i x1 = _mm_add_epi32(x4, x6);
  x4 = _mm_sub_epi32(x4, x6);
  x6 = _mm_add_epi32(x5, x7);
  x5 = _mm_sub_epi32(x5, x7);

  x7 = _mm_add_epi32(x8, x3);
  x8 = _mm_sub_epi32(x8, x3);
  x3 = _mm_add_epi32(x0, x2);
  x0 = _mm_sub_epi32(x0, x2);
  x2 = _mm_srai_epi32(_mm_add_epi32(sse2_mul181(_mm_add_epi32(x4, x5)), c128), 8);
  x4 = _mm_srai_epi32(_mm_add_epi32(sse2_mul181(_mm_sub_epi32(x4, x5)), c128), 8);

  o[0] = _mm_srai_epi32(_mm_add_epi32(x7, x1), 14);
  o[1] = _mm_srai_epi32(_mm_add_epi32(x3, x2), 14);
  o[2] = _mm_srai_epi32(_mm_add_epi32(x0, x4), 14);
  o[3] = _mm_srai_epi32(_mm_add_epi32(x8, x6), 14);
  o[4] = _mm_srai_epi32(_mm_sub_epi32(x8, x6), 14);
  o[5] = _mm_srai_epi32(_mm_sub_epi32(x0, x4), 14);
  o[6] = _mm_srai_epi32(_mm_sub_epi32(x3, x2), 14);
  o[7] = _mm_srai_epi32(_mm_sub_epi32(x7, x1), 14);
}

// Low 16 bits of v >> 8, sign-extended.
SSE2_INLINE __m128i sse2_row_result(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 8), 16); }

void sse2_kernel(short *block) {
  __m128i *blk = reinterpret_cast<__m128i *>(block);
  __m128i r[8];
  for (int i = 0; i < 8; i++) r[i] = _mm_loadu_si128(blk + i);

  __m128i any = _mm_and_si128(r[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  for (int i = 1; i < 8; i++) any = _mm_or_si128(any, r[i]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
    const __m128i v = _mm_set1_epi16(dc_only_value(block[0]));
    for (int i = 0; i < 8; i++) _mm_storeu_si128(blk + i, v);
    return;
  }

  // rows: lanes are rows 0-3 (lo) and 4-7 (hi)
  __m128i lo[4], hi[4], olo[8], ohi[8];
  sse2_pairs(r, lo, hi);
  sse2_rows(lo, olo);
  sse2_rows(hi, ohi);

  // r[j] = column j of the row results
  for (int j = 0; j < 8; j++) r[j] = _mm_packs_epi32(sse2_row_result(olo[j]), sse2_row_result(ohi[j]));

  // columns: lanes are columns 0-3 (lo) and 4-7 (hi)
  sse2_pairs(r, lo, hi);
  sse2_columns(lo, olo);
  sse2_columns(hi, ohi);

  const __m128i low = _mm_set1_epi16(-256), high = _mm_set1_epi16(255);
  for (int y = 0; y < 8; y++) {
    __m128i v = _mm_packs_epi32(olo[y], ohi[y]);
    _mm_storeu_si128(blk + y, _mm_min_epi16(_mm_max_epi16(v, low), high));
  }
}

// ----- AVX2: eight lanes per vector, 128-bit halves side by side.
//
// The rows are loaded in the order 0, 4, 1, 7, 2, 6, 5, 3 (the pair order),
// rows 0 and 2 in the first vector, 4 and 6 in the second, 1 and 5, 7 and 3:
// after the in-half transposition the row pass's lanes hold rows 0, 4, 1, 7
// | 2, 6, 5, 3, so that each column of its results, gathered as 16-bit
// values, is already in pair order for the column pass.

#define AVX2_INLINE [[gnu::always_inline, gnu::target("avx2")]] inline
#define AVX2_FUNCTION [[gnu::target("avx2")]]

AVX2_INLINE __m256i avx2_madd(__m256i pair, int f) { return _mm256_madd_epi16(pair, _mm256_set1_epi32(f)); }

// Four vectors, each half holding the four 32-bit pairs of one line, to the
// four vectors of pairs with one line per lane (4x4 transposition of each
// half).
AVX2_INLINE void avx2_transpose(const __m256i y[4], __m256i p[4]) {
  __m256i t0 = _mm256_unpacklo_epi32(y[0], y[1]);
  __m256i t1 = _mm256_unpackhi_epi32(y[0], y[1]);
  __m256i t2 = _mm256_unpacklo_epi32(y[2], y[3]);
  __m256i t3 = _mm256_unpackhi_epi32(y[2], y[3]);
  p[0] = _mm256_unpacklo_epi64(t0, t2);
  p[1] = _mm256_unpackhi_epi64(t0, t2);
  p[2] = _mm256_unpacklo_epi64(t1, t3);
  p[3] = _mm256_unpackhi_epi64(t1, t3);
}

AVX2_INLINE __m256i avx2_two_rows(const short *block, int first, int second) {
  const __m128i *blk = reinterpret_cast<const __m128i *>(block);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(blk + first)),
                                 _mm_loadu_si128(blk + second), 1);
}

AVX2_FUNCTION void avx2_kernel(short *block) {
  __m256i y[4] = {avx2_two_rows(block, 0, 2), avx2_two_rows(block, 4, 6), avx2_two_rows(block, 1, 5),
                  avx2_two_rows(block, 7, 3)};

  // everything but the DC coefficient zero: a flat block
  const __m256i not_dc = _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
  __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(y[0], not_dc), y[1]),
                                _mm256_or_si256(y[2], y[3]));
  if (_mm256_testz_si256(any, any)) {
    const __m256i v = _mm256_set1_epi16(dc_only_value(block[0]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(block), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(block) + 1, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(block) + 2, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(block) + 3, v);
    return;
  }

  // each row's elements in pair order 0, 4, 1, 7, 2, 6, 5, 3
  const __m256i pair_order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 14, 15, 4, 5, 12, 13, 10, 11, 6, 7,  //
                                              0, 1, 8, 9, 2, 3, 14, 15, 4, 5, 12, 13, 10, 11, 6, 7);
  for (int i = 0; i < 4; i++) y[i] = _mm256_shuffle_epi8(y[i], pair_order);
  __m256i p[4];
  avx2_transpose(y, p);

  // rows (lanes: rows 0, 4, 1, 7 | 2, 6, 5, 3)
  const __m256i c128 = _mm256_set1_epi32(128);
  __m256i o[8];
  {
    __m256i x8 = _mm256_add_epi32(avx2_madd(p[0], F_ROW_SUM), c128);
    __m256i x0 = _mm256_add_epi32(avx2_madd(p[0], F_ROW_DIFF), c128);
    __m256i x4 = avx2_madd(p[1], F_17A);
    __m256i x5 = avx2_madd(p[1], F_17B);
    __m256i x3 = avx2_madd(p[2], F_26A);
    __m256i x2 = avx2_madd(p[2], F_26B);
    __m256i x6 = avx2_madd(p[3], F_53A);
    __m256i x7 = avx2_madd(p[3], F_53B);

    __m256i x1 = _mm256_add_epi32(x4, x6);
    x4 = _mm256_sub_epi32(x4, x6);
    x6 = _mm256_add_epi32(x5, x7);
    x5 = _mm256_sub_epi32(x5, x7);

    x7 = _mm256_add_epi32(x8, x3);
    x8 = _mm256_sub_epi32(x8, x3);
    x3 = _mm256_add_epi32(x0, x2);
    x0 = _mm256_sub_epi32(x0, x2);
    const __m256i c181 = _mm256_set1_epi32(181);
    x2 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(x4, x5), c181), c128), 8);
    x4 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(x4, x5), c181), c128), 8);

    o[0] = _mm256_add_epi32(x7, x1);
    o[1] = _mm256_add_epi32(x3, x2);
    o[2] = _mm256_add_epi32(x0, x4);
    o[3] = _mm256_add_epi32(x8, x6);
    o[4] = _mm256_sub_epi32(x8, x6);
    o[5] = _mm256_sub_epi32(x0, x4);
    o[6] = _mm256_sub_epi32(x3, x2);
    o[7] = _mm256_sub_epi32(x7, x1);
  }

  // Row results: bytes 1-2 of each lane are the low 16 bits of v >> 8.
  // Columns c and c + 4 go to the two halves of y[c], each half in pair
  // order of the rows.
  const __m256i to_low = _mm256_setr_epi8(1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                          1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i to_high = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 5, 6, 9, 10, 13, 14,  //
                                           -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 5, 6, 9, 10, 13, 14);
  for (int c = 0; c < 4; c++) {
    __m256i v = _mm256_or_si256(_mm256_shuffle_epi8(o[c], to_low), _mm256_shuffle_epi8(o[c + 4], to_high));
    y[c] = _mm256_permute4x64_epi64(v, 0xD8);
  }
  avx2_transpose(y, p);

  // columns (lanes: columns 0-7)
  {
    const __m256i c4 = _mm256_set1_epi32(4), c8192 = _mm256_set1_epi32(8192);
    __m256i x8 = _mm256_add_epi32(avx2_madd(p[0], F_COL_SUM), c8192);
    __m256i x0 = _mm256_add_epi32(avx2_madd(p[0], F_COL_DIFF), c8192);
    __m256i x4 = _mm256_srai_epi32(_mm256_add_epi32(avx2_madd(p[1], F_17A), c4), 3);
    __m256i x5 = _mm256_srai_epi32(_mm256_add_epi32(avx2_madd(p[1], F_17B), c4), 3);
    __m256i x3 = _mm256_srai_epi32(_mm256_add_epi32(avx2_madd(p[2], F_26A), c4), 3);
    __m256i x2 = _mm256_srai_epi32(_mm256_add_epi32(avx2_madd(p[2], F_26B), c4), 3);
    __m256i x6 = _mm256_srai_epi32(_mm256_add_epi32(avx2_madd(p[3], F_53A), c4), 3);
    __m256i x7 = _mm256_srai_epi32(_mm256_add_epi32(avx2_madd(p[3], F_53B), c4), 3);

    __m256i x1 = _mm256_add_epi32(x4, x6);
    x4 = _mm256_sub_epi32(x4, x6);
    x6 = _mm256_add_epi32(x5, x7);
    x5 = _mm256_sub_epi32(x5, x7);

    x7 = _mm256_add_epi32(x8, x3);
    x8 = _mm256_sub_epi32(x8, x3);
    x3 = _mm256_add_epi32(x0, x2);
    x0 = _mm256_sub_epi32(x0, x2);
    const __m256i c181 = _mm256_set1_epi32(181);
    x2 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(x4, x5), c181), c128), 8);
    x4 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(x4, x5), c181), c128), 8);

    o[0] = _mm256_srai_epi32(_mm256_add_epi32(x7, x1), 14);
    o[1] = _mm256_srai_epi32(_mm256_add_epi32(x3, x2), 14);
    o[2] = _mm256_srai_epi32(_mm256_add_epi32(x0, x4), 14);
    o[3] = _mm256_srai_epi32(_mm256_add_epi32(x8, x6), 14);
    o[4] = _mm256_srai_epi32(_mm256_sub_epi32(x8, x6), 14);
    o[5] = _mm256_srai_epi32(_mm256_sub_epi32(x0, x4), 14);
    o[6] = _mm256_srai_epi32(_mm256_sub_epi32(x3, x2), 14);
    o[7] = _mm256_srai_epi32(_mm256_sub_epi32(x7, x1), 14);
  }

  // saturate to -256..255, two rows per store
  const __m256i low = _mm256_set1_epi16(-256), high = _mm256_set1_epi16(255);
  __m256i *out = reinterpret_cast<__m256i *>(block);
  for (int y2 = 0; y2 < 4; y2++) {
    __m256i v = _mm256_permute4x64_epi64(_mm256_packs_epi32(o[2 * y2], o[2 * y2 + 1]), 0xD8);
    _mm256_storeu_si256(out + y2, _mm256_min_epi16(_mm256_max_epi16(v, low), high));
  }
}

void (*idct_kernel)(short *) = sse2_kernel;

#else

void (*idct_kernel)(short *) = scalar_kernel;

#endif  // IDCT_X86

}  // namespace

void Fast_IDCT_Scalar(short *block) {
  for (int i = 0; i < 8; i++) idctrow(block + 8 * i);
  for (int i = 0; i < 8; i++) idctcol(block + i);
}

void Fast_IDCT(short *block) { idct_kernel(block); }

int Select_Fast_IDCT(const char *name) {
  if (std::strcmp(name, "scalar") == 0) {
    idct_kernel = scalar_kernel;
    return 1;
  }
#if IDCT_X86
  if (std::strcmp(name, "sse2") == 0) {
    idct_kernel = sse2_kernel;
    return 1;
  }
  if (std::strcmp(name, "avx2") == 0) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return 0;
    idct_kernel = avx2_kernel;
    return 1;
  }
#endif
  return 0;
}

void Initialize_Fast_IDCT() {
  for (int i = -512; i < 512; i++) iclp[i] = static_cast<short>(i < -256 ? -256 : (i > 255 ? 255 : i));
  if (!Select_Fast_IDCT("avx2") && !Select_Fast_IDCT("sse2")) Select_Fast_IDCT("scalar");
}
