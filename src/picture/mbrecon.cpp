// Macroblock reconstruction: prediction, SNR refinement, saturation and
// mismatch control, inverse DCT and the addition of the blocks into the
// frame store; and the SNR enhancement macroblocks parsed in step with the
// base layer.
#include <cstdio>
#include <cstring>

#include "bitstream/getbits.h"
#include "headers/gethdr.h"
#include "idct/idct.h"
#include "motion/motion.h"
#include "picture/getpic_internal.h"
#include "vlc/getvlc.h"

// Where the blocks of the macroblock at (bx, by) go in current_frame:
// block comp's first sample is at origin[plane] + (its column offset) +
// down[kind] for the lower blocks (comp & 2), its rows step[kind] apart
// (kind 0: luma, 1: chroma).
struct Block_Geometry {
  unsigned char *origin[3];
  std::ptrdiff_t step[2];
  std::ptrdiff_t down[2];
};

static inline void Macroblock_Geometry(int bx, int by, int dct_type, Block_Geometry &g) {
  const bool frame_picture = picture_structure == PS_FRAME;
  const int cf = Store_Geometry.chroma_format;
  const std::ptrdiff_t w[2] = {Store_Geometry.Coded_Picture_Width, Store_Geometry.Chroma_Width};
  const int x[2] = {bx, cf != 3 ? bx >> 1 : bx};
  const int y[2] = {by, cf == 1 ? by >> 1 : by};
  for (int k = 0; k < 2; k++) {
    std::ptrdiff_t top;
    if (!frame_picture) {
      top = 2 * w[k] * y[k];
      g.step[k] = 2 * w[k];
      g.down[k] = 16 * w[k];
    } else if (dct_type && (k == 0 || cf != 1)) {
      // field DCT: the upper blocks hold the top field lines, the lower ones the bottom
      top = w[k] * y[k];
      g.step[k] = 2 * w[k];
      g.down[k] = w[k];
    } else {
      top = w[k] * y[k];
      g.step[k] = w[k];
      g.down[k] = 8 * w[k];
    }
    top += x[k];
    if (k == 0) {
      g.origin[0] = current_frame[0] + top;
    } else {
      g.origin[1] = current_frame[1] + top;
      g.origin[2] = current_frame[2] + top;
    }
  }
}

static inline unsigned char *Block_Destination(const Block_Geometry &g, int comp,
                                               std::ptrdiff_t &row_step) {
  const int k = comp < 4 ? 0 : 1;
  const int plane = comp < 4 ? 0 : (comp & 1) + 1;
  const int column = comp < 4 ? (comp & 1) << 3 : comp & 8;
  row_step = g.step[k];
  return g.origin[plane] + column + ((comp & 2) ? g.down[k] : 0);
}

void motion_compensation(int MBA, int macroblock_type, int motion_type, int PMV[2][2][2],
                         int motion_vertical_field_select[2][2], int dmvector[2], int stwtype,
                         int dct_type) {
  unsigned int coded = Coded_Block_Mask;
  Coded_Block_Mask = ~0u;
  if (mb_width <= 0)
    return;

  const int bx = 16 * (MBA % mb_width);
  const int by = 16 * (MBA / mb_width);
  const bool intra = (macroblock_type & MBTYPE_INTRA) != 0;

  if (!intra)
    form_predictions(bx, by, macroblock_type, motion_type, PMV, motion_vertical_field_select,
                     dmvector, stwtype);

  if (base.scalable_mode == SCALE_DP)
    ld = &base;

  const bool snr = Two_Streams && enhan.scalable_mode == SCALE_SNR;
  // With SNR scalability the enhancement refinement may fill any block, and
  // intra blocks are stored, not added: only then must every block be done.
  if (snr || intra)
    coded = ~0u;

  // An uncoded block of a non-intra macroblock is all zero: after the
  // mismatch control its inverse transform is zero too, so adding it would
  // leave the prediction as it is. Bit block_count - 1 - comp of `pending`
  // stands for block comp, taken in order from the highest bit.
  // (the loop keeps the layer, the block count and the choice of inverse
  // DCT in locals: the calls in it change none of them)
  const int count = block_count;
  Layer_State *const layer = ld;
  const bool reference_idct = Reference_IDCT_Flag != 0;
  unsigned int pending = coded & ((1u << count) - 1);
  if (pending == 0)
    return;
  const int mismatch = snr || layer->mpeg2_syntax_flag;
  const auto reconstruct = Kernels.reconstruct[mismatch][!intra];
  Block_Geometry geometry;
  Macroblock_Geometry(bx, by, dct_type, geometry);
  while (pending != 0) {
    const int bit = 31 - __builtin_clz(pending);
    pending &= ~(1u << bit);
    const int comp = count - 1 - bit;
    short *bp = layer->coefficient_blocks[comp];
    if (snr)
      Sum_Block(comp);
    if (reference_idct) {
      if (mismatch)
        Kernels.saturate_block(bp);
      Reference_IDCT(bp);
      Add_Block(comp, bx, by, dct_type, !intra);
    } else {
      std::ptrdiff_t row_step;
      unsigned char *rfp = Block_Destination(geometry, comp, row_step);
      reconstruct(bp, rfp, row_step);
    }
  }
}

