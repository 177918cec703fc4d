// The variable-length code lists of the macroblock layer and of the DCT
// coefficients, one row per code with its bits in stream order, and the
// lookup tables that the decoders index, built from those lists at compile
// time.
//
// A table is indexed by a fixed-width bit string cut from the peeked bits
// (possibly with a constant subtracted). Each slot holds the value and length
// of the one code that is a prefix of its bit string, so a code shorter than
// the index fills 2^(width - length) consecutive slots. Slots that the
// decoder never selects hold VLC_ERROR and length 0; every slot it can select
// holds a code (the builders refuse to compile otherwise, as they refuse two
// codes in one slot, or a code longer than the index in a selectable slot).
#pragma once

#include <array>
#include <cstddef>

#include "vlc/getvlc.h"

// One code of a macroblock-level list: bits in stream order, decoded value.
struct VLC_code {
  const char *bits;
  int value;
};

// One code of a coefficient list: bits without the sign bit, run and level
// (RUN_EOB or RUN_ESCAPE with level 0 for the two markers).
struct DCT_code {
  const char *bits;
  int run;
  int level;
};

// Contributions of the two macroblock address increment codes that precede
// the increment proper.
constexpr int MBA_ESCAPE_VALUE = 33;
constexpr int MBA_STUFFING_VALUE = 0;
// Their 11-bit codes, as the increment decoder compares them.
constexpr unsigned MBA_ESCAPE_CODE = 8;     // 00000001000
constexpr unsigned MBA_STUFFING_CODE = 15;  // 00000001111

// ---------------------------------------------------------------------------
// macroblock_type, one list per picture type and scalability case
// (values are sums of the MBTYPE_ flags)
// ---------------------------------------------------------------------------

inline constexpr VLC_code P_macroblock_type_codes[] = {
    {"1", 10}, {"01", 2}, {"001", 8}, {"00011", 1}, {"00010", 26}, {"00001", 18},
    {"000001", 17},
};

inline constexpr VLC_code B_macroblock_type_codes[] = {
    {"10", 12}, {"11", 14}, {"010", 4}, {"011", 6}, {"0010", 8}, {"0011", 10},
    {"00011", 1}, {"00010", 30}, {"000011", 26}, {"000010", 22}, {"000001", 17},
};

inline constexpr VLC_code I_Spatial_macroblock_type_codes[] = {
    {"1", 66}, {"01", 82}, {"0011", 1}, {"0010", 17}, {"0001", 64},
};

inline constexpr VLC_code P_Spatial_macroblock_type_codes[] = {
    {"10", 10}, {"11", 58}, {"010", 26}, {"011", 42}, {"0010", 8}, {"0011", 40},
    {"000100", 18}, {"000101", 50}, {"000110", 32}, {"000111", 34},
    {"0000010", 82}, {"0000011", 64}, {"0000100", 2}, {"0000101", 66},
    {"0000110", 17}, {"0000111", 1},
};

inline constexpr VLC_code B_Spatial_macroblock_type_codes[] = {
    {"10", 12}, {"11", 14}, {"010", 4}, {"011", 6}, {"0010", 8}, {"0011", 10},
    {"000100", 40}, {"000101", 42}, {"000110", 36}, {"000111", 38},
    {"0000100", 26}, {"0000101", 22}, {"0000110", 1}, {"0000111", 30},
    {"00000100", 17}, {"00000101", 58}, {"000001100", 54}, {"000001101", 82},
    {"000001110", 64}, {"000001111", 66},
};

inline constexpr VLC_code SNR_macroblock_type_codes[] = {
    {"1", 2}, {"01", 18}, {"001", 0},
};

// ---------------------------------------------------------------------------
// Other macroblock-level elements and the DCT coefficients
// ---------------------------------------------------------------------------

// macroblock_address_increment: increment 1..33, then the escape and stuffing codes.
inline constexpr VLC_code macroblock_address_increment_codes[] = {
    {"1", 1}, {"011", 2}, {"010", 3}, {"0011", 4}, {"0010", 5}, {"00011", 6},
    {"00010", 7}, {"0000111", 8}, {"0000110", 9}, {"00001011", 10}, {"00001010", 11},
    {"00001001", 12}, {"00001000", 13}, {"00000111", 14}, {"00000110", 15},
    {"0000010111", 16}, {"0000010110", 17}, {"0000010101", 18}, {"0000010100", 19},
    {"0000010011", 20}, {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23},
    {"00000100001", 24}, {"00000100000", 25}, {"00000011111", 26}, {"00000011110", 27},
    {"00000011101", 28}, {"00000011100", 29}, {"00000011011", 30}, {"00000011010", 31},
    {"00000011001", 32}, {"00000011000", 33}, {"00000001000", MBA_ESCAPE_VALUE},
    {"00000001111", MBA_STUFFING_VALUE},
};

