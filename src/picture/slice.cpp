// The slice layer and the macroblock syntax: slice start codes and headers,
// address increments, skipped macroblocks, macroblock modes, quantiser
// changes, motion vectors, coded block pattern and the coefficient blocks,
// with the predictor resets and the layer switches of data partitioning.
#include <climits>
#include <cstdio>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"
#include "motion/motion.h"
#include "picture/getpic_internal.h"
#include "vlc/getvlc.h"

// weight_pair by spatial_temporal_weight_code_table_index - 1 and
// spatial_temporal_weight_code
static const unsigned char stwc_table[3][4] = {{6, 3, 7, 4}, {2, 1, 5, 4}, {2, 5, 7, 4}};

// spatial_temporal_weight_class by weight_pair
static const unsigned char stwclass_table[9] = {0, 1, 2, 1, 1, 2, 3, 3, 4};

static const char *const frame_motion_type_name[4] = {"Invalid", "Field", "Frame", "Dual_Prime"};
static const char *const field_motion_type_name[4] = {"Invalid", "Field", "16x8 MC", "Dual_Prime"};

static inline bool Is_Slice_Start_Code(unsigned int code) {
  return code >= SLICE_START_CODE_MIN && code <= SLICE_START_CODE_MAX;
}

// Data partitioning needs both layers: without an enhancement layer nothing
// is read from the (unopened) second input.
static inline bool Data_Partitioning() { return Two_Streams && base.scalable_mode == SCALE_DP; }

static inline bool SNR_Scalability() { return Two_Streams && enhan.scalable_mode == SCALE_SNR; }

int Slice_Start_Address(int slice_vert_pos_ext, unsigned int code, int increment) {
  long long row = (static_cast<long long>(slice_vert_pos_ext) << 7) + (code & 255) - 1;
  long long address = row * mb_width + increment - 1;
  if (address > INT_MAX / 2)
    return INT_MAX / 2;
  if (address < INT_MIN / 2)
    return INT_MIN / 2;
  return static_cast<int>(address);
}

int slice(int framenum, int MBAmax) {
  int MBA = 0, MBAinc = 0;
  int macroblock_type = 0, motion_type = 0, dct_type = 0;
  int stwtype = 0, stwclass = 0;
  int dc_dct_pred[3] = {0, 0, 0};
  int PMV[2][2][2] = {};
  int motion_vertical_field_select[2][2] = {};
  int dmvector[2] = {0, 0};
  int SNRMBA = 0, SNRMBAinc = 0;

  int ret = start_of_slice(&MBA, &MBAinc, dc_dct_pred, PMV);
  if (ret != 1)
    return ret;

  bool snr = SNR_Scalability();
  Fault_Flag = 0;

  // The address is tested against the limit before every macroblock, so a
  // slice that starts (or skips) beyond the picture ends it without writing.
  while (MBA >= 0 && MBA < MBAmax && !End_Of_Input(ld)) {
    global_pic = framenum;
    global_MBA = MBA;
    if (Trace_Flag)
      std::printf("frame %d, MB %d\n", framenum, MBA);

    ld = &base;

    if (MBAinc == 0) {
      if (Data_Partitioning() && base.priority_breakpoint == 1)
        ld = &enhan;
      if (!Show_Bits(23) || Fault_Flag) {
        // a start code follows: the slice is over
        Fault_Flag = 0;
        return 0;
      }
      // (the usual increment, 1, is a single bit 1)
      if (!Trace_Flag && (Show_Bits(1) != 0)) {
        Flush_Buffer(1);
        MBAinc = 1;
      } else {
        MBAinc = Get_macroblock_address_increment();
        if (Fault_Flag) {
          Fault_Flag = 0;
          return 0;
        }
      }
    }

    if (MBAinc == 1) {
      if (!decode_macroblock(&macroblock_type, &stwtype, &stwclass, &motion_type, &dct_type, PMV,
                             dc_dct_pred, motion_vertical_field_select, dmvector)) {
        Fault_Flag = 0;
        return 0;
      }
    } else {
      skipped_macroblock(dc_dct_pred, PMV, &motion_type, motion_vertical_field_select, &stwtype,
                         &macroblock_type);
    }

    if (snr)
      Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, MBA, MBAmax, &dct_type);

    motion_compensation(MBA, macroblock_type, motion_type, PMV, motion_vertical_field_select,
                        dmvector, stwtype, dct_type);

    if (MBA != coverage.next_address)
      coverage.in_order = 0;
    if (!(macroblock_type & MBTYPE_INTRA))
      coverage.all_intra = 0;
    coverage.next_address = MBA + 1;

    MBA++;
    MBAinc--;
    if (snr) {
      SNRMBA++;
      SNRMBAinc--;
    }
  }
  return -1;
}

