// Picture layer: the picture header, the picture-level extensions, the
// slice header and the stream-wide picture number (True_Framenum) derived
// from the 10-bit temporal references.
#include <cstdio>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"

namespace {

// Expects the bit count taken on entry to a header function, when the 32-bit start code is already
// consumed, hence the 4 bytes taken off. A count of 96 gives 12 - 4 = byte 8. In an extension the
// 4-bit identifier is consumed as well, and the shift drops it: 100 also gives 8.
inline long long start_code_byte(int64_t bit_count_on_entry) { return (long long)(bit_count_on_entry >> 3) - 4; }

}  // namespace

void Reset_Temporal_Reference_Tracking() {
  Temporal_Reference_Base = 0;
  // Starts below every possible number, so that a first picture numbered 0 already raises the
  // maximum.
  True_Framenum_max = -1;
  Temporal_Reference_GOP_Reset = 0;
  temporal_reference_wrap = 0;
  temporal_reference_old = 0;
  True_Framenum = 0;
}

// Entered with the picture start code consumed. The fields must be read in exactly this order and
// width, because each read starts where the last one ended. Results go to globals, which the
// extensions, the slices and the picture numbering then use.
void picture_header() {
  const int64_t pos = ld->bit_count;

  // Cleared before the extensions are parsed: only picture_spatial_scalable_extension sets it
  // again, so without this a picture lacking that extension would inherit the flag of an earlier
  // one in the same layer.
  ld->spatial_extension_present = 0;

  temporal_reference = static_cast<int>(Get_Bits(10));
  picture_coding_type = static_cast<int>(Get_Bits(3));
  vbv_delay = static_cast<int>(Get_Bits(16));

  // The vector fields are in the stream only for these types. For other pictures the globals keep
  // the values of an earlier picture, which is why the report below repeats the same tests.
  if (picture_coding_type == PCT_P || picture_coding_type == PCT_B) {
    full_pel_forward_vector = static_cast<int>(Get_Bits1());
    forward_f_code = static_cast<int>(Get_Bits(3));
  }
  if (picture_coding_type == PCT_B) {
    full_pel_backward_vector = static_cast<int>(Get_Bits1());
    backward_f_code = static_cast<int>(Get_Bits(3));
  }

  if (Verbose_Flag >= 1) {
    std::printf("picture header (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  temporal_reference=%d\n", temporal_reference);
      std::printf("  picture_coding_type=%d\n", picture_coding_type);
      std::printf("  vbv_delay=%d\n", vbv_delay);
      if (picture_coding_type == PCT_P || picture_coding_type == PCT_B) {
        std::printf("  full_pel_forward_vector=%d\n", full_pel_forward_vector);
        std::printf("  forward_f_code =%d\n", forward_f_code);
      }
      if (picture_coding_type == PCT_B) {
        std::printf("  full_pel_backward_vector=%d\n", full_pel_backward_vector);
        std::printf("  backward_f_code =%d\n", backward_f_code);
      }
    }
  }

  extra_bit_information();  // extra_information_picture is not used
  extension_and_user_data();
  // Needs temporal_reference and picture_coding_type of this picture, so it can only run after
  // both have been read.
  Update_Temporal_Reference_Tacking_Data();
}

// Folds the 10-bit temporal references of the base layer into one
// increasing picture number across wraps and groups of pictures.
void Update_Temporal_Reference_Tacking_Data() {
  // The tracking variables are one global set. Counting a second layer's pictures as well would
  // disturb the comparison with the previous anchor.
  if (ld != &base) return;

  // an anchor picture, and not the second field of the same frame
  if (picture_coding_type != PCT_B && temporal_reference != temporal_reference_old) {
    // A wrap is carried into the base one anchor late, because B pictures decoded after the
    // wrapped anchor may still have references from before the wrap. With base 0 and old 1022, an
    // anchor 1 sets the wrap flag and gets 0 + 1 + 1024 = 1025. The B pictures 1023 and 0 then get
    // 1023 and 1024. The next anchor, 4, moves the base to 1024 and gets 1028.
    if (temporal_reference_wrap) {
      Temporal_Reference_Base += 1024;
      temporal_reference_wrap = 0;
    }
    // A reference lower than the last anchor's means the 10-bit counter wrapped, unless the reset
    // flag says that numbering restarted. The flag is cleared below, so it excuses one such drop
    // only.
    if (temporal_reference < temporal_reference_old && !Temporal_Reference_GOP_Reset)
      temporal_reference_wrap = 1;
    temporal_reference_old = temporal_reference;
    Temporal_Reference_GOP_Reset = 0;
  }

  True_Framenum = Temporal_Reference_Base + temporal_reference;
  // While a wrap is pending, references up to the wrapped anchor's belong to the new cycle and
  // larger ones to the old cycle.
  if (temporal_reference_wrap && temporal_reference <= temporal_reference_old)
    True_Framenum += 1024;

  // B pictures are decoded after anchors that are shown later, so the current number can fall
  // while the maximum must not.
  if (True_Framenum > True_Framenum_max) True_Framenum_max = True_Framenum;
}