// coded_block_pattern (4:2:0 part): pattern 0..63.
inline constexpr VLC_code coded_block_pattern_codes[] = {
    {"000000001", 0}, {"01011", 1}, {"01001", 2}, {"001101", 3}, {"1101", 4},
    {"0010111", 5}, {"0010011", 6}, {"00011111", 7}, {"1100", 8}, {"0010110", 9},
    {"0010010", 10}, {"00011110", 11}, {"10011", 12}, {"00011011", 13},
    {"00010111", 14}, {"00010011", 15}, {"1011", 16}, {"0010101", 17}, {"0010001", 18},
    {"00011101", 19}, {"10001", 20}, {"00011001", 21}, {"00010101", 22},
    {"00010001", 23}, {"001111", 24}, {"00001111", 25}, {"00001101", 26},
    {"000000011", 27}, {"01111", 28}, {"00001011", 29}, {"00000111", 30},
    {"000000111", 31}, {"1010", 32}, {"0010100", 33}, {"0010000", 34}, {"00011100", 35},
    {"001110", 36}, {"00001110", 37}, {"00001100", 38}, {"000000010", 39},
    {"10000", 40}, {"00011000", 41}, {"00010100", 42}, {"00010000", 43}, {"01110", 44},
    {"00001010", 45}, {"00000110", 46}, {"000000110", 47}, {"10010", 48},
    {"00011010", 49}, {"00010110", 50}, {"00010010", 51}, {"01101", 52},
    {"00001001", 53}, {"00000101", 54}, {"000000101", 55}, {"01100", 56},
    {"00001000", 57}, {"00000100", 58}, {"000000100", 59}, {"111", 60}, {"01010", 61},
    {"01000", 62}, {"001100", 63},
};

// motion_code magnitude 0..16; every code but that of 0 is followed by a sign bit.
inline constexpr VLC_code motion_code_codes[] = {
    {"1", 0}, {"01", 1}, {"001", 2}, {"0001", 3}, {"000011", 4}, {"0000101", 5},
    {"0000100", 6}, {"0000011", 7}, {"000001011", 8}, {"000001010", 9},
    {"000001001", 10}, {"0000010001", 11}, {"0000010000", 12}, {"0000001111", 13},
    {"0000001110", 14}, {"0000001101", 15}, {"0000001100", 16},
};

// dct_dc_size_luminance: size 0..11.
inline constexpr VLC_code dct_dc_size_luminance_codes[] = {
    {"100", 0}, {"00", 1}, {"01", 2}, {"101", 3}, {"110", 4}, {"1110", 5}, {"11110", 6},
    {"111110", 7}, {"1111110", 8}, {"11111110", 9}, {"111111110", 10},
    {"111111111", 11},
};

// dct_dc_size_chrominance: size 0..11.
inline constexpr VLC_code dct_dc_size_chrominance_codes[] = {
    {"00", 0}, {"01", 1}, {"10", 2}, {"110", 3}, {"1110", 4}, {"11110", 5},
    {"111110", 6}, {"1111110", 7}, {"11111110", 8}, {"111111110", 9},
    {"1111111110", 10}, {"1111111111", 11},
};

