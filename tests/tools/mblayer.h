// Slice and macroblock layer writer. Motion vectors and DC values are given
// as the values the decoder reconstructs; the writer keeps the predictors of
// the slice exactly as a decoder does and codes the differences.
#pragma once

#include <vector>

#include "bitwriter.h"
#include "vlc.h"

namespace mpvw {

constexpr int MT_FIELD = 1;       // field prediction (frame or field pictures)
constexpr int MT_FRAME = 2;       // frame prediction (frame pictures)
constexpr int MT_16X8 = 2;        // 16x8 prediction (field pictures)
constexpr int MT_DUAL_PRIME = 3;

// Everything the macroblock layer needs to know about the picture.
struct PictureContext {
  bool mpeg2 = true;
  int picture_coding_type = 1;
  int picture_structure = 3;
  int frame_pred_frame_dct = 1;
  int concealment_motion_vectors = 0;
  int f_code[2][2] = {{1, 1}, {1, 1}};  // MPEG-2
  int forward_f_code = 1, backward_f_code = 1;  // MPEG-1
  int full_pel_forward_vector = 0, full_pel_backward_vector = 0;
  int intra_dc_precision = 0;
  int intra_vlc_format = 0;
  int chroma_format = 1;
  int mb_width = 11;
  int vertical_size = 144;
  bool data_partitioning = false;  // a priority_breakpoint follows the quantiser code
  bool spatial = false;            // spatial macroblock_type tables
  bool snr = false;                // SNR enhancement macroblock_type table
  // Spatial scalability: a 2-bit spatial_temporal_weight_code follows the
  // macroblock_type of MB_STWC types only when this index is not 0.
  int spatial_temporal_weight_code_table_index = 0;
  int block_count() const { return chroma_format == 1 ? 6 : chroma_format == 2 ? 8 : 12; }
};

struct Coefficient {
  int run = 0;
  int level = 1;
  bool escape = false;  // force the escape form even where a code exists
};

struct Block {
  int dc = 0;  // intra: the DC coefficient value (before the precision shift)
  std::vector<Coefficient> coefficients;  // in scan order after the DC
};

struct Vector {
  int x = 0, y = 0;
};

// One motion_code/motion_residual pair given directly.
struct RawComponent {
  int motion_code = 0;
  int residual = 0;
};

struct Macroblock {
  int increment = 1;  // > 1 skips increment - 1 macroblocks first
  int stuffing = 0;   // macroblock_stuffing codes before the increment
  int type = MB_INTRA;
  int motion_type = 0;  // 0: the only possible one (frame pred / concealment)
  int dct_type = 0;
  int quantiser_scale_code = 1;  // written when type has MB_QUANT
  int spatial_temporal_weight_code = 0;  // written when type has MB_STWC
  // Vectors in half-sample units as the decoder holds them: [r][s], r first or
  // second vector, s forward/backward. Field vectors (also in frame pictures
  // and dual prime) give the vertical component in field units. MPEG-1
  // full-sample vectors are given in half-sample units (even values).
  Vector mv[2][2];
  int field_select[2][2] = {{0, 0}, {0, 0}};
  int dmvector[2] = {0, 0};
  // When set, the motion codes are written as given: [r][s][t].
  bool raw_motion = false;
  RawComponent raw[2][2][2];
  int cbp = -1;  // -1: derived from the blocks given (non-empty ones)
  std::vector<Block> blocks;  // block_count entries for intra / coded blocks
};

struct SliceHeader {
  int mb_row = 0;  // macroblock row; the extension is written for vertical_size > 2800
  int quantiser_scale_code = 8;
  int priority_breakpoint = 0;  // data partitioning only
  bool extra = false;           // extra_bit_slice with intra_slice etc.
  int intra_slice = 0, slice_picture_id_enable = 0, slice_picture_id = 0;
  std::vector<uint8_t> extra_information;
};

// The spatial-temporal weight pair (3 x bottom_weight + top_weight) and its
// class for a macroblock of the picture: 0 without spatial weights.
int weight_pair_of(const PictureContext &ctx, int type, int spatial_temporal_weight_code);
int weight_class_of(int weight_pair);

// Predictors kept over one slice, with the decoder's reset rules.
struct SliceState {
  int dc_pred[3] = {0, 0, 0};
  int pmv[2][2][2] = {};
  int dc_reset = 128;
  void reset(const PictureContext &ctx);
};

void write_slice_header(BitWriter &bw, const PictureContext &ctx, SliceState &st, const SliceHeader &h);
void write_macroblock(BitWriter &bw, const PictureContext &ctx, SliceState &st, const Macroblock &mb);
// Data partitioning: the macroblock's syntax is split between the base and
// the enhancement partition at the slice's priority_breakpoint (1: from the
// address increment on; 2: from macroblock_type; 3: from coded_block_pattern;
// 4..63: the blocks; 64 + k: after the first k + 1 run/level codes of each
// block). The caller writes the slice start code and header to both.
void write_macroblock_partitioned(BitWriter &base, BitWriter &enh, int priority_breakpoint,
                                  const PictureContext &ctx, SliceState &st, const Macroblock &mb);

// Encodes one vector component against predictor `pred` (updated), with
// f_code's range wrap: returns the motion_code and residual written.
RawComponent encode_component(int &pred, int target, int r_size, bool full_pel);
// The decoder's reconstruction of one component.
int decode_component(int pred, int r_size, int motion_code, int residual, bool full_pel);

}  // namespace mpvw