// Has to be parsed before picture_display_extension, which counts its offsets from
// picture_structure, top_field_first and repeat_first_field, and before slice_header, which picks
// the quantiser scale by q_scale_type.
void picture_coding_extension() {
  const int64_t pos = ld->bit_count;

  // First index: 0 forward, 1 backward. Second index: 0 horizontal, 1 vertical.
  f_code[0][0] = static_cast<int>(Get_Bits(4));
  f_code[0][1] = static_cast<int>(Get_Bits(4));
  f_code[1][0] = static_cast<int>(Get_Bits(4));
  f_code[1][1] = static_cast<int>(Get_Bits(4));

  intra_dc_precision = static_cast<int>(Get_Bits(2));
  picture_structure = static_cast<int>(Get_Bits(2));
  top_field_first = static_cast<int>(Get_Bits1());
  frame_pred_frame_dct = static_cast<int>(Get_Bits1());
  concealment_motion_vectors = static_cast<int>(Get_Bits1());
  // This flag and alternate_scan are stored per layer in ld, unlike the other fields here, which
  // are shared globals.
  ld->q_scale_type = static_cast<int>(Get_Bits1());
  intra_vlc_format = static_cast<int>(Get_Bits1());
  ld->alternate_scan = static_cast<int>(Get_Bits1());
  repeat_first_field = static_cast<int>(Get_Bits1());
  chroma_420_type = static_cast<int>(Get_Bits1());
  progressive_frame = static_cast<int>(Get_Bits1());
  composite_display_flag = static_cast<int>(Get_Bits1());

  // These 20 bits exist only when the flag is set. Otherwise the five globals keep older values,
  // so the report tests the flag too.
  if (composite_display_flag) {
    v_axis = static_cast<int>(Get_Bits1());
    field_sequence = static_cast<int>(Get_Bits(3));
    sub_carrier = static_cast<int>(Get_Bits1());
    burst_amplitude = static_cast<int>(Get_Bits(7));
    sub_carrier_phase = static_cast<int>(Get_Bits(8));
  }

  if (Verbose_Flag >= 1) {
    std::printf("picture coding extension (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  forward horizontal f_code=%d\n", f_code[0][0]);
      std::printf("  forward vertical f_code=%d\n", f_code[0][1]);
      std::printf("  backward horizontal f_code=%d\n", f_code[1][0]);
      std::printf("  backward_vertical f_code=%d\n", f_code[1][1]);
      std::printf("  intra_dc_precision=%d\n", intra_dc_precision);
      std::printf("  picture_structure=%d\n", picture_structure);
      std::printf("  top_field_first=%d\n", top_field_first);
      std::printf("  frame_pred_frame_dct=%d\n", frame_pred_frame_dct);
      std::printf("  concealment_motion_vectors=%d\n", concealment_motion_vectors);
      std::printf("  q_scale_type=%d\n", ld->q_scale_type);
      std::printf("  intra_vlc_format=%d\n", intra_vlc_format);
      std::printf("  alternate_scan=%d\n", ld->alternate_scan);
      std::printf("  repeat_first_field=%d\n", repeat_first_field);
      std::printf("  chroma_420_type=%d\n", chroma_420_type);
      std::printf("  progressive_frame=%d\n", progressive_frame);
      std::printf("  composite_display_flag=%d\n", composite_display_flag);
      if (composite_display_flag) {
        std::printf("    v_axis=%d\n", v_axis);
        std::printf("    field_sequence=%d\n", field_sequence);
        std::printf("    sub_carrier=%d\n", sub_carrier);
        std::printf("    burst_amplitude=%d\n", burst_amplitude);
        std::printf("    sub_carrier_phase=%d\n", sub_carrier_phase);
      }
    }
  }
}