// DCT coefficients, first table (every block but MPEG-2 intra blocks with
// intra_vlc_format 1). Run 0, level 1 is 1 instead of 11 as the first code of a
// non-intra block.
inline constexpr DCT_code dct_coefficient_codes_b14[] = {
    {"11", 0, 1}, {"0100", 0, 2}, {"00101", 0, 3}, {"0000110", 0, 4},
    {"00100110", 0, 5}, {"00100001", 0, 6}, {"0000001010", 0, 7},
    {"000000011101", 0, 8}, {"000000011000", 0, 9}, {"000000010011", 0, 10},
    {"000000010000", 0, 11}, {"0000000011010", 0, 12}, {"0000000011001", 0, 13},
    {"0000000011000", 0, 14}, {"0000000010111", 0, 15}, {"00000000011111", 0, 16},
    {"00000000011110", 0, 17}, {"00000000011101", 0, 18}, {"00000000011100", 0, 19},
    {"00000000011011", 0, 20}, {"00000000011010", 0, 21}, {"00000000011001", 0, 22},
    {"00000000011000", 0, 23}, {"00000000010111", 0, 24}, {"00000000010110", 0, 25},
    {"00000000010101", 0, 26}, {"00000000010100", 0, 27}, {"00000000010011", 0, 28},
    {"00000000010010", 0, 29}, {"00000000010001", 0, 30}, {"00000000010000", 0, 31},
    {"000000000011000", 0, 32}, {"000000000010111", 0, 33}, {"000000000010110", 0, 34},
    {"000000000010101", 0, 35}, {"000000000010100", 0, 36}, {"000000000010011", 0, 37},
    {"000000000010010", 0, 38}, {"000000000010001", 0, 39}, {"000000000010000", 0, 40},
    {"011", 1, 1}, {"000110", 1, 2}, {"00100101", 1, 3}, {"0000001100", 1, 4},
    {"000000011011", 1, 5}, {"0000000010110", 1, 6}, {"0000000010101", 1, 7},
    {"000000000011111", 1, 8}, {"000000000011110", 1, 9}, {"000000000011101", 1, 10},
    {"000000000011100", 1, 11}, {"000000000011011", 1, 12}, {"000000000011010", 1, 13},
    {"000000000011001", 1, 14}, {"0000000000010011", 1, 15},
    {"0000000000010010", 1, 16}, {"0000000000010001", 1, 17},
    {"0000000000010000", 1, 18}, {"0101", 2, 1}, {"0000100", 2, 2},
    {"0000001011", 2, 3}, {"000000010100", 2, 4}, {"0000000010100", 2, 5},
    {"00111", 3, 1}, {"00100100", 3, 2}, {"000000011100", 3, 3},
    {"0000000010011", 3, 4}, {"00110", 4, 1}, {"0000001111", 4, 2},
    {"000000010010", 4, 3}, {"000111", 5, 1}, {"0000001001", 5, 2},
    {"0000000010010", 5, 3}, {"000101", 6, 1}, {"000000011110", 6, 2},
    {"0000000000010100", 6, 3}, {"000100", 7, 1}, {"000000010101", 7, 2},
    {"0000111", 8, 1}, {"000000010001", 8, 2}, {"0000101", 9, 1},
    {"0000000010001", 9, 2}, {"00100111", 10, 1}, {"0000000010000", 10, 2},
    {"00100011", 11, 1}, {"0000000000011010", 11, 2}, {"00100010", 12, 1},
    {"0000000000011001", 12, 2}, {"00100000", 13, 1}, {"0000000000011000", 13, 2},
    {"0000001110", 14, 1}, {"0000000000010111", 14, 2}, {"0000001101", 15, 1},
    {"0000000000010110", 15, 2}, {"0000001000", 16, 1}, {"0000000000010101", 16, 2},
    {"000000011111", 17, 1}, {"000000011010", 18, 1}, {"000000011001", 19, 1},
    {"000000010111", 20, 1}, {"000000010110", 21, 1}, {"0000000011111", 22, 1},
    {"0000000011110", 23, 1}, {"0000000011101", 24, 1}, {"0000000011100", 25, 1},
    {"0000000011011", 26, 1}, {"0000000000011111", 27, 1}, {"0000000000011110", 28, 1},
    {"0000000000011101", 29, 1}, {"0000000000011100", 30, 1},
    {"0000000000011011", 31, 1}, {"10", RUN_EOB, 0}, {"000001", RUN_ESCAPE, 0},
};

