// Sequence layer: the start-code loop, the sequence and group-of-pictures
// headers, the sequence-level extensions, the extension / user data
// dispatcher and the small helpers every header parser shares.
#include "headers/gethdr.h"

#include <cstdio>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"

namespace {

// Byte offset of a header's start code, from the bit count noted right after
// the start code (and, for extensions, the 4-bit identifier) was consumed.
inline long long start_code_byte(int64_t bit_count_on_entry) { return (long long)(bit_count_on_entry >> 3) - 4; }

// 64 matrix values arrive in zigzag order; keep them in natural order.
void read_quantizer_matrix(int matrix[64]) {
  for (int i = 0; i < 64; i++) matrix[scan[0][i]] = static_cast<int>(Get_Bits(8));
}

void copy_matrix(int to[64], const int from[64]) {
  for (int i = 0; i < 64; i++) to[i] = from[i];
}

}  // namespace

// Reads headers up to and including the next picture header. 1 after a
// picture header, 0 at a sequence end code or at the end of the input.
int Get_Hdr() {
  for (;;) {
    next_start_code_past_slices();  // slices are passed over here
    if (End_Of_Input(ld)) return 0;

    Note_Header_Start(Show_Bits(32));
    switch (Get_Bits32()) {
      case SEQUENCE_HEADER_CODE:
        sequence_header();
        break;
      case GROUP_START_CODE:
        group_of_pictures_header();
        break;
      case PICTURE_START_CODE:
        picture_header();
        return 1;
      case SEQUENCE_END_CODE:
        return 0;
      default:
        // slice, stray user data / extension, sequence error and system
        // codes: the next search skips whatever follows them
        break;
    }
  }
}

void sequence_header() {
  const int64_t pos = ld->bit_count;

  horizontal_size = static_cast<int>(Get_Bits(12));
  vertical_size = static_cast<int>(Get_Bits(12));
  aspect_ratio_information = static_cast<int>(Get_Bits(4));
  frame_rate_code = static_cast<int>(Get_Bits(4));
  bit_rate_value = static_cast<int>(Get_Bits(18));
  marker_bit("sequence_header()");
  vbv_buffer_size = static_cast<int>(Get_Bits(10));
  constrained_parameters_flag = static_cast<int>(Get_Bits1());
  // A display size holds only for the sequence whose display extension gave it.
  display_horizontal_size = display_vertical_size = 0;

  if ((ld->load_intra_quantizer_matrix = static_cast<int>(Get_Bits1()))) {
    read_quantizer_matrix(ld->intra_quantizer_matrix);
  } else {
    for (int i = 0; i < 64; i++) ld->intra_quantizer_matrix[i] = default_intra_quantizer_matrix[i];
  }

  if ((ld->load_non_intra_quantizer_matrix = static_cast<int>(Get_Bits1()))) {
    read_quantizer_matrix(ld->non_intra_quantizer_matrix);
  } else {
    for (int i = 0; i < 64; i++) ld->non_intra_quantizer_matrix[i] = 16;
  }

  copy_matrix(ld->chroma_intra_quantizer_matrix, ld->intra_quantizer_matrix);
  copy_matrix(ld->chroma_non_intra_quantizer_matrix, ld->non_intra_quantizer_matrix);

  if (Verbose_Flag >= 1) {
    std::printf("sequence header (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  horizontal_size=%d\n", horizontal_size);
      std::printf("  vertical_size=%d\n", vertical_size);
      std::printf("  aspect_ratio_information=%d\n", aspect_ratio_information);
      std::printf("  frame_rate_code=%d", frame_rate_code);
      std::printf("  bit_rate_value=%d\n", bit_rate_value);
      std::printf("  vbv_buffer_size=%d\n", vbv_buffer_size);
      std::printf("  constrained_parameters_flag=%d\n", constrained_parameters_flag);
      std::printf("  load_intra_quantizer_matrix=%d\n", ld->load_intra_quantizer_matrix);
      std::printf("  load_non_intra_quantizer_matrix=%d\n", ld->load_non_intra_quantizer_matrix);
    }
  }

  extension_and_user_data();
}

void group_of_pictures_header() {
  // A base-layer group starts a new temporal-reference numbering, one past
  // the largest picture number handed out so far.
  if (ld == &base) {
    Temporal_Reference_Base = True_Framenum_max + 1;
    Temporal_Reference_GOP_Reset = 1;
  }

  const int64_t pos = ld->bit_count;

  gop_header.drop_flag = static_cast<int>(Get_Bits1());
  gop_header.hour = static_cast<int>(Get_Bits(5));
  gop_header.minute = static_cast<int>(Get_Bits(6));
  marker_bit("group_of_pictures_header()");
  gop_header.sec = static_cast<int>(Get_Bits(6));
  gop_header.frame = static_cast<int>(Get_Bits(6));
  gop_header.closed_gop = static_cast<int>(Get_Bits1());
  gop_header.broken_link = static_cast<int>(Get_Bits1());

  if (Verbose_Flag >= 1) {
    std::printf("group of pictures (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  drop_flag=%d\n", gop_header.drop_flag);
      std::printf("  timecode %d:%02d:%02d:%02d\n", gop_header.hour, gop_header.minute, gop_header.sec, gop_header.frame);
      std::printf("  closed_gop=%d\n", gop_header.closed_gop);
      std::printf("  broken_link=%d\n", gop_header.broken_link);
    }
  }

  extension_and_user_data();
}