int start_of_slice(int *MBA, int *MBAinc, int dc_dct_pred[3], int PMV[2][2][2]) {
  ld = &base;
  Fault_Flag = 0;

  next_start_code();
  unsigned int code = Show_Bits(32);
  if (!Is_Slice_Start_Code(code)) {
    if (!Quiet_Flag)
      std::printf("start_of_slice(): Premature end of picture\n");
    return -1;
  }
  Flush_Buffer32();
  int slice_vert_pos_ext = slice_header();

  if (Data_Partitioning()) {
    // Both layers carry every slice start code and slice header.
    ld = &enhan;
    next_start_code();
    code = Show_Bits(32);
    if (!Is_Slice_Start_Code(code)) {
      if (!Quiet_Flag)
        std::printf("DP: Premature end of picture\n");
      ld = &base;
      return -1;
    }
    Flush_Buffer32();
    slice_vert_pos_ext = slice_header();
    if (base.priority_breakpoint != 1)
      ld = &base;
  }

  *MBAinc = Get_macroblock_address_increment();
  if (Fault_Flag) {
    std::printf("start_of_slice(): MBAinc unsuccessful\n");
    return 0;
  }

  *MBA = Slice_Start_Address(slice_vert_pos_ext, code, *MBAinc);
  // The first macroblock of a slice is always coded.
  *MBAinc = 1;

  dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
  PMV[0][0][0] = PMV[0][0][1] = PMV[1][0][0] = PMV[1][0][1] = 0;
  PMV[0][1][0] = PMV[0][1][1] = PMV[1][1][0] = PMV[1][1][1] = 0;
  return 1;
}

