// Writers of the sequence, group-of-pictures and picture layer headers and
// their extensions. Each writes its start code first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bitwriter.h"

namespace mpvw {

// Matrices are given in natural (row by row) order; they are written in zigzag order.
using Matrix = std::array<uint8_t, 64>;
extern const int kZigzag[64];            // scan position -> raster position
extern const Matrix kDefaultIntraMatrix;  // natural order

struct SequenceHeader {
  int horizontal_size = 176;  // the low 12 bits go here, the rest to the extension
  int vertical_size = 144;
  int aspect_ratio_information = 1;
  int frame_rate_code = 3;
  int bit_rate_value = 0x3FFFF;  // low 18 bits
  int vbv_buffer_size_value = 112;
  int constrained_parameters_flag = 0;
  std::optional<Matrix> intra_quantizer_matrix;
  std::optional<Matrix> non_intra_quantizer_matrix;
};

struct SequenceExtension {
  int profile_and_level_indication = 0x48;  // main profile, main level
  int progressive_sequence = 1;
  int chroma_format = 1;
  int bit_rate_extension = 0;
  int vbv_buffer_size_extension = 0;
  int low_delay = 0;
  int frame_rate_extension_n = 0;
  int frame_rate_extension_d = 0;
};

struct SequenceDisplayExtension {
  int video_format = 5;
  int colour_description = 0;
  int colour_primaries = 1, transfer_characteristics = 1, matrix_coefficients = 1;
  int display_horizontal_size = 0, display_vertical_size = 0;
};

struct QuantMatrixExtension {
  std::optional<Matrix> intra, non_intra, chroma_intra, chroma_non_intra;
};

struct SequenceScalableExtension {
  int scalable_mode = 0;  // 2-bit code: 0 data partitioning, 1 spatial, 2 SNR, 3 temporal
  int layer_id = 1;
  int lower_layer_prediction_horizontal_size = 0, lower_layer_prediction_vertical_size = 0;
  int horizontal_subsampling_factor_m = 1, horizontal_subsampling_factor_n = 1;
  int vertical_subsampling_factor_m = 1, vertical_subsampling_factor_n = 1;
  // temporal scalability only
  int picture_mux_enable = 0, mux_to_progressive_sequence = 0;
  int picture_mux_order = 0, picture_mux_factor = 0;
};

struct GopHeader {
  int drop_frame_flag = 0, hours = 0, minutes = 0, seconds = 0, pictures = 0;
  int closed_gop = 1, broken_link = 0;
};

struct PictureHeader {
  int temporal_reference = 0;
  int picture_coding_type = 1;
  int vbv_delay = 0xFFFF;
  int full_pel_forward_vector = 0, forward_f_code = 7;
  int full_pel_backward_vector = 0, backward_f_code = 7;
  std::vector<uint8_t> extra_information;
};

struct PictureCodingExtension {
  int f_code[2][2] = {{15, 15}, {15, 15}};
  int intra_dc_precision = 0;
  int picture_structure = 3;
  int top_field_first = 0;
  int frame_pred_frame_dct = 1;
  int concealment_motion_vectors = 0;
  int q_scale_type = 0;
  int intra_vlc_format = 0;
  int alternate_scan = 0;
  int repeat_first_field = 0;
  int chroma_420_type = 1;
  int progressive_frame = 1;
  int composite_display_flag = 0;
  int v_axis = 0, field_sequence = 0, sub_carrier = 0, burst_amplitude = 0, sub_carrier_phase = 0;
};

struct PictureDisplayExtension {
  // One entry per frame centre offset to write (the count follows from the
  // picture's flags; the caller passes as many as the syntax needs).
  std::vector<std::pair<int, int>> offsets;  // (horizontal, vertical), 16-bit signed
};

struct CopyrightExtension {
  int copyright_flag = 1, copyright_identifier = 0, original_or_copy = 1;
  uint32_t number_1 = 0, number_2 = 0, number_3 = 0;  // 20, 22, 22 bits
};

struct PictureSpatialScalableExtension {
  int lower_layer_temporal_reference = 0;
  int lower_layer_horizontal_offset = 0, lower_layer_vertical_offset = 0;
  int spatial_temporal_weight_code_table_index = 0;
  int lower_layer_progressive_frame = 1, lower_layer_deinterlaced_field_select = 0;
};

struct PictureTemporalScalableExtension {
  int reference_select_code = 0, forward_temporal_reference = 0, backward_temporal_reference = 0;
};

void write_sequence_header(BitWriter &bw, const SequenceHeader &h);
// The size extensions are taken from the full sizes.
void write_sequence_extension(BitWriter &bw, const SequenceExtension &e, int horizontal_size,
                              int vertical_size);
void write_sequence_display_extension(BitWriter &bw, const SequenceDisplayExtension &e);
void write_quant_matrix_extension(BitWriter &bw, const QuantMatrixExtension &e);
void write_sequence_scalable_extension(BitWriter &bw, const SequenceScalableExtension &e);
void write_gop_header(BitWriter &bw, const GopHeader &g);
void write_picture_header(BitWriter &bw, const PictureHeader &p);
void write_picture_coding_extension(BitWriter &bw, const PictureCodingExtension &e);
void write_picture_display_extension(BitWriter &bw, const PictureDisplayExtension &e);
void write_copyright_extension(BitWriter &bw, const CopyrightExtension &e);
void write_picture_spatial_scalable_extension(BitWriter &bw, const PictureSpatialScalableExtension &e);
void write_picture_temporal_scalable_extension(BitWriter &bw, const PictureTemporalScalableExtension &e);
void write_user_data(BitWriter &bw, const std::vector<uint8_t> &data);
void write_sequence_end(BitWriter &bw);
// Number of frame centre offsets a picture display extension carries.
int frame_centre_offset_count(int progressive_sequence, int picture_structure, int repeat_first_field,
                              int top_field_first);

}  // namespace mpvw
