/*
 * Serialises header structures into a bit writer, field by field, in the order and widths of the
 * MPEG-1 and MPEG-2 video syntax. Plain headers have a start code of their own, while extensions
 * share one and are told apart by a 4-bit id written right after it. Flags in the structures
 * decide which optional parts follow, so a flag and its fields must be set together. Nothing is
 * remembered between calls: putting the headers in a valid order, and keeping sequence header and
 * extension consistent, is up to the caller.
 */
#include "headers.h"

namespace mpvw {

const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

const Matrix kDefaultIntraMatrix = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                    19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                    22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

namespace {

constexpr uint8_t kUserDataStartCode = 0xB2;
constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionStartCode = 0xB5;
constexpr uint8_t kSequenceEndCode = 0xB7;
constexpr uint8_t kGroupStartCode = 0xB8;
constexpr uint8_t kPictureStartCode = 0x00;

void put_matrix(BitWriter &bw, const Matrix &m) {
  // The index counts scan positions, so the third byte sent is m[8], the start of the second row.
  // For the default intra matrix that is 16, where m[2] would have been 19.
  for (int i = 0; i < 64; ++i) bw.put(m[kZigzag[i]], 8);
}

void extension(BitWriter &bw, int id) {
  bw.start_code(kExtensionStartCode);
  bw.put(static_cast<uint32_t>(id), 4);
}

void put_optional_matrix(BitWriter &bw, const std::optional<Matrix> &m) {
  // An absent matrix costs just this zero bit, and a present one adds 64 bytes. A decoder keeps
  // the matrix it would otherwise use when the bit is zero.
  bw.put1(m.has_value());
  if (m) put_matrix(bw, *m);
}

}  // namespace

void write_sequence_header(BitWriter &bw, const SequenceHeader &h) {
  bw.start_code(kSequenceHeaderCode);
  // Only the low 12 bits fit here. A width of 5000 is written as 904, and
  // write_sequence_extension() must supply the remaining 1 (1 * 4096 + 904).
  bw.put(h.horizontal_size & 0xFFF, 12);
  bw.put(h.vertical_size & 0xFFF, 12);
  bw.put(h.aspect_ratio_information, 4);
  bw.put(h.frame_rate_code, 4);
  // Unlike the sizes, the upper bits of the bit rate are not derived from this value; the caller
  // sets them in bit_rate_extension.
  bw.put(h.bit_rate_value & 0x3FFFF, 18);
  // A marker bit, which keeps long runs of zeros from imitating a start code. The other constant
  // ones in these headers serve the same purpose.
  bw.put1(1);
  bw.put(h.vbv_buffer_size_value, 10);
  bw.put1(h.constrained_parameters_flag);
  put_optional_matrix(bw, h.intra_quantizer_matrix);
  put_optional_matrix(bw, h.non_intra_quantizer_matrix);
}

void write_sequence_extension(BitWriter &bw, const SequenceExtension &e, int horizontal_size,
                              int vertical_size) {
  extension(bw, 1);
  bw.put(e.profile_and_level_indication, 8);
  bw.put1(e.progressive_sequence);
  bw.put(e.chroma_format, 2);
  // Two more bits allow sizes up to 16383. Passing the same full sizes as in the sequence header
  // makes both parts fit together.
  bw.put((horizontal_size >> 12) & 3, 2);
  bw.put((vertical_size >> 12) & 3, 2);
  bw.put(e.bit_rate_extension, 12);
  bw.put1(1);
  bw.put(e.vbv_buffer_size_extension, 8);
  bw.put1(e.low_delay);
  bw.put(e.frame_rate_extension_n, 2);
  bw.put(e.frame_rate_extension_d, 5);
}

void write_sequence_display_extension(BitWriter &bw, const SequenceDisplayExtension &e) {
  extension(bw, 2);
  bw.put(e.video_format, 3);
  bw.put1(e.colour_description);
  // A decoder reads these three bytes only if the flag is set, so writing them without it would
  // shift all later fields.
  if (e.colour_description) {
    bw.put(e.colour_primaries, 8);
    bw.put(e.transfer_characteristics, 8);
    bw.put(e.matrix_coefficients, 8);
  }
  // Display sizes are sent whole in 14 bits and are not split over two headers like the coded
  // size.
  bw.put(e.display_horizontal_size, 14);
  bw.put1(1);
  bw.put(e.display_vertical_size, 14);
}

void write_quant_matrix_extension(BitWriter &bw, const QuantMatrixExtension &e) {
  // All four flags are written, in this fixed order, even if no matrix is given.
  extension(bw, 3);
  put_optional_matrix(bw, e.intra);
  put_optional_matrix(bw, e.non_intra);
  put_optional_matrix(bw, e.chroma_intra);
  put_optional_matrix(bw, e.chroma_non_intra);
}

void write_sequence_scalable_extension(BitWriter &bw, const SequenceScalableExtension &e) {
  extension(bw, 5);
  bw.put(e.scalable_mode, 2);
  bw.put(e.layer_id, 4);
  // Only spatial (1) and temporal (3) scalability have further fields; for data partitioning and
  // SNR the extension ends after layer_id.
  if (e.scalable_mode == 1) {
    bw.put(e.lower_layer_prediction_horizontal_size, 14);
    bw.put1(1);
    bw.put(e.lower_layer_prediction_vertical_size, 14);
    bw.put(e.horizontal_subsampling_factor_m, 5);
    bw.put(e.horizontal_subsampling_factor_n, 5);
    bw.put(e.vertical_subsampling_factor_m, 5);
    bw.put(e.vertical_subsampling_factor_n, 5);
  }
  if (e.scalable_mode == 3) {
    bw.put1(e.picture_mux_enable);
    // This bit exists only when picture_mux_enable is set, whereas the order and factor after it
    // are always part of the temporal form.
    if (e.picture_mux_enable) bw.put1(e.mux_to_progressive_sequence);
    bw.put(e.picture_mux_order, 3);
    bw.put(e.picture_mux_factor, 3);
  }
}

void write_gop_header(BitWriter &bw, const GopHeader &g) {
  bw.start_code(kGroupStartCode);
  // From here to the picture count is the 25-bit time code, with its marker between minutes and
  // seconds.
  bw.put1(g.drop_frame_flag);
  bw.put(g.hours, 5);
  bw.put(g.minutes, 6);
  bw.put1(1);
  bw.put(g.seconds, 6);
  bw.put(g.pictures, 6);
  bw.put1(g.closed_gop);
  bw.put1(g.broken_link);
}

void write_picture_header(BitWriter &bw, const PictureHeader &p) {
  bw.start_code(kPictureStartCode);
  // The reference wraps at 1024, so picture 1025 of a group is written as 1.
  bw.put(p.temporal_reference & 0x3FF, 10);
  bw.put(p.picture_coding_type, 3);
  bw.put(p.vbv_delay, 16);
  if (p.picture_coding_type == 2 || p.picture_coding_type == 3) {
    bw.put1(p.full_pel_forward_vector);
    bw.put(p.forward_f_code, 3);
  }
  if (p.picture_coding_type == 3) {
    bw.put1(p.full_pel_backward_vector);
    bw.put(p.backward_f_code, 3);
  }
  // Each extra byte is announced by a 1 bit, and the 0 after the loop ends the list. With no extra
  // bytes only that 0 is written.
  for (uint8_t b : p.extra_information) {
    bw.put1(1);
    bw.put(b, 8);
  }
  bw.put1(0);
}

void write_picture_coding_extension(BitWriter &bw, const PictureCodingExtension &e) {
  extension(bw, 8);
  // The order is forward horizontal, forward vertical, backward horizontal, backward vertical.
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < 2; ++t) bw.put(e.f_code[s][t], 4);
  bw.put(e.intra_dc_precision, 2);
  bw.put(e.picture_structure, 2);
  bw.put1(e.top_field_first);
  bw.put1(e.frame_pred_frame_dct);
  bw.put1(e.concealment_motion_vectors);
  bw.put1(e.q_scale_type);
  bw.put1(e.intra_vlc_format);
  bw.put1(e.alternate_scan);
  bw.put1(e.repeat_first_field);
  bw.put1(e.chroma_420_type);
  bw.put1(e.progressive_frame);
  bw.put1(e.composite_display_flag);
  // The flag adds 20 bits of composite video data, which must be left out when it is zero.
  if (e.composite_display_flag) {
    bw.put1(e.v_axis);
    bw.put(e.field_sequence, 3);
    bw.put1(e.sub_carrier);
    bw.put(e.burst_amplitude, 7);
    bw.put(e.sub_carrier_phase, 8);
  }
}