// DCT coefficients, second table (MPEG-2 intra blocks with intra_vlc_format 1).
inline constexpr DCT_code dct_coefficient_codes_b15[] = {
    {"10", 0, 1}, {"110", 0, 2}, {"0111", 0, 3}, {"11100", 0, 4}, {"11101", 0, 5},
    {"000101", 0, 6}, {"000100", 0, 7}, {"1111011", 0, 8}, {"1111100", 0, 9},
    {"00100011", 0, 10}, {"00100010", 0, 11}, {"11111010", 0, 12}, {"11111011", 0, 13},
    {"11111110", 0, 14}, {"11111111", 0, 15}, {"00000000011111", 0, 16},
    {"00000000011110", 0, 17}, {"00000000011101", 0, 18}, {"00000000011100", 0, 19},
    {"00000000011011", 0, 20}, {"00000000011010", 0, 21}, {"00000000011001", 0, 22},
    {"00000000011000", 0, 23}, {"00000000010111", 0, 24}, {"00000000010110", 0, 25},
    {"00000000010101", 0, 26}, {"00000000010100", 0, 27}, {"00000000010011", 0, 28},
    {"00000000010010", 0, 29}, {"00000000010001", 0, 30}, {"00000000010000", 0, 31},
    {"000000000011000", 0, 32}, {"000000000010111", 0, 33}, {"000000000010110", 0, 34},
    {"000000000010101", 0, 35}, {"000000000010100", 0, 36}, {"000000000010011", 0, 37},
    {"000000000010010", 0, 38}, {"000000000010001", 0, 39}, {"000000000010000", 0, 40},
    {"010", 1, 1}, {"00110", 1, 2}, {"1111001", 1, 3}, {"00100111", 1, 4},
    {"00100000", 1, 5}, {"0000000010110", 1, 6}, {"0000000010101", 1, 7},
    {"000000000011111", 1, 8}, {"000000000011110", 1, 9}, {"000000000011101", 1, 10},
    {"000000000011100", 1, 11}, {"000000000011011", 1, 12}, {"000000000011010", 1, 13},
    {"000000000011001", 1, 14}, {"0000000000010011", 1, 15},
    {"0000000000010010", 1, 16}, {"0000000000010001", 1, 17},
    {"0000000000010000", 1, 18}, {"00101", 2, 1}, {"0000111", 2, 2}, {"11111100", 2, 3},
    {"0000001100", 2, 4}, {"0000000010100", 2, 5}, {"00111", 3, 1}, {"00100110", 3, 2},
    {"000000011100", 3, 3}, {"0000000010011", 3, 4}, {"000110", 4, 1},
    {"11111101", 4, 2}, {"000000010010", 4, 3}, {"000111", 5, 1}, {"000000100", 5, 2},
    {"0000000010010", 5, 3}, {"0000110", 6, 1}, {"000000011110", 6, 2},
    {"0000000000010100", 6, 3}, {"0000100", 7, 1}, {"000000010101", 7, 2},
    {"0000101", 8, 1}, {"000000010001", 8, 2}, {"1111000", 9, 1},
    {"0000000010001", 9, 2}, {"1111010", 10, 1}, {"0000000010000", 10, 2},
    {"00100001", 11, 1}, {"0000000000011010", 11, 2}, {"00100101", 12, 1},
    {"0000000000011001", 12, 2}, {"00100100", 13, 1}, {"0000000000011000", 13, 2},
    {"000000101", 14, 1}, {"0000000000010111", 14, 2}, {"000000111", 15, 1},
    {"0000000000010110", 15, 2}, {"0000001101", 16, 1}, {"0000000000010101", 16, 2},
    {"000000011111", 17, 1}, {"000000011010", 18, 1}, {"000000011001", 19, 1},
    {"000000010111", 20, 1}, {"000000010110", 21, 1}, {"0000000011111", 22, 1},
    {"0000000011110", 23, 1}, {"0000000011101", 24, 1}, {"0000000011100", 25, 1},
    {"0000000011011", 26, 1}, {"0000000000011111", 27, 1}, {"0000000000011110", 28, 1},
    {"0000000000011101", 29, 1}, {"0000000000011100", 30, 1},
    {"0000000000011011", 31, 1}, {"0110", RUN_EOB, 0}, {"000001", RUN_ESCAPE, 0},
};

// dmvector: 0, +1, -1 (read bit by bit, no table).
inline constexpr VLC_code dmvector_codes[] = {
    {"0", 0}, {"10", 1}, {"11", -1},
};

// ---------------------------------------------------------------------------
// Table construction
// ---------------------------------------------------------------------------

// Where a table sits in the code space: slot i stands for the width-bit
// string first + i; slots used_from .. used_to are the ones the decoder can
// select (used_to < 0: up to the last slot). skip leading bits of every code
// are read before the peek (they must be 0; codes that start otherwise are
// not in the table), and the stored length leaves them out.
struct Table_layout {
  int width;
  int first = 0;
  int used_from = 0;
  int used_to = -1;
  int skip = 0;
};

constexpr int code_length(const char *bits) {
  int n = 0;
  while (bits[n] != '\0') ++n;
  return n;
}

// The bits of a code from position from on, as a number.
constexpr unsigned code_value(const char *bits, int from) {
  unsigned v = 0;
  for (int k = from; bits[k] != '\0'; ++k) {
    if (bits[k] != '0' && bits[k] != '1') throw "a code holds something other than 0 and 1";
    v = (v << 1) | unsigned(bits[k] - '0');
  }
  return v;
}

