// AVX2 versions of the kernels. This file alone is compiled with -mavx2:
// everything in it but the fill function has internal linkage, so that no
// AVX2 code can be picked for a function other files share.
#include "kernels/kernels_internal.h"

#if defined(__AVX2__)

#include <immintrin.h>

#include <cstdint>

#include "kernels/idct_vector.h"
#include "kernels/startcode_vector.h"

namespace {

#define AVX2_INLINE [[gnu::always_inline]] inline

// ---------------------------------------------------------------------------
// Inverse DCT: eight lanes per vector, 128-bit halves side by side.
//
// The rows are loaded in the order 0, 4, 1, 7, 2, 6, 5, 3 (the pair order),
// rows 0 and 2 in the first vector, 4 and 6 in the second, 1 and 5, 7 and 3:
// after the in-half transposition the row pass's lanes hold rows 0, 4, 1, 7
// | 2, 6, 5, 3, so that each column of its results, gathered as 16-bit
// values, is already in pair order for the column pass.

struct Avx2 {
  using vec = __m256i;
  AVX2_INLINE static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
  AVX2_INLINE static vec sub(vec a, vec b) { return _mm256_sub_epi32(a, b); }
  AVX2_INLINE static vec srai(vec a, int n) { return _mm256_srai_epi32(a, n); }
  AVX2_INLINE static vec set1(int v) { return _mm256_set1_epi32(v); }
  AVX2_INLINE static vec madd(vec pair, int f) { return _mm256_madd_epi16(pair, _mm256_set1_epi32(f)); }
  AVX2_INLINE static vec mul181(vec v) { return _mm256_mullo_epi32(v, _mm256_set1_epi32(181)); }
};

// Four vectors, each half holding the four 32-bit pairs of one line, to the
// four vectors of pairs with one line per lane (4x4 transposition of each
// half).
AVX2_INLINE void transpose(const __m256i y[4], __m256i p[4]) {
  __m256i t0 = _mm256_unpacklo_epi32(y[0], y[1]);
  __m256i t1 = _mm256_unpackhi_epi32(y[0], y[1]);
  __m256i t2 = _mm256_unpacklo_epi32(y[2], y[3]);
  __m256i t3 = _mm256_unpackhi_epi32(y[2], y[3]);
  p[0] = _mm256_unpacklo_epi64(t0, t2);
  p[1] = _mm256_unpackhi_epi64(t0, t2);
  p[2] = _mm256_unpacklo_epi64(t1, t3);
  p[3] = _mm256_unpackhi_epi64(t1, t3);
}

AVX2_INLINE __m256i two_rows(const short *block, int first, int second) {
  const __m128i *blk = reinterpret_cast<const __m128i *>(block);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(blk + first)),
                                 _mm_loadu_si128(blk + second), 1);
}

// The block as idct loads it: rows 0 and 2, 4 and 6, 1 and 5, 7 and 3.
AVX2_INLINE void load_rows(const short *block, __m256i y[4]) {
  y[0] = two_rows(block, 0, 2);
  y[1] = two_rows(block, 4, 6);
  y[2] = two_rows(block, 1, 5);
  y[3] = two_rows(block, 7, 3);
}

// saturate_block on the loaded rows: coefficient 63 is lane 7 of y[3].
AVX2_INLINE void saturate_rows(__m256i y[4]) {
  const __m256i low = _mm256_set1_epi16(-2048), high = _mm256_set1_epi16(2047);
  __m256i x = _mm256_setzero_si256();
  for (int i = 0; i < 4; i++) {
    y[i] = _mm256_min_epi16(_mm256_max_epi16(y[i], low), high);
    x = _mm256_xor_si256(x, y[i]);
  }
  // the parity of the sum is the lowest bit of the exclusive or of all 64
  __m128i h = _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  h = _mm_xor_si128(h, _mm_srli_si128(h, 8));
  h = _mm_xor_si128(h, _mm_srli_si128(h, 4));
  h = _mm_xor_si128(h, _mm_srli_si128(h, 2));
  const __m256i last = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  y[3] = _mm256_xor_si256(y[3], _mm256_andnot_si256(_mm256_broadcastw_epi16(h), last));
}

