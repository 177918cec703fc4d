// Inside the picture decoding: the steps of getpic.cpp, the slice and
// macroblock loop and the macroblock reconstruction, which call each other
// across the files and which the tests and benchmarks call one by one.
#pragma once

#include "picture/getpic.h"

// getpic.cpp
void Update_Picture_Buffers();
void picture_data(int framenum);
void frame_reorder(int bitstream_framenum, int sequence_framenum);

// slice.cpp
int slice(int framenum, int MBAmax);
int start_of_slice(int *MBA, int *MBAinc, int dc_dct_pred[3], int PMV[2][2][2]);
void macroblock_modes(int *pmacroblock_type, int *pstwtype, int *pstwclass, int *pmotion_type,
                      int *pmotion_vector_count, int *pmv_format, int *pdmv, int *pmvscale,
                      int *pdct_type);
int decode_macroblock(int *macroblock_type, int *stwtype, int *stwclass, int *motion_type,
                      int *dct_type, int PMV[2][2][2], int dc_dct_pred[3],
                      int motion_vertical_field_select[2][2], int dmvector[2]);
void skipped_macroblock(int dc_dct_pred[3], int PMV[2][2][2], int *motion_type,
                        int motion_vertical_field_select[2][2], int *stwtype,
                        int *macroblock_type);

// Address of the first macroblock of a slice: row (extension * 128 + low
// byte of the slice start code - 1), column increment - 1. Saturates instead
// of overflowing, so that an absurd position of a damaged slice simply lies
// beyond every macroblock limit.
int Slice_Start_Address(int slice_vert_pos_ext, unsigned int code, int increment);

// mbrecon.cpp (macroblock reconstruction)
void motion_compensation(int MBA, int macroblock_type, int motion_type, int PMV[2][2][2],
                         int motion_vertical_field_select[2][2], int dmvector[2], int stwtype,
                         int dct_type);
void Add_Block(int comp, int bx, int by, int dct_type, int addflag);
void Clear_Block(int comp);
// Zeroes the coefficient blocks of the macroblock (block_count of them) in layer.
void Clear_Blocks(Layer_State *layer);
void Sum_Block(int comp);
void Saturate(short *bp);
void Decode_SNR_Macroblock(int *SNRMBA, int *SNRMBAinc, int MBA, int MBAmax, int *dct_type);