// Calls place(slot, length) for every slot of the table that the code
// (bits) fills; throws (no constant result, so no compilation) when the code
// is longer than the index yet shares a selectable slot's prefix.
template <std::size_t N, class Place>
constexpr void place_code(const char *bits, const Table_layout &lay, Place place) {
  const int total = code_length(bits);
  for (int k = 0; k < lay.skip; ++k)
    if (k >= total || bits[k] != '0') return;  // decided before the peek
  const int len = total - lay.skip;
  if (len <= 0 || len > 16) throw "bad code length";
  const unsigned v = code_value(bits, lay.skip);
  const int used_to = lay.used_to < 0 ? int(N) - 1 : lay.used_to;
  if (len <= lay.width) {
    const unsigned lo = v << (lay.width - len);
    const unsigned hi = lo + (1u << (lay.width - len));
    for (unsigned s = lo; s < hi; ++s) {
      const long slot = long(s) - lay.first;
      if (slot >= lay.used_from && slot <= used_to) place(std::size_t(slot), len);
    }
  } else {
    const long slot = long(v >> (len - lay.width)) - lay.first;
    if (slot >= lay.used_from && slot <= used_to) throw "code longer than the table index";
  }
}

template <std::size_t N, class Entry>
constexpr void check_filled(const std::array<Entry, N> &t, const Table_layout &lay) {
  const int used_to = lay.used_to < 0 ? int(N) - 1 : lay.used_to;
  if (lay.used_from < 0 || used_to >= int(N) || lay.used_from > used_to) throw "bad layout";
  for (int s = lay.used_from; s <= used_to; ++s)
    if (t[std::size_t(s)].length == 0) throw "a selectable slot holds no code";
}

template <std::size_t N, class Codes>
constexpr std::array<VLC_entry, N> make_vlc_table(const Codes &codes, Table_layout lay) {
  std::array<VLC_entry, N> t{};
  for (VLC_entry &e : t) e = {VLC_ERROR, 0};
  for (const VLC_code &code : codes) {
    if (code.value < -128 || code.value > 127) throw "value does not fit an entry";
    place_code<N>(code.bits, lay, [&](std::size_t slot, int len) {
      if (t[slot].length != 0) throw "two codes share a table slot";
      t[slot] = {static_cast<signed char>(code.value), static_cast<signed char>(len)};
    });
  }
  check_filled(t, lay);
  return t;
}

template <std::size_t N, class Codes>
constexpr std::array<DCT_entry, N> make_dct_table(const Codes &codes, Table_layout lay) {
  std::array<DCT_entry, N> t{};
  for (DCT_entry &e : t) e = {0, 0, 0};
  for (const DCT_code &code : codes) {
    if (code.run < 0 || code.run > RUN_ESCAPE || code.level < 0 || code.level > 127)
      throw "run or level does not fit an entry";
    place_code<N>(code.bits, lay, [&](std::size_t slot, int len) {
      if (t[slot].length != 0) throw "two codes share a table slot";
      t[slot] = {static_cast<signed char>(code.run), static_cast<signed char>(code.level),
                 static_cast<signed char>(len)};
    });
  }
  check_filled(t, lay);
  return t;
}

// The code list of the first coefficient of a non-intra block: the first
// list with run 0, level 1 coded as 1 and without end of block (a block
// holds at least one coefficient).
template <std::size_t M>
constexpr std::array<DCT_code, M - 1> make_first_coefficient_codes(const DCT_code (&codes)[M]) {
  std::array<DCT_code, M - 1> out{};
  std::size_t n = 0;
  for (const DCT_code &code : codes) {
    if (code.run == RUN_EOB) continue;
    if (n == M - 1) throw "no end of block in the list";
    out[n] = code;
    if (code.run == 0 && code.level == 1) out[n].bits = "1";
    ++n;
  }
  if (n != M - 1) throw "more than one end of block in the list";
  return out;
}

inline constexpr auto dct_first_coefficient_codes =
    make_first_coefficient_codes(dct_coefficient_codes_b14);

// ---------------------------------------------------------------------------
// The tables. Comments give the peek and index arithmetic of the decoders.
// ---------------------------------------------------------------------------

// macroblock_type, P: 6-bit peek c; c >= 8: [c >> 3]; 1..7: [c].
inline constexpr auto PMBtab0 =
    make_vlc_table<8>(P_macroblock_type_codes, {.width = 3, .used_from = 1});
inline constexpr auto PMBtab1 =
    make_vlc_table<8>(P_macroblock_type_codes, {.width = 6, .used_from = 1});
// macroblock_type, B: 6-bit peek c; c >= 8: [c >> 2]; 1..7: [c].
inline constexpr auto BMBtab0 =
    make_vlc_table<16>(B_macroblock_type_codes, {.width = 4, .used_from = 2});
inline constexpr auto BMBtab1 =
    make_vlc_table<8>(B_macroblock_type_codes, {.width = 6, .used_from = 1});