int frame_centre_offset_count(int progressive_sequence, int picture_structure, int repeat_first_field,
                              int top_field_first) {
  // A progressive sequence needs one offset per displayed frame: repeat_first_field shows the
  // frame twice, or three times with top_field_first also set.
  if (progressive_sequence) return repeat_first_field ? (top_field_first ? 3 : 2) : 1;
  // Otherwise there is one offset per displayed field: one for a field picture, two for a frame,
  // three if its first field is repeated.
  if (picture_structure != 3) return 1;
  return repeat_first_field ? 3 : 2;
}

void write_picture_display_extension(BitWriter &bw, const PictureDisplayExtension &e) {
  extension(bw, 7);
  // The number of entries is not written, so the list must have exactly the length a decoder works
  // out from the picture flags; frame_centre_offset_count() gives it.
  for (auto [h, v] : e.offsets) {
    // Casting and masking gives 16-bit two's complement, so -1 becomes 0xFFFF.
    bw.put(static_cast<uint32_t>(h) & 0xFFFF, 16);
    bw.put1(1);
    bw.put(static_cast<uint32_t>(v) & 0xFFFF, 16);
    bw.put1(1);
  }
}

void write_copyright_extension(BitWriter &bw, const CopyrightExtension &e) {
  extension(bw, 4);
  bw.put1(e.copyright_flag);
  bw.put(e.copyright_identifier, 8);
  bw.put1(e.original_or_copy);
  bw.put(0, 7);
  bw.put1(1);
  bw.put(e.number_1 & 0xFFFFF, 20);
  bw.put1(1);
  bw.put(e.number_2 & 0x3FFFFF, 22);
  bw.put1(1);
  bw.put(e.number_3 & 0x3FFFFF, 22);
}

