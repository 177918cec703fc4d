// MPEG-1 fixtures, coefficient-table fixtures, system streams and the list
// of all fixtures.
#include "fixture_util.h"
#include "mux.h"
#include "vlc_rows.h"

namespace mpvw {

// Builds MPEG test streams in memory and keeps the table that lists them by name. The video makers
// written out here drive a Gen in a fixed order: sequence, group, pictures filled from a callback
// or a list of macroblocks, then end() before bytes() is read. The system stream makers take the
// bytes of such a video, sometimes with a second one beside it, and wrap them through mux_video.
// fixtures() ties each maker to a size and a frame count, so a change to a video's pictures must
// be carried into its own row and into the rows of the streams that wrap it.
std::vector<uint8_t> make_m2_frame_ipb();
std::vector<uint8_t> make_m2_frame_fieldpred();
std::vector<uint8_t> make_m2_dualprime_frame();
std::vector<uint8_t> make_m2_concealment();
std::vector<uint8_t> make_m2_skipped_frame();
std::vector<uint8_t> make_m2_slices();
std::vector<uint8_t> make_m2_mba_escape();
std::vector<uint8_t> make_m2_mv_wrap();
std::vector<uint8_t> make_m2_dc_precision();
std::vector<uint8_t> expect_m2_dc_precision();
std::vector<uint8_t> make_m2_copyright();
std::vector<uint8_t> make_m2_extensions();
std::vector<uint8_t> make_m2_tall();
std::vector<uint8_t> make_m2_two_sizes();
std::vector<uint8_t> make_m2_then_m1();
std::vector<uint8_t> make_m2_field_tff();
std::vector<uint8_t> make_m2_field_bff();
std::vector<uint8_t> make_m2_dualprime_field();
std::vector<uint8_t> make_m2_16x8();
std::vector<uint8_t> make_m2_skipped_field();
std::vector<uint8_t> make_m2_odd_fields();
std::vector<uint8_t> make_m2_422();
std::vector<uint8_t> make_m2_444();
std::vector<uint8_t> make_m2_qmatrix();
std::vector<uint8_t> make_m2_dp_base();
std::vector<uint8_t> make_m2_dp_enh();
std::vector<uint8_t> make_m2_dp_full();
std::vector<uint8_t> make_m2_snr_base();
std::vector<uint8_t> make_m2_snr_enh();
std::vector<uint8_t> expect_m2_snr();

// MPEG-1 with full-sample forward and backward vectors (I P B B P).
std::vector<uint8_t> make_m1_fullpel() {
  Gen g;
  g.sequence(96, 64, 1, false, 1);
  g.gop(1);
  PicOpts o;
  // The same options go to all the pictures, so the vector limits below follow from these four
  // values for P and B pictures alike.
  o.full_pel_forward = 1;
  o.full_pel_backward = 1;
  o.forward_f_code = 2;
  o.backward_f_code = 1;
  intra_picture(g, g.picture(1, 0, o), 110, 0, 6);
  // Picks a vector that can be coded in full samples. Counted in half samples such a vector has
  // even components, hence the two parity tests. The B limit of -16 to 15 is the range of f_code
  // 1: the backward vectors have that code, and this one lambda serves both directions. So {14,
  // -16} passes in a B picture, {16, 0} only in a P picture, and {3, 0} in neither.
  auto even = [&](const PictureContext &c, int x, int y, int seed) {
    return pick_vector(seed, 24, [&](Vector v) {
      return !(v.x & 1) && !(v.y & 1) && v.x >= -32 && v.x < 32 && v.y >= -32 && v.y < 32 &&
             frame_vector_ok(g, x, y, v) && (c.picture_coding_type != 3 || (v.x >= -16 && v.x < 16 && v.y >= -16 && v.y < 16));
    });
  };
  for (int gop = 0; gop < 2; ++gop) {
    int t0 = gop * 3;
    auto p = g.picture(2, t0 + 3, o);
    motion_picture(g, p, [&](int x, int y) {
      Macroblock mb = p_mix(g, p, x, y, 111 + gop);
      // Overrides the vector chosen by p_mix with one that keeps the full-sample rule; macroblocks
      // without forward prediction are left as they come.
      if (mb.type & MB_FORWARD) mb.mv[0][0] = even(p, x, y, x * 3 + y * 7 + gop);
      return mb;
    }, 6);
    for (int tr = 1; tr <= 2; ++tr) {
      auto b = g.picture(3, t0 + tr, o);
      motion_picture(g, b, [&](int x, int y) {
        Macroblock mb = b_mix(g, b, x, y, 112 + tr + gop);
        // Index s is the direction, 0 forward and 1 backward. Both are set whatever the type, and
        // s is part of the seed so that the two searches start differently.
        for (int s = 0; s < 2; ++s) mb.mv[0][s] = even(b, x, y, x * 5 + y * 11 + s + tr + gop);
        return mb;
      }, 6);
    }
  }
  g.end();
  return g.bytes();
}

// MPEG-1 D pictures only: DC-only macroblocks with end_of_macroblock bits.
namespace {
// Runs the same writing steps for both results: with model false it returns the stream, with model
// true the expected frames one after another. Keeping both in one function means that the stream
// and its expected output cannot drift apart.
std::vector<uint8_t> dpicture_stream(bool model) {
  Gen g;
  g.sequence(96, 64, 1, false, 1);
  g.gop(1);
  std::vector<uint8_t> frames;
  for (int k = 0; k < 3; ++k) {
    auto d = g.picture(4, k);
    // Gives the same macroblock each time for the same x, y and k, which matters because f is used
    // twice: once to write the picture and once to render it.
    auto f = [&](int x, int y) { return dc_macroblock(d, x, y, 120 + k); };
    motion_picture(g, d, f);
    if (model) {
      auto r = render_dc_picture(g, d, f);
      // Appending in coding order is also display order here, as the temporal reference k rises by
      // one with each picture.
      frames.insert(frames.end(), r.begin(), r.end());
    }
  }
  g.end();
  return model ? frames : g.bytes();
}
}  // namespace

std::vector<uint8_t> make_m1_dpicture() { return dpicture_stream(false); }
std::vector<uint8_t> expect_m1_dpicture() { return dpicture_stream(true); }

// MPEG-1 slices spanning rows, address escapes across a row end and
// macroblock stuffing.
std::vector<uint8_t> make_m1_stuffing() {
  Gen g;
  g.sequence(352, 48, 1, false, 1);  // 22 x 3 macroblocks
  g.gop(1);
  PicOpts o;
  auto i = g.picture(1, 0, o);
  {
    // one slice for the whole picture, stuffing before some increments
    SliceHeader h;
    // The list must hold all 66 macroblocks in raster order, since this single slice is the whole
    // picture. Address a turns into column a % 22 and row a / 22, so 22 is the first macroblock of
    // the second row.
    std::vector<Macroblock> mbs;
    for (int a = 0; a < 66; ++a) {
      Macroblock mb = dc_macroblock(i, a % 22, a / 22, 130);
      // Addresses 3, 13, 23 and so on up to 63 get two stuffing codes, seven macroblocks in all.
      // Stuffing carries no address, so the increments stay as they would be without it.
      mb.stuffing = a % 10 == 3 ? 2 : 0;
      mbs.push_back(mb);
    }
    g.slice(i, h, mbs);
  }
  auto p = g.picture(2, 1, o);
  {
    SliceHeader h;
    Macroblock a;
    a.type = MB_FORWARD;
    // This vector points right and down because macroblock 0 is the top left corner; the negative
    // ones below suit the last macroblock, in the opposite corner. With the signs swapped, the
    // predictions in the corners would reach outside the picture.
    a.mv[0][0] = {4, 2};
    a.stuffing = 1;
    Macroblock b;
    b.type = MB_FORWARD;
    // An escape stands for 33, so 40 is sent as 33 + 7. Counting from address 0 this lands in row
    // 1, column 18, and addresses 1 to 39 are skipped.
    b.increment = 40;  // escape + 7: across the row end to mb 40
    b.stuffing = 3;
    b.mv[0][0] = {-4, -2};
    Macroblock c = b;
    // 40 + 25 = 65 with no escape, as 25 is below 34. The last macroblock of a slice must be
    // coded, so the slice has to end exactly here to cover the picture; addresses 41 to 64 are
    // skipped.
    c.increment = 25;  // mb 65, the last
    c.stuffing = 0;
    g.slice(p, h, {a, b, c});
  }
  g.end();
  return g.bytes();
}

namespace {

// Blocks that between them use every (run, level) row of the code list, in
// turn, then escapes. Samples depend on the inverse transform.
std::vector<Block> table_blocks(int &row, int count, bool intra, int prec, int seed) {
  std::vector<Block> blocks;
  for (int k = 0; k < count; ++k) {
    Block b;
    // The base value lies between 100 and 159 for the seeds used here, and the shift scales it to
    // the DC precision of the picture. With seed 2 and k = 1 it is 100 + 27 = 127, or 508 when
    // prec is 2. The seed affects nothing else in the block.
    b.dc = (100 + (seed * 7 + k * 13) % 60) << prec;
    // The next free scan position. An intra block starts at 1 because its DC coefficient, coded
    // separately, holds position 0.
    int pos = intra ? 1 : 0;
    for (int n = 0; n < 3; ++n) {
      Coefficient c;
      if (row < kCoefficientRowCount) {
        const CoefficientRow &r = kCoefficientRows[row];
        c.run = r.run;
        c.level = r.level;
      } else {
        // The six steps after the table rows use levels of magnitude 130 and 200, which no table
        // code can express. In MPEG-1 a magnitude above 127 also needs the longer escape form.
        c.run = row % 5;
        c.level = (row & 1) ? 200 : -130;
        c.escape = row % 3 == 0;
      }
      // The coefficient would land past position 63. Leaving before row is advanced keeps this row
      // for the start of the next block, so no row is lost. For example, at position 33 a run of
      // 31 would land on 64 and has to wait.
      if (pos + c.run > 63) break;
      // n and row rise together, so n + row keeps its parity through a block unless row wraps to
      // 0. A block starting at row 5 tests 5, 7 and 9 and negates all its levels; one starting at
      // row 4 keeps them.
      c.level = (n + row) & 1 ? -c.level : c.level;
      pos += c.run + 1;
      b.coefficients.push_back(c);
      // row belongs to the caller and is never reset here, so the walk through the table goes on
      // over blocks, macroblocks and pictures, then wraps after the six escape steps.
      row = (row + 1) % (kCoefficientRowCount + 6);
    }
    // A coded non-intra block cannot consist of an end-of-block code alone, so an empty one gets a
    // single level of 1. An intra block may stay empty, since it still has its DC.
    if (!intra && b.coefficients.empty()) b.coefficients.push_back({0, 1, false});
    blocks.push_back(b);
  }
  return blocks;
}

std::vector<uint8_t> coefficient_stream(bool mpeg2) {
  Gen g;
  g.sequence(96, 64, 1, mpeg2, 1);
  g.gop(1);
  // Shared by all the pictures through the lambdas. A 96x64 picture has 24 macroblocks of 6 blocks
  // with up to three coefficients, so at most 432 steps are taken per picture.
  int row = 0;
  for (int pic = 0; pic < (mpeg2 ? 3 : 1); ++pic) {
    PicOpts o;
    // Each picture number switches on its own tools: 1 the other intra code table, 2 the alternate
    // scan with the non-linear quantiser. MPEG-1 has none of these and stops after picture 0,
    // where all of them are off.
    o.intra_vlc_format = pic == 1;
    o.alternate_scan = pic == 2;
    o.q_scale_type = pic == 2;
    o.intra_dc_precision = pic;
    auto i = g.picture(1, pic, o);
    motion_picture(g, i, [&](int x, int y) {
      Macroblock mb;
      mb.type = MB_INTRA;
      // The precision passed here has to equal o.intra_dc_precision, otherwise the DC values would
      // be scaled for another picture format.
      mb.blocks = table_blocks(row, i.block_count(), true, mpeg2 ? pic : 0, x + y);
      return mb;
    }, 2);
  }
  auto p = g.picture(2, mpeg2 ? 3 : 1);
  motion_picture(g, p, [&](int x, int y) {
    Macroblock mb;
    mb.type = MB_FORWARD | MB_PATTERN;
    mb.mv[0][0] = valid_vector(g, p, x, y, x + y, 4);
    mb.blocks = table_blocks(row, p.block_count(), false, 0, x * y);
    return mb;
  }, 2);
  g.end();
  return g.bytes();
}

}  // namespace

std::vector<uint8_t> make_m2_coefficients() { return coefficient_stream(true); }
std::vector<uint8_t> make_m1_coefficients() { return coefficient_stream(false); }

// System streams.
std::vector<uint8_t> make_m1_system_odd() {
  MuxOptions o;
  // Payloads of one or two bytes are shorter than a start code, so a reader has to join data
  // across packets to find one.
  o.payload_sizes = {7, 100, 2, 333, 1};
  o.split_start_codes = true;
  o.mpeg1_stuffing = 3;
  o.timestamps = {TS_PTS, TS_PTS_DTS};  // packets without a picture start: none (0x0F)
  o.packets_per_pack = 3;
  o.padding_every = 3;
  o.audio_every = 4;
  o.other_video_every = 5;
  // A complete stream of another size, 352x48 against 96x64. The table still expects the 7 frames
  // of m1_fullpel, so these packets must not reach the decoded video.
  o.other_video = make_m1_stuffing();
  return mux_video(make_m1_fullpel(), o);
}

std::vector<uint8_t> make_m1_system_plain() {
  MuxOptions o;
  o.payload_sizes = {2048};
  o.std_buffer = false;
  o.timestamps = {TS_PTS_DTS, TS_NONE};
  o.end_code = false;
  o.packets_per_pack = 2;
  return mux_video(make_m1_stuffing(), o);
}

std::vector<uint8_t> make_m2_program_odd() {
  MuxOptions o;
  o.mpeg2 = true;
  o.payload_sizes = {5, 3000, 64, 2};
  o.split_start_codes = true;
  o.pack_stuffing = 3;
  o.pes_header_stuffing = 2;
  o.timestamps = {TS_PTS_DTS, TS_PTS};
  o.packets_per_pack = 2;
  o.padding_every = 2;
  o.audio_every = 3;
  o.padding_size = 3000;  // a skip longer than a read block
  o.other_video_every = 4;
  // This second video has the same size as the main one but 7 frames instead of 4, so the frame
  // count tells them apart.
  o.other_video = make_m2_frame_ipb();
  return mux_video(make_m2_field_tff(), o);
}

std::vector<uint8_t> make_m2_program_plain() {
  MuxOptions o;
  o.mpeg2 = true;
  o.payload_sizes = {2000};
  o.timestamps = {TS_PTS_DTS};
  o.end_code = false;
  return mux_video(make_m2_frame_ipb(), o);
}

// Rows are filled by position: a row that names an expected-frames function must also spell out
// the two flags before it. The frame count is the number of frames output, so m2_odd_fields says 2
// although a lone field follows.
const std::vector<Fixture> &fixtures() {
  // Built on the first call and kept until the program ends. Rows store the maker functions, not
  // their results, so no stream is generated until a caller invokes one.
  static const std::vector<Fixture> list = {
      {"m2_frame_ipb", "m2v", "progressive frame pictures I P B B P B B; P/B macroblock kinds: fwd/bwd/interp, coded with flat residual, no-MC coded, intra, quantiser changes", 96, 64, "420", 7, make_m2_frame_ipb},
      {"m2_frame_fieldpred", "m2v", "interlaced frame pictures: field prediction with all four field-select combinations in P and B, field/frame DCT", 96, 64, "420", 4, make_m2_frame_fieldpred},
      {"m2_dualprime_frame", "m2v", "dual prime in frame pictures, top field first and bottom field first frames, all dmvector values", 96, 64, "420", 5, make_m2_dualprime_frame},
      {"m2_concealment", "m2v", "concealment motion vectors in an I frame picture, an I field pair and intra macroblocks of a P picture", 96, 64, "420", 3, make_m2_concealment},
      {"m2_skipped_frame", "m2v", "skipped macroblocks in P and B frame pictures (B skips repeat vectors)", 96, 64, "420", 3, make_m2_skipped_frame},
      {"m2_slices", "m2v", "several slices per row and slices starting mid-row in I, P and B pictures", 96, 64, "420", 3, make_m2_slices},
      {"m2_mba_escape", "m2v", "macroblock_address_increment escapes inside a slice and as first increment, increment 33", 1120, 32, "420", 2, make_m2_mba_escape},
      {"m2_mv_wrap", "m2v", "vectors at the range limits with wrapping differences, f_codes 1..4 forward and backward", 176, 144, "420", 5, make_m2_mv_wrap},
      {"m2_dc_precision", "m2v", "intra_dc_precision 0, 1, 2, 3 (one I picture each), DC size codes up to 11", 96, 64, "420", 4, make_m2_dc_precision, true, true, expect_m2_dc_precision},
      {"m2_extensions", "m2v", "sequence display, picture display (2 and 3 offsets), user data at sequence/GOP/picture level, extra slice information, repeat_first_field", 96, 64, "420", 2, make_m2_extensions},
      {"m2_copyright", "m2v", "copyright extension in an I and a P picture (ffmpeg's trace_headers does not know this extension)", 96, 64, "420", 2, make_m2_copyright, true, false},
      {"m2_tall", "m2v", "16x2816: slice_vertical_position_extension, vertical vectors with f_code 5", 16, 2816, "420", 2, make_m2_tall},
      {"m2_two_sizes", "m2v", "two MPEG-2 sequences, 96x64 then 64x48 (2 frames each; the reference holds both sizes in turn)", 96, 64, "420", 4, make_m2_two_sizes},
      {"m2_then_m1", "m2v", "an MPEG-2 sequence followed by an MPEG-1 sequence", 96, 64, "420", 4, make_m2_then_m1},
      {"m2_field_tff", "m2v", "field pictures top field first: I field + P field predicting from it, P field pair, B field pairs", 96, 64, "420", 4, make_m2_field_tff},
      {"m2_field_bff", "m2v", "field pictures bottom field first: I field + P field predicting from it, P field pair, B field pairs", 96, 64, "420", 4, make_m2_field_bff},
      {"m2_dualprime_field", "m2v", "dual prime in P field pictures (first and second fields)", 96, 64, "420", 3, make_m2_dualprime_field},
      {"m2_16x8", "m2v", "16x8 prediction in P and B field pictures with per-half field selects", 96, 64, "420", 4, make_m2_16x8},
      {"m2_skipped_field", "m2v", "skipped macroblocks in P and B field pictures", 96, 64, "420", 3, make_m2_skipped_field},
      {"m2_odd_fields", "m2v", "odd number of field pictures: two frames and a lone top field at the end (not output)", 96, 64, "420", 2, make_m2_odd_fields},
      {"m2_422", "m2v", "4:2:2 interlaced frame pictures: field/frame DCT, 8-bit coded_block_pattern, quant matrix extension with chroma matrices", 64, 64, "422", 3, make_m2_422},
      {"m2_444", "m2v", "4:4:4 interlaced frame pictures: field/frame DCT, 12-bit coded_block_pattern, quant matrix extension with chroma matrices", 64, 64, "444", 3, make_m2_444},
      {"m2_qmatrix", "m2v", "matrices loaded in the sequence header, quant matrix extension between pictures changing the non-intra matrix", 96, 64, "420", 4, make_m2_qmatrix},
      {"m2_coefficients", "m2v", "every Table B-14 and B-15 (run, level) code, MPEG-2 escapes, alternate scan, non-linear quantiser (samples depend on the IDCT)", 96, 64, "420", 4, make_m2_coefficients},
      {"m2_dp_base", "m2v", "data partitioning, base partition (with m2_dp_enh): priority_breakpoint 1, 2, 3, 5, 64, 65, 66 by slice in I, P and B pictures; decodes to the pictures of m2_dp_full", 96, 64, "420", 3, make_m2_dp_base, false, false},
      {"m2_dp_enh", "m2v", "data partitioning, enhancement partition of m2_dp_base", 96, 64, "420", 3, make_m2_dp_enh, false, false},
      {"m2_dp_full", "m2v", "the macroblocks of m2_dp_base/m2_dp_enh unpartitioned: the reference for the pair", 96, 64, "420", 3, make_m2_dp_full},
      {"m2_snr_base", "m2v", "SNR scalability, base layer (plain MPEG-2; ffmpeg's reference is this layer alone)", 96, 64, "420", 3, make_m2_snr_base},
      {"m2_snr_enh", "m2v", "SNR scalability, enhancement layer of m2_snr_base: refinement macroblocks (Table B-8 types, skips, quantiser changes); expected frames are both layers decoded together", 96, 64, "420", 3, make_m2_snr_enh, false, false, expect_m2_snr},
      {"m1_fullpel", "m1v", "MPEG-1 I P B B P B B with full-sample forward and backward vectors", 96, 64, "420", 7, make_m1_fullpel},
      {"m1_dpicture", "m1v", "MPEG-1 D pictures only (ffmpeg does not decode D pictures; exact expected frames from the writer)", 96, 64, "420", 3, make_m1_dpicture, false, false, expect_m1_dpicture},
      {"m1_stuffing", "m1v", "MPEG-1 macroblock stuffing, slices spanning rows, address escape across a row end", 352, 48, "420", 2, make_m1_stuffing},
      {"m1_coefficients", "m1v", "every Table B-14 (run, level) code with MPEG-1 escapes (8-bit and 16-bit level forms) (samples depend on the IDCT)", 96, 64, "420", 2, make_m1_coefficients},
      {"m1_system_odd", "mpg", "MPEG-1 system stream of m1_fullpel: tiny packets splitting start codes, stuffing, STD buffer, all time-stamp forms, padding, audio and 0xE1 packets, end code", 96, 64, "420", 7, make_m1_system_odd},
      {"m1_system_plain", "mpg", "MPEG-1 system stream of m1_stuffing: 2048-byte packets, no STD field, PTS+DTS / none, no end code", 352, 48, "420", 2, make_m1_system_plain},
      {"m2_program_odd", "mpg", "MPEG-2 program stream of m2_field_tff: pack stuffing, PES header stuffing, split start codes, long padding, audio and 0xE1 packets, end code", 96, 64, "420", 4, make_m2_program_odd},
      {"m2_program_plain", "mpg", "MPEG-2 program stream of m2_frame_ipb: 2000-byte packets, PTS+DTS, no end code", 96, 64, "420", 7, make_m2_program_plain},
  };
  return list;
}

// Compares whole names, case included, and returns the first match. The pointer refers into the
// static list and stays valid, so the caller must not free it.
const Fixture *find_fixture(const std::string &name) {
  for (const Fixture &f : fixtures())
    if (name == f.name) return &f;
  // An unknown name is an ordinary result, and callers have to test for it.
  return nullptr;
}

}  // namespace mpvw
