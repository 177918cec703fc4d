// Direct lookup of DCT coefficient codes, derived at compile time from the
// threshold tables of vlctables.h through their decoder (so the meaning of
// every bit string is theirs).
//
// Short table: indexed by the leading DCT_FAST_BITS bits of the stream.
// Each slot holds the run/level code that fits those bits together with its
// sign bit (run, level, sign, bits to consume), or the end of block (run
// RUN_EOB and its code length), or the escape (run RUN_ESCAPE, length 6).
// The remaining slots, DCT_FAST_LONG, all begin with six or more zeros.
//
// Long table: a code that begins with z zeros (6 <= z <= 11) is followed by
// a 1 and at most 4 more bits, and then its sign bit; slot (z - 6) * 32 + the
// 5 bits after the 1 holds it. With 12 or more leading zeros (16-bit peek
// below 16) there is no code.
#pragma once

#include <array>
#include <cstddef>

#include "vlc/vlctables.h"

// 11 bits (2048 slots of 4 bytes): every code of up to six leading zeros
// fits with its sign (measured faster than 9 bits on busy intra pictures).
constexpr int DCT_FAST_BITS = 11;
constexpr std::size_t DCT_FAST_SIZE = std::size_t(1) << DCT_FAST_BITS;
constexpr int DCT_LONG_MIN_ZEROS = 6;
constexpr int DCT_LONG_MAX_ZEROS = 11;
constexpr std::size_t DCT_LONG_SIZE = (DCT_LONG_MAX_ZEROS - DCT_LONG_MIN_ZEROS + 1) * 32;

struct DCT_fast_entry {
  unsigned char length;  // bits to consume: code and sign bit (markers: the code)
  unsigned char run;     // run, RUN_EOB, RUN_ESCAPE or DCT_FAST_LONG
  unsigned char level;   // magnitude
  unsigned char sign;    // 1: negative
};

constexpr unsigned char DCT_FAST_LONG = 255;

// The three ways a coefficient code is looked up: the first code of a
// non-intra block, any other code of the first list, the second list
// (MPEG-2 intra blocks with intra_vlc_format 1).
enum Code_Table { TABLE_FIRST, TABLE_NEXT, TABLE_SECOND };

// The entry of the threshold tables for the 16-bit peek c, found by the
// decoder's own Find_DCT_slot and DCT_table (by value: these tables are
// derived at compile time); false below 16.
constexpr bool threshold_entry(unsigned c, Code_Table t, DCT_entry &e) {
  const DCT_entry *first = t == TABLE_FIRST ? DCTtabfirst.data() : DCTtabnext.data();
  if (t == TABLE_SECOND) {
    const DCT_slot s = Find_DCT_slot<true>(c);
    if (s.table == DCT_NO_CODE) return false;
    e = DCT_table<true>(s.table, first)[s.index];
  } else {
    const DCT_slot s = Find_DCT_slot<false>(c);
    if (s.table == DCT_NO_CODE) return false;
    e = DCT_table<false>(s.table, first)[s.index];
  }
  return true;
}

// The entry for the 32 stream bits w when the code and its sign lie within
// the first `width` of them, else run DCT_FAST_LONG.
constexpr DCT_fast_entry fast_entry_of(unsigned w, int width, Code_Table t) {
  DCT_entry e{};
  if (!threshold_entry(w >> 16, t, e)) return {0, DCT_FAST_LONG, 0, 0};
  if (e.run == RUN_EOB || e.run == RUN_ESCAPE) {
    if (e.length > width) return {0, DCT_FAST_LONG, 0, 0};
    return {static_cast<unsigned char>(e.length), static_cast<unsigned char>(e.run), 0, 0};
  }
  if (e.length + 1 > width) return {0, DCT_FAST_LONG, 0, 0};
  return {static_cast<unsigned char>(e.length + 1), static_cast<unsigned char>(e.run),
          static_cast<unsigned char>(e.level),
          static_cast<unsigned char>((w >> (31 - e.length)) & 1)};
}

constexpr std::array<DCT_fast_entry, DCT_FAST_SIZE> make_dct_fast_table(Code_Table t) {
  std::array<DCT_fast_entry, DCT_FAST_SIZE> out{};
  for (unsigned idx = 0; idx < DCT_FAST_SIZE; ++idx) {
    out[idx] = fast_entry_of(idx << (32 - DCT_FAST_BITS), DCT_FAST_BITS, t);
    const bool six_zeros = (idx >> (DCT_FAST_BITS - DCT_LONG_MIN_ZEROS)) == 0;
    if (out[idx].run == DCT_FAST_LONG && !six_zeros) throw "a short code does not fit the table";
  }
  return out;
}

