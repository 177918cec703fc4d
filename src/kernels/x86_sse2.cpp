// SSE2 versions of the kernels (every x86-64 processor has SSE2, so this
// file needs no compiler flags).
#include "kernels/kernels_internal.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/idct_vector.h"
#include "kernels/startcode_vector.h"

namespace {

#define SSE2_INLINE [[gnu::always_inline]] inline

// ---------------------------------------------------------------------------
// Inverse DCT: four lanes per vector, each pass done on two halves.

struct Sse2 {
  using vec = __m128i;
  SSE2_INLINE static vec add(vec a, vec b) { return _mm_add_epi32(a, b); }
  SSE2_INLINE static vec sub(vec a, vec b) { return _mm_sub_epi32(a, b); }
  SSE2_INLINE static vec srai(vec a, int n) { return _mm_srai_epi32(a, n); }
  SSE2_INLINE static vec set1(int v) { return _mm_set1_epi32(v); }
  SSE2_INLINE static vec madd(vec pair, int f) { return _mm_madd_epi16(pair, _mm_set1_epi32(f)); }
  // 181 * v modulo 2^32 with shifts and adds (SSE2 has no 32-bit multiply):
  // 181 = 4 * 5 * 9 + 1.
  SSE2_INLINE static vec mul181(vec v) {
    vec v5 = _mm_add_epi32(v, _mm_slli_epi32(v, 2));
    vec v45 = _mm_add_epi32(v5, _mm_slli_epi32(v5, 3));
    return _mm_add_epi32(_mm_slli_epi32(v45, 2), v);
  }
};

// Eight vectors of eight 16-bit values, vector i holding line i of an 8x8
// array, to the pairs of the pass across the lines: lo[k] holds lines 0-3,
// hi[k] lines 4-7, lane by lane the k-th pair of elements of that line
// (pairs (0, 4), (1, 7), (2, 6), (5, 3)).
SSE2_INLINE void idct_pairs(const __m128i r[8], __m128i lo[4], __m128i hi[4]) {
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

// Low 16 bits of v >> 8, sign-extended.
SSE2_INLINE __m128i row_result(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 8), 16); }

void idct(short *block) {
  __m128i *blk = reinterpret_cast<__m128i *>(block);
  __m128i r[8];
  for (int i = 0; i < 8; i++) r[i] = _mm_loadu_si128(blk + i);

  __m128i any = _mm_and_si128(r[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  for (int i = 1; i < 8; i++) any = _mm_or_si128(any, r[i]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
    const __m128i v = _mm_set1_epi16(idct_vector::dc_only_value(block[0]));
    for (int i = 0; i < 8; i++) _mm_storeu_si128(blk + i, v);
    return;
  }

  // rows: lanes are rows 0-3 (lo) and 4-7 (hi)
  __m128i lo[4], hi[4], olo[8], ohi[8];
  idct_pairs(r, lo, hi);
  idct_vector::rows<Sse2>(lo, olo);
  idct_vector::rows<Sse2>(hi, ohi);

  // r[j] = column j of the row results
  for (int j = 0; j < 8; j++) r[j] = _mm_packs_epi32(row_result(olo[j]), row_result(ohi[j]));

  // columns: lanes are columns 0-3 (lo) and 4-7 (hi)
  idct_pairs(r, lo, hi);
  idct_vector::columns<Sse2>(lo, olo);
  idct_vector::columns<Sse2>(hi, ohi);

  const __m128i low = _mm_set1_epi16(-256), high = _mm_set1_epi16(255);
  for (int y = 0; y < 8; y++) {
    __m128i v = _mm_packs_epi32(olo[y], ohi[y]);
    _mm_storeu_si128(blk + y, _mm_min_epi16(_mm_max_epi16(v, low), high));
  }
}

// ---------------------------------------------------------------------------
// Blocks. The saturating 16-bit add and the saturating pack give exactly
// the clamped sum for any 16-bit block value and sample.

void add_block(const short *block, unsigned char *dst, std::ptrdiff_t stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; i++, block += 8, dst += stride) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(_mm_adds_epi16(b, p), zero));
  }
}

void put_block(const short *block, unsigned char *dst, std::ptrdiff_t stride) {
  const __m128i zero = _mm_setzero_si128(), level = _mm_set1_epi16(128);
  for (int i = 0; i < 8; i++, block += 8, dst += stride) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(_mm_adds_epi16(b, level), zero));
  }
}