namespace {

// Where macroblock_modes takes the fields after macroblock_type from: the
// reader, field by field; or, without the trace, one look at the stream
// (the look-ahead always holds 25 bits or more, and the modes take at most
// 6 + 2 + 2 + 1), all of it consumed together at the end.
struct Reader_Fields {
  unsigned int get(int n) { return Get_Bits(n); }
  void finish() {}
};

struct Look_Fields {
  unsigned int look;
  int used;  // bits of look taken, from its first
  unsigned int get(int n) {
    const unsigned int v = (look << used) >> (32 - n);
    used += n;
    return v;
  }
  void finish() { Flush_Buffer(used); }
};

template <class Fields>
[[gnu::always_inline]] inline void modes_after_type(Fields fields, int macroblock_type, int *pmacroblock_type,
                                                    int *pstwtype, int *pstwclass, int *pmotion_type,
                                                    int *pmotion_vector_count, int *pmv_format, int *pdmv,
                                                    int *pmvscale, int *pdct_type) {
  // spatial_temporal_weight_code
  int stwtype;
  if (macroblock_type & MBTYPE_STWC_FLAG) {
    int index = spatial_temporal_weight_code_table_index;
    if (index == 0) {
      stwtype = 4;
    } else {
      int stwcode = fields.get(2);
      if (Trace_Flag) {
        std::printf("spatial_temporal_weight_code (");
        Print_Bits(stwcode, 2, 2);
        std::printf("): %d\n", stwcode);
      }
      stwtype = (index >= 1 && index <= 3) ? stwc_table[index - 1][stwcode] : 4;
    }
  } else {
    stwtype = (macroblock_type & MBTYPE_COMPATIBLE) ? 8 : 0;
  }
  int stwclass = stwclass_table[stwtype];

  // frame_motion_type / field_motion_type
  int motion_type;
  const bool frame_picture = picture_structure == PS_FRAME;
  if (macroblock_type & (MBTYPE_MOTION_FORWARD | MBTYPE_MOTION_BACKWARD)) {
    if (frame_picture) {
      if (frame_pred_frame_dct) {
        motion_type = MOTION_FRAME;
      } else {
        motion_type = fields.get(2);
        if (Trace_Flag) {
          std::printf("frame_motion_type (");
          Print_Bits(motion_type, 2, 2);
          std::printf("): %s\n", frame_motion_type_name[motion_type]);
        }
      }
    } else {
      motion_type = fields.get(2);
      if (Trace_Flag) {
        std::printf("field_motion_type (");
        Print_Bits(motion_type, 2, 2);
        std::printf("): %s\n", field_motion_type_name[motion_type]);
      }
    }
  } else if ((macroblock_type & MBTYPE_INTRA) && concealment_motion_vectors) {
    motion_type = frame_picture ? MOTION_FRAME : MOTION_FIELD;
  } else {
    motion_type = 0;
  }

  // what the motion vector decoder needs
  int motion_vector_count, mv_format;
  if (frame_picture) {
    motion_vector_count = (motion_type == MOTION_FIELD && stwclass < 2) ? 2 : 1;
    mv_format = (motion_type == MOTION_FRAME) ? MVFMT_FRAME : MVFMT_FIELD;
  } else {
    motion_vector_count = (motion_type == MOTION_16X8) ? 2 : 1;
    mv_format = MVFMT_FIELD;
  }
  int dmv = (motion_type == MOTION_DUAL_PRIME);
  int mvscale = (mv_format == MVFMT_FIELD && frame_picture);

  // dct_type
  int dct_type = 0;
  if (frame_picture && !frame_pred_frame_dct &&
      (macroblock_type & (MBTYPE_INTRA | MBTYPE_PATTERN))) {
    dct_type = fields.get(1);
    if (Trace_Flag)
      std::printf("dct_type (%d): %s\n", dct_type, dct_type ? "Field" : "Frame");
  }

  fields.finish();
  *pmacroblock_type = macroblock_type;
  *pstwtype = stwtype;
  *pstwclass = stwclass;
  *pmotion_type = motion_type;
  *pmotion_vector_count = motion_vector_count;
  *pmv_format = mv_format;
  *pdmv = dmv;
  *pmvscale = mvscale;
  *pdct_type = dct_type;
}

}  // namespace

void macroblock_modes(int *pmacroblock_type, int *pstwtype, int *pstwclass, int *pmotion_type,
                      int *pmotion_vector_count, int *pmv_format, int *pdmv, int *pmvscale,
                      int *pdct_type) {
  // the usual case, a P or B picture without scalability or trace, from
  // one look at the stream
  if (!Trace_Flag && !Fault_Flag && ld->scalable_mode != SCALE_SNR && !ld->spatial_extension_present &&
      (picture_coding_type == PCT_P || picture_coding_type == PCT_B)) {
    const unsigned int look = Show_Bits(32);
    int length;
    const int type = Peek_PB_macroblock_type(picture_coding_type == PCT_B, look, length);
    if (type >= 0 && !(type & MBTYPE_STWC_FLAG)) {
      modes_after_type(Look_Fields{look, length}, type, pmacroblock_type, pstwtype, pstwclass, pmotion_type,
                       pmotion_vector_count, pmv_format, pdmv, pmvscale, pdct_type);
      return;
    }
  }
  const int macroblock_type = Get_macroblock_type();
  if (Fault_Flag)
    return;
  modes_after_type(Reader_Fields{}, macroblock_type, pmacroblock_type, pstwtype, pstwclass, pmotion_type,
                   pmotion_vector_count, pmv_format, pdmv, pmvscale, pdct_type);
}