// macroblock_type, I with spatial scalability: 4-bit peek 1..15.
inline constexpr auto spIMBtab =
    make_vlc_table<16>(I_Spatial_macroblock_type_codes, {.width = 4, .used_from = 1});
// macroblock_type, P with spatial scalability: 7-bit peek c; c >= 16: [c >> 3];
// 2..15: [c].
inline constexpr auto spPMBtab0 =
    make_vlc_table<16>(P_Spatial_macroblock_type_codes, {.width = 4, .used_from = 2});
inline constexpr auto spPMBtab1 =
    make_vlc_table<16>(P_Spatial_macroblock_type_codes, {.width = 7, .used_from = 2});
// macroblock_type, B with spatial scalability: 9-bit peek c; c >= 64:
// [(c >> 5) - 2]; c >= 16: [(c >> 2) - 4]; c >= 8: [c - 8].
inline constexpr auto spBMBtab0 =
    make_vlc_table<14>(B_Spatial_macroblock_type_codes, {.width = 4, .first = 2});
inline constexpr auto spBMBtab1 =
    make_vlc_table<12>(B_Spatial_macroblock_type_codes, {.width = 7, .first = 4});
inline constexpr auto spBMBtab2 =
    make_vlc_table<8>(B_Spatial_macroblock_type_codes, {.width = 9, .first = 8});
// macroblock_type, SNR enhancement layer: 3-bit peek 1..7.
inline constexpr auto SNRMBtab =
    make_vlc_table<8>(SNR_macroblock_type_codes, {.width = 3, .used_from = 1});

// motion_code after its leading 0: 9-bit peek c; c >= 64: [c >> 6];
// c >= 24: [c >> 3]; c >= 12: [c - 12]. Value: magnitude; length: without
// the leading 0 and the sign bit.
inline constexpr auto MVtab0 =
    make_vlc_table<8>(motion_code_codes, {.width = 3, .used_from = 1, .skip = 1});
inline constexpr auto MVtab1 =
    make_vlc_table<8>(motion_code_codes, {.width = 6, .used_from = 3, .skip = 1});
inline constexpr auto MVtab2 =
    make_vlc_table<12>(motion_code_codes, {.width = 9, .first = 12, .skip = 1});

// The entry of motion_code by the 9 bits that follow its leading 0 into e,
// false for a code that does not exist; width: the bits that entry is
// indexed by.
constexpr bool motion_code_entry(int code, VLC_entry &e, int &width) {
  if (code >= 64) {
    width = 3;
    e = MVtab0[code >> 6];
    return true;
  }
  if (code >= 24) {
    width = 6;
    e = MVtab1[code >> 3];
    return true;
  }
  width = 9;
  if (code < 12) return false;
  e = MVtab2[code - 12];
  return true;
}

// motion_code by the 11 bits at the head of the stream: the bits to take
// (the code and its sign) and the signed value; 0 bits for a bit string
// that is no code. (From the small tables above rather than a table of all
// 2048 bit strings, whose lines the bits after a short code would spread
// over.)
struct Motion_Code_Slot {
  int value;
  int bits;
};

constexpr Motion_Code_Slot motion_code_slot(unsigned bits) {
  if (bits & 0x400) return {0, 1};
  int width = 0;
  VLC_entry e{};
  if (!motion_code_entry(static_cast<int>((bits >> 1) & 511), e, width)) return {0, 0};
  const int sign = static_cast<int>((bits >> (9 - e.length)) & 1);
  return {sign ? -e.value : e.value, e.length + 2};
}

// coded_block_pattern: 9-bit peek c; c >= 128: [c >> 4]; c >= 8: [c >> 1];
// 1..7: [c].
inline constexpr auto CBPtab0 =
    make_vlc_table<32>(coded_block_pattern_codes, {.width = 5, .used_from = 8});
inline constexpr auto CBPtab1 =
    make_vlc_table<64>(coded_block_pattern_codes, {.width = 8, .used_from = 4});
inline constexpr auto CBPtab2 =
    make_vlc_table<8>(coded_block_pattern_codes, {.width = 9, .used_from = 1});

// macroblock_address_increment: 11-bit peek c (below 24: escape, stuffing or
// invalid; 1024 and above: increment 1); c >= 128: [c >> 6]; 24..127: [c - 24].
inline constexpr auto MBAtab1 =
    make_vlc_table<16>(macroblock_address_increment_codes, {.width = 5, .used_from = 2});
inline constexpr auto MBAtab2 =
    make_vlc_table<104>(macroblock_address_increment_codes, {.width = 11, .first = 24});