// Follows every sequence, group and picture header: parses each extension
// by its identifier and skips user data, up to the first other start code.
void extension_and_user_data() {
  next_start_code();

  for (;;) {
    const unsigned int code = Show_Bits(32);

    if (code == EXTENSION_START_CODE) {
      Flush_Buffer32();
      const int id = static_cast<int>(Get_Bits(4));
      switch (id) {
        case 1: sequence_extension(); break;
        case 2: sequence_display_extension(); break;
        case 3: quant_matrix_extension(); break;
        case 4: copyright_extension(); break;
        case 5: sequence_scalable_extension(); break;
        case 7: picture_display_extension(); break;
        case 8: picture_coding_extension(); break;
        case 9: picture_spatial_scalable_extension(); break;
        case 10: picture_temporal_scalable_extension(); break;
        default:
          std::fprintf(stderr, "reserved extension start code ID %d\n", id);
          break;
      }
      next_start_code();
    } else if (code == USER_DATA_START_CODE) {
      if (Verbose_Flag >= 1) std::printf("user data\n");
      Flush_Buffer32();
      user_data();
    } else {
      return;
    }
  }
}

void sequence_extension() {
  const int64_t pos = ld->bit_count;

  ld->mpeg2_syntax_flag = 1;
  ld->scalable_mode = 0;  // a sequence scalable extension may follow
  layer_id = 0;

  profile_and_level_indication = static_cast<int>(Get_Bits(8));
  progressive_sequence = static_cast<int>(Get_Bits1());
  chroma_format = static_cast<int>(Get_Bits(2));
  const int horizontal_size_extension = static_cast<int>(Get_Bits(2));
  const int vertical_size_extension = static_cast<int>(Get_Bits(2));
  const int bit_rate_extension = static_cast<int>(Get_Bits(12));
  marker_bit("sequence_extension");
  const int vbv_buffer_size_extension = static_cast<int>(Get_Bits(8));
  low_delay = static_cast<int>(Get_Bits1());
  frame_rate_extension_n = static_cast<int>(Get_Bits(2));
  frame_rate_extension_d = static_cast<int>(Get_Bits(5));

  const bool escape = (profile_and_level_indication & 128) != 0;
  if (!escape) {
    profile_and_level.profile = profile_and_level_indication >> 4;
    profile_and_level.level = profile_and_level_indication & 15;
  }

  horizontal_size = (horizontal_size_extension << 12) | (horizontal_size & 0x0fff);
  vertical_size = (vertical_size_extension << 12) | (vertical_size & 0x0fff);
  // The extension supplies the high bits: a repeated sequence extension
  // (without a new sequence header) replaces them instead of adding again.
  bit_rate_value = (bit_rate_extension << 18) | (bit_rate_value & 0x3ffff);
  vbv_buffer_size = (vbv_buffer_size_extension << 10) | (vbv_buffer_size & 0x3ff);

  if (Verbose_Flag >= 1) {
    std::printf("sequence extension (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  profile_and_level_indication=%d\n", profile_and_level_indication);
      if (!escape) std::printf("    profile=%d, level=%d\n", profile_and_level.profile,
                              profile_and_level.level);
      std::printf("  progressive_sequence=%d\n", progressive_sequence);
      std::printf("  chroma_format=%d\n", chroma_format);
      std::printf("  horizontal_size_extension=%d\n", horizontal_size_extension);
      std::printf("  vertical_size_extension=%d\n", vertical_size_extension);
      std::printf("  bit_rate_extension=%d\n", bit_rate_extension);
      std::printf("  vbv_buffer_size_extension=%d\n", vbv_buffer_size_extension);
      std::printf("  low_delay=%d\n", low_delay);
      std::printf("  frame_rate_extension_n=%d\n", frame_rate_extension_n);
      std::printf("  frame_rate_extension_d=%d\n", frame_rate_extension_d);
    }
  }
}

void sequence_display_extension() {
  const int64_t pos = ld->bit_count;

  video_format = static_cast<int>(Get_Bits(3));
  color_description = static_cast<int>(Get_Bits1());
  if (color_description) {
    color_primaries = static_cast<int>(Get_Bits(8));
    transfer_characteristics = static_cast<int>(Get_Bits(8));
    matrix_coefficients = static_cast<int>(Get_Bits(8));
  }
  display_horizontal_size = static_cast<int>(Get_Bits(14));
  marker_bit("sequence_display_extension");
  display_vertical_size = static_cast<int>(Get_Bits(14));

  if (Verbose_Flag >= 1) {
    std::printf("sequence display extension (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  video_format=%d\n", video_format);
      std::printf("  color_description=%d\n", color_description);
      if (color_description) {
        std::printf("    color_primaries=%d\n", color_primaries);
        std::printf("    transfer_characteristics=%d\n", transfer_characteristics);
        std::printf("    matrix_coefficients=%d\n", matrix_coefficients);
      }
      std::printf("  display_horizontal_size=%d\n", display_horizontal_size);
      std::printf("  display_vertical_size=%d\n", display_vertical_size);
    }
  }
}