void Add_Block(int comp, int bx, int by, int dct_type, int addflag) {
  Block_Geometry geometry;
  Macroblock_Geometry(bx, by, dct_type, geometry);
  std::ptrdiff_t row_step;
  unsigned char *rfp = Block_Destination(geometry, comp, row_step);
  const short *bp = ld->coefficient_blocks[comp];
  if (addflag)
    Kernels.add_block(bp, rfp, row_step);
  else
    Kernels.put_block(bp, rfp, row_step);  // intra blocks carry the level offset of 128 here
}

void Clear_Block(int comp) { Kernels.clear_block(ld->coefficient_blocks[comp]); }

void Clear_Blocks(Layer_State *layer) {
  const int n = block_count < 0 ? 0 : (block_count > 12 ? 12 : block_count);
  Kernels.clear_blocks(layer->coefficient_blocks[0], n);
}

void Sum_Block(int comp) {
  short *bp = base.coefficient_blocks[comp];
  const short *ep = enhan.coefficient_blocks[comp];
  for (int i = 0; i < 64; i++)
    bp[i] = static_cast<short>(bp[i] + ep[i]);
}

void Saturate(short *bp) { Kernels.saturate_block(bp); }

void Decode_SNR_Macroblock(int *SNRMBA, int *SNRMBAinc, int MBA, int MBAmax, int *dct_type) {
  ld = &enhan;

  if (*SNRMBAinc == 0) {
    if (!Show_Bits(23)) {
      // a new enhancement slice
      next_start_code();
      unsigned int code = Show_Bits(32);
      if (code < SLICE_START_CODE_MIN || code > SLICE_START_CODE_MAX) {
        if (!Quiet_Flag)
          std::printf("SNR: Premature end of picture\n");
        ld = &base;
        return;
      }
      Flush_Buffer32();
      int slice_vert_pos_ext = slice_header();
      *SNRMBAinc = Get_macroblock_address_increment();
      *SNRMBA = Slice_Start_Address(slice_vert_pos_ext, code, *SNRMBAinc);
      *SNRMBAinc = 1;
    } else {
      if (*SNRMBA >= MBAmax) {
        if (!Quiet_Flag)
          std::printf("Too many macroblocks in picture\n");
        ld = &base;
        return;
      }
      *SNRMBAinc = Get_macroblock_address_increment();
    }
  }

  if (*SNRMBA != MBA) {
    if (!Quiet_Flag)
      std::printf("Cant't synchronize streams\n");
    ld = &base;
    return;
  }

  if (*SNRMBAinc == 1) {
    int SNRmacroblock_type = 0, SNRdct_type = 0;
    int stwtype, stwclass, motion_type, motion_vector_count, mv_format, dmv, mvscale;
    macroblock_modes(&SNRmacroblock_type, &stwtype, &stwclass, &motion_type,
                     &motion_vector_count, &mv_format, &dmv, &mvscale, &SNRdct_type);
    if (Fault_Flag) {
      // An invalid enhancement macroblock type contributes nothing; the flag
      // stays set so that the base slice is abandoned at its next test.
      Clear_Blocks(ld);
      ld = &base;
      return;
    }

    if (SNRmacroblock_type & MBTYPE_PATTERN)
      *dct_type = SNRdct_type;

    if (SNRmacroblock_type & MBTYPE_QUANT) {
      int quantizer_scale_code = Get_Bits(5);
      ld->quantizer_scale = ld->q_scale_type ? Non_Linear_quantizer_scale[quantizer_scale_code]
                                             : quantizer_scale_code << 1;
    }

    unsigned int coded_block_pattern = 0;
    if (SNRmacroblock_type & MBTYPE_PATTERN) {
      coded_block_pattern = Get_coded_block_pattern();
      if (chroma_format == 2)
        coded_block_pattern = (coded_block_pattern << 2) | Get_Bits(2);
      else if (chroma_format == 3)
        coded_block_pattern = (coded_block_pattern << 6) | Get_Bits(6);
    }

    // refinements are always coded as MPEG-2 non-intra blocks
    Clear_Blocks(ld);
    for (int comp = 0; comp < block_count; comp++) {
      if (coded_block_pattern & (1u << (block_count - 1 - comp)))
        Decode_MPEG2_Non_Intra_Block(comp);
    }
  } else {
    // skipped enhancement macroblock: no refinement
    Clear_Blocks(ld);
  }

  ld = &base;
}
