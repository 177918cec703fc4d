// Where the decoding pass can be cut, and the state compared at the cuts.
#include <algorithm>
#include <cstring>

#include "driver/quorvid.h"
#include "headers/gethdr.h"
#include "parallel/segments_internal.h"

namespace {

bool is_anchor(const Picture_Record &r) { return r.picture_coding_type != PCT_B; }

bool is_intra_frame(const Picture_Record &r) {
  return r.picture_coding_type == PCT_I && (r.second_field_type == 0 || r.second_field_type == PCT_I);
}

bool is_target(int i, const int targets[6]) {
  for (int k = 0; k < 6; k++)
    if (targets[k] == i) return true;
  return false;
}

// A decoded intra frame inside a sequence from which the decoding needs
// nothing before it.
bool cut_possible(const Picture_Record *records, int n, const unsigned char *decode,
                  const int targets[6], int a) {
  if (!decode[a] || !is_intra_frame(records[a]) || is_target(a, targets)) return false;
  for (int j = a + 1; j < n && records[j].sequence == records[a].sequence && !is_anchor(records[j]);
       j++)
    if (decode[j]) return false;
  return true;
}

template <typename T>
void add(std::string &s, const T &v) {
  s.append(reinterpret_cast<const char *>(&v), sizeof v);
}

}  // namespace

std::vector<int> Segment_Starts(const Picture_Record *records, int n, const unsigned char *decode,
                                const int targets[6]) {
  std::vector<int> starts;
  if (n <= 0) return starts;
  starts.push_back(0);
  int skipped = 0;  // frames skipped since the last decoded one
  for (int a = 1; a < n; a++) {
    const bool sequence_start = records[a].sequence != records[a - 1].sequence;
    if (sequence_start || (skipped && cut_possible(records, n, decode, targets, a)))
      starts.push_back(a);
    skipped = decode[a] ? 0 : skipped + 1;
  }
  return starts;
}