// The inverse DCT of the loaded rows: o[y] gets output row y (lanes:
// columns 0-7) before saturation.
AVX2_INLINE void idct_loaded(__m256i y[4], __m256i o[8]) {
  // a flat block (see idct_vector.h): everything but coefficients 0 and 63 zero
  const __m256i not_dc = _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
  const __m256i not_last = _mm256_setr_epi16(-1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(y[0], not_dc), y[1]),
                                      _mm256_or_si256(y[2], _mm256_and_si256(y[3], not_last)));
  if (_mm256_testz_si256(any, any)) {
    const unsigned last = static_cast<unsigned>(_mm256_extract_epi16(y[3], 7));
    if (last <= 1) {
      const int dc = static_cast<short>(_mm256_extract_epi16(y[0], 0));
      const int r = static_cast<short>(static_cast<uint16_t>(static_cast<uint32_t>(dc) << 3));
      const __m256i even = _mm256_set1_epi32(r * 256 + 8192);
      for (int i = 0; i < 8; i++) {
        __m256i v = even;
        if (last) v = _mm256_add_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(idct_vector::FLAT_OFFSETS.k[i])));
        o[i] = _mm256_srai_epi32(v, 14);
      }
      return;
    }
  }

  // each row's elements in pair order 0, 4, 1, 7, 2, 6, 5, 3
  const __m256i pair_order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 14, 15, 4, 5, 12, 13, 10, 11, 6, 7,  //
                                              0, 1, 8, 9, 2, 3, 14, 15, 4, 5, 12, 13, 10, 11, 6, 7);
  for (int i = 0; i < 4; i++) y[i] = _mm256_shuffle_epi8(y[i], pair_order);
  __m256i p[4];
  transpose(y, p);

  // rows (lanes: rows 0, 4, 1, 7 | 2, 6, 5, 3)
  idct_vector::rows<Avx2>(p, o);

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
  transpose(y, p);

  // columns (lanes: columns 0-7)
  idct_vector::columns<Avx2>(p, o);
}

// The output rows saturated to -256..255 as 16-bit values, rows 2k and
// 2k + 1 in r[k], and stored to the block.
AVX2_INLINE void store_result(const __m256i o[8], __m256i r[4], short *block) {
  const __m256i low = _mm256_set1_epi16(-256), high = _mm256_set1_epi16(255);
  __m256i *out = reinterpret_cast<__m256i *>(block);
  for (int k = 0; k < 4; k++) {
    __m256i v = _mm256_permute4x64_epi64(_mm256_packs_epi32(o[2 * k], o[2 * k + 1]), 0xD8);
    r[k] = _mm256_min_epi16(_mm256_max_epi16(v, low), high);
    _mm256_storeu_si256(out + k, r[k]);
  }
}

void idct(short *block) {
  __m256i y[4], o[8], r[4];
  load_rows(block, y);
  idct_loaded(y, o);
  store_result(o, r, block);
}

// Saturation and mismatch control (Mismatch), the inverse DCT and the put
// (level offset 128) or add (Add) of the result, in registers.
template <bool Mismatch, bool Add>
struct Reconstruct {
  static void run(short *block, unsigned char *dst, std::ptrdiff_t stride);
};

template <bool Mismatch, bool Add>
void Reconstruct<Mismatch, Add>::run(short *block, unsigned char *dst, std::ptrdiff_t stride) {
  __m256i y[4], o[8], r[4];
  load_rows(block, y);
  if constexpr (Mismatch) saturate_rows(y);
  idct_loaded(y, o);
  store_result(o, r, block);
  const __m256i level = _mm256_set1_epi16(128);
  for (int k = 0; k < 2; k++, dst += 4 * stride) {
    // a: rows 4k, 4k + 1; b: rows 4k + 2, 4k + 3 (one per half)
    __m256i a = r[2 * k], b = r[2 * k + 1];
    if constexpr (Add) {
      auto samples = [&](const unsigned char *p) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        const __m128 both = _mm_loadh_pi(_mm_castsi128_ps(first), reinterpret_cast<const __m64 *>(p + stride));
        return _mm256_cvtepu8_epi16(_mm_castps_si128(both));
      };
      a = _mm256_adds_epi16(a, samples(dst));
      b = _mm256_adds_epi16(b, samples(dst + 2 * stride));
    } else {
      a = _mm256_adds_epi16(a, level);
      b = _mm256_adds_epi16(b, level);
    }
    // low half: rows 4k, 4k + 2; high half: rows 4k + 1, 4k + 3
    const __m256i bytes = _mm256_packus_epi16(a, b);
    const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + stride), hi);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(dst + 2 * stride), _mm_castsi128_ps(lo));
    _mm_storeh_pi(reinterpret_cast<__m64 *>(dst + 3 * stride), _mm_castsi128_ps(hi));
  }
}

