// The butterflies of the vector inverse DCT, written once for any vector
// width. Included by the SSE2 and AVX2 files, each compiling it for its own
// instructions (so everything here has internal linkage).
//
// How the vector code gets the reference's values. Within one pass every
// value up to the 181/256 butterflies is a sum of input products, and 32-bit
// wrapping arithmetic is exact modulo 2^32, so the multiplications by the
// cosine factors can be regrouped freely: W7*(x4+x5) + (W1-W7)*x4 is
// W1*x4 + W7*x5. Each such pair of products is one multiply-add of two
// 16-bit inputs (a sum of two 16x16-bit products, which cannot overflow 32
// bits with these factors). The 181 butterflies and the shifts are done as
// in the reference, with 32-bit wrapping multiplies. A row or column holding
// only its first coefficient takes no shortcut: the full path gives the same
// value there ((d << 11) + 128 >> 8 is d << 3, and (d << 8) + 8192 >> 14 is
// (d + 32) >> 6).
//
// Layout: a pass runs with one line (row or column) per 32-bit lane and
// reads its inputs as four vectors of 16-bit pairs, lane by lane the pairs
// (b0, b4), (b1, b7), (b2, b6), (b5, b3) of its line.
#pragma once

#include <cstdint>

namespace {
namespace idct_vector {

constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// Two 16-bit factors in each 32-bit lane, lo in the low half.
constexpr int factors(int lo, int hi) {
  return static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu));
}

constexpr int F_ROW_SUM = factors(2048, 2048), F_ROW_DIFF = factors(2048, -2048);
constexpr int F_COL_SUM = factors(256, 256), F_COL_DIFF = factors(256, -256);
constexpr int F_17A = factors(W1, W7), F_17B = factors(W7, -W1);
constexpr int F_26A = factors(W2, W6), F_26B = factors(W6, -W2);
constexpr int F_53A = factors(W5, W3), F_53B = factors(W3, -W5);

// V supplies: type vec; add, sub (32-bit lanes, wrapping), srai(v, n),
// madd(pairs, factors) (sum of the two 16x16-bit products of each lane),
// mul181(v) (wrapping) and set1(int).

// The 181/256 butterflies and the final sums shared by both passes.
template <class V>
[[gnu::always_inline]] constexpr void finish(typename V::vec x8, typename V::vec x0, typename V::vec x4,
                                          typename V::vec x5, typename V::vec x3, typename V::vec x2,
                                          typename V::vec x6, typename V::vec x7, typename V::vec o[8]) {
  const auto c128 = V::set1(128);
  auto x1 = V::add(x4, x6);
  x4 = V::sub(x4, x6);
  x6 = V::add(x5, x7);
  x5 = V::sub(x5, x7);

  x7 = V::add(x8, x3);
  x8 = V::sub(x8, x3);
  x3 = V::add(x0, x2);
  x0 = V::sub(x0, x2);
  x2 = V::srai(V::add(V::mul181(V::add(x4, x5)), c128), 8);
  x4 = V::srai(V::add(V::mul181(V::sub(x4, x5)), c128), 8);

  o[0] = V::add(x7, x1);
  o[1] = V::add(x3, x2);
  o[2] = V::add(x0, x4);
  o[3] = V::add(x8, x6);
  o[4] = V::sub(x8, x6);
  o[5] = V::sub(x0, x4);
  o[6] = V::sub(x3, x2);
  o[7] = V::sub(x7, x1);
}

// The row pass; o[j] gets output j of each row before its final shift.
template <class V>
[[gnu::always_inline]] constexpr void rows(const typename V::vec p[4], typename V::vec o[8]) {
  const auto c128 = V::set1(128);
  finish<V>(V::add(V::madd(p[0], F_ROW_SUM), c128), V::add(V::madd(p[0], F_ROW_DIFF), c128),
            V::madd(p[1], F_17A), V::madd(p[1], F_17B), V::madd(p[2], F_26A), V::madd(p[2], F_26B),
            V::madd(p[3], F_53A), V::madd(p[3], F_53B), o);
}

