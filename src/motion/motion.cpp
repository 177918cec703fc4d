// Motion vector decoding: differential decoding against the slice's
// predictors with the modular range wrap, MPEG-1 full-sample vectors, field
// vectors in frame pictures, field select bits, and the dual-prime vector
// derivation.
#include <cstdio>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "motion/motion.h"
#include "vlc/getvlc.h"
#include "vlc/vlctables.h"

namespace {

// f_code 0 is forbidden and gives r_size -1; a damaged header must not make
// the shifts below undefined or the residual read negative, so such a size
// is read as 0. f_code is 4 bits, so r_size never exceeds 14.
inline int valid_r_size(int r_size) { return r_size < 0 ? 0 : (r_size > 14 ? 14 : r_size); }

// The predictor updated by one decoded component: r_size in 0 .. 14.
[[gnu::always_inline]] inline void apply_motion_code(int *pred, int r_size, int motion_code, int motion_residual,
                                                     int full_pel_vector) {
  const int lim = 16 << r_size;
  int vec = full_pel_vector ? (*pred >> 1) : *pred;

  if (motion_code > 0) {
    vec += ((motion_code - 1) << r_size) + motion_residual + 1;
    if (vec >= lim) vec -= lim + lim;
  } else if (motion_code < 0) {
    vec -= ((-motion_code - 1) << r_size) + motion_residual + 1;
    if (vec < -lim) vec += lim + lim;
  }

  *pred = full_pel_vector ? vec * 2 : vec;
}

// Reads motion_code (and motion_residual when present) of one component and
// updates the predictor; r_size in 0 .. 14.
[[gnu::always_inline]] inline void motion_component(int *pred, int r_size, int full_pel_vector) {
  if (!Trace_Flag) {
    // motion_code with its sign (at most 11 bits) and motion_residual (at
    // most 14) in one look: the look-ahead always holds 25 bits or more
    const unsigned int look = Show_Bits(32);
    const Motion_Code_Slot slot = motion_code_slot(look >> 21);
    if (slot.bits != 0) {
      int motion_residual = 0;
      if (r_size != 0 && slot.value != 0) {
        motion_residual = static_cast<int>((look << slot.bits) >> (32 - r_size));
        Flush_Buffer(slot.bits + r_size);
      } else {
        Flush_Buffer(slot.bits);
      }
      apply_motion_code(pred, r_size, slot.value, motion_residual, full_pel_vector);
      return;
    }
    // no code: the reader reports it
  }
  int motion_code = Get_motion_code();
  int motion_residual = 0;
  if (r_size != 0 && motion_code != 0) {
    motion_residual = static_cast<int>(Get_Bits(r_size));
    if (Trace_Flag) {
      std::printf("motion_residual (");
      Print_Bits(motion_residual, r_size, r_size);
      std::printf("): %d\n", motion_residual);
    }
  }
  apply_motion_code(pred, r_size, motion_code, motion_residual, full_pel_vector);
}

// motion_vector() of one vector, sizes already valid.
[[gnu::always_inline]] inline void read_motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv,
                                                      int mvscale, int full_pel_vector) {
  // horizontal component
  motion_component(&PMV[0], h_r_size, full_pel_vector);
  if (dmv) dmvector[0] = Get_dmvector();

  // vertical component; a field vector in a frame picture is predicted from
  // the halved frame-unit predictor and stored in frame units again
  if (mvscale) PMV[1] >>= 1;
  motion_component(&PMV[1], v_r_size, full_pel_vector);
  if (mvscale) PMV[1] *= 2;
  if (dmv) dmvector[1] = Get_dmvector();

  if (Trace_Flag) std::printf("PMV = %d,%d\n", PMV[0], PMV[1]);
}

// Halving rounded to nearest, halves away from zero: h(v) and h(3v).
inline int half_round(int v) { return v > 0 ? (v + 1) >> 1 : v >> 1; }
inline int three_half_round(int v) { return v > 0 ? (3 * v + 1) >> 1 : (3 * v) >> 1; }

}  // namespace

void motion_vectors(int PMV[2][2][2], int dmvector[2], int motion_vertical_field_select[2][2],
                    int s, int motion_vector_count, int mv_format, int h_r_size, int v_r_size,
                    int dmv, int mvscale) {
  h_r_size = valid_r_size(h_r_size);
  v_r_size = valid_r_size(v_r_size);
  if (motion_vector_count == 1) {
    if (mv_format == MVFMT_FIELD && !dmv) {
      int bit = static_cast<int>(Get_Bits(1));
      motion_vertical_field_select[1][s] = motion_vertical_field_select[0][s] = bit;
      if (Trace_Flag)
        std::printf("motion_vertical_field_select[][%d] (%d): %d\n", s, bit, bit);
    }

    read_motion_vector(PMV[0][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);

    // the second predictor follows the first
    PMV[1][s][0] = PMV[0][s][0];
    PMV[1][s][1] = PMV[0][s][1];
  } else {
    int bit = static_cast<int>(Get_Bits(1));
    motion_vertical_field_select[0][s] = bit;
    if (Trace_Flag) std::printf("motion_vertical_field_select[0][%d] (%d): %d\n", s, bit, bit);
    read_motion_vector(PMV[0][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);

    bit = static_cast<int>(Get_Bits(1));
    motion_vertical_field_select[1][s] = bit;
    if (Trace_Flag) std::printf("motion_vertical_field_select[1][%d] (%d): %d\n", s, bit, bit);
    read_motion_vector(PMV[1][s], dmvector, h_r_size, v_r_size, dmv, mvscale, 0);
  }
}

void motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv, int mvscale,
                   int full_pel_vector) {
  read_motion_vector(PMV, dmvector, valid_r_size(h_r_size), valid_r_size(v_r_size), dmv, mvscale,
                     full_pel_vector);
}

void decode_motion_vector(int *pred, int r_size, int motion_code, int motion_residual,
                          int full_pel_vector) {
  apply_motion_code(pred, valid_r_size(r_size), motion_code, motion_residual, full_pel_vector);
}

void Dual_Prime_Arithmetic(int DMV[][2], int *dmvector, int mvx, int mvy) {
  if (picture_structure == PS_FRAME) {
    if (top_field_first) {
      // top field from the bottom field, bottom field from the top field
      DMV[0][0] = half_round(mvx) + dmvector[0];
      DMV[0][1] = half_round(mvy) + dmvector[1] - 1;
      DMV[1][0] = three_half_round(mvx) + dmvector[0];
      DMV[1][1] = three_half_round(mvy) + dmvector[1] + 1;
    } else {
      DMV[0][0] = three_half_round(mvx) + dmvector[0];
      DMV[0][1] = three_half_round(mvy) + dmvector[1] - 1;
      DMV[1][0] = half_round(mvx) + dmvector[0];
      DMV[1][1] = half_round(mvy) + dmvector[1] + 1;
    }
  } else {
    // the opposite parity field: one field line up for a top field picture,
    // down for a bottom field picture
    int e = (picture_structure == PS_TOP_FIELD) ? -1 : 1;
    DMV[0][0] = half_round(mvx) + dmvector[0];
    DMV[0][1] = half_round(mvy) + dmvector[1] + e;
  }
}