// ---------------------------------------------------------------------------
// Colour conversion: sixteen pixels at a time, 32-bit products as in the
// reference (the sums are within -289..547 after the shift, so the
// saturating packs give the reference's saturation).

// Eight samples widened to 32-bit lanes, minus `offset`.
AVX2_INLINE __m256i widen8(const unsigned char *p, int offset) {
  return _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))), _mm256_set1_epi32(offset));
}

// Sixteen 32-bit results (pixels 0-7 in a, 8-15 in b) shifted by 16 and
// saturated to bytes, in pixel order.
AVX2_INLINE __m128i to_bytes(__m256i a, __m256i b) {
  __m256i v = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16)), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Shuffles that spread 16 bytes of one channel over the 48 bytes of 16
// interleaved three-byte pixels: out[16 * j + t] is channel (16 * j + t) % 3
// of pixel (16 * j + t) / 3.
struct Interleave_Masks {
  alignas(16) signed char m[3][3][16];  // [output block][channel][byte]
};

constexpr Interleave_Masks interleave_masks() {
  Interleave_Masks k{};
  for (int j = 0; j < 3; j++)
    for (int c = 0; c < 3; c++)
      for (int t = 0; t < 16; t++) {
        const int o = 16 * j + t;
        k.m[j][c][t] = static_cast<signed char>(o % 3 == c ? o / 3 : -1);
      }
  return k;
}

constexpr Interleave_Masks MASKS = interleave_masks();

AVX2_INLINE __m128i mask(int j, int c) { return _mm_load_si128(reinterpret_cast<const __m128i *>(MASKS.m[j][c])); }

void rgb_row(const unsigned char *py, const unsigned char *pu, const unsigned char *pv, unsigned char *out, int n,
             const Rgb_Coefficients &c, bool bgr) {
  const __m256i ky = _mm256_set1_epi32(76309), crv = _mm256_set1_epi32(c.crv), cbu = _mm256_set1_epi32(c.cbu);
  const __m256i cgu = _mm256_set1_epi32(c.cgu), cgv = _mm256_set1_epi32(c.cgv);
  const __m256i round = _mm256_set1_epi32(32768), round_b = _mm256_set1_epi32(32786);
  auto step = [&](int j) {
    unsigned char *o16 = out + 3 * j;
    __m256i r[2], g[2], b[2];
    for (int h = 0; h < 2; h++) {
      const __m256i y = _mm256_mullo_epi32(widen8(py + j + 8 * h, 16), ky);
      const __m256i u = widen8(pu + j + 8 * h, 128), v = widen8(pv + j + 8 * h, 128);
      r[h] = _mm256_add_epi32(_mm256_add_epi32(y, _mm256_mullo_epi32(crv, v)), round);
      g[h] = _mm256_add_epi32(
          _mm256_sub_epi32(_mm256_sub_epi32(y, _mm256_mullo_epi32(cgu, u)), _mm256_mullo_epi32(cgv, v)), round);
      b[h] = _mm256_add_epi32(_mm256_add_epi32(y, _mm256_mullo_epi32(cbu, u)), round_b);
    }
    const __m128i rr = to_bytes(r[0], r[1]), gg = to_bytes(g[0], g[1]), bb = to_bytes(b[0], b[1]);
    const __m128i first = bgr ? bb : rr, third = bgr ? rr : bb;
    for (int k = 0; k < 3; k++) {
      const __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(first, mask(k, 0)), _mm_shuffle_epi8(gg, mask(k, 1))),
                                     _mm_shuffle_epi8(third, mask(k, 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o16 + 16 * k), o);
    }
  };
  if (n < 16) {
    Reference_RGB_Row(py, pu, pv, out, n, c, bgr);
    return;
  }
  int j = 0;
  for (; j + 16 <= n; j += 16) step(j);
  if (j < n) step(n - 16);  // the last sixteen again (same values where they overlap)
}


// ---------------------------------------------------------------------------
// Chroma interpolation as in the SSE2 versions, sixteen samples at a time:
// 16-bit samples, 32-bit sums of multiply-adds of sample pairs.

AVX2_INLINE __m256i pair_factors(int lo, int hi) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu)));
}