// Eight aligned 16-byte stores: a string store of 128 bytes costs more to
// start than to run, and blocks are cleared for every macroblock.
// Written out: as a loop the compiler turns it into a string store, whose
// start-up costs more than the eight stores.
void clear_block(short *block) {
  __m128i *p = reinterpret_cast<__m128i *>(block);
  const __m128i zero = _mm_setzero_si128();
  _mm_store_si128(p + 0, zero);
  _mm_store_si128(p + 1, zero);
  _mm_store_si128(p + 2, zero);
  _mm_store_si128(p + 3, zero);
  _mm_store_si128(p + 4, zero);
  _mm_store_si128(p + 5, zero);
  _mm_store_si128(p + 6, zero);
  _mm_store_si128(p + 7, zero);
}

void clear_blocks(short *blocks, int count) {
  __m128i *p = reinterpret_cast<__m128i *>(blocks);
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8 * count; i++) _mm_store_si128(p + i, zero);
}

// The parity of a sum is the lowest bit of the exclusive or of its terms.
void saturate_block(short *block) {
  __m128i *p = reinterpret_cast<__m128i *>(block);
  const __m128i low = _mm_set1_epi16(-2048), high = _mm_set1_epi16(2047);
  __m128i x = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) {
    const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_loadu_si128(p + i), low), high);
    _mm_storeu_si128(p + i, v);
    x = _mm_xor_si128(x, v);
  }
  x = _mm_xor_si128(x, _mm_srli_si128(x, 8));
  x = _mm_xor_si128(x, _mm_srli_si128(x, 4));
  x = _mm_xor_si128(x, _mm_srli_si128(x, 2));
  if ((_mm_cvtsi128_si32(x) & 1) == 0) block[63] ^= 1;
}

// ---------------------------------------------------------------------------
// Prediction. Rounded means of two samples are pavgb. The mean of four,
// (a + b + c + d + 2) >> 2, is the rounded mean of the two rounded pair
// means t = avg(a, b), u = avg(c, d), less one where that rounded up twice:
// where a pair had an odd sum ((a ^ b) | (c ^ d)) and t + u is odd (t ^ u),
// in the lowest bit. When successive rows are successive lattice rows
// (s_step == s_interp, the usual case) the lower row of one predicted row is
// the upper row of the next and is loaded once. Loads read exactly the
// samples the reference reads.

