// Two-layer and spatially scalable test streams made on demand, with what a
// test needs to know about them: data partitioning at a chosen
// priority_breakpoint, SNR pairs split from a single-layer stream, spatially
// scalable enhancement layers with a description of every macroblock, and
// streams for picture substitution.
#pragma once

#include <cstdint>
#include <vector>

namespace mpvw {

struct LayerStreams {
  std::vector<uint8_t> base, enh;
  std::vector<uint8_t> full;      // the same macroblocks in one layer, where there is one
  std::vector<uint8_t> expected;  // exact decoded frames (planar, display order), where known
  int frames = 0;                 // frames in display order
  long long enh_macroblock_bits = 0;  // bits of macroblock data in enh (not headers)
};

// --- data partitioning ---------------------------------------------------

// A stream of I, P and B pictures whose blocks carry many coefficients,
// split at one priority_breakpoint for every slice. interlaced: frame
// pictures with field/frame DCT and motion types, and field-picture pairs;
// otherwise progressive frame pictures with concealment vectors, the second
// coefficient table, alternate scan and the non-linear quantiser.
LayerStreams make_dp_split(int priority_breakpoint, bool interlaced);

// --- SNR scalability -----------------------------------------------------

// base + enh carry between them the macroblocks of full: every non-intra
// block's coefficients are shared out between the layers at the same
// quantiser (some blocks entirely in one layer), intra macroblocks stay in
// the base. interlaced as for make_dp_split.
LayerStreams make_snr_split(bool interlaced);
// The base of make_snr_split(false) with an enhancement layer whose
// macroblocks are all skipped or coded without refinement: full is the base.
LayerStreams make_snr_skipped();
// Flat refinements at changing enhancement quantisers (macroblock quantiser
// changes that hold to the slice end, slice quantisers, the enhancement's own
// q_scale_type): exact expected frames.
LayerStreams make_snr_quantiser();

// --- spatial scalability -------------------------------------------------

enum SpatialKind {
  SP_SPATIAL = 0,   // spatial prediction only (compatible type or skipped in an I picture), no residual
  SP_INTRA = 1,     // intra, flat luma value[0], chroma value[1], value[2]
  SP_WEIGHTED = 2,  // zero-vector forward prediction weighted with the spatial one by weight_pair
  SP_TEMPORAL = 3,  // zero-vector forward prediction only (skipped or forward in a P picture)
};

struct SpatialMacroblock {
  int kind = SP_SPATIAL;
  int value[3] = {0, 0, 0};
  int weight_pair = 8;
};

struct SpatialPicture {
  int type = 1;                // picture_coding_type
  int structure = 3;           // 3 frame, 1 top field, 2 bottom field
  int temporal_reference = 0;  // frame number of the lower-layer picture read for it
  int display = 0;             // display number of its frame
  int mb_rows = 0, mb_columns = 0;
  std::vector<SpatialMacroblock> mbs;  // row by row, field macroblocks for a field
};

struct SpatialCase {
  const char *name;
  int width, height;              // enhancement layer (multiples of 16)
  int lower_width, lower_height;  // lower_layer_prediction_*_size
  int horizontal_m, horizontal_n, vertical_m, vertical_n;
  int offset_x, offset_y;         // lower_layer_*_offset
  int progressive_sequence;       // enhancement
  int structure;                  // 3 frame pictures; 1 / 2 field pairs, top / bottom first
  int progressive_frame;          // enhancement frame pictures
  int lower_progressive_frame;
  int deinterlaced_field_select;
  int weights;                    // 1: a P picture of weighted macroblocks (frame pictures)
};

struct SpatialStream {
  std::vector<uint8_t> bytes;
  std::vector<SpatialPicture> pictures;  // in coding order
  int frames = 0;
};

// The region of a component that the up-sampled lower layer covers, in the
// enhancement frame: columns [x0, x1), rows [y0, y1).
struct Coverage {
  int x0, x1, y0, y1;
};
Coverage spatial_coverage(const SpatialCase &c, int component);

SpatialStream make_spatial(const SpatialCase &c);

// --- picture substitution ------------------------------------------------

// I, then P pictures that copy their reference with zero vectors and no
// residual (some macroblocks skipped), at the given displayed size.
std::vector<uint8_t> make_substitution_copies(int width, int height, int p_pictures);
// One group in the coding order I (temporal reference 0), P 3, B 1, B 2,
// P 6, B 4, B 5, every picture copying its references.
std::vector<uint8_t> make_substitution_order();

}  // namespace mpvw