// The column pass before its final shift.
template <class V>
[[gnu::always_inline]] constexpr void columns_unshifted(const typename V::vec p[4], typename V::vec o[8]) {
  const auto c4 = V::set1(4), c8192 = V::set1(8192);
  auto odd = [&](typename V::vec pair, int f) { return V::srai(V::add(V::madd(pair, f), c4), 3); };
  finish<V>(V::add(V::madd(p[0], F_COL_SUM), c8192), V::add(V::madd(p[0], F_COL_DIFF), c8192),
            odd(p[1], F_17A), odd(p[1], F_17B), odd(p[2], F_26A), odd(p[2], F_26B), odd(p[3], F_53A),
            odd(p[3], F_53B), o);
}

// The column pass; o[y] gets output y of each column, shifted, before
// saturation.
template <class V>
[[gnu::always_inline]] inline void columns(const typename V::vec p[4], typename V::vec o[8]) {
  columns_unshifted<V>(p, o);
  for (int i = 0; i < 8; i++) o[i] = V::srai(o[i], 14);
}

// One lane of the passes in plain integers (32-bit wrapping), for tables
// computed at compile time.
struct Scalar {
  using vec = int32_t;
  static constexpr vec add(vec a, vec b) { return static_cast<vec>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
  static constexpr vec sub(vec a, vec b) { return static_cast<vec>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
  static constexpr vec srai(vec a, int n) { return a >> n; }
  static constexpr vec set1(int v) { return v; }
  static constexpr vec madd(vec pair, int f) {
    return static_cast<int16_t>(pair) * static_cast<int16_t>(f) +
           static_cast<int16_t>(pair >> 16) * static_cast<int16_t>(f >> 16);
  }
  static constexpr vec mul181(vec v) { return static_cast<vec>(static_cast<uint32_t>(v) * 181u); }
};

// A flat block: its only non-zero coefficients are the DC one, d, and the
// last one (63), 0 or 1 (mismatch control of a block that held only its DC
// coefficient, a frequent case). The row pass turns row 0 into
// R = low 16 bits of d << 3 in every column and row 7 into a fixed row; in
// each column the even part is then R << 8 + 8192 everywhere, and the odd
// part, from the fixed row alone, adds a constant: output y of column c is
// (R << 8) + 8192 + FLAT_OFFSETS.k[y][c] before the final shift (the
// offsets are 0 for a last coefficient 0).
struct Flat_Offsets {
  int32_t k[8][8];  // [row][column]
};

constexpr Flat_Offsets flat_offsets() {
  Flat_Offsets f{};
  // row 7 = (0, ..., 0, 1): its pairs (b0, b4), (b1, b7), (b2, b6), (b5, b3)
  const int32_t row_pairs[4] = {0, factors(0, 1), 0, 0};
  int32_t row[8] = {};
  rows<Scalar>(row_pairs, row);
  for (int c = 0; c < 8; c++) {
    const int r7 = static_cast<int16_t>(row[c] >> 8);  // the row pass keeps the low 16 bits
    const int32_t column_pairs[4] = {0, factors(0, r7), 0, 0};
    int32_t column[8] = {};
    columns_unshifted<Scalar>(column_pairs, column);
    for (int y = 0; y < 8; y++) f.k[y][c] = column[y] - 8192;
  }
  return f;
}

inline constexpr Flat_Offsets FLAT_OFFSETS = flat_offsets();

// The value of every sample of a block whose only non-zero coefficient is
// the DC one (very common): the row pass turns row 0 into the low 16 bits
// of DC << 3 and leaves the other rows zero, and every column then holds
// only that value.
inline short dc_only_value(short dc) {
  int d = static_cast<short>(static_cast<uint16_t>(static_cast<uint32_t>(dc) << 3));
  int v = (d + 32) >> 6;
  return static_cast<short>(v < -256 ? -256 : (v > 255 ? 255 : v));
}

}  // namespace idct_vector
}  // namespace