template <int W>
SSE2_INLINE __m128i load(const unsigned char *p) {
  if constexpr (W == 16)
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  else
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

template <int W>
SSE2_INLINE void store(unsigned char *p, __m128i v) {
  if constexpr (W == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// One lattice row of a prediction: its samples (XH = 0) or the rounded
// means with their right neighbours (XH = 1), and for XH = 1 the exclusive
// or of the two, whose lowest bit says whether the pair's sum was odd.
template <int XH>
struct Lattice_Row {
  __m128i mean, odd;
  // a: the row's samples, right: those one to the right (XH = 1 only)
  SSE2_INLINE Lattice_Row(__m128i a, __m128i right) {
    if constexpr (XH) {
      mean = _mm_avg_epu8(a, right);
      odd = _mm_xor_si128(a, right);
    } else {
      mean = a;
      odd = _mm_setzero_si128();
    }
  }
};

// The prediction between two lattice rows: their rounded mean, corrected
// to the mean of four samples for XH = 1.
template <int XH>
SSE2_INLINE __m128i between(const Lattice_Row<XH> &top, const Lattice_Row<XH> &bottom) {
  const __m128i p = _mm_avg_epu8(top.mean, bottom.mean);
  if constexpr (!XH) return p;
  const __m128i excess = _mm_and_si128(_mm_and_si128(_mm_or_si128(top.odd, bottom.odd), _mm_xor_si128(top.mean, bottom.mean)),
                                       _mm_set1_epi8(1));
  return _mm_sub_epi8(p, excess);
}

// Rows of one plane, W samples wide.
template <int W>
struct One_Plane {
  const unsigned char *s;
  unsigned char *d;
  SSE2_INLINE __m128i load_source(std::ptrdiff_t at) const { return load<W>(s + at); }
  SSE2_INLINE __m128i load_destination() const { return load<W>(d); }
  SSE2_INLINE void store_destination(__m128i v) const { store<W>(d, v); }
  SSE2_INLINE void next(std::ptrdiff_t s_step, std::ptrdiff_t d_step) {
    s += s_step;
    d += d_step;
  }
};

// Rows of two planes, 8 samples wide: the first plane's in the low half of
// a vector, the second's in the high half.
struct Two_Planes {
  const unsigned char *s0, *s1;
  unsigned char *d0, *d1;
  SSE2_INLINE static __m128i join(const unsigned char *a, const unsigned char *b) {
    return _mm_unpacklo_epi64(load<8>(a), load<8>(b));
  }
  SSE2_INLINE __m128i load_source(std::ptrdiff_t at) const { return join(s0 + at, s1 + at); }
  SSE2_INLINE __m128i load_destination() const { return join(d0, d1); }
  SSE2_INLINE void store_destination(__m128i v) const {
    store<8>(d0, v);
    store<8>(d1, _mm_unpackhi_epi64(v, v));
  }
  SSE2_INLINE void next(std::ptrdiff_t s_step, std::ptrdiff_t d_step) {
    s0 += s_step;
    s1 += s_step;
    d0 += d_step;
    d1 += d_step;
  }
};

// The lattice row at offset `at` of the current source rows.
template <int XH, class Rows>
SSE2_INLINE Lattice_Row<XH> row_at(const Rows &r, std::ptrdiff_t at) {
  const __m128i a = r.load_source(at);
  if constexpr (XH)
    return Lattice_Row<XH>(a, r.load_source(at + 1));
  else
    return Lattice_Row<XH>(a, a);
}

template <bool AVG, class Rows>
SSE2_INLINE void put(const Rows &r, __m128i p) {
  if constexpr (AVG) p = _mm_avg_epu8(p, r.load_destination());
  r.store_destination(p);
}

// The rows of one half-sample case (XH, YH), averaging or not; the loops
// are unrolled eight rows deep (blocks are 4, 8 or 16 rows high).
template <int XH, int YH, bool AVG, class Rows>
SSE2_INLINE void predict_rows(Rows r, std::ptrdiff_t s_interp, std::ptrdiff_t s_step, std::ptrdiff_t d_step, int height) {
  if constexpr (!YH) {
#pragma GCC unroll 8
    for (int j = 0; j < height; j++, r.next(s_step, d_step)) put<AVG>(r, row_at<XH>(r, 0).mean);
  } else if (s_step == s_interp) {
    Lattice_Row<XH> top = row_at<XH>(r, 0);
#pragma GCC unroll 8
    for (int j = 0; j < height; j++, r.next(s_step, d_step)) {
      const Lattice_Row<XH> bottom = row_at<XH>(r, s_interp);
      put<AVG>(r, between(top, bottom));
      top = bottom;
    }
  } else {
#pragma GCC unroll 8
    for (int j = 0; j < height; j++, r.next(s_step, d_step))
      put<AVG>(r, between(row_at<XH>(r, 0), row_at<XH>(r, s_interp)));
  }
}

// the kernel of width W, half-sample case (XH, YH), averaging or not
template <int W, int XH, int YH, bool AVG>
struct Predict {
  static void run(const unsigned char *s, std::ptrdiff_t s_interp, std::ptrdiff_t s_step, unsigned char *d,
                  std::ptrdiff_t d_step, int height) {
    predict_rows<XH, YH, AVG>(One_Plane<W>{s, d}, s_interp, s_step, d_step, height);
  }
};

// the same in two planes, width 8
template <int XH, int YH, bool AVG>
struct Predict_Pair {
  static void run(const unsigned char *s0, const unsigned char *s1, std::ptrdiff_t s_interp, std::ptrdiff_t s_step,
                  unsigned char *d0, unsigned char *d1, std::ptrdiff_t d_step, int height) {
    predict_rows<XH, YH, AVG>(Two_Planes{s0, s1, d0, d1}, s_interp, s_step, d_step, height);
  }
};

// ---------------------------------------------------------------------------
// Chroma interpolation: 16-bit samples, products summed in 32 bits by
// multiply-adds of sample pairs, the rounding constant folded in as the
// product of a constant 1 with 128. Row ends shorter than a vector are done
// by the reference.

SSE2_INLINE __m128i pair_factors(int lo, int hi) { return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu))); }

SSE2_INLINE __m128i widen(const unsigned char *p) { return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128()); }

// (sum + 128) >> 8 of eight samples, their sum given as the multiply-adds
// of the low halves (lo) and high halves (hi) of the pairs, saturated to
// bytes in the low 8 bytes.
SSE2_INLINE __m128i round_pack(__m128i lo, __m128i hi) {
  const __m128i r = _mm_set1_epi32(128);
  __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, r), 8), _mm_srai_epi32(_mm_add_epi32(hi, r), 8));
  return _mm_packus_epi16(v, v);
}

