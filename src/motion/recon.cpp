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
#include <cstdio>

#include "motion/motion.h"

namespace {

// The rows of one block: the kernel of its width, half-sample case and
// store/average choice (widths are 16 or 8).
inline void run_rows(int xh, int yh, int average, const unsigned char *s, int s_interp, int s_step,
                     unsigned char *d, int d_step, int width, int height) {
  Kernels.predict[width == 16 ? 0 : 1][Predict_Index(xh, yh, average ? 1 : 0)](s, s_interp, s_step, d,
                                                                                d_step, height);
}

inline long long clamp_ll(long long v, long long lo, long long hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Area gathered for a block that reaches outside the plane: at most 16
// columns and 16 rows of up to two lattice rows each, plus the extra
// interpolation column and lattice row.
constexpr int PAD_W = 32;
constexpr int PAD_H = 34;

// One component of one prediction.
//   plane, plane_width, plane_height: the whole reference plane;
//   first_line: 0, or 1 when src starts at the plane's second line;
//   src = plane + first_line * plane_width;
//   interp_stride: distance of vertically adjacent samples (plane_width for
//     frame sampling, 2 * plane_width for field sampling);
//   row_stride: distance of successive predicted rows, in src and dst;
//   dst: destination plane pointer, dst_first_line plane lines below the
//     start of a plane of the same size (a bottom field, or the second
//     line of a macroblock's field pair).
[[gnu::always_inline]] inline void form_component_prediction(const unsigned char *plane, int plane_width, int plane_height,
                               int first_line, unsigned char *dst, int dst_first_line,
                               int interp_stride, int row_stride, int width, int height, int x,
                               int y, int dx, int dy, int average) {
  if (plane_width <= 0 || plane_height <= first_line || height <= 0 || height > 16) return;
  if (width != 16 && width != 8) return;
  // vertical sampling: m plane lines per interpolation step, q steps per row
  // (each 1 or 2; compared rather than divided, this runs for every block)
  const int m = interp_stride == plane_width ? 1 : (interp_stride == 2 * plane_width ? 2 : 0);
  const int q = row_stride == interp_stride ? 1 : (row_stride == 2 * interp_stride ? 2 : 0);
  if (m == 0 || q == 0) return;
  // the macroblock position comes from the slice layer and always lies in
  // the picture; a destination outside the plane (sizes that no longer fit
  // the stores) is not written
  const long long last_dst_line =
      dst_first_line + static_cast<long long>(m) * y + static_cast<long long>(height - 1) * q * m;
  if (x < 0 || y < 0 || x + width > plane_width || last_dst_line >= plane_height) return;

  const int xh = dx & 1, yh = dy & 1;
  // sampling-lattice coordinates (columns, and rows of interp_stride) of
  // the block's first sample relative to src
  const long long col0 = static_cast<long long>(x) + (dx >> 1);
  const long long row0 = static_cast<long long>(y) + (dy >> 1);
  const int cols = width + xh;                  // columns read
  const int rows = (height - 1) * q + 1 + yh;   // lattice rows read

  // lattice rows k that fall on the plane: first_line + m * k in 0 .. plane_height - 1
  const long long kmin = (m == 1) ? -first_line : 0;
  const long long kmax = (plane_height - 1 - first_line) >> (m - 1);

  unsigned char *d = dst + static_cast<std::ptrdiff_t>(interp_stride) * y + x;
  const unsigned char *src = plane + static_cast<std::ptrdiff_t>(first_line) * plane_width;

  if (col0 >= 0 && col0 + cols <= plane_width && row0 >= kmin && row0 + rows - 1 <= kmax) {
    const unsigned char *s = src + static_cast<std::ptrdiff_t>(interp_stride) * row0 + col0;
    run_rows(xh, yh, average, s, interp_stride, row_stride, d, row_stride, width, height);
    return;
  }

  // The block reaches outside the plane: gather the needed area with each
  // coordinate clamped to the plane, then run the same loops on the copy.
  unsigned char pad[PAD_H][PAD_W];
  for (int j = 0; j < rows; j++) {
    long long k = clamp_ll(row0 + j, kmin, kmax);
    const unsigned char *line = src + static_cast<std::ptrdiff_t>(interp_stride) * k;
    for (int i = 0; i < cols; i++) pad[j][i] = line[clamp_ll(col0 + i, 0, plane_width - 1)];
  }
  run_rows(xh, yh, average, &pad[0][0], PAD_W, q * PAD_W, d, row_stride, width, height);
}

// Luminance and both chrominance components of one prediction: src_field and
// dst_field 1 start one line (half a row_stride) down.
void form_prediction(unsigned char *src[], int src_field, unsigned char *dst[], int dst_field,
                     int interp_stride, int row_stride, int width, int height, int x, int y,
                     int dx, int dy, int average) {
  src_field = src_field ? 1 : 0;
  dst_field = dst_field ? 1 : 0;
  // current_frame of a bottom field picture starts at the frame's second line
  const int dst_line = dst_field + (picture_structure == PS_BOTTOM_FIELD ? 1 : 0);
  form_component_prediction(src[0], Coded_Picture_Width, Coded_Picture_Height, src_field,
                            dst[0] + (dst_field ? row_stride >> 1 : 0), dst_line, interp_stride,
                            row_stride, width, height, x, y, dx, dy, average);

  if (chroma_format != 3) {
    interp_stride >>= 1;
    row_stride >>= 1;
    width >>= 1;
    x >>= 1;
    dx /= 2;
    if (chroma_format == 1) {
      height >>= 1;
      y >>= 1;
      dy /= 2;
    }
  }

  for (int cc = 1; cc <= 2; cc++)
    form_component_prediction(src[cc], Chroma_Width, Chroma_Height, src_field,
                              dst[cc] + (dst_field ? row_stride >> 1 : 0), dst_line,
                              interp_stride, row_stride, width, height, x, y, dx, dy, average);
}

void invalid_motion_type() { std::printf("invalid motion_type\n"); }

}  // namespace

void form_predictions(int bx, int by, int macroblock_type, int motion_type, int PMV[2][2][2],
                      int motion_vertical_field_select[2][2], int dmvector[2], int stwtype) {
  const int W = Coded_Picture_Width;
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
          form_prediction(forward_reference_frame, 0, current_frame, 0, W, W, 16, 16, bx, by,
                          PMV[0][0][0], PMV[0][0][1], stwtop);
        else if (stwtop < 2)
          form_prediction(forward_reference_frame, 0, current_frame, 0, W, W << 1, 16, 8, bx, by,
                          PMV[0][0][0], PMV[0][0][1], stwtop);
        if (stwbot < 2 && stwtop != stwbot)
          form_prediction(forward_reference_frame, 1, current_frame, 1, W, W << 1, 16, 8, bx, by,
                          PMV[0][0][0], PMV[0][0][1], stwbot);
      } else if (motion_type == MOTION_FIELD) {
        if (stwtop < 2)
          form_prediction(forward_reference_frame, motion_vertical_field_select[0][0],
                          current_frame, 0, W << 1, W << 1, 16, 8, bx, by >> 1, PMV[0][0][0],
                          PMV[0][0][1] >> 1, stwtop);
        if (stwbot < 2)
          form_prediction(forward_reference_frame, motion_vertical_field_select[1][0],
                          current_frame, 1, W << 1, W << 1, 16, 8, bx, by >> 1, PMV[1][0][0],
                          PMV[1][0][1] >> 1, stwbot);
      } else if (motion_type == MOTION_DUAL_PRIME) {
        Dual_Prime_Arithmetic(DMV, dmvector, PMV[0][0][0], PMV[0][0][1] >> 1);
        if (stwtop < 2) {
          // top field lines: same parity, then the mean with the opposite parity
          form_prediction(forward_reference_frame, 0, current_frame, 0, W << 1, W << 1, 16, 8,
                          bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
          form_prediction(forward_reference_frame, 1, current_frame, 0, W << 1, W << 1, 16, 8,
                          bx, by >> 1, DMV[0][0], DMV[0][1], 1);
        }
        if (stwbot < 2) {
          form_prediction(forward_reference_frame, 1, current_frame, 1, W << 1, W << 1, 16, 8,
                          bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
          form_prediction(forward_reference_frame, 0, current_frame, 1, W << 1, W << 1, 16, 8,
                          bx, by >> 1, DMV[1][0], DMV[1][1], 1);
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
          form_prediction(forward_for(motion_vertical_field_select[0][0]),
                          motion_vertical_field_select[0][0], current_frame, 0, W << 1, W << 1,
                          16, 16, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
      } else if (motion_type == MOTION_16X8) {
        if (stwtop < 2) {
          form_prediction(forward_for(motion_vertical_field_select[0][0]),
                          motion_vertical_field_select[0][0], current_frame, 0, W << 1, W << 1,
                          16, 8, bx, by, PMV[0][0][0], PMV[0][0][1], stwtop);
          form_prediction(forward_for(motion_vertical_field_select[1][0]),
                          motion_vertical_field_select[1][0], current_frame, 0, W << 1, W << 1,
                          16, 8, bx, by + 8, PMV[1][0][0], PMV[1][0][1], stwtop);
        }
      } else if (motion_type == MOTION_DUAL_PRIME) {
        Dual_Prime_Arithmetic(DMV, dmvector, PMV[0][0][0], PMV[0][0][1]);
        form_prediction(forward_reference_frame, currentfield, current_frame, 0, W << 1, W << 1,
                        16, 16, bx, by, PMV[0][0][0], PMV[0][0][1], 0);
        form_prediction(Second_Field ? backward_reference_frame : forward_reference_frame,
                        !currentfield, current_frame, 0, W << 1, W << 1, 16, 16, bx, by,
                        DMV[0][0], DMV[0][1], 1);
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
          form_prediction(backward_reference_frame, 0, current_frame, 0, W, W, 16, 16, bx, by,
                          PMV[0][1][0], PMV[0][1][1], stwtop);
        else if (stwtop < 2)
          form_prediction(backward_reference_frame, 0, current_frame, 0, W, W << 1, 16, 8, bx, by,
                          PMV[0][1][0], PMV[0][1][1], stwtop);
        if (stwbot < 2 && stwtop != stwbot)
          form_prediction(backward_reference_frame, 1, current_frame, 1, W, W << 1, 16, 8, bx, by,
                          PMV[0][1][0], PMV[0][1][1], stwbot);
      } else {
        // field prediction
        if (stwtop < 2)
          form_prediction(backward_reference_frame, motion_vertical_field_select[0][1],
                          current_frame, 0, W << 1, W << 1, 16, 8, bx, by >> 1, PMV[0][1][0],
                          PMV[0][1][1] >> 1, stwtop);
        if (stwbot < 2)
          form_prediction(backward_reference_frame, motion_vertical_field_select[1][1],
                          current_frame, 1, W << 1, W << 1, 16, 8, bx, by >> 1, PMV[1][1][0],
                          PMV[1][1][1] >> 1, stwbot);
      }
    } else {
      // field picture: only the top weight applies
      if (motion_type == MOTION_FIELD) {
        form_prediction(backward_reference_frame, motion_vertical_field_select[0][1],
                        current_frame, 0, W << 1, W << 1, 16, 16, bx, by, PMV[0][1][0],
                        PMV[0][1][1], stwtop);
      } else if (motion_type == MOTION_16X8) {
        form_prediction(backward_reference_frame, motion_vertical_field_select[0][1],
                        current_frame, 0, W << 1, W << 1, 16, 8, bx, by, PMV[0][1][0],
                        PMV[0][1][1], stwtop);
        form_prediction(backward_reference_frame, motion_vertical_field_select[1][1],
                        current_frame, 0, W << 1, W << 1, 16, 8, bx, by + 8, PMV[1][1][0],
                        PMV[1][1][1], stwtop);
      } else {
        invalid_motion_type();
      }
    }
  }
}
