// Prediction formation: picks the reference store, field and vector for every
// picture structure and motion type, and forms the half-sample interpolated
// (and, for bidirectional and dual-prime prediction, averaged) prediction of
// one macroblock in current_frame.
//
// Vectors of damaged streams may point outside the reference picture. Such
// blocks are predicted as if the reference were extended at its borders: a
// sample outside the plane takes the nearest sample of the plane (for field
// prediction the nearest line of the same field). Blocks that lie wholly
// inside the plane, the normal case, are read straight from the store.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "motion/motion.h"

namespace {

inline int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Area gathered for a block that reaches outside the plane: at most 16
// columns and 16 rows of up to two lattice rows each, plus the extra
// interpolation column and lattice row.
constexpr int PAD_W = 32;
constexpr int PAD_H = 34;

// Vectors are at most 16 << 14 half samples either way (also after the
// dual-prime arithmetic) and the macroblock lies in the picture, so sample
// coordinates stay far inside int; they are clamped anyway before use, so
// that no vector can make the arithmetic overflow.
constexpr int VECTOR_LIMIT = 1 << 22;

// Pictures this wide (luminance samples) and wider request the reference
// and destination lines of the next macroblocks ahead of use: in wide pictures the lines of
// a block lie far apart, more than the processor follows by itself
// (measured: 1920 wide gains, 720 wide loses to the extra instructions).
constexpr int READ_AHEAD_MIN_WIDTH = 1024;

// One block of a prediction, in the units of one plane size (with the
// sampling M and Q below).
//   src_field: 1 when the reference lattice starts at the plane's second
//      line; dst_field: 1 when the block's first row is the plane's second
//      line of the macroblock's lines (the bottom field lines of a frame);
//   dst_first_line: plane lines of the destination view above the plane's
//      start (1 in a bottom field picture);
//   x, y: block position (y in lattice rows), dx, dy: vector in half samples.
struct Block {
  int src_field, dst_field, dst_first_line;
  int width, height, x, y, dx, dy, average;
};

// The block of `b` reaches outside the plane: gather the needed area of
// each plane with every coordinate clamped to the plane, then run the
// kernel on the copy. col0, row0: the lattice position of the block's first
// sample; kmin, kmax: the lattice rows that fall on the plane.
template <int M, int Q>
[[gnu::noinline, gnu::cold]] void predict_outside(unsigned char *const ref[], unsigned char *const cur[],
                                                  int count, int plane_width, const Block &b,
                                                  Predict_Kernel kernel, int col0, int row0, int cols,
                                                  int rows, int kmin, int kmax, std::ptrdiff_t d_offset) {
  const std::ptrdiff_t interp = static_cast<std::ptrdiff_t>(M) * plane_width;
  for (int c = 0; c < count; c++) {
    unsigned char pad[PAD_H][PAD_W];
    const unsigned char *src = ref[c] + b.src_field * static_cast<std::ptrdiff_t>(plane_width);
    for (int j = 0; j < rows; j++) {
      const unsigned char *line = src + interp * clamp_int(row0 + j, kmin, kmax);
      for (int i = 0; i < cols; i++) pad[j][i] = line[clamp_int(col0 + i, 0, plane_width - 1)];
    }
    kernel(&pad[0][0], PAD_W, Q * PAD_W, cur[c] + d_offset, Q * interp, b.height);
  }
}

// Predicts `b` in COUNT planes of one size (the luminance plane, or the
// two chrominance planes, which share every offset and, 8 wide, one
// kernel call), W samples wide and HEIGHT rows high: M plane lines per
// interpolation step (1 frame sampling, 2 field sampling), Q interpolation
// steps per predicted row (1, or 2 for the lines of one field of a frame
// prediction). With `ahead` the lines of the next blocks to the right are
// requested ahead of use.
template <int M, int Q, int W, int COUNT, int HEIGHT>
[[gnu::always_inline]] inline void predict_planes(unsigned char *const ref[], unsigned char *const cur[],
                                                  int plane_width, int plane_height, const Block &b,
                                                  bool ahead) {
  if (plane_width <= 0 || plane_height <= b.src_field) return;
  // the macroblock position comes from the slice layer and always lies in
  // the picture; a destination outside the plane (sizes that no longer fit
  // the stores) is not written
  if (b.x < 0 || b.y < 0 || b.x > plane_width - W || b.y > plane_height) return;
  if (b.dst_first_line + b.dst_field + M * (b.y + (HEIGHT - 1) * Q) >= plane_height) return;

  const int xh = b.dx & 1, yh = b.dy & 1;
  const int index = Predict_Index(xh, yh, b.average);
  // sampling-lattice coordinates (columns, and rows M lines apart) of the
  // block's first sample relative to the lattice's first line
  const int col0 = b.x + (b.dx >> 1);
  const int row0 = b.y + (b.dy >> 1);
  const int cols = W + xh;                     // columns read
  const int rows = (HEIGHT - 1) * Q + 1 + yh;  // lattice rows read
  // lattice rows k that fall on the plane: src_field + M * k in 0 .. plane_height - 1
  const int kmin = (M == 1) ? -b.src_field : 0;
  const int kmax = (plane_height - 1 - b.src_field) >> (M - 1);

  const std::ptrdiff_t interp = static_cast<std::ptrdiff_t>(M) * plane_width;
  const std::ptrdiff_t d_offset = b.dst_field * static_cast<std::ptrdiff_t>(plane_width) + interp * b.y + b.x;
  if (col0 < 0 || col0 > plane_width - cols || row0 < kmin || row0 > kmax - rows + 1) [[unlikely]] {
    Block o = b;
    o.width = W;
    o.height = HEIGHT;
    predict_outside<M, Q>(ref, cur, COUNT, plane_width, o, Kernels.predict[W == 16 ? 0 : 1][index], col0, row0,
                          cols, rows, kmin, kmax, d_offset);
    return;
  }
  const std::ptrdiff_t step = Q * interp;
  const std::ptrdiff_t s_offset = (b.src_field + static_cast<std::ptrdiff_t>(M) * row0) * plane_width + col0;
  if constexpr (COUNT == 2 && W == 8) {
    Kernels.predict_pair[index](ref[0] + s_offset, ref[1] + s_offset, interp, step, cur[0] + d_offset,
                                cur[1] + d_offset, step, HEIGHT);
  } else {
    const Predict_Kernel kernel = Kernels.predict[W == 16 ? 0 : 1][index];
    for (int c = 0; c < COUNT; c++) kernel(ref[c] + s_offset, interp, step, cur[c] + d_offset, step, HEIGHT);
  }
  if (!ahead) return;
  // The next macroblocks mostly move alike: ask for the reference lines
  // their predictions will read, and the destination lines they will write,
  // a cache line further on (only where that is still inside the plane).
  // Only the block whose line a cache line further on begins within its
  // width asks: the blocks to its right would ask for the same lines.
  // (the lattice row below the block is asked for too, read or not)
  const auto first_ahead = [](const unsigned char *p) {
    return (reinterpret_cast<std::uintptr_t>(p) & 63) < static_cast<std::uintptr_t>(W);
  };
  if (col0 + 64 <= plane_width - cols && first_ahead(ref[0] + s_offset + 64)) {
    for (int c = 0; c < COUNT; c++) {
      const unsigned char *p = ref[c] + s_offset + 64;
#pragma GCC unroll 40
      for (int j = 0; j < (HEIGHT - 1) * Q + 2; j++) __builtin_prefetch(p + j * interp);
    }
  }
  // (an averaging prediction writes the lines the one before it wrote)
  if (!b.average && b.x + 64 <= plane_width - W && first_ahead(cur[0] + d_offset + 64)) {
    for (int c = 0; c < COUNT; c++) {
      unsigned char *p = cur[c] + d_offset + 64;
#pragma GCC unroll 16
      for (int j = 0; j < HEIGHT; j++) __builtin_prefetch(p + j * step, 1);
    }
  }
}

// Luminance and both chrominance components of one prediction of HEIGHT
// luminance rows, given in luminance units: M and Q as in predict_planes,
// src_field and dst_field 1 for a start one line down.
template <int M, int Q, int HEIGHT>
[[gnu::noinline]] void form_prediction(unsigned char *const src[], int src_field, int dst_field, int x, int y,
                                       int dx, int dy, int average) {
  const bool ahead = Store_Geometry.Coded_Picture_Width >= READ_AHEAD_MIN_WIDTH;
  // current_frame of a bottom field picture starts at the frame's second line
  Block b{src_field ? 1 : 0, dst_field ? 1 : 0, picture_structure == PS_BOTTOM_FIELD ? 1 : 0,
          16, HEIGHT, x, y, clamp_int(dx, -VECTOR_LIMIT, VECTOR_LIMIT),
          clamp_int(dy, -VECTOR_LIMIT, VECTOR_LIMIT), average ? 1 : 0};
  predict_planes<M, Q, 16, 1, HEIGHT>(src, current_frame, Store_Geometry.Coded_Picture_Width,
                                      Store_Geometry.Coded_Picture_Height, b, ahead);

  const int cf = Store_Geometry.chroma_format;
  const int chroma_width = Store_Geometry.Chroma_Width, chroma_height = Store_Geometry.Chroma_Height;
  if (cf == 3) {
    predict_planes<M, Q, 16, 2, HEIGHT>(src + 1, current_frame + 1, chroma_width, chroma_height, b, ahead);
    return;
  }
  b.x >>= 1;
  b.dx /= 2;
  if (cf == 1) {
    b.y >>= 1;
    b.dy /= 2;
    predict_planes<M, Q, 8, 2, HEIGHT / 2>(src + 1, current_frame + 1, chroma_width, chroma_height, b, ahead);
  } else {
    predict_planes<M, Q, 8, 2, HEIGHT>(src + 1, current_frame + 1, chroma_width, chroma_height, b, ahead);
  }
}

void invalid_motion_type() { std::printf("invalid motion_type\n"); }

}  // namespace
void form_predictions(int bx, int by, int macroblock_type, int motion_type, int PMV[2][2][2],
                      int motion_vertical_field_select[2][2], int dmvector[2], int stwtype) {
  int stwtop = stwtype % 3;  // 0: temporal only, 1: mean with spatial, 2: spatial only
  int stwbot = stwtype / 3;
  int DMV[2][2];

  if ((macroblock_type & MBTYPE_MOTION_FORWARD) || picture_coding_type == PCT_P) {
    if (picture_structure == PS_FRAME) {
      if (motion_type == MOTION_FRAME || !(macroblock_type & MBTYPE_MOTION_FORWARD)) {
        // frame prediction, formed as the two fields' lines of the macroblock;
        // in one pass over all 16 lines when both fields take it alike (the
        // same samples: field lines of a frame vector interpolate frame lines)
        if (stwtop == stwbot && stwtop < 2)
          form_prediction<1, 1, 16>(forward_reference_frame, 0, 0, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
        else if (stwtop < 2)
          form_prediction<1, 2, 8>(forward_reference_frame, 0, 0, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
        if (stwbot < 2 && stwtop != stwbot)
          form_prediction<1, 2, 8>(forward_reference_frame, 1, 1, bx, by, PMV[0][0][0], PMV[0][0][1], stwbot);
      } else if (motion_type == MOTION_FIELD) {
        if (stwtop < 2)
          form_prediction<2, 1, 8>(forward_reference_frame, motion_vertical_field_select[0][0], 0, bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, stwtop);
        if (stwbot < 2)
          form_prediction<2, 1, 8>(forward_reference_frame, motion_vertical_field_select[1][0], 1, bx, by >> 1, PMV[1][0][0], PMV[1][0][1] >> 1, stwbot);
      } else if (motion_type == MOTION_DUAL_PRIME) {
        Dual_Prime_Arithmetic(DMV, dmvector, PMV[0][0][0], PMV[0][0][1] >> 1);
        if (stwtop < 2) {
          // top field lines: same parity, then the mean with the opposite parity
          form_prediction<2, 1, 8>(forward_reference_frame, 0, 0, bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
          form_prediction<2, 1, 8>(forward_reference_frame, 1, 0, bx, by >> 1, DMV[0][0], DMV[0][1], 1);
        }
        if (stwbot < 2) {
          form_prediction<2, 1, 8>(forward_reference_frame, 1, 1, bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
          form_prediction<2, 1, 8>(forward_reference_frame, 0, 1, bx, by >> 1, DMV[1][0], DMV[1][1], 1);
        }
      } else {
        invalid_motion_type();
      }
    } else {
      // field picture
      const int currentfield = (picture_structure == PS_BOTTOM_FIELD);
      // the opposite parity field of the second field of a P frame is the
      // first field of the same frame, decoded just before into bwd
      auto forward_for = [&](int field_select) {
        return (picture_coding_type == PCT_P && Second_Field && currentfield != field_select)
                   ? backward_reference_frame
                   : forward_reference_frame;
      };

      if (motion_type == MOTION_FIELD || !(macroblock_type & MBTYPE_MOTION_FORWARD)) {
        if (stwtop < 2)
          form_prediction<2, 1, 16>(forward_for(motion_vertical_field_select[0][0]), motion_vertical_field_select[0][0], 0, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
      } else if (motion_type == MOTION_16X8) {
        if (stwtop < 2) {
          form_prediction<2, 1, 8>(forward_for(motion_vertical_field_select[0][0]), motion_vertical_field_select[0][0], 0, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
          form_prediction<2, 1, 8>(forward_for(motion_vertical_field_select[1][0]), motion_vertical_field_select[1][0], 0, bx, by + 8, PMV[1][0][0], PMV[1][0][1], stwtop);
        }
      } else if (motion_type == MOTION_DUAL_PRIME) {
        Dual_Prime_Arithmetic(DMV, dmvector, PMV[0][0][0], PMV[0][0][1]);
        form_prediction<2, 1, 16>(forward_reference_frame, currentfield, 0, bx, by, PMV[0][0][0], PMV[0][0][1], 0);
        form_prediction<2, 1, 16>(Second_Field ? backward_reference_frame : forward_reference_frame, !currentfield, 0, bx, by, DMV[0][0], DMV[0][1], 1);
      } else {
        invalid_motion_type();
      }
    }
    // a backward prediction that follows is averaged with this one
    stwtop = stwbot = 1;
  }

  if (macroblock_type & MBTYPE_MOTION_BACKWARD) {
    if (picture_structure == PS_FRAME) {
      if (motion_type == MOTION_FRAME) {
        if (stwtop == stwbot && stwtop < 2)
          form_prediction<1, 1, 16>(backward_reference_frame, 0, 0, bx, by, PMV[0][1][0], PMV[0][1][1], stwtop);
        else if (stwtop < 2)
          form_prediction<1, 2, 8>(backward_reference_frame, 0, 0, bx, by, PMV[0][1][0], PMV[0][1][1], stwtop);
        if (stwbot < 2 && stwtop != stwbot)
          form_prediction<1, 2, 8>(backward_reference_frame, 1, 1, bx, by, PMV[0][1][0], PMV[0][1][1], stwbot);
      } else {
        // field prediction
        if (stwtop < 2)
          form_prediction<2, 1, 8>(backward_reference_frame, motion_vertical_field_select[0][1], 0, bx, by >> 1, PMV[0][1][0], PMV[0][1][1] >> 1, stwtop);
        if (stwbot < 2)
          form_prediction<2, 1, 8>(backward_reference_frame, motion_vertical_field_select[1][1], 1, bx, by >> 1, PMV[1][1][0], PMV[1][1][1] >> 1, stwbot);
      }
    } else {
      // field picture: only the top weight applies
      if (motion_type == MOTION_FIELD) {
        form_prediction<2, 1, 16>(backward_reference_frame, motion_vertical_field_select[0][1], 0, bx, by, PMV[0][1][0], PMV[0][1][1], stwtop);
      } else if (motion_type == MOTION_16X8) {
        form_prediction<2, 1, 8>(backward_reference_frame, motion_vertical_field_select[0][1], 0, bx, by, PMV[0][1][0], PMV[0][1][1], stwtop);
        form_prediction<2, 1, 8>(backward_reference_frame, motion_vertical_field_select[1][1], 0, bx, by + 8, PMV[1][1][0], PMV[1][1][1], stwtop);
      } else {
        invalid_motion_type();
      }
    }
  }
}