int decode_macroblock(int *macroblock_type, int *stwtype, int *stwclass, int *motion_type,
                      int *dct_type, int PMV[2][2][2], int dc_dct_pred[3],
                      int motion_vertical_field_select[2][2], int dmvector[2]) {
  int motion_vector_count = 0, mv_format = 0, dmv = 0, mvscale = 0;
  const bool dp = Data_Partitioning();

  if (dp)
    ld = (base.priority_breakpoint <= 2) ? &enhan : &base;

  macroblock_modes(macroblock_type, stwtype, stwclass, motion_type, &motion_vector_count,
                   &mv_format, &dmv, &mvscale, dct_type);
  if (Fault_Flag)
    return 0;

  const int type = *macroblock_type;

  if (type & MBTYPE_QUANT) {
    int quantizer_scale_code = Get_Bits(5);
    if (Trace_Flag) {
      std::printf("quantiser_scale_code (");
      Print_Bits(quantizer_scale_code, 5, 5);
      std::printf("): %d\n", quantizer_scale_code);
    }
    if (ld->mpeg2_syntax_flag)
      ld->quantizer_scale = ld->q_scale_type ? Non_Linear_quantizer_scale[quantizer_scale_code]
                                             : quantizer_scale_code << 1;
    else
      ld->quantizer_scale = quantizer_scale_code;
    if (dp)
      base.quantizer_scale = ld->quantizer_scale;
  }

  // forward motion vectors (also the concealment vectors of intra macroblocks)
  if ((type & MBTYPE_MOTION_FORWARD) || ((type & MBTYPE_INTRA) && concealment_motion_vectors)) {
    if (ld->mpeg2_syntax_flag)
      motion_vectors(PMV, dmvector, motion_vertical_field_select, 0, motion_vector_count,
                     mv_format, f_code[0][0] - 1, f_code[0][1] - 1, dmv, mvscale);
    else
      motion_vector(PMV[0][0], dmvector, forward_f_code - 1, forward_f_code - 1, 0, 0,
                    full_pel_forward_vector);
  }
  if (Fault_Flag)
    return 0;

  // backward motion vectors (dual prime never applies backward)
  if (type & MBTYPE_MOTION_BACKWARD) {
    if (ld->mpeg2_syntax_flag)
      motion_vectors(PMV, dmvector, motion_vertical_field_select, 1, motion_vector_count,
                     mv_format, f_code[1][0] - 1, f_code[1][1] - 1, 0, mvscale);
    else
      motion_vector(PMV[0][1], dmvector, backward_f_code - 1, backward_f_code - 1, 0, 0,
                    full_pel_backward_vector);
  }
  if (Fault_Flag)
    return 0;

  // the marker bit after concealment motion vectors
  if ((type & MBTYPE_INTRA) && concealment_motion_vectors)
    Flush_Buffer(1);

  if (dp && base.priority_breakpoint == 3)
    ld = &enhan;

  // coded_block_pattern: bit (block_count - 1 - comp) for block comp
  unsigned int coded_block_pattern;
  if (type & MBTYPE_PATTERN) {
    coded_block_pattern = Get_coded_block_pattern();
    if (Store_Geometry.chroma_format == 2) {
      int bits = Get_Bits(2);
      coded_block_pattern = (coded_block_pattern << 2) | bits;
      if (Trace_Flag) {
        std::printf("coded_block_pattern_1: ");
        Print_Bits(bits, 2, 2);
        std::printf(" (%d)\n", bits);
      }
    } else if (Store_Geometry.chroma_format == 3) {
      int bits = Get_Bits(6);
      coded_block_pattern = (coded_block_pattern << 6) | bits;
      if (Trace_Flag) {
        std::printf("coded_block_pattern_2: ");
        Print_Bits(bits, 6, 6);
        std::printf(" (%d)\n", bits);
      }
    }
  } else {
    coded_block_pattern = (type & MBTYPE_INTRA) ? (1u << block_count) - 1 : 0;
  }
  if (Fault_Flag)
    return 0;

  // the coefficient blocks (with data partitioning always kept in the base
  // layer); decoding a block writes that block alone, so it is cleared
  // first. Reconstruction reads only the coded blocks of a non-intra
  // macroblock, but every block under SNR scalability (the refinement is
  // added to each): then all are cleared.
  const bool clear_all = (type & MBTYPE_INTRA) || SNR_Scalability();
  if (clear_all)
    Clear_Blocks(dp ? &base : ld);
  // The blocks of an MPEG-2 macroblock are read in one go.
  const bool all_coded = coded_block_pattern == (1u << block_count) - 1;
  if ((type & MBTYPE_INTRA) && all_coded && !dp && ld->mpeg2_syntax_flag) {
    Decode_MPEG2_Intra_Blocks(block_count, dc_dct_pred);
    if (Fault_Flag)
      return 0;
  } else if (!(type & MBTYPE_INTRA) && !dp && ld->mpeg2_syntax_flag) {
    if (coded_block_pattern) {
      for (int comp = 0; comp < block_count && !clear_all; comp++)
        if (coded_block_pattern & (1u << (block_count - 1 - comp)))
          Clear_Block(comp);
      Decode_MPEG2_Non_Intra_Blocks(block_count, coded_block_pattern);
      if (Fault_Flag)
        return 0;
    }
  } else {
    for (int comp = 0; comp < block_count; comp++) {
      if (dp)
        ld = &base;
      if (coded_block_pattern & (1u << (block_count - 1 - comp))) {
        if (!clear_all)
          Clear_Block(comp);
        if (type & MBTYPE_INTRA) {
          if (ld->mpeg2_syntax_flag)
            Decode_MPEG2_Intra_Block(comp, dc_dct_pred);
          else
            Decode_MPEG1_Intra_Block(comp, dc_dct_pred);
        } else {
          if (ld->mpeg2_syntax_flag)
            Decode_MPEG2_Non_Intra_Block(comp);
          else
            Decode_MPEG1_Non_Intra_Block(comp);
        }
        if (Fault_Flag)
          return 0;
      }
    }
  }
  Coded_Block_Mask = coded_block_pattern;

  if (picture_coding_type == PCT_D)
    marker_bit("D picture end_of_macroblock bit");

  // predictor resets
  if (!(type & MBTYPE_INTRA))
    dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;

  if ((type & MBTYPE_INTRA) && !concealment_motion_vectors) {
    PMV[0][0][0] = PMV[0][0][1] = PMV[1][0][0] = PMV[1][0][1] = 0;
    PMV[0][1][0] = PMV[0][1][1] = PMV[1][1][0] = PMV[1][1][1] = 0;
  }

  // a P macroblock without motion compensation predicts with a zero vector
  if (picture_coding_type == PCT_P && !(type & (MBTYPE_MOTION_FORWARD | MBTYPE_INTRA))) {
    PMV[0][0][0] = PMV[0][0][1] = PMV[1][0][0] = PMV[1][0][1] = 0;
    if (picture_structure == PS_FRAME) {
      *motion_type = MOTION_FRAME;
    } else {
      *motion_type = MOTION_FIELD;
      motion_vertical_field_select[0][0] = (picture_structure == PS_BOTTOM_FIELD);
    }
  }

  if (*stwclass == 4) {
    PMV[0][0][0] = PMV[0][0][1] = PMV[1][0][0] = PMV[1][0][1] = 0;
    PMV[0][1][0] = PMV[0][1][1] = PMV[1][1][0] = PMV[1][1][1] = 0;
  }

  return 1;
}

void skipped_macroblock(int dc_dct_pred[3], int PMV[2][2][2], int *motion_type,
                        int motion_vertical_field_select[2][2], int *stwtype,
                        int *macroblock_type) {
  if (Data_Partitioning())
    ld = &base;

  // no block is coded: only the SNR refinement reads the blocks then
  if (SNR_Scalability())
    Clear_Blocks(ld);
  Coded_Block_Mask = 0;

  dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;

  // P: zero vector; B: the previous macroblock's vectors are kept
  if (picture_coding_type == PCT_P)
    PMV[0][0][0] = PMV[0][0][1] = PMV[1][0][0] = PMV[1][0][1] = 0;

  if (picture_structure == PS_FRAME) {
    *motion_type = MOTION_FRAME;
  } else {
    *motion_type = MOTION_FIELD;
    motion_vertical_field_select[0][0] = motion_vertical_field_select[0][1] =
        (picture_structure == PS_BOTTOM_FIELD);
  }

  *stwtype = (picture_coding_type == PCT_I) ? 8 : 0;

  // same prediction direction(s) as the previous macroblock
  *macroblock_type &= ~MBTYPE_INTRA;
}