// dct_dc_size: 5-bit peek below 31: [c]; else luminance 9-bit peek [c - 496],
// chrominance 10-bit peek [c - 992].
inline constexpr auto DClumtab0 =
    make_vlc_table<32>(dct_dc_size_luminance_codes, {.width = 5, .used_to = 30});
inline constexpr auto DClumtab1 =
    make_vlc_table<16>(dct_dc_size_luminance_codes, {.width = 9, .first = 496});
inline constexpr auto DCchromtab0 =
    make_vlc_table<32>(dct_dc_size_chrominance_codes, {.width = 5, .used_to = 30});
inline constexpr auto DCchromtab1 =
    make_vlc_table<32>(dct_dc_size_chrominance_codes, {.width = 10, .first = 992});

// DCT coefficients. A decoder peeks 16 bits c and takes the first branch
// with c >= min: slot (c >> shift) - first of that branch's table. The first
// list's 1..4-bit codes have a table of their own for the first code of a
// non-intra block (DCTtabfirst) and for the others (DCTtabnext); the second
// list (intra_vlc_format 1) has its own tables for codes up to 10 bits and
// shares those of 12..16 bits. Below 16 there is no code. These branches are
// the one statement of the ranges: the tables are sized and placed by them,
// Find_DCT_slot decodes by them, and vlctables.cpp and dctfast.h check and
// derive through Find_DCT_slot.
enum DCT_table_id { DCT_NO_CODE = -1, DCT_SHORT, DCT_TAB0, DCT_TAB1, DCT_TAB2, DCT_TAB3, DCT_TAB4, DCT_TAB5, DCT_TAB6 };

struct DCT_branch {
  DCT_table_id table;
  unsigned min;
  int shift;
  unsigned first;
};

inline constexpr DCT_branch DCT_FIRST_LIST_BRANCHES[] = {
    {DCT_SHORT, 16384, 12, 4}, {DCT_TAB0, 1024, 8, 4},  {DCT_TAB1, 512, 6, 8},
    {DCT_TAB2, 256, 4, 16},    {DCT_TAB3, 128, 3, 16},  {DCT_TAB4, 64, 2, 16},
    {DCT_TAB5, 32, 1, 16},     {DCT_TAB6, 16, 0, 16}};
// the same branches without the short-code table
inline constexpr const DCT_branch *DCT_SECOND_LIST_BRANCHES = DCT_FIRST_LIST_BRANCHES + 1;
inline constexpr int DCT_FIRST_LIST_BRANCH_COUNT = 8;
inline constexpr int DCT_SECOND_LIST_BRANCH_COUNT = 7;

// The position of a table's branch in a list, and the table's number of
// slots: from the branch's minimum up to below the minimum of the branch
// before it (65535 for the list's first branch).
constexpr int DCT_branch_index(bool second_list, DCT_table_id id) {
  const DCT_branch *b = second_list ? DCT_SECOND_LIST_BRANCHES : DCT_FIRST_LIST_BRANCHES;
  const int n = second_list ? DCT_SECOND_LIST_BRANCH_COUNT : DCT_FIRST_LIST_BRANCH_COUNT;
  for (int k = 0; k < n; ++k)
    if (b[k].table == id) return k;
  throw "no such table in the list";
}

constexpr const DCT_branch &DCT_branch_of(bool second_list, DCT_table_id id) {
  return (second_list ? DCT_SECOND_LIST_BRANCHES : DCT_FIRST_LIST_BRANCHES)[DCT_branch_index(second_list, id)];
}

constexpr std::size_t DCT_slots(bool second_list, DCT_table_id id) {
  const DCT_branch *b = second_list ? DCT_SECOND_LIST_BRANCHES : DCT_FIRST_LIST_BRANCHES;
  const int k = DCT_branch_index(second_list, id);
  const unsigned hi = k == 0 ? 65535u : b[k - 1].min - 1;
  return (hi >> b[k].shift) - b[k].first + 1;
}

constexpr Table_layout DCT_layout(bool second_list, DCT_table_id id) {
  const DCT_branch &b = DCT_branch_of(second_list, id);
  return {.width = 16 - b.shift, .first = static_cast<int>(b.first)};
}

template <bool Second_List, DCT_table_id Id, class Codes>
constexpr auto make_dct_branch_table(const Codes &codes) {
  return make_dct_table<DCT_slots(Second_List, Id)>(codes, DCT_layout(Second_List, Id));
}

