// SSE2 versions of the kernels (every x86-64 processor has SSE2, so this
// file needs no compiler flags).
#include "kernels/kernels_internal.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include "kernels/idct_vector.h"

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
void clear_block(short *block) {
  __m128i *p = reinterpret_cast<__m128i *>(block);
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; i++) _mm_store_si128(p + i, zero);
}

// ---------------------------------------------------------------------------
// Prediction. Rounded means of two samples are pavgb; the mean of four is
// formed in 16 bits. Loads read exactly the samples the reference reads.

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

SSE2_INLINE __m128i mean4_half(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, d)), _mm_set1_epi16(2)), 2);
}

SSE2_INLINE __m128i mean4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i z = _mm_setzero_si128();
  __m128i lo = mean4_half(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z),
                          _mm_unpacklo_epi8(d, z));
  __m128i hi = mean4_half(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z),
                          _mm_unpackhi_epi8(d, z));
  return _mm_packus_epi16(lo, hi);
}

template <int W, int XH, int YH, bool AVG>
void predict(const unsigned char *s, std::ptrdiff_t s_interp, std::ptrdiff_t s_step, unsigned char *d,
             std::ptrdiff_t d_step, int height) {
  for (int j = 0; j < height; j++, s += s_step, d += d_step) {
    __m128i p;
    if constexpr (!XH && !YH)
      p = load<W>(s);
    else if constexpr (XH && !YH)
      p = _mm_avg_epu8(load<W>(s), load<W>(s + 1));
    else if constexpr (!XH && YH)
      p = _mm_avg_epu8(load<W>(s), load<W>(s + s_interp));
    else
      p = mean4(load<W>(s), load<W>(s + 1), load<W>(s + s_interp), load<W>(s + s_interp + 1));
    if constexpr (AVG) p = _mm_avg_epu8(p, load<W>(d));
    store<W>(d, p);
  }
}

template <int W>
void fill_predict(Predict_Kernel *k) {
  k[Predict_Index(0, 0, 0)] = predict<W, 0, 0, false>;
  k[Predict_Index(1, 0, 0)] = predict<W, 1, 0, false>;
  k[Predict_Index(0, 1, 0)] = predict<W, 0, 1, false>;
  k[Predict_Index(1, 1, 0)] = predict<W, 1, 1, false>;
  k[Predict_Index(0, 0, 1)] = predict<W, 0, 0, true>;
  k[Predict_Index(1, 0, 1)] = predict<W, 1, 0, true>;
  k[Predict_Index(0, 1, 1)] = predict<W, 0, 1, true>;
  k[Predict_Index(1, 1, 1)] = predict<W, 1, 1, true>;
}

}  // namespace

void Fill_SSE2_Kernels(Kernel_Table &t) {
  t.idct = idct;
  t.add_block = add_block;
  t.put_block = put_block;
  t.clear_block = clear_block;
  fill_predict<16>(t.predict[0]);
  fill_predict<8>(t.predict[1]);
}

#else

void Fill_SSE2_Kernels(Kernel_Table &) {}

#endif
