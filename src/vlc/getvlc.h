// Variable-length decoding: the macroblock-level code tables and decoders,
// and the coefficient decoders with MPEG-1 and MPEG-2 inverse quantisation.
#pragma once

#include "driver/global.h"

// One entry of a macroblock-level code table: the decoded value and the
// number of bits to consume. Slots that no valid code reaches hold
// VLC_ERROR with length 0. The tables themselves are in vlc/vlctables.h.
struct VLC_entry {
  signed char value;
  signed char length;
};

// One entry of a coefficient code table: run of zeros, magnitude, and code
// length without the sign bit. run RUN_EOB is end of block, RUN_ESCAPE an
// escape (fixed-length run and level follow); both have level 0.
struct DCT_entry {
  signed char run;
  signed char level;
  signed char length;
};

constexpr int VLC_ERROR = -1;
constexpr int RUN_EOB = 64;
constexpr int RUN_ESCAPE = 65;

// Macroblock-level decoders; all read from `ld`, set Fault_Flag on an
// invalid code.
int Get_macroblock_type();
int Get_I_macroblock_type();
int Get_P_macroblock_type();
int Get_B_macroblock_type();
// The macroblock_type of a P (b false) or B picture without scalability at
// the head of `look` (the next 32 bits, not consumed): the value and the
// code's length, or -1 for no code.
int Peek_PB_macroblock_type(bool b, unsigned int look, int &length);
int Get_D_macroblock_type();
int Get_I_Spatial_macroblock_type();
int Get_P_Spatial_macroblock_type();
int Get_B_Spatial_macroblock_type();
int Get_SNR_macroblock_type();
int Get_macroblock_address_increment();
int Get_coded_block_pattern();
int Get_motion_code();
int Get_dmvector();
int Get_Luma_DC_dct_diff();
int Get_Chroma_DC_dct_diff();

// Coefficient blocks (getblk.cpp): fill ld's (or, in data partitioning, the
// base layer's) coefficient_blocks[comp].
void Decode_MPEG1_Intra_Block(int comp, int dc_dct_pred[]);
void Decode_MPEG1_Non_Intra_Block(int comp);
void Decode_MPEG2_Intra_Block(int comp, int dc_dct_pred[]);
void Decode_MPEG2_Non_Intra_Block(int comp);
// Blocks 0 .. count - 1 of an intra macroblock, as Decode_MPEG2_Intra_Block
// for each in turn, up to the first that sets Fault_Flag.
void Decode_MPEG2_Intra_Blocks(int count, int dc_dct_pred[]);
// The blocks comp < count of a non-intra macroblock whose bit
// count - 1 - comp is set in pattern, as Decode_MPEG2_Non_Intra_Block for
// each in turn, up to the first that sets Fault_Flag.
void Decode_MPEG2_Non_Intra_Blocks(int count, unsigned pattern);