// A loaded luminance matrix also becomes the chrominance one; a loaded
// chrominance matrix then replaces only its own.
void quant_matrix_extension() {
  const int64_t pos = ld->bit_count;

  if ((ld->load_intra_quantizer_matrix = static_cast<int>(Get_Bits1()))) {
    read_quantizer_matrix(ld->intra_quantizer_matrix);
    copy_matrix(ld->chroma_intra_quantizer_matrix, ld->intra_quantizer_matrix);
  }
  if ((ld->load_non_intra_quantizer_matrix = static_cast<int>(Get_Bits1()))) {
    read_quantizer_matrix(ld->non_intra_quantizer_matrix);
    copy_matrix(ld->chroma_non_intra_quantizer_matrix, ld->non_intra_quantizer_matrix);
  }
  if ((ld->load_chroma_intra_quantizer_matrix = static_cast<int>(Get_Bits1())))
    read_quantizer_matrix(ld->chroma_intra_quantizer_matrix);
  if ((ld->load_chroma_non_intra_quantizer_matrix = static_cast<int>(Get_Bits1())))
    read_quantizer_matrix(ld->chroma_non_intra_quantizer_matrix);

  if (Verbose_Flag >= 1) {
    std::printf("quant matrix extension (byte %lld)\n", start_code_byte(pos));
    std::printf("  load_intra_quantizer_matrix=%d\n", ld->load_intra_quantizer_matrix);
    std::printf("  load_non_intra_quantizer_matrix=%d\n", ld->load_non_intra_quantizer_matrix);
    std::printf("  load_chroma_intra_quantizer_matrix=%d\n", ld->load_chroma_intra_quantizer_matrix);
    std::printf("  load_chroma_non_intra_quantizer_matrix=%d\n",
                ld->load_chroma_non_intra_quantizer_matrix);
  }
}

void sequence_scalable_extension() {
  const int64_t pos = ld->bit_count;

  ld->scalable_mode = static_cast<int>(Get_Bits(2)) + 1;
  layer_id = static_cast<int>(Get_Bits(4));

  if (ld->scalable_mode == SCALE_SPATIAL) {
    lower_layer_prediction_horizontal_size = static_cast<int>(Get_Bits(14));
    marker_bit("sequence_scalable_extension()");
    lower_layer_prediction_vertical_size = static_cast<int>(Get_Bits(14));
    horizontal_subsampling_factor_m = static_cast<int>(Get_Bits(5));
    horizontal_subsampling_factor_n = static_cast<int>(Get_Bits(5));
    vertical_subsampling_factor_m = static_cast<int>(Get_Bits(5));
    vertical_subsampling_factor_n = static_cast<int>(Get_Bits(5));
  }

  if (ld->scalable_mode == SCALE_TEMPORAL) Error("temporal scalability not implemented\n");

  if (Verbose_Flag >= 1) {
    std::printf("sequence scalable extension (byte %lld)\n", start_code_byte(pos));
    if (Verbose_Flag >= 2) {
      std::printf("  scalable_mode=%d\n", ld->scalable_mode - 1);
      std::printf("  layer_id=%d\n", layer_id);
      if (ld->scalable_mode == SCALE_SPATIAL) {
        std::printf("    lower_layer_prediction_horiontal_size=%d\n",
                    lower_layer_prediction_horizontal_size);
        std::printf("    lower_layer_prediction_vertical_size=%d\n",
                    lower_layer_prediction_vertical_size);
        std::printf("    horizontal_subsampling_factor_m=%d\n", horizontal_subsampling_factor_m);
        std::printf("    horizontal_subsampling_factor_n=%d\n", horizontal_subsampling_factor_n);
        std::printf("    vertical_subsampling_factor_m=%d\n", vertical_subsampling_factor_m);
        std::printf("    vertical_subsampling_factor_n=%d\n", vertical_subsampling_factor_n);
      }
    }
  }
}

// Marker bits are consumed and not checked; the text names the caller.
void marker_bit(const char *text) {
  (void)text;
  Flush_Buffer(1);
}

// Skips extra_bit / extra_information byte pairs up to and including the
// terminating 0 bit; returns the number of bytes skipped.
int extra_bit_information() {
  int byte_count = 0;
  while (Get_Bits1()) {
    Flush_Buffer(8);
    byte_count++;
  }
  return byte_count;
}

// User data is not used: skip it to the next start code.
void user_data() { next_start_code(); }
