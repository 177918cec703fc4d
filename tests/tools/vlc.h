// Variable-length code writers of the macroblock and block layers. Every code
// comes from the data rows of vlc_rows.cpp.
#pragma once

#include "bitwriter.h"

namespace mpvw {

// macroblock_type flags (same bit values as the decoder's).
constexpr int MB_INTRA = 1;
constexpr int MB_PATTERN = 2;
constexpr int MB_BACKWARD = 4;
constexpr int MB_FORWARD = 8;
constexpr int MB_QUANT = 16;
constexpr int MB_STWC = 32;
constexpr int MB_COMPATIBLE = 64;

enum MbTypeTable { MBT_I, MBT_P, MBT_B, MBT_D, MBT_I_SPATIAL, MBT_P_SPATIAL, MBT_B_SPATIAL, MBT_SNR };

// The code of a value in a list, or nullptr.
const char *find_macroblock_type_code(MbTypeTable table, int flags);

void put_macroblock_type(BitWriter &bw, MbTypeTable table, int flags);
// Writes `stuffing` stuffing codes, then escapes and the code for increment >= 1.
void put_address_increment(BitWriter &bw, int increment, int stuffing = 0);
void put_address_stuffing(BitWriter &bw);
void put_address_escape(BitWriter &bw);
// The 6-bit (4:2:0) part of coded_block_pattern, 0..63.
void put_coded_block_pattern(BitWriter &bw, int pattern);
// motion_code -16..16 with its sign bit.
void put_motion_code(BitWriter &bw, int motion_code);
void put_dmvector(BitWriter &bw, int value);
// DC differential of an intra block: size code and size bits (-2047..2047).
void put_dc_differential(BitWriter &bw, bool chroma, int diff);
int dc_size(int diff);
// A (run, level) pair from Table B-14 (b15 = false) or B-15 with the sign bit.
// `first` selects the short code of run 0 level 1 at the start of a non-intra
// block. Returns false, writing nothing, when the pair has no code.
bool put_coefficient_code(BitWriter &bw, int run, int level, bool b15, bool first);
bool has_coefficient_code(int run, int level, bool b15);
// Escape forms: MPEG-2 6-bit run and 12-bit level; MPEG-1 6-bit run and an
// 8-bit level or, for |level| >= 128, 0x00/0x80 followed by 8 bits.
void put_escape_mpeg2(BitWriter &bw, int run, int level);
void put_escape_mpeg1(BitWriter &bw, int run, int level);
void put_end_of_block(BitWriter &bw, bool b15);

}  // namespace mpvw