AVX2_INLINE __m256i widen16(const unsigned char *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// sum over the pairs (a, b), (c, d), (e, f) with factor pairs k01, k23, k45,
// plus 128, shifted by 8 and saturated: sixteen bytes in sample order
AVX2_INLINE __m128i six_taps(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f, __m256i k01, __m256i k23,
                             __m256i k45) {
  const __m256i r = _mm256_set1_epi32(128);
  // lo: samples 0-3 | 8-11, hi: 4-7 | 12-15
  __m256i lo = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k01),
                                                 _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), k23)),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(e, f), k45));
  __m256i hi = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k01),
                                                 _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), k23)),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(e, f), k45));
  const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, r), 8), _mm256_srai_epi32(_mm256_add_epi32(hi, r), 8));
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

void chroma_filter_rows(const unsigned char *const r[6], const short c[6], unsigned char *d, int w) {
  const __m256i k01 = pair_factors(c[0], c[1]), k23 = pair_factors(c[2], c[3]), k45 = pair_factors(c[4], c[5]);
  auto step = [&](int x) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x),
                     six_taps(widen16(r[0] + x), widen16(r[1] + x), widen16(r[2] + x), widen16(r[3] + x), widen16(r[4] + x),
                              widen16(r[5] + x), k01, k23, k45));
  };
  if (w < 16) {
    Reference_Chroma_Filter_Rows(r, c, d, w);
    return;
  }
  int x = 0;
  for (; x + 16 <= w; x += 16) step(x);
  if (x < w) step(w - 16);  // the last sixteen again (same values where they overlap)
}

// the even and odd output samples of sixteen inputs, interleaved: 32 bytes
AVX2_INLINE void store_pairs(unsigned char *d, __m128i even, __m128i odd) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(even, odd));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi8(even, odd));
}

void chroma_row_mpeg2(const unsigned char *p, unsigned char *d, int w) {
  const __m256i k_outer = pair_factors(21, -52), k_inner = pair_factors(159, 0), k_zero = pair_factors(0, 0);
  const __m256i z = _mm256_setzero_si256();
  auto step = [&](int i) {
    const __m256i outer = _mm256_add_epi16(widen16(p + i - 2), widen16(p + i + 3));
    const __m256i middle = _mm256_add_epi16(widen16(p + i - 1), widen16(p + i + 2));
    const __m256i inner = _mm256_add_epi16(widen16(p + i), widen16(p + i + 1));
    const __m128i odd = six_taps(outer, middle, inner, z, z, z, k_outer, k_inner, k_zero);
    store_pairs(d + 2 * i, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), odd);
  };
  if (w < 16) {
    Reference_Chroma_Row_MPEG2(p, d, w);
    return;
  }
  int i = 0;
  for (; i + 16 <= w; i += 16) step(i);
  if (i < w) step(w - 16);
}

void chroma_row_mpeg1(const unsigned char *p, unsigned char *d, int w) {
  const __m256i k0 = pair_factors(5, -21), k1 = pair_factors(70, 228), k2 = pair_factors(-37, 11);
  auto step = [&](int i) {
    const __m256i m3 = widen16(p + i - 3), m2 = widen16(p + i - 2), m1 = widen16(p + i - 1), c0 = widen16(p + i);
    const __m256i p1 = widen16(p + i + 1), p2 = widen16(p + i + 2), p3 = widen16(p + i + 3);
    store_pairs(d + 2 * i, six_taps(m3, m2, m1, c0, p1, p2, k0, k1, k2), six_taps(p3, p2, p1, c0, m1, m2, k0, k1, k2));
  };
  if (w < 16) {
    Reference_Chroma_Row_MPEG1(p, d, w);
    return;
  }
  int i = 0;
  for (; i + 16 <= w; i += 16) step(i);
  if (i < w) step(w - 16);
}

// ---------------------------------------------------------------------------
// Blocks, two rows per vector: the same saturating add and pack as the
// SSE2 versions, so the same exact clamped sums.

AVX2_INLINE __m256i two_dst_rows(const unsigned char *dst, std::ptrdiff_t stride) {
  const __m128i rows = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst + stride)));
  return _mm256_cvtepu8_epi16(rows);
}

AVX2_INLINE void store_two_rows(unsigned char *dst, std::ptrdiff_t stride, __m256i v) {
  // the pack works within halves: the first row's 8 samples in the low
  // quadword of the low half, the second row's in that of the high half
  const __m256i packed = _mm256_packus_epi16(v, v);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + stride), _mm256_extracti128_si256(packed, 1));
}