// c0 * a + c1 * b + c2 * c + c3 * d + c4 * e + c5 * f over eight 16-bit
// samples each, as (lo, hi) 32-bit halves.
SSE2_INLINE void six_taps(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f, __m128i k01,
                          __m128i k23, __m128i k45, __m128i &lo, __m128i &hi) {
  lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k01), _mm_madd_epi16(_mm_unpacklo_epi16(c, d), k23)),
                     _mm_madd_epi16(_mm_unpacklo_epi16(e, f), k45));
  hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k01), _mm_madd_epi16(_mm_unpackhi_epi16(c, d), k23)),
                     _mm_madd_epi16(_mm_unpackhi_epi16(e, f), k45));
}

void chroma_filter_rows(const unsigned char *const r[6], const short c[6], unsigned char *d, int w) {
  const __m128i k01 = pair_factors(c[0], c[1]), k23 = pair_factors(c[2], c[3]), k45 = pair_factors(c[4], c[5]);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    __m128i lo, hi;
    six_taps(widen(r[0] + x), widen(r[1] + x), widen(r[2] + x), widen(r[3] + x), widen(r[4] + x), widen(r[5] + x), k01, k23,
             k45, lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + x), round_pack(lo, hi));
  }
  if (x < w) {
    const unsigned char *const rest[6] = {r[0] + x, r[1] + x, r[2] + x, r[3] + x, r[4] + x, r[5] + x};
    Reference_Chroma_Filter_Rows(rest, c, d + x, w - x);
  }
}

void chroma_row_mpeg2(const unsigned char *p, unsigned char *d, int w) {
  const __m128i k_outer = pair_factors(21, -52), k_inner = pair_factors(159, 0), k_zero = pair_factors(0, 0);
  int i = 0;
  for (; i + 8 <= w; i += 8) {
    const __m128i outer = _mm_add_epi16(widen(p + i - 2), widen(p + i + 3));
    const __m128i middle = _mm_add_epi16(widen(p + i - 1), widen(p + i + 2));
    const __m128i inner = _mm_add_epi16(widen(p + i), widen(p + i + 1));
    const __m128i z = _mm_setzero_si128();
    __m128i lo, hi;
    six_taps(outer, middle, inner, z, z, z, k_outer, k_inner, k_zero, lo, hi);
    const __m128i odd = round_pack(lo, hi);
    const __m128i even = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 2 * i), _mm_unpacklo_epi8(even, odd));
  }
  if (i < w) Reference_Chroma_Row_MPEG2(p + i, d + 2 * i, w - i);
}

void chroma_row_mpeg1(const unsigned char *p, unsigned char *d, int w) {
  const __m128i k0 = pair_factors(5, -21), k1 = pair_factors(70, 228), k2 = pair_factors(-37, 11);
  int i = 0;
  for (; i + 8 <= w; i += 8) {
    const __m128i m3 = widen(p + i - 3), m2 = widen(p + i - 2), m1 = widen(p + i - 1), c0 = widen(p + i);
    const __m128i p1 = widen(p + i + 1), p2 = widen(p + i + 2), p3 = widen(p + i + 3);
    __m128i lo, hi;
    six_taps(m3, m2, m1, c0, p1, p2, k0, k1, k2, lo, hi);
    const __m128i even = round_pack(lo, hi);
    six_taps(p3, p2, p1, c0, m1, m2, k0, k1, k2, lo, hi);
    const __m128i odd = round_pack(lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 2 * i), _mm_unpacklo_epi8(even, odd));
  }
  if (i < w) Reference_Chroma_Row_MPEG1(p + i, d + 2 * i, w - i);
}

// ---------------------------------------------------------------------------
// RGB conversion: sixteen pixels at a time in 32-bit lanes, as the
// reference computes them.

// Low 32 bits of the lane-wise products a * b (SSE2 has no 32-bit multiply
// keeping the low halves: the even and the odd lanes are multiplied apart).
SSE2_INLINE __m128i mullo32(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Sixteen bytes from p, each less `offset`, as four vectors of 32-bit lanes.
SSE2_INLINE void widen16(const unsigned char *p, int offset, __m128i out[4]) {
  const __m128i z = _mm_setzero_si128(), k = _mm_set1_epi32(offset);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
  out[0] = _mm_sub_epi32(_mm_unpacklo_epi16(lo, z), k);
  out[1] = _mm_sub_epi32(_mm_unpackhi_epi16(lo, z), k);
  out[2] = _mm_sub_epi32(_mm_unpacklo_epi16(hi, z), k);
  out[3] = _mm_sub_epi32(_mm_unpackhi_epi16(hi, z), k);
}

// Sixteen 32-bit sums (four vectors) shifted down by 16 and saturated to bytes.
SSE2_INLINE __m128i to_bytes(const __m128i s[4]) {
  const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(s[0], 16), _mm_srai_epi32(s[1], 16));
  const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(s[2], 16), _mm_srai_epi32(s[3], 16));
  return _mm_packus_epi16(lo, hi);
}

