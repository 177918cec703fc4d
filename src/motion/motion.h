// Motion vector decoding and prediction formation.
#pragma once

#include "driver/global.h"

// motion.cpp
void motion_vectors(int PMV[2][2][2], int dmvector[2], int motion_vertical_field_select[2][2],
                    int s, int motion_vector_count, int mv_format, int h_r_size, int v_r_size,
                    int dmv, int mvscale);
void motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv, int mvscale,
                   int full_pel_vector);
void decode_motion_vector(int *pred, int r_size, int motion_code, int motion_residual,
                          int full_pel_vector);
// Fills DMV with the opposite-parity vectors, horizontal then vertical. form_predictions takes
// DMV[0] for a frame picture's top field lines and DMV[1] for its bottom ones, but only DMV[0] in
// a field picture. mvy counts field lines, so frame pictures pass the vertical vector halved,
// rounding down: -5 becomes -3.
void Dual_Prime_Arithmetic(int DMV[][2], int *dmvector, int mvx, int mvy);

// recon.cpp
void form_predictions(int bx, int by, int macroblock_type, int motion_type, int PMV[2][2][2],
                      int motion_vertical_field_select[2][2], int dmvector[2], int stwtype);