constexpr std::array<DCT_fast_entry, DCT_LONG_SIZE> make_dct_long_table(Code_Table t) {
  std::array<DCT_fast_entry, DCT_LONG_SIZE> out{};
  for (int zeros = DCT_LONG_MIN_ZEROS; zeros <= DCT_LONG_MAX_ZEROS; ++zeros)
    for (unsigned s = 0; s < 32; ++s) {
      const unsigned w = (32u | s) << (32 - (zeros + 6));
      const DCT_fast_entry e = fast_entry_of(w, zeros + 6, t);
      if (e.run >= RUN_EOB) throw "a long bit string without a run/level code";
      out[static_cast<std::size_t>((zeros - DCT_LONG_MIN_ZEROS) * 32) + s] = e;
    }
  return out;
}

inline constexpr auto DCTfastfirst = make_dct_fast_table(TABLE_FIRST);
inline constexpr auto DCTfastnext = make_dct_fast_table(TABLE_NEXT);
inline constexpr auto DCTfast15 = make_dct_fast_table(TABLE_SECOND);
inline constexpr auto DCTlongfirst = make_dct_long_table(TABLE_FIRST);
inline constexpr auto DCTlongnext = make_dct_long_table(TABLE_NEXT);
inline constexpr auto DCTlong15 = make_dct_long_table(TABLE_SECOND);

template <Code_Table T>
constexpr const DCT_fast_entry *fast_table() {
  return T == TABLE_FIRST ? DCTfastfirst.data()
         : T == TABLE_NEXT ? DCTfastnext.data()
                           : DCTfast15.data();
}

// The short table again in the form the MPEG-2 block loops use for their
// usual case, a run/level code whose coefficient lies in the block: the
// code's length first (the shift count), the run plus one (the position
// after the coefficient, from the position of the coefficient before), and
// the signed factor of the inverse quantisation: the level for an intra
// block, 2 * level + 1 for a non-intra one, negative for the sign bit 1.
// Every other slot has run1 255, more than any position: the end of block
// with its length and value 0, the escape and the long codes with value 1
// (the loops go to the short table's entry for these).
struct DCT_value_entry {
  unsigned char length;
  unsigned char run1;
  short value;
};

constexpr unsigned char DCT_VALUE_OTHER = 255;
constexpr short DCT_VALUE_EOB = 0;

constexpr std::array<DCT_value_entry, DCT_FAST_SIZE> make_dct_value_table(Code_Table t, bool intra) {
  const std::array<DCT_fast_entry, DCT_FAST_SIZE> fast = make_dct_fast_table(t);
  std::array<DCT_value_entry, DCT_FAST_SIZE> out{};
  for (std::size_t idx = 0; idx < DCT_FAST_SIZE; ++idx) {
    const DCT_fast_entry e = fast[idx];
    if (e.run >= RUN_EOB) {
      out[idx] = {e.run == RUN_EOB ? e.length : static_cast<unsigned char>(0), DCT_VALUE_OTHER,
                  static_cast<short>(e.run == RUN_EOB ? DCT_VALUE_EOB : 1)};
      continue;
    }
    const int factor = intra ? e.level : 2 * e.level + 1;
    out[idx] = {e.length, static_cast<unsigned char>(e.run + 1), static_cast<short>(e.sign ? -factor : factor)};
  }
  return out;
}

inline constexpr auto DCTvaluefirst = make_dct_value_table(TABLE_FIRST, false);
inline constexpr auto DCTvaluenext = make_dct_value_table(TABLE_NEXT, false);
inline constexpr auto DCTvaluenextintra = make_dct_value_table(TABLE_NEXT, true);
inline constexpr auto DCTvalue15 = make_dct_value_table(TABLE_SECOND, true);

// The value table of a block kind and code table (the first list's first
// code exists only in non-intra blocks, the second list only in intra ones).
template <bool Intra, Code_Table T>
constexpr const DCT_value_entry *value_table() {
  static_assert(Intra ? T != TABLE_FIRST : T != TABLE_SECOND);
  return T == TABLE_FIRST ? DCTvaluefirst.data()
         : T == TABLE_SECOND ? DCTvalue15.data()
         : Intra ? DCTvaluenextintra.data()
                 : DCTvaluenext.data();
}

template <Code_Table T>
constexpr const DCT_fast_entry *long_table() {
  return T == TABLE_FIRST ? DCTlongfirst.data()
         : T == TABLE_NEXT ? DCTlongnext.data()
                           : DCTlong15.data();
}