// Sixteen pixels are computed at a time and stored as four bytes each, 3
// bytes apart: the fourth byte is overwritten by the next pixel, so the last
// pixel of the row is left to the reference version.
void rgb_row(const unsigned char *py, const unsigned char *pu, const unsigned char *pv, unsigned char *out, int n,
             const Rgb_Coefficients &c, bool bgr) {
  const __m128i ky = _mm_set1_epi32(76309), crv = _mm_set1_epi32(c.crv), cbu = _mm_set1_epi32(c.cbu);
  const __m128i cgu = _mm_set1_epi32(c.cgu), cgv = _mm_set1_epi32(c.cgv);
  const __m128i round = _mm_set1_epi32(32768), round_b = _mm_set1_epi32(32786);
  int j = 0;
  for (; j + 16 < n; j += 16) {
    __m128i ys[4], us[4], vs[4], r[4], g[4], b[4];
    widen16(py + j, 16, ys);
    widen16(pu + j, 128, us);
    widen16(pv + j, 128, vs);
    for (int h = 0; h < 4; h++) {
      const __m128i y = mullo32(ys[h], ky), u = us[h], v = vs[h];
      r[h] = _mm_add_epi32(_mm_add_epi32(y, mullo32(crv, v)), round);
      g[h] = _mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(y, mullo32(cgu, u)), mullo32(cgv, v)), round);
      b[h] = _mm_add_epi32(_mm_add_epi32(y, mullo32(cbu, u)), round_b);
    }
    const __m128i rr = to_bytes(r), gg = to_bytes(g), bb = to_bytes(b);
    const __m128i first = bgr ? bb : rr, third = bgr ? rr : bb;
    // pixels as 32-bit first | second << 8 | third << 16
    const __m128i fg_lo = _mm_unpacklo_epi8(first, gg), fg_hi = _mm_unpackhi_epi8(first, gg);
    const __m128i t_lo = _mm_unpacklo_epi8(third, _mm_setzero_si128());
    const __m128i t_hi = _mm_unpackhi_epi8(third, _mm_setzero_si128());
    __m128i px[4] = {_mm_unpacklo_epi16(fg_lo, t_lo), _mm_unpackhi_epi16(fg_lo, t_lo), _mm_unpacklo_epi16(fg_hi, t_hi),
                     _mm_unpackhi_epi16(fg_hi, t_hi)};
    unsigned char *o = out + 3 * j;
    for (int q = 0; q < 4; q++) {
      for (int k = 0; k < 4; k++) {
        const int32_t w = _mm_cvtsi128_si32(px[q]);
        std::memcpy(o, &w, 4);
        o += 3;
        px[q] = _mm_srli_si128(px[q], 4);
      }
    }
  }
  Reference_RGB_Row(py + j, pu + j, pv + j, out + 3 * j, n - j, c, bgr);
}

// ---------------------------------------------------------------------------
// Start-code search: 64 bytes per step (see kernels/startcode_vector.h).

size_t find_start_codes(const unsigned char *p, size_t n, int64_t base, int64_t *out, size_t room) {
  if (n < 3) return 0;
  size_t found = 0;
  // The first two bytes cannot end a prefix: their z bits start the carry.
  uint64_t previous_z = (static_cast<uint64_t>(p[0] == 0) << 62) | (static_cast<uint64_t>(p[1] == 0) << 63);
  size_t at = 2;
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  while (n - at >= 64 && found < room) {
    const unsigned char *b = p + at;
    uint64_t z = 0, o = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * k));
      z |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * k);
      o |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)))) << (16 * k);
    }
    const uint64_t hits = o != 0 ? prefix_ends(z, o, previous_z) : 0;
    if (hits != 0) found = emit_hits(hits, b, p, base, out, found, room);
    previous_z = z;
    at += 64;
  }
  if (found >= room) return found;
  return found + Reference_Find_Start_Codes(p + at - 2, n - at + 2, base + static_cast<int64_t>(at) - 2, out + found, room - found);
}

}  // namespace

void Fill_SSE2_Kernels(Kernel_Table &t) {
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
  t.chroma_filter_rows = chroma_filter_rows;
  t.chroma_row_mpeg2 = chroma_row_mpeg2;
  t.chroma_row_mpeg1 = chroma_row_mpeg1;
  t.rgb_row = rgb_row;
  t.find_start_codes = find_start_codes;
}

#else

void Fill_SSE2_Kernels(Kernel_Table &) {}

#endif