void write_picture_spatial_scalable_extension(BitWriter &bw, const PictureSpatialScalableExtension &e) {
  extension(bw, 9);
  bw.put(e.lower_layer_temporal_reference, 10);
  bw.put1(1);
  // Offsets are 15-bit two's complement, from -16384 to 16383, so -2 is written as 0x7FFE.
  bw.put(static_cast<uint32_t>(e.lower_layer_horizontal_offset) & 0x7FFF, 15);
  bw.put1(1);
  bw.put(static_cast<uint32_t>(e.lower_layer_vertical_offset) & 0x7FFF, 15);
  bw.put(e.spatial_temporal_weight_code_table_index, 2);
  bw.put1(e.lower_layer_progressive_frame);
  bw.put1(e.lower_layer_deinterlaced_field_select);
}

void write_picture_temporal_scalable_extension(BitWriter &bw, const PictureTemporalScalableExtension &e) {
  extension(bw, 10);
  bw.put(e.reference_select_code, 2);
  bw.put(e.forward_temporal_reference, 10);
  bw.put1(1);
  bw.put(e.backward_temporal_reference, 10);
}

// Bytes are checked as they are written, so when the exception is thrown the start code and the
// bytes before the offending 1 are already in the writer. For 0, 0, 1 both zeros have gone out.
void write_user_data(BitWriter &bw, const std::vector<uint8_t> &data) {
  bw.start_code(kUserDataStartCode);
  for (size_t i = 0; i < data.size(); ++i) {
    // user data must not contain a start code prefix
    if (i >= 2 && data[i] == 1 && data[i - 1] == 0 && data[i - 2] == 0)
      throw WriterError("user data contains a start code prefix");
    bw.put(data[i], 8);
  }
}

void write_sequence_end(BitWriter &bw) { bw.start_code(kSequenceEndCode); }

}  // namespace mpvw
