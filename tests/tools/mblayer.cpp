/*
 * Codes slice headers and macroblocks, given as reconstructed values, into MPEG-1 or MPEG-2 bits.
 * write_slice_header comes first and resets SliceState; the macroblocks must then follow in stream
 * order with the same state, because DC values and vectors are coded as differences from the
 * predictors the previous macroblock left. Both macroblock writers run through macroblock_layers,
 * which picks a destination for each syntax element and hands vectors to put_vector and blocks to
 * put_block. Input that cannot be coded throws WriterError, by which time earlier bits may already
 * be in the writer.
 */
#include "mblayer.h"

#include <cstdlib>
#include <string>

namespace mpvw {

namespace {

[[noreturn]] void fail(const std::string &what) { throw WriterError(what); }

// The SNR table wins over both the picture type and the spatial flag, and D pictures ignore the
// spatial flag.
MbTypeTable type_table(const PictureContext &ctx) {
  if (ctx.snr) return MBT_SNR;
  switch (ctx.picture_coding_type) {
    case 1: return ctx.spatial ? MBT_I_SPATIAL : MBT_I;
    case 2: return ctx.spatial ? MBT_P_SPATIAL : MBT_P;
    case 3: return ctx.spatial ? MBT_B_SPATIAL : MBT_B;
    case 4: return MBT_D;
  }
  fail("no macroblock_type table for this picture type");
}

// In raw mode the target is ignored, but the predictor still advances to what a decoder would
// reconstruct, so later vectors stay in step.
void put_component(BitWriter &bw, int &pred, int target, int r_size, bool full_pel, bool raw,
                   const RawComponent &rc) {
  RawComponent c;
  if (raw) {
    c = rc;
    pred = decode_component(pred, r_size, c.motion_code, c.residual, full_pel);
  } else {
    c = encode_component(pred, target, r_size, full_pel);
  }
  put_motion_code(bw, c.motion_code);
  // A zero motion_code means the vector equals its predictor, so no residual follows; with r_size
  // 0 the code alone gives the full difference.
  if (r_size != 0 && c.motion_code != 0) bw.put(static_cast<uint32_t>(c.residual), r_size);
}

// One vector (both components) into pmv[r][s].
void put_vector(BitWriter &bw, const PictureContext &ctx, SliceState &st, const Macroblock &mb, int r,
                int s, bool dmv, bool field_in_frame) {
  int hr, vr;
  bool full_pel = false;
  if (ctx.mpeg2) {
    hr = ctx.f_code[s][0] - 1;
    vr = ctx.f_code[s][1] - 1;
  } else {
    hr = vr = (s == 0 ? ctx.forward_f_code : ctx.backward_f_code) - 1;
    full_pel = s == 0 ? ctx.full_pel_forward_vector : ctx.full_pel_backward_vector;
  }
  // These are f_code - 1, so f_code 1 to 9 pass; the MPEG-2 value 15 for an unused direction gives
  // 14 and is refused.
  if (hr < 0 || hr > 8 || vr < 0 || vr > 8) fail("f_code out of range for a vector");
  int *pmv = st.pmv[r][s];
  put_component(bw, pmv[0], mb.mv[r][s].x, hr, full_pel, mb.raw_motion, mb.raw[r][s][0]);
  if (dmv) put_dmvector(bw, mb.dmvector[0]);
  // The predictor is held in frame units but a field vector counts field lines, so it is halved
  // for coding and doubled afterwards. With pmv[1] = 10 and a target of 7, the difference coded is
  // 7 - 5 = 2 and pmv[1] becomes 14.
  if (field_in_frame) {
    int p = pmv[1] >> 1;
    put_component(bw, p, mb.mv[r][s].y, vr, full_pel, mb.raw_motion, mb.raw[r][s][1]);
    pmv[1] = p * 2;
  } else {
    put_component(bw, pmv[1], mb.mv[r][s].y, vr, full_pel, mb.raw_motion, mb.raw[r][s][1]);
  }
  if (dmv) put_dmvector(bw, mb.dmvector[1]);
}

// The DC and the first `first_count` run/level codes go to `first`, the rest
// and the end of block to `rest` (the same writer unless data partitioning).
void put_block(BitWriter &first, BitWriter &rest, int first_count, const PictureContext &ctx, SliceState &st,
               const Block &b, int comp, bool intra) {
  BitWriter *bwp = &first;
  bool b15 = intra && ctx.mpeg2 && ctx.intra_vlc_format;
  if (intra) {
    // Blocks 0 to 3 are luminance and share predictor 0; after them even numbers use predictor 1
    // and odd ones predictor 2, in every chroma format.
    int cc = comp < 4 ? 0 : (comp & 1) + 1;
    int diff = b.dc - st.dc_pred[cc];
    put_dc_differential(*bwp, cc != 0, diff);
    st.dc_pred[cc] = b.dc;
    if (ctx.picture_coding_type == 4) {
      if (!b.coefficients.empty()) fail("D-picture blocks carry the DC only");
      return;
    }
  } else if (b.coefficients.empty()) {
    fail("a coded non-intra block needs a coefficient");
  }
  // pos is the next free scan position. An intra block starts at 1 because the DC holds 0; a run
  // of 2 then puts the level at 3 and leaves pos at 4. Position 63 is the last one allowed.
  int pos = intra ? 1 : 0;
  bool first_code = !intra;
  int n = 0;
  for (const Coefficient &c : b.coefficients) {
    BitWriter &bw = *bwp;
    pos += c.run;
    if (pos > 63) fail("coefficients run past the block end");
    ++pos;
    bool written = false;
    if (!c.escape) written = put_coefficient_code(bw, c.run, c.level, b15, first_code);
    if (!written) {
      if (ctx.mpeg2)
        put_escape_mpeg2(bw, c.run, c.level);
      else
        put_escape_mpeg1(bw, c.run, c.level);
    }
    first_code = false;
    // n is at least 1 here, so a first_count of 0 never switches writers. The end of block follows
    // the last code: it stays in first if the block has fewer than first_count codes, and goes to
    // rest once that count is reached.
    if (++n == first_count) bwp = &rest;
  }
  put_end_of_block(*bwp, b15);
}

}  // namespace

// Table index 0 has no transmitted code and always means pair 4. Otherwise the row is index - 1:
// index 2 with code 1 gives pair 1, which weight_class_of maps to class 1.
int weight_pair_of(const PictureContext &ctx, int type, int code) {
  static const int kPairs[3][4] = {{6, 3, 7, 4}, {2, 1, 5, 4}, {2, 5, 7, 4}};
  const int index = ctx.spatial_temporal_weight_code_table_index;
  if (type & MB_STWC) {
    if (index < 0 || index > 3 || code < 0 || code > 3) fail("spatial_temporal_weight_code out of range");
    return index == 0 ? 4 : kPairs[index - 1][code];
  }
  return (type & MB_COMPATIBLE) ? 8 : 0;
}

int weight_class_of(int weight_pair) {
  static const int kClasses[9] = {0, 1, 2, 1, 1, 2, 3, 3, 4};
  if (weight_pair < 0 || weight_pair > 8) fail("weight pair out of range");
  return kClasses[weight_pair];
}

void SliceState::reset(const PictureContext &ctx) {
  // The reset value is mid-range for the DC precision: 128 for MPEG-1 or precision 0, 1024 for
  // precision 3.
  dc_reset = 1 << (7 + (ctx.mpeg2 ? ctx.intra_dc_precision : 0));
  for (int &d : dc_pred) d = dc_reset;
  for (auto &a : pmv)
    for (auto &b : a)
      for (int &c : b) c = 0;
}

// With pred inside [-lim, lim) and a motion_code of at most 16, the step is no larger than lim, so
// one wrap brings the result back into range. For r_size 1, pred 30, code 2 and residual 1, the
// sum 34 reaches lim = 32 and wraps to -30.
int decode_component(int pred, int r_size, int motion_code, int residual, bool full_pel) {
  int lim = 16 << r_size;
  int v = full_pel ? pred >> 1 : pred;
  if (motion_code > 0) {
    v += ((motion_code - 1) << r_size) + residual + 1;
    if (v >= lim) v -= 2 * lim;
  } else if (motion_code < 0) {
    v -= ((-motion_code - 1) << r_size) + residual + 1;
    if (v < -lim) v += 2 * lim;
  }
  return full_pel ? v * 2 : v;
}

RawComponent encode_component(int &pred, int target, int r_size, bool full_pel) {
  int lim = 16 << r_size;
  if (full_pel && (target & 1)) fail("full-sample vectors are even in half-sample units");
  int t = full_pel ? target / 2 : target;
  int p = full_pel ? pred >> 1 : pred;
  if (t < -lim || t >= lim) fail("vector " + std::to_string(target) + " outside the f_code range");
  int delta = t - p;
  // The difference is taken modulo 2 * lim, so the short way round is coded. For r_size 1, pred 30
  // and target -30, delta goes from -60 to 4, giving motion_code 2 and residual 1.
  if (delta >= lim) delta -= 2 * lim;
  if (delta < -lim) delta += 2 * lim;
  RawComponent c;
  if (delta > 0) {
    c.motion_code = ((delta - 1) >> r_size) + 1;
    c.residual = (delta - 1) & ((1 << r_size) - 1);
  } else if (delta < 0) {
    c.motion_code = -((((-delta) - 1) >> r_size) + 1);
    c.residual = ((-delta) - 1) & ((1 << r_size) - 1);
  }
  // Running the decoder's own arithmetic both updates the predictor and proves that the pair leads
  // back to the target.
  pred = decode_component(pred, r_size, c.motion_code, c.residual, full_pel);
  if (pred != target) fail("vector coding did not reproduce the target");
  return c;
}

void write_slice_header(BitWriter &bw, const PictureContext &ctx, SliceState &st, const SliceHeader &h) {
  bool ext = ctx.mpeg2 && ctx.vertical_size > 2800;
  int row = h.mb_row;
  if (!ext && row > 174) fail("slice row needs slice_vertical_position_extension");
  // Start codes have room for rows 0 to 174 only, so tall pictures split the row: row 130 gives
  // code 3 and extension 1.
  bw.start_code(static_cast<uint8_t>(ext ? (row & 127) + 1 : row + 1));
  if (ext) bw.put(static_cast<uint32_t>(row >> 7), 3);
  if (ctx.data_partitioning) bw.put(h.priority_breakpoint, 7);
  bw.put(h.quantiser_scale_code, 5);
  if (h.extra) {
    bw.put1(1);
    bw.put1(h.intra_slice);
    bw.put1(h.slice_picture_id_enable);
    bw.put(h.slice_picture_id, 6);
    for (uint8_t b : h.extra_information) {
      bw.put1(1);
      bw.put(b, 8);
    }
  }
  // This zero ends the list of extra bytes, each of which was announced by a 1 bit.
  bw.put1(0);
  st.reset(ctx);
}

namespace {

void macroblock_layers(BitWriter &base, BitWriter &enh, int pb, bool dp, const PictureContext &ctx,
                       SliceState &st, const Macroblock &mb) {
  const bool frame_pic = ctx.picture_structure == 3;
  const int pct = ctx.picture_coding_type;
  BitWriter &inc_bw = dp && pb == 1 ? enh : base;
  BitWriter &bw = dp && pb <= 2 ? enh : base;  // modes, quantiser, vectors
  BitWriter &cbp_bw = dp && pb <= 3 ? enh : base;
  put_address_increment(inc_bw, mb.increment, mb.stuffing);
  if (mb.increment > 1) {
    // skipped macroblocks: DC predictors reset, P pictures zero vectors
    for (int &d : st.dc_pred) d = st.dc_reset;
    // Only the forward predictors are cleared; B pictures keep theirs across skipped macroblocks.
    if (pct == 2)
      for (int r = 0; r < 2; ++r) st.pmv[r][0][0] = st.pmv[r][0][1] = 0;
  }
  const int type = mb.type;
  put_macroblock_type(bw, type_table(ctx), type);
  const bool intra = type & MB_INTRA;
  const bool fwd = type & MB_FORWARD, bwd = type & MB_BACKWARD;
  const bool conceal = intra && ctx.concealment_motion_vectors && ctx.mpeg2;
  if ((type & MB_STWC) && ctx.spatial_temporal_weight_code_table_index != 0)
    bw.put(mb.spatial_temporal_weight_code, 2);
  const int weight_class = weight_class_of(weight_pair_of(ctx, type, mb.spatial_temporal_weight_code));

  int motion_type = 0;
  if (ctx.mpeg2 && (fwd || bwd)) {
    if (frame_pic && ctx.frame_pred_frame_dct) {
      motion_type = MT_FRAME;
      if (mb.motion_type && mb.motion_type != MT_FRAME) fail("frame_pred_frame_dct allows frame prediction only");
    } else {
      motion_type = mb.motion_type ? mb.motion_type : (frame_pic ? MT_FRAME : MT_FIELD);
      bw.put(motion_type, 2);
    }
  } else if (conceal) {
    motion_type = frame_pic ? MT_FRAME : MT_FIELD;
  }
  // MT_FRAME and MT_16X8 have the same value, so the picture structure must be tested before
  // motion_type. MPEG-1 leaves motion_type at 0 and field_format true, which has no effect because
  // vectors() returns before reading it.
  int mv_count = 1;
  bool field_format = false;
  if (frame_pic) {
    mv_count = motion_type == MT_FIELD && weight_class < 2 ? 2 : 1;
    field_format = motion_type != MT_FRAME;
  } else {
    mv_count = motion_type == MT_16X8 ? 2 : 1;
    field_format = true;
  }
  const bool dmv = motion_type == MT_DUAL_PRIME;
  const bool field_in_frame = field_format && frame_pic;
  if (dmv && (bwd || pct != 2)) fail("dual prime is for P pictures, forward only");

  if (ctx.mpeg2 && frame_pic && !ctx.frame_pred_frame_dct && (intra || (type & MB_PATTERN)))
    bw.put1(mb.dct_type);
  if (type & MB_QUANT) bw.put(mb.quantiser_scale_code, 5);

  auto vectors = [&](int s) {
    if (!ctx.mpeg2) {
      put_vector(bw, ctx, st, mb, 0, s, false, false);
      return;
    }
    if (mv_count == 1) {
      if (field_format && !dmv) bw.put1(mb.field_select[0][s]);
      put_vector(bw, ctx, st, mb, 0, s, dmv, field_in_frame);
      // A single vector also becomes the second predictor, since a later macroblock with two
      // vectors predicts its second from pmv[1].
      st.pmv[1][s][0] = st.pmv[0][s][0];
      st.pmv[1][s][1] = st.pmv[0][s][1];
    } else {
      for (int r = 0; r < 2; ++r) {
        bw.put1(mb.field_select[r][s]);
        put_vector(bw, ctx, st, mb, r, s, false, field_in_frame);
      }
    }
  };
  if (fwd || conceal) vectors(0);
  if (bwd) vectors(1);
  if (conceal) bw.put1(1);

  const int bc = ctx.block_count();
  int cbp = 0;
  if (type & MB_PATTERN) {
    cbp = mb.cbp;
    // Block 0 takes the highest bit: with six blocks, coefficients in blocks 0 and 5 only give
    // 100001 binary, or 33.
    if (cbp < 0) {
      cbp = 0;
      for (int c = 0; c < bc && c < static_cast<int>(mb.blocks.size()); ++c)
        if (!mb.blocks[c].coefficients.empty()) cbp |= 1 << (bc - 1 - c);
    }
    // The variable-length code covers the first six blocks; the 2 or 6 further chroma blocks of
    // the larger formats follow as plain bits.
    int extra_bits = bc - 6;
    put_coded_block_pattern(cbp_bw, cbp >> extra_bits);
    if (extra_bits) cbp_bw.put(static_cast<uint32_t>(cbp & ((1 << extra_bits) - 1)), extra_bits);
  } else if (intra) {
    cbp = (1 << bc) - 1;
  }
  for (int c = 0; c < bc; ++c) {
    if (!(cbp & (1 << (bc - 1 - c)))) continue;
    if (c >= static_cast<int>(mb.blocks.size())) fail("coded block " + std::to_string(c) + " not given");
    // Breakpoint 64 passes a first_count of 1, so the DC and one run/level code of each block stay
    // in the base partition.
    if (!dp)
      put_block(base, base, 0, ctx, st, mb.blocks[c], c, intra);
    else if (pb < 64)
      put_block(enh, enh, 0, ctx, st, mb.blocks[c], c, intra);
    else
      put_block(base, enh, pb - 63, ctx, st, mb.blocks[c], c, intra);
  }
  if (pct == 4) bw.put1(1);  // end_of_macroblock

  // The resets from here on prepare the predictors for the next macroblock, so they must come
  // after all vectors and blocks are written. Concealment vectors survive an intra macroblock as
  // predictors.
  if (!intra) for (int &d : st.dc_pred) d = st.dc_reset;
  if (intra && !conceal)
    for (auto &a : st.pmv)
      for (auto &b : a)
        for (int &c : b) c = 0;
  if (pct == 2 && !fwd && !intra)
    for (int r = 0; r < 2; ++r) st.pmv[r][0][0] = st.pmv[r][0][1] = 0;
  if (weight_class == 4)  // spatial prediction only: no vectors to predict from
    for (auto &a : st.pmv)
      for (auto &b : a)
        for (int &c : b) c = 0;
}

}  // namespace

// With dp false the breakpoint is not consulted and everything lands in the one writer.
void write_macroblock(BitWriter &bw, const PictureContext &ctx, SliceState &st, const Macroblock &mb) {
  macroblock_layers(bw, bw, 0, false, ctx, st, mb);
}

void write_macroblock_partitioned(BitWriter &base, BitWriter &enh, int priority_breakpoint,
                                  const PictureContext &ctx, SliceState &st, const Macroblock &mb) {
  if (!ctx.mpeg2) fail("data partitioning is MPEG-2 syntax");
  macroblock_layers(base, enh, priority_breakpoint, true, ctx, st, mb);
}

}  // namespace mpvw