void picture_display_extension() {
  const int64_t pos = ld->bit_count;

  // number of frame centre offsets, from the flags of this picture's
  // coding extension (at most 3)
  int number_of_frame_center_offsets;
  // In a progressive sequence the picture is output as one, two or three whole frames, with one
  // offset for each.
  if (progressive_sequence) {
    if (repeat_first_field)
      number_of_frame_center_offsets = top_field_first ? 3 : 2;
    else
      number_of_frame_center_offsets = 1;
  } else if (picture_structure != PS_FRAME) {
    // A field picture is a single field and so has one offset.
    number_of_frame_center_offsets = 1;
  } else {
    // An interlaced frame has one offset per displayed field: two, or three when the first field
    // is repeated.
    number_of_frame_center_offsets = repeat_first_field ? 3 : 2;
  }

  // Each round consumes 16 + 1 + 16 + 1 = 34 bits, so a wrong count would leave the reader
  // misplaced for whatever follows.
  for (int i = 0; i < number_of_frame_center_offsets; i++) {
    frame_center_horizontal_offset[i] = static_cast<int>(Get_Bits(16));
    marker_bit("picture_display_extension, first marker bit");
    frame_center_vertical_offset[i] = static_cast<int>(Get_Bits(16));
    marker_bit("picture_display_extension, second marker bit");
  }

  if (Verbose_Flag >= 1) {
    std::printf("picture display extension (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      for (int i = 0; i < number_of_frame_center_offsets; i++) {
        std::printf("  frame_center_horizontal_offset[%d]=%d\n", i,
                    frame_center_horizontal_offset[i]);
        std::printf("  frame_center_vertical_offset[%d]=%d\n", i,
                    frame_center_vertical_offset[i]);
      }
    }
  }
}

void picture_spatial_scalable_extension() {
  const int64_t pos = ld->bit_count;

  // Tells later stages that this picture of the layer has the extension; picture_header clears it
  // for the next one.
  ld->spatial_extension_present = 1;

  lower_layer_temporal_reference = static_cast<int>(Get_Bits(10));
  marker_bit("picture_spatial_scalable_extension(), first marker bit");
  lower_layer_horizontal_offset = static_cast<int>(Get_Bits(15));
  // The 15 bits are a two's complement number read as unsigned, so the upper half of the range is
  // moved down: 16383 stays, 16384 becomes -16384 and 32767 becomes -1. The vertical offset is
  // treated the same way.
  if (lower_layer_horizontal_offset >= 16384) lower_layer_horizontal_offset -= 32768;
  marker_bit("picture_spatial_scalable_extension(), second marker bit");
  lower_layer_vertical_offset = static_cast<int>(Get_Bits(15));
  if (lower_layer_vertical_offset >= 16384) lower_layer_vertical_offset -= 32768;
  spatial_temporal_weight_code_table_index = static_cast<int>(Get_Bits(2));
  lower_layer_progressive_frame = static_cast<int>(Get_Bits1());
  lower_layer_deinterlaced_field_select = static_cast<int>(Get_Bits1());

  if (Verbose_Flag >= 1) {
    std::printf("picture spatial scalable extension (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  lower_layer_temporal_reference=%d\n", lower_layer_temporal_reference);
      std::printf("  lower_layer_horizontal_offset=%d\n", lower_layer_horizontal_offset);
      std::printf("  lower_layer_vertical_offset=%d\n", lower_layer_vertical_offset);
      std::printf("  spatial_temporal_weight_code_table_index=%d\n",
                  spatial_temporal_weight_code_table_index);
      std::printf("  lower_layer_progressive_frame=%d\n", lower_layer_progressive_frame);
      std::printf("  lower_layer_deinterlaced_field_select=%d\n",
                  lower_layer_deinterlaced_field_select);
    }
  }
}