std::vector<int> Thin_Segment_Starts(const std::vector<int> &starts, int count) {
  if (count < 1) count = 1;
  if ((int)starts.size() <= count) return starts;
  std::vector<int> kept;
  for (int k = 0; k < count; k++) kept.push_back(starts[(size_t)k * starts.size() / (size_t)count]);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::vector<int> Split_Long_Segments(const std::vector<int> &starts, const Picture_Record *records,
                                     int n, const unsigned char *decode,
                                     const std::vector<int64_t> &position, int count,
                                     const std::vector<int> &walkers, int shortest) {
  std::vector<int> v = starts;
  if ((int)position.size() != n) return v;
  // Each part's splittable range: after its last decoded frame, before the
  // next start, inside the next start's sequence.
  auto splittable_from = [&](int s, int e) {
    int lo = e;
    while (lo > s + 1 && !decode[lo - 1] && records[lo - 1].sequence == records[e].sequence) lo--;
    return lo;
  };
  std::vector<int> kept;  // parts begun by a walk that is under way
  std::vector<int> w = walkers;
  std::sort(w.begin(), w.end());
  for (int a : w) {
    if ((int)v.size() >= count) break;
    const auto next = std::upper_bound(v.begin(), v.end(), a);
    if (next == v.begin() || next == v.end() || *(next - 1) == a) continue;
    if (splittable_from(*(next - 1), *next) > a) continue;
    v.insert(next, a);
    kept.push_back(a);
  }
  auto is_kept = [&](int s) { return std::find(kept.begin(), kept.end(), s) != kept.end(); };
  // A part that decodes and then walks long ends right after its last
  // decoded frame: the walk after it has a worker of its own, beside the
  // decoding (the longest work) rather than after it.
  for (size_t k = 0; k + 1 < v.size() && (int)v.size() < count; k++) {
    if (is_kept(v[k])) continue;
    const int lo = splittable_from(v[k], v[k + 1]);
    if (v[k + 1] - lo >= shortest && decode[lo - 1]) v.insert(v.begin() + (ptrdiff_t)k + 1, lo);
  }
  while ((int)v.size() < count) {
    int best = -1;
    int64_t best_span = 0;
    int best_lo = 0, best_hi = 0;
    for (size_t k = 0; k + 1 < v.size(); k++) {
      const int s = v[k], e = v[k + 1];
      const int lo = splittable_from(s, e);
      if (e - lo < shortest || is_kept(s)) continue;
      const int64_t span = position[(size_t)e] - position[(size_t)s];
      if (span > best_span) {
        best = (int)k;
        best_span = span;
        best_lo = lo;
        best_hi = e - 1;
      }
    }
    if (best < 0) break;
    const int64_t middle = (position[(size_t)v[(size_t)best]] + position[(size_t)v[(size_t)best + 1]]) / 2;
    int a = best_lo;
    while (a < best_hi && position[(size_t)a] < middle) a++;
    v.insert(v.begin() + best + 1, a);
  }
  return v;
}

std::string Decoder_State(int n, int sequence_framenum, int leading_anchors) {
  std::string s;
  add(s, n);
  add(s, sequence_framenum);
  // only whether there were two yet counts
  add(s, leading_anchors < 2 ? leading_anchors : 2);
  // the reader's position and the base layer's coding state
  add(s, base.bit_buffer);
  add(s, base.bits_available);
  add(s, base.bit_count);
  add(s, base.real_end_bits);
  add(s, base.intra_quantizer_matrix);
  add(s, base.non_intra_quantizer_matrix);
  add(s, base.chroma_intra_quantizer_matrix);
  add(s, base.chroma_non_intra_quantizer_matrix);
  add(s, base.load_intra_quantizer_matrix);
  add(s, base.load_non_intra_quantizer_matrix);
  add(s, base.load_chroma_intra_quantizer_matrix);
  add(s, base.load_chroma_non_intra_quantizer_matrix);
  add(s, base.mpeg2_syntax_flag);
  add(s, base.scalable_mode);
  add(s, base.q_scale_type);
  add(s, base.alternate_scan);
  add(s, base.spatial_extension_present);
  add(s, base.priority_breakpoint);
  // (quantizer_scale and intra_slice are set by every slice header before use)
  add(s, System_Stream_Flag);
  // sequence
  for (int v : {horizontal_size, vertical_size, aspect_ratio_information, frame_rate_code,
                bit_rate_value, vbv_buffer_size, constrained_parameters_flag,
                profile_and_level_indication, profile_and_level.profile, profile_and_level.level,
                progressive_sequence, chroma_format,
                low_delay, frame_rate_extension_n, frame_rate_extension_d, video_format,
                color_description, color_primaries, transfer_characteristics, matrix_coefficients,
                display_horizontal_size, display_vertical_size, layer_id,
                lower_layer_prediction_horizontal_size, lower_layer_prediction_vertical_size,
                horizontal_subsampling_factor_m, horizontal_subsampling_factor_n,
                vertical_subsampling_factor_m, vertical_subsampling_factor_n, gop_header.drop_flag,
                gop_header.hour, gop_header.minute, gop_header.sec, gop_header.frame, gop_header.closed_gop, gop_header.broken_link})
    add(s, v);
  // picture
  // The vector codes of the picture header: an intra picture has none, they
  // stay from an earlier picture until the next P or B header sets them.
  if (picture_coding_type != PCT_I && picture_coding_type != PCT_D)
    for (int v : {full_pel_forward_vector, forward_f_code, full_pel_backward_vector, backward_f_code})
      add(s, v);
  for (int v : {temporal_reference, picture_coding_type, vbv_delay, intra_dc_precision,
                picture_structure, top_field_first, frame_pred_frame_dct,
                concealment_motion_vectors, intra_vlc_format, repeat_first_field, chroma_420_type,
                progressive_frame, composite_display_flag, v_axis, field_sequence, sub_carrier,
                burst_amplitude, sub_carrier_phase, lower_layer_temporal_reference,
                lower_layer_horizontal_offset, lower_layer_vertical_offset,
                spatial_temporal_weight_code_table_index, lower_layer_progressive_frame,
                lower_layer_deinterlaced_field_select, copyright_flag, copyright_identifier,
                original_or_copy, copyright_number_1, copyright_number_2, copyright_number_3})
    add(s, v);
  add(s, f_code);
  add(s, frame_center_horizontal_offset);
  add(s, frame_center_vertical_offset);
  // Derived sizes and the stores: at a sequence's first frame (before the
  // sequence is set up) they are made anew from the headers.
  if (sequence_framenum != 0) {
    for (int v :
         {mb_width, mb_height, Store_Geometry.Coded_Picture_Width, Store_Geometry.Coded_Picture_Height,
          Store_Geometry.Chroma_Width, Store_Geometry.Chroma_Height, block_count})
      add(s, v);
    add(s, Store_Geometry);
  }
  add(s, Second_Field);
  return s;
}

namespace {

template <class F, class... T>
void each(F &f, T &...v) {
  (f(v), ...);
}

// The header fields the decoding pass carries from one picture to the next
// (those Decoder_State compares, without the reader's place and the
// derived sizes).
template <class F>
void visit_carried_headers(F &&f) {
  each(f, base.intra_quantizer_matrix, base.non_intra_quantizer_matrix, base.chroma_intra_quantizer_matrix,
       base.chroma_non_intra_quantizer_matrix, base.load_intra_quantizer_matrix,
       base.load_non_intra_quantizer_matrix, base.load_chroma_intra_quantizer_matrix,
       base.load_chroma_non_intra_quantizer_matrix, base.mpeg2_syntax_flag, base.scalable_mode,
       base.q_scale_type, base.alternate_scan, base.spatial_extension_present, base.priority_breakpoint,
       System_Stream_Flag);
  each(f, horizontal_size, vertical_size, aspect_ratio_information, frame_rate_code, bit_rate_value,
       vbv_buffer_size, constrained_parameters_flag, profile_and_level_indication, profile_and_level.profile,
       profile_and_level.level, progressive_sequence, chroma_format, low_delay, frame_rate_extension_n,
       frame_rate_extension_d, video_format, color_description, color_primaries, transfer_characteristics,
       matrix_coefficients, display_horizontal_size, display_vertical_size, layer_id,
       lower_layer_prediction_horizontal_size, lower_layer_prediction_vertical_size,
       horizontal_subsampling_factor_m, horizontal_subsampling_factor_n, vertical_subsampling_factor_m,
       vertical_subsampling_factor_n, gop_header);
  each(f, full_pel_forward_vector, forward_f_code, full_pel_backward_vector, backward_f_code);
  each(f, temporal_reference, picture_coding_type, vbv_delay, intra_dc_precision, picture_structure,
       top_field_first, frame_pred_frame_dct, concealment_motion_vectors, intra_vlc_format, repeat_first_field,
       chroma_420_type, progressive_frame, composite_display_flag, v_axis, field_sequence, sub_carrier,
       burst_amplitude, sub_carrier_phase, lower_layer_temporal_reference, lower_layer_horizontal_offset,
       lower_layer_vertical_offset, spatial_temporal_weight_code_table_index, lower_layer_progressive_frame,
       lower_layer_deinterlaced_field_select, copyright_flag, copyright_identifier, original_or_copy,
       copyright_number_1, copyright_number_2, copyright_number_3);
  each(f, f_code, frame_center_horizontal_offset, frame_center_vertical_offset);
}

}  // namespace

std::string Carried_Headers() {
  std::string s;
  visit_carried_headers([&](const auto &v) { add(s, v); });
  return s;
}

bool Restore_Carried_Headers(const std::string &s) {
  if (s.size() != Carried_Headers().size()) return false;
  size_t at = 0;
  visit_carried_headers([&](auto &v) {
    std::memcpy(static_cast<void *>(&v), s.data() + at, sizeof v);
    at += sizeof v;
  });
  return true;
}
