// Helpers for writing whole test streams: the sequence and picture layers,
// DC-pattern intra macroblocks and motion vectors that stay inside the
// reference picture.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "headers.h"
#include "mblayer.h"

namespace mpvw {

struct PicOpts {
  int structure = 3;
  int top_field_first = 1;
  int frame_pred_frame_dct = 1;
  int concealment_motion_vectors = 0;
  int f_code[2][2] = {{2, 2}, {2, 2}};
  int intra_dc_precision = 0;
  int intra_vlc_format = 0;
  int q_scale_type = 0;
  int alternate_scan = 0;
  int repeat_first_field = 0;
  int progressive_frame = 1;
  // MPEG-1
  int forward_f_code = 2, backward_f_code = 2;
  int full_pel_forward = 0, full_pel_backward = 0;
};

class Gen {
 public:
  BitWriter bw;
  int width = 0, height = 0, chroma = 1;
  bool mpeg2 = true;
  int progressive = 1;

  // Sequence header (+ extension for MPEG-2).
  void sequence(int w, int h, int chroma_format, bool is_mpeg2, int progressive_sequence,
                const SequenceHeader *custom = nullptr, const SequenceExtension *ext = nullptr);
  void gop(int closed = 1, int pictures = 0);
  // Picture header and coding extension; returns the macroblock-layer context.
  PictureContext picture(int type, int temporal_reference, const PicOpts &o = {});
  void slice(const PictureContext &ctx, const SliceHeader &h, const std::vector<Macroblock> &mbs);
  void end() { write_sequence_end(bw); }
  std::vector<uint8_t> bytes() { return bw.bytes(); }

  int mb_width() const { return (width + 15) / 16; }
  // Macroblock rows of a frame (frame picture) or of one field (field picture).
  int mb_rows(const PictureContext &ctx) const;
  int coded_height() const;
};

// Pixel value of block k of the macroblock at (mbx, mby) in a pattern chosen by seed.
int pattern_value(int mbx, int mby, int block, int seed);
// An intra macroblock whose blocks are DC only, values from the pattern.
Macroblock dc_macroblock(const PictureContext &ctx, int mbx, int mby, int seed, int dct_type = 0);
// A whole intra picture of DC-only macroblocks, one slice per row.
void intra_picture(Gen &g, const PictureContext &ctx, int seed, int dct_type = 0,
                   int quantiser_scale_code = 8);
// Motion-compensated picture, one slice per row; mb(mbx, mby) gives each macroblock.
void motion_picture(Gen &g, const PictureContext &ctx,
                    const std::function<Macroblock(int mbx, int mby)> &mb, int quantiser_scale_code = 8);

// Prediction geometry check: is a block of bw x bh samples at (x, y) moved by
// the half-sample vector (vx, vy) inside a plane of w x h samples?
bool block_inside(int x, int y, int bw, int bh, int vx, int vy, int w, int h);
// Is a luma vector valid for the macroblock (with its chroma), for the given
// prediction: frame (16x16 in the frame), field-in-frame (16x8 in a field of
// the frame), field picture 16x16 or 16x8 half (half = 0/1, -1 for 16x16)?
bool frame_vector_ok(const Gen &g, int mbx, int mby, Vector v);
bool field_in_frame_vector_ok(const Gen &g, int mbx, int mby, Vector v);
bool field_picture_vector_ok(const Gen &g, int mbx, int mby, Vector v, int half);
// A vector from a pseudo-random sequence that passes ok(v), or (0, 0).
Vector pick_vector(int seed, int range, const std::function<bool(Vector)> &ok);
// Dual-prime derived vectors valid too? (frame picture: both fields; field picture: one)
bool dual_prime_ok(const Gen &g, const PictureContext &ctx, int tff, int mbx, int mby, Vector v,
                   const int dmv[2]);

}  // namespace mpvw