// Reports the extension through Error without reading any of its fields.
void picture_temporal_scalable_extension() { Error("temporal scalability not supported\n"); }

void copyright_extension() {
  const int64_t pos = ld->bit_count;

  copyright_flag = static_cast<int>(Get_Bits1());
  copyright_identifier = static_cast<int>(Get_Bits(8));
  original_or_copy = static_cast<int>(Get_Bits1());
  // The value is dropped, but the bits must be consumed for the marker bit to be read from its
  // right place.
  Get_Bits(7);  // reserved
  marker_bit("copyright_extension(), first marker bit");
  copyright_number_1 = static_cast<int>(Get_Bits(20));
  marker_bit("copyright_extension(), second marker bit");
  copyright_number_2 = static_cast<int>(Get_Bits(22));
  marker_bit("copyright_extension(), third marker bit");
  copyright_number_3 = static_cast<int>(Get_Bits(22));

  if (Verbose_Flag >= 1) {
    std::printf("copyright_extension (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  copyright_flag =%d\n", copyright_flag);
      std::printf("  copyright_identifier=%d\n", copyright_identifier);
      std::printf("  original_or_copy = %d (original=1, copy=0)\n", original_or_copy);
      std::printf("  copyright_number_1=%d\n", copyright_number_1);
      std::printf("  copyright_number_2=%d\n", copyright_number_2);
      std::printf("  copyright_number_3=%d\n", copyright_number_3);
    }
  }
}

// Called after a slice start code was consumed. Returns
// slice_vertical_position_extension (0 when the stream has none).
int slice_header() {
  const int64_t pos = ld->bit_count;

  // Slice start codes 0x101 to 0x1AF number 175 macroblock rows, and 175 * 16 = 2800 lines. Taller
  // MPEG-2 pictures need three more bits for the row.
  const bool has_position_extension = ld->mpeg2_syntax_flag && vertical_size > 2800;
  const int slice_vertical_position_extension =
      has_position_extension ? static_cast<int>(Get_Bits(3)) : 0;

  // Present only with data partitioning; reading it in another mode would take bits from the
  // quantiser code.
  if (ld->scalable_mode == SCALE_DP) ld->priority_breakpoint = static_cast<int>(Get_Bits(7));

  const int quantizer_scale_code = static_cast<int>(Get_Bits(5));
  // The 5-bit code is not yet the scale. MPEG-2 looks it up in the non-linear table or doubles it,
  // so code 10 gives 20 and code 31 gives 62; MPEG-1 uses it as it is.
  if (ld->mpeg2_syntax_flag)
    ld->quantizer_scale = ld->q_scale_type ? Non_Linear_quantizer_scale[quantizer_scale_code]
                                           : quantizer_scale_code << 1;
  else
    ld->quantizer_scale = quantizer_scale_code;

  int slice_picture_id_enable = 0;
  int slice_picture_id = 0;
  // A set bit announces 1 + 1 + 6 = 8 bits of slice information, after which extra_bit_information
  // takes over. The two picture id values serve only the report.
  if (Get_Bits1()) {  // extra_bit_slice
    ld->intra_slice = static_cast<int>(Get_Bits1());
    slice_picture_id_enable = static_cast<int>(Get_Bits1());
    slice_picture_id = static_cast<int>(Get_Bits(6));
    extra_bit_information();
  } else {
    // ld outlives the slice, so the flag of an earlier slice has to be cleared here.
    ld->intra_slice = 0;
  }

  // Slices are far more frequent than pictures, so their reports start two verbosity levels
  // higher.
  if (Verbose_Flag >= 3) {
    std::printf("slice header (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 4) {
      if (has_position_extension)
        std::printf("  slice_vertical_position_extension=%d\n", slice_vertical_position_extension);
      if (ld->scalable_mode == SCALE_DP)
        std::printf("  priority_breakpoint=%d\n", ld->priority_breakpoint);
      std::printf("  quantizer_scale_code=%d\n", quantizer_scale_code);
      std::printf("  slice_picture_id_enable = %d\n", slice_picture_id_enable);
      if (slice_picture_id_enable) std::printf("  slice_picture_id = %d\n", slice_picture_id);
    }
  }

  return slice_vertical_position_extension;
}