inline constexpr auto DCTtabfirst = make_dct_branch_table<false, DCT_SHORT>(dct_first_coefficient_codes);
inline constexpr auto DCTtabnext = make_dct_branch_table<false, DCT_SHORT>(dct_coefficient_codes_b14);
inline constexpr auto DCTtab0 = make_dct_branch_table<false, DCT_TAB0>(dct_coefficient_codes_b14);
inline constexpr auto DCTtab0a = make_dct_branch_table<true, DCT_TAB0>(dct_coefficient_codes_b15);
inline constexpr auto DCTtab1 = make_dct_branch_table<false, DCT_TAB1>(dct_coefficient_codes_b14);
inline constexpr auto DCTtab1a = make_dct_branch_table<true, DCT_TAB1>(dct_coefficient_codes_b15);
// From here on the tables serve both lists (the second uses a subset of
// these codes, with the same meaning; checked in vlctables.cpp).
inline constexpr auto DCTtab2 = make_dct_branch_table<false, DCT_TAB2>(dct_coefficient_codes_b14);
inline constexpr auto DCTtab3 = make_dct_branch_table<false, DCT_TAB3>(dct_coefficient_codes_b14);
inline constexpr auto DCTtab4 = make_dct_branch_table<false, DCT_TAB4>(dct_coefficient_codes_b14);
inline constexpr auto DCTtab5 = make_dct_branch_table<false, DCT_TAB5>(dct_coefficient_codes_b14);
inline constexpr auto DCTtab6 = make_dct_branch_table<false, DCT_TAB6>(dct_coefficient_codes_b14);

// The table and slot the 16-bit peek c selects (table DCT_NO_CODE for an
// invalid code, c below 16).
struct DCT_slot {
  DCT_table_id table;
  int index;
};

template <bool Second_List>
constexpr DCT_slot Find_DCT_slot(unsigned c) {
  const DCT_branch *b = Second_List ? DCT_SECOND_LIST_BRANCHES : DCT_FIRST_LIST_BRANCHES;
  const int n = Second_List ? DCT_SECOND_LIST_BRANCH_COUNT : DCT_FIRST_LIST_BRANCH_COUNT;
  for (int k = 0; k < n; ++k)
    if (c >= b[k].min) return {b[k].table, static_cast<int>((c >> b[k].shift) - b[k].first)};
  return {DCT_NO_CODE, 0};
}

// The table of a slot (the short-code table: first, DCTtabfirst or
// DCTtabnext, for the first list).
template <bool Second_List>
constexpr const DCT_entry *DCT_table(DCT_table_id id, const DCT_entry *first) {
  switch (id) {
    case DCT_SHORT: return first;
    case DCT_TAB0: return Second_List ? DCTtab0a.data() : DCTtab0.data();
    case DCT_TAB1: return Second_List ? DCTtab1a.data() : DCTtab1.data();
    case DCT_TAB2: return DCTtab2.data();
    case DCT_TAB3: return DCTtab3.data();
    case DCT_TAB4: return DCTtab4.data();
    case DCT_TAB5: return DCTtab5.data();
    case DCT_TAB6: return DCTtab6.data();
    default: return nullptr;
  }
}

// The coefficient table entry of the code at the head of the 16-bit peek c,
// or nullptr for an invalid code (c below 16). With the first list, first
// is the table of its codes of 1 to 4 bits (DCTtabfirst for the first code
// of a non-intra block, else DCTtabnext); the second list (Second_List) has
// no such table and ignores first.
template <bool Second_List>
inline const DCT_entry *Find_DCT_entry(unsigned c, const DCT_entry *first) {
  const DCT_slot s = Find_DCT_slot<Second_List>(c);
  if (s.table == DCT_NO_CODE) return nullptr;
  return DCT_table<Second_List>(s.table, first) + s.index;
}

// The size entry of an intra DC differential, from the next 10 bits of the
// stream: a 5-bit peek below 31 selects the short-code table, else the 9-bit
// (luminance) or 10-bit (chrominance) peek the long-code table.
inline const VLC_entry &Find_DC_size_entry(bool luma, unsigned peek10) {
  const unsigned code = peek10 >> 5;
  if (code < 31) return luma ? DClumtab0[code] : DCchromtab0[code];
  return luma ? DClumtab1[(peek10 >> 1) - 496] : DCchromtab1[peek10 - 992];
}

// The DC differential from its size (1..11) and the size bits v: v itself
// when its top bit is set, else v - 2^size + 1 (computed without a branch,
// whose outcome a processor cannot predict); 0 for size 0 and v 0.
inline int DC_differential(int v, int size) {
  const int below = ((v >> ((size - 1) & 31)) & 1) ^ 1;  // top bit clear
  return v - (below << size) + below;
}