void add_block(const short *block, unsigned char *dst, std::ptrdiff_t stride) {
  for (int i = 0; i < 4; i++, block += 16, dst += 2 * stride) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
    store_two_rows(dst, stride, _mm256_adds_epi16(b, two_dst_rows(dst, stride)));
  }
}

void put_block(const short *block, unsigned char *dst, std::ptrdiff_t stride) {
  const __m256i level = _mm256_set1_epi16(128);
  for (int i = 0; i < 4; i++, block += 16, dst += 2 * stride) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
    store_two_rows(dst, stride, _mm256_adds_epi16(b, level));
  }
}

// Blocks are 16-byte aligned: unaligned 32-byte stores.
void clear_blocks(short *blocks, int count) {
  __m256i *p = reinterpret_cast<__m256i *>(blocks);
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < 4 * count; i++) _mm256_storeu_si256(p + i, zero);
}

// The parity of a sum is the lowest bit of the exclusive or of its terms.
void saturate_block(short *block) {
  __m256i *p = reinterpret_cast<__m256i *>(block);
  const __m256i low = _mm256_set1_epi16(-2048), high = _mm256_set1_epi16(2047);
  __m256i x = _mm256_setzero_si256();
  for (int i = 0; i < 4; i++) {
    const __m256i v = _mm256_min_epi16(_mm256_max_epi16(_mm256_loadu_si256(p + i), low), high);
    _mm256_storeu_si256(p + i, v);
    x = _mm256_xor_si256(x, v);
  }
  __m128i h = _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  h = _mm_xor_si128(h, _mm_srli_si128(h, 8));
  h = _mm_xor_si128(h, _mm_srli_si128(h, 4));
  h = _mm_xor_si128(h, _mm_srli_si128(h, 2));
  if ((_mm_cvtsi128_si32(h) & 1) == 0) block[63] ^= 1;
}

// ---------------------------------------------------------------------------
// Start-code search: 64 bytes per step (see kernels/startcode_vector.h).

size_t find_start_codes(const unsigned char *p, size_t n, int64_t base, int64_t *out, size_t room) {
  if (n < 3) return 0;
  size_t found = 0;
  uint64_t previous_z = (static_cast<uint64_t>(p[0] == 0) << 62) | (static_cast<uint64_t>(p[1] == 0) << 63);
  size_t at = 2;
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  while (n - at >= 64 && found < room) {
    const unsigned char *b = p + at;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32));
    const __m256i o_lo = _mm256_cmpeq_epi8(lo, one), o_hi = _mm256_cmpeq_epi8(hi, one);
    if (_mm256_testz_si256(_mm256_or_si256(o_lo, o_hi), _mm256_or_si256(o_lo, o_hi))) {
      // No 1 byte: only the zero bits of the last two bytes matter next.
      previous_z = (static_cast<uint64_t>(b[62] == 0) << 62) | (static_cast<uint64_t>(b[63] == 0) << 63);
      at += 64;
      continue;
    }
    const uint64_t z = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero))) |
                       (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)))) << 32);
    const uint64_t o = static_cast<uint32_t>(_mm256_movemask_epi8(o_lo)) |
                       (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(o_hi))) << 32);
    const uint64_t hits = prefix_ends(z, o, previous_z);
    if (hits != 0) found = emit_hits(hits, b, p, base, out, found, room);
    previous_z = z;
    at += 64;
  }
  if (found >= room) return found;
  return found + Reference_Find_Start_Codes(p + at - 2, n - at + 2, base + static_cast<int64_t>(at) - 2, out + found, room - found);
}

}  // namespace

void Fill_AVX2_Kernels(Kernel_Table &t) {
  t.idct = idct;
  Fill_Reconstruct<Reconstruct>(t.reconstruct);
  t.add_block = add_block;
  t.put_block = put_block;
  t.saturate_block = saturate_block;
  t.clear_blocks = clear_blocks;
  t.rgb_row = rgb_row;
  t.chroma_filter_rows = chroma_filter_rows;
  t.chroma_row_mpeg2 = chroma_row_mpeg2;
  t.chroma_row_mpeg1 = chroma_row_mpeg1;
  t.find_start_codes = find_start_codes;
}

#else

void Fill_AVX2_Kernels(Kernel_Table &) {}

#endif
