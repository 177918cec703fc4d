// Header parsing, sequence layer: start codes and Get_Hdr, the sequence
// header and its quantiser matrices, the sequence extension, the group of
// pictures header and the extension dispatcher, on small hand-made
// bitstreams.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "headers_test_util.h"

namespace {

// ---------------------------------------------------------------------------
// Start codes and Get_Hdr
// ---------------------------------------------------------------------------

struct PrefixCase {
  // The name becomes part of the test's name and so may hold only letters, digits and underscores.
  const char *name;
  // Bytes written in front of the first sequence header.
  std::vector<int> prefix;
};

class StartCodeSearchTest : public HeadersTest,
                            public ::testing::WithParamInterface<PrefixCase> {};

// A single call has to skip the prefix, parse the sequence header and go on to the picture header,
// because Get_Hdr returns 1 only at a picture.
TEST_P(StartCodeSearchTest, FindsTheSequenceHeaderAfterThePrefix) {
  Bits b;
  for (int v : GetParam().prefix) b.put(v, 8);
  SequenceHeader h;
  h.horizontal = 720;
  h.vertical = 576;
  put_sequence_header(b, h);
  put_picture(b, 0, PCT_I);
  put_slice(b);
  Open(b);

  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(horizontal_size, 720);
  EXPECT_EQ(vertical_size, 576);
  EXPECT_EQ(picture_coding_type, PCT_I);
  // the reader stands at the slice start code
  EXPECT_EQ(Show_Bits(32), SLICE_START_CODE_MIN);
}

// The junk ends in 00 01, which is one zero byte short of a start code prefix and must not be
// taken for one. The extra zero byte gives 00 00 00 01, which is found only if the search advances
// a single byte at a time.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, StartCodeSearchTest,
    ::testing::Values(PrefixCase{"none", {}},
                      PrefixCase{"junk", {0x12, 0x34, 0x00, 0x56, 0xFF, 0x00, 0x01}},
                      PrefixCase{"extra_zero_byte", {0x00}},
                      PrefixCase{"misaligned_code_in_junk", {0x00, 0x00, 0x0B, 0x30}}),
    [](const ::testing::TestParamInfo<PrefixCase> &param_info) { return std::string(param_info.param.name); });

// The two sequences differ in width, 176 and 352, so horizontal_size tells how far the parser has
// read. A return of 0 can mean a sequence end code with more data behind it, so a caller has to
// call again to learn whether another sequence follows.
TEST_F(HeadersTest, GetHdrStopsAtSequenceEndAndContinuesAfterIt) {
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  put_picture(b, 0, PCT_I);
  put_slice(b);
  put_sequence_end(b);
  SequenceHeader second;
  second.horizontal = 352;
  put_sequence_header(b, second);
  // The second sequence has a group header between sequence and picture header; Get_Hdr passes
  // through it without returning.
  put_gop(b);
  put_picture(b, 0, PCT_I);
  put_slice(b);
  Open(b);

  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(horizontal_size, 176);
  EXPECT_EQ(Get_Hdr(), 0);           // the sequence end code
  EXPECT_EQ(horizontal_size, 176);   // nothing after it read yet
  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(horizontal_size, 352);
  EXPECT_EQ(Get_Hdr(), 0);           // end of input
  EXPECT_EQ(Get_Hdr(), 0);           // and it stays there
}

// No bytes at all must lead to the same result as a stream that has run out, and not to an endless
// search for a start code.
TEST_F(HeadersTest, EmptyInputGivesNoHeader) {
  Bits b;
  Open(b);
  EXPECT_EQ(Get_Hdr(), 0);
}

// Only a sequence extension marks a stream as MPEG-2. There is none here, so the flag stays 0, and
// the chroma matrices must still be filled, as copies of the luminance ones.
TEST_F(HeadersTest, MpegOneStreamKeepsMpegOneSyntax) {
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  put_gop(b);
  put_picture(b, 0, PCT_I);
  put_slice(b);
  Open(b);

  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(base.mpeg2_syntax_flag, 0);
  EXPECT_EQ(base.scalable_mode, 0);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(base.chroma_intra_quantizer_matrix[i], base.intra_quantizer_matrix[i]);
    EXPECT_EQ(base.chroma_non_intra_quantizer_matrix[i], base.non_intra_quantizer_matrix[i]);
  }
}

// ---------------------------------------------------------------------------
// Sequence header and matrices
// ---------------------------------------------------------------------------

TEST_F(HeadersTest, DefaultMatricesReplaceWhateverWasThere) {
  // No default entry is 99, so a position the parser forgot to write would be seen.
  for (int i = 0; i < 64; i++) {
    base.intra_quantizer_matrix[i] = base.non_intra_quantizer_matrix[i] = 99;
    base.chroma_intra_quantizer_matrix[i] = base.chroma_non_intra_quantizer_matrix[i] = 99;
  }
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  Open(b);
  // sequence_header expects its start code to be consumed already, as Get_Hdr does before it calls
  // it.
  ASSERT_EQ(Get_Bits32(), SEQUENCE_HEADER_CODE);
  sequence_header();

  // Written out here on purpose: the loop further down compares with the decoder's own default
  // table and would not notice a wrong value in that table.
  const int first_row[8] = {8, 16, 19, 22, 26, 27, 29, 34};
  for (int i = 0; i < 8; i++) EXPECT_EQ(base.intra_quantizer_matrix[i], first_row[i]) << i;
  EXPECT_EQ(base.intra_quantizer_matrix[63], 83);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(base.intra_quantizer_matrix[i], default_intra_quantizer_matrix[i]);
    EXPECT_EQ(base.non_intra_quantizer_matrix[i], 16);
    EXPECT_EQ(base.chroma_intra_quantizer_matrix[i], base.intra_quantizer_matrix[i]);
    EXPECT_EQ(base.chroma_non_intra_quantizer_matrix[i], 16);
  }
  EXPECT_EQ(base.load_intra_quantizer_matrix, 0);
  EXPECT_EQ(base.load_non_intra_quantizer_matrix, 0);
}

// Matrices are sent in zigzag order and stored in raster order. The third value sent belongs to
// position 8, the start of the second row, which gives 3 for the ascending matrix and 200 - 2 =
// 198 for the descending one. The last value sent lands at 63, which gives 64 and 200 - 63 = 137.
TEST_F(HeadersTest, LoadedMatricesArePlacedInNaturalOrder) {
  Bits b;
  SequenceHeader h;
  h.intra = ascending;
  h.non_intra = descending;
  put_sequence_header(b, h);
  put_sequence_end(b);
  Open(b);
  ASSERT_EQ(Get_Bits32(), SEQUENCE_HEADER_CODE);
  sequence_header();

  EXPECT_EQ(base.intra_quantizer_matrix[0], 1);
  EXPECT_EQ(base.intra_quantizer_matrix[1], 2);
  EXPECT_EQ(base.intra_quantizer_matrix[8], 3);
  EXPECT_EQ(base.intra_quantizer_matrix[16], 4);
  EXPECT_EQ(base.intra_quantizer_matrix[9], 5);
  EXPECT_EQ(base.intra_quantizer_matrix[2], 6);
  EXPECT_EQ(base.intra_quantizer_matrix[63], 64);
  EXPECT_EQ(base.non_intra_quantizer_matrix[0], 200);
  EXPECT_EQ(base.non_intra_quantizer_matrix[8], 198);
  EXPECT_EQ(base.non_intra_quantizer_matrix[63], 137);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(base.chroma_intra_quantizer_matrix[i], base.intra_quantizer_matrix[i]);
    EXPECT_EQ(base.chroma_non_intra_quantizer_matrix[i], base.non_intra_quantizer_matrix[i]);
  }
  // both matrices consumed exactly: the sequence end code follows
  next_start_code();
  EXPECT_EQ(Show_Bits(32), SEQUENCE_END_CODE);
  // The header takes 12 bytes with its start code and both load flags, and each matrix takes 64
  // more. That makes 140 bytes, or 1120 bits.
  EXPECT_EQ(ld->bit_count, 8 * (12 + 128));
}

struct QuantMatrixCase {
  const char *name;
  // The order is intra, non-intra, chroma intra, chroma non-intra, so adding 2 to a luminance
  // index gives its chroma counterpart.
  int loaded;  // which of the four matrices the extension loads (0..3)
};

class QuantMatrixExtensionTest : public HeadersTest,
                                 public ::testing::WithParamInterface<QuantMatrixCase> {};

// The sequence header first sets all four matrices to their defaults. The extension then loads a
// single one, and every entry of every matrix is checked, so that a write to the wrong matrix is
// found as well.
TEST_P(QuantMatrixExtensionTest, ChangesOnlyWhatItLoads) {
  const int loaded = GetParam().loaded;
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  // A null pointer stands for a matrix that is not sent; only the chosen one is filled in.
  const int *matrices[4] = {nullptr, nullptr, nullptr, nullptr};
  matrices[loaded] = ascending;
  put_quant_matrix_extension(b, matrices);
  put_picture(b, 0, PCT_I);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);

  int *const all[4] = {base.intra_quantizer_matrix, base.non_intra_quantizer_matrix,
                       base.chroma_intra_quantizer_matrix,
                       base.chroma_non_intra_quantizer_matrix};
  // a luminance matrix also sets its chroma matrix; a chroma matrix only itself
  int natural[64];  // the transmitted values 1 .. 64 put back in raster order
  // Value k + 1 is the k-th one sent and belongs at scan[0][k], so the expected matrix comes from
  // the same scan table as the decoder's. The fixed positions in the natural order test above
  // check that table.
  for (int k = 0; k < 64; k++) natural[scan[0][k]] = ascending[k];
  bool changed[4] = {false, false, false, false};
  changed[loaded] = true;
  // Loading matrix 0 must also change matrix 2, and loading 1 must also change 3. Loading 2 or 3
  // has no effect on luminance.
  if (loaded < 2) changed[loaded + 2] = true;

  for (int m = 0; m < 4; m++) {
    const bool is_intra = (m % 2) == 0;
    for (int i = 0; i < 64; i++) {
      const int unchanged = is_intra ? default_intra_quantizer_matrix[i] : 16;
      const int expected = changed[m] ? natural[i] : unchanged;
      ASSERT_EQ(all[m][i], expected) << "matrix " << m << " entry " << i;
    }
  }
  // The flags record what was sent and not what changed: loading the intra matrix also alters the
  // chroma intra matrix, yet the flag of the latter stays 0.
  EXPECT_EQ(base.load_intra_quantizer_matrix, loaded == 0);
  EXPECT_EQ(base.load_non_intra_quantizer_matrix, loaded == 1);
  EXPECT_EQ(base.load_chroma_intra_quantizer_matrix, loaded == 2);
  EXPECT_EQ(base.load_chroma_non_intra_quantizer_matrix, loaded == 3);
}

INSTANTIATE_TEST_SUITE_P(Loads, QuantMatrixExtensionTest,
                         ::testing::Values(QuantMatrixCase{"intra", 0},
                                           QuantMatrixCase{"non_intra", 1},
                                           QuantMatrixCase{"chroma_intra", 2},
                                           QuantMatrixCase{"chroma_non_intra", 3}),
                         [](const ::testing::TestParamInfo<QuantMatrixCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

// The extension carries the upper bits of fields whose lower bits came with the sequence header.
// Width is (1 << 12) + 0x2D0 = 0x12D0, height is (2 << 12) + 0x240 = 0x2240, the bit rate gains 3
// << 18 and the buffer size 4 << 10. This works only if the sequence header was parsed first.
TEST_F(HeadersTest, SequenceExtensionAddsHighBits) {
  Bits b;
  SequenceHeader h;
  h.horizontal = 0x2D0;
  h.vertical = 0x240;
  h.bit_rate = 5;
  h.vbv = 7;
  put_sequence_header(b, h);
  SequenceExtension e;
  e.horizontal_ext = 1;
  e.vertical_ext = 2;
  e.bit_rate_ext = 3;
  e.vbv_ext = 4;
  e.chroma = 2;
  e.progressive = 0;
  e.low_delay = 1;
  e.rate_n = 2;
  e.rate_d = 17;
  put_sequence_extension(b, e);
  put_picture(b, 0, PCT_I);
  Open(b);
  // Set before parsing to show that a sequence extension without a scalable extension returns both
  // the mode and the layer number to 0.
  base.scalable_mode = SCALE_SNR;  // left over from an earlier sequence
  layer_id = 5;
  ASSERT_EQ(Get_Hdr(), 1);

  EXPECT_EQ(horizontal_size, 0x12D0);
  EXPECT_EQ(vertical_size, 0x2240);
  EXPECT_EQ(bit_rate_value, 5 + (3 << 18));
  EXPECT_EQ(vbv_buffer_size, 7 + (4 << 10));
  EXPECT_EQ(chroma_format, 2);
  EXPECT_EQ(progressive_sequence, 0);
  EXPECT_EQ(low_delay, 1);
  EXPECT_EQ(frame_rate_extension_n, 2);
  EXPECT_EQ(frame_rate_extension_d, 17);
  // The byte is also split into its parts: the low four bits give level 8 and the three above them
  // give profile 4.
  EXPECT_EQ(profile_and_level_indication, 0x48);
  EXPECT_EQ(profile_and_level.profile, 4);
  EXPECT_EQ(profile_and_level.level, 8);
  EXPECT_EQ(base.mpeg2_syntax_flag, 1);
  EXPECT_EQ(base.scalable_mode, 0);
  EXPECT_EQ(layer_id, 0);
}

// Hour, minute, second and frame are all different, so two swapped fields would be noticed. They
// also need nearly the full width of their fields, which shows up a field read too short.
TEST_F(HeadersTest, GroupOfPicturesFields) {
  Bits b;
  put_gop(b, 23, 59, 58, 24, 0);
  put_picture(b, 0, PCT_I);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(gop_header.hour, 23);
  EXPECT_EQ(gop_header.minute, 59);
  EXPECT_EQ(gop_header.sec, 58);
  EXPECT_EQ(gop_header.frame, 24);
  EXPECT_EQ(gop_header.closed_gop, 0);
  EXPECT_EQ(gop_header.broken_link, 0);
}

// ---------------------------------------------------------------------------
// Extension dispatcher
// ---------------------------------------------------------------------------

struct ScalableCase {
  const char *name;
  // The two-bit mode as sent in the stream.
  int code;
  // The mode as kept in the layer, which is the sent code plus one.
  int stored;
  const char *report;
};

class SequenceScalableTest : public HeadersTest,
                             public ::testing::WithParamInterface<ScalableCase> {};

// Code 0 is data partitioning, while a stored mode of 0 means no scalability at all. The stored
// value is therefore moved up by one, but the report still prints the code from the stream.
TEST_P(SequenceScalableTest, StoresModePlusOneAndReportsTheCode) {
  const ScalableCase &c = GetParam();
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(5, 4);
  b.put(c.code, 2);
  b.put(9, 4);  // layer_id
  // Only spatial scalability has further fields: the size of the lower layer and four subsampling
  // factors. Their values all differ so that a mix-up shows in the report.
  if (c.code == 1) {
    b.put(352, 14);
    b.put(1, 1);
    b.put(288, 14);
    b.put(1, 5);
    b.put(2, 5);
    b.put(3, 5);
    b.put(4, 5);
  }
  put_picture(b, 0, PCT_I);
  Open(b);
  const std::string out = RunCapturingStdout(2, [] {
    // The test plays the part of the dispatcher here, taking the start code and the identifier 5
    // before it calls the parser.
    ASSERT_EQ(Get_Bits32(), EXTENSION_START_CODE);
    ASSERT_EQ(Get_Bits(4), 5u);
    sequence_scalable_extension();
  });
  EXPECT_EQ(base.scalable_mode, c.stored);
  EXPECT_EQ(layer_id, 9);
  EXPECT_EQ(out, c.report);
  // The extension may end in the middle of a byte, so the reader has to be aligned before the
  // picture start code can be seen.
  next_start_code();
  EXPECT_EQ(Show_Bits(32), PICTURE_START_CODE);  // nothing more read
}

// The reports are compared as exact text, so any change of wording, spacing or order in the
// parser's output has to be made here too.
INSTANTIATE_TEST_SUITE_P(
    Modes, SequenceScalableTest,
    ::testing::Values(
        ScalableCase{"data_partitioning", 0, SCALE_DP,
                     "sequence scalable extension (byte 0)\n  scalable_mode=0\n  layer_id=9\n"},
        ScalableCase{"snr", 2, SCALE_SNR,
                     "sequence scalable extension (byte 0)\n  scalable_mode=2\n  layer_id=9\n"},
        ScalableCase{"spatial", 1, SCALE_SPATIAL,
                     "sequence scalable extension (byte 0)\n"
                     "  scalable_mode=1\n"
                     "  layer_id=9\n"
                     "    lower_layer_prediction_horiontal_size=352\n"
                     "    lower_layer_prediction_vertical_size=288\n"
                     "    horizontal_subsampling_factor_m=1\n"
                     "    horizontal_subsampling_factor_n=2\n"
                     "    vertical_subsampling_factor_m=3\n"
                     "    vertical_subsampling_factor_n=4\n"}),
    [](const ::testing::TestParamInfo<ScalableCase> &param_info) { return std::string(param_info.param.name); });

// An unknown identifier must not stop the parser. It reports the number, searches for the next
// start code and carries on, so later extensions still take effect.
TEST_F(HeadersTest, ReservedExtensionIsReportedAndSkipped) {
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  b.start_code(EXTENSION_START_CODE);
  b.put(6, 4);
  // These three bytes contain no start code prefix, so the search cannot stop inside them.
  b.put(0xABCDEF, 24);  // its data
  SequenceExtension e;
  e.chroma = 3;
  put_sequence_extension(b, e);
  put_picture(b, 0, PCT_I);
  Open(b);
  Quiet_Flag = 1;  // the message is not a warning that -q silences
  ::testing::internal::CaptureStderr();
  // The result is kept and checked only after capturing has ended, so the captured text holds just
  // what the parser wrote.
  const int r = Get_Hdr();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(err, "reserved extension start code ID 6\n");
  EXPECT_EQ(chroma_format, 3);  // the extension after it was parsed
}

TEST_F(HeadersTest, SequenceDisplayExtensionKeepsColoursWithoutDescription) {
  Bits b;
  // The first extension has a colour description and the second has none. The second must replace
  // the format and the display sizes, while the three colour values of the first stay.
  for (int description = 1; description >= 0; description--) {
    // The extension before this one ends three bits short of a byte, after 61 bits, so the
    // dispatcher has to align before it finds the second one.
    b.start_code(EXTENSION_START_CODE);
    b.put(2, 4);
    b.put(description ? 2 : 5, 3);
    b.put(description, 1);
    if (description) {
      b.put(1, 8);
      b.put(6, 8);
      b.put(4, 8);
    }
    b.put(description ? 704 : 640, 14);
    b.put(1, 1);
    b.put(description ? 480 : 360, 14);
  }
  put_picture(b, 0, PCT_I);
  Open(b);
  extension_and_user_data();
  EXPECT_EQ(video_format, 5);
  EXPECT_EQ(color_description, 0);
  EXPECT_EQ(color_primaries, 1);
  EXPECT_EQ(transfer_characteristics, 6);
  EXPECT_EQ(matrix_coefficients, 4);
  EXPECT_EQ(display_horizontal_size, 640);
  EXPECT_EQ(display_vertical_size, 360);
  // Both extensions were handled by one call, which stops at the first start code that is neither
  // an extension nor user data and leaves it unread.
  EXPECT_EQ(Show_Bits(32), PICTURE_START_CODE);
}

TEST_F(HeadersTest, CopyrightExtension) {
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(4, 4);
  b.put(1, 1);
  b.put(200, 8);
  b.put(0, 1);
  // Seven reserved bits, all set. They are skipped and must not leak into the number behind them.
  b.put(0x7F, 7);
  b.put(1, 1);
  // The number is sent in parts of 20, 22 and 22 bits with a marker bit before each. All 20 bits
  // set gives 1048575, and 0x3FFFFE gives 4194302, so a part read one bit too short or too long
  // would be seen.
  b.put(0xFFFFF, 20);
  b.put(1, 1);
  b.put(0x3FFFFE, 22);
  b.put(1, 1);
  b.put(12345, 22);
  put_picture(b, 0, PCT_I);
  Open(b);
  const std::string out = RunCapturingStdout(2, [] { extension_and_user_data(); });
  EXPECT_EQ(out,
            "copyright_extension (byte 0)\n"
            "  copyright_flag =1\n"
            "  copyright_identifier=200\n"
            "  original_or_copy = 0 (original=1, copy=0)\n"
            "  copyright_number_1=1048575\n"
            "  copyright_number_2=4194302\n"
            "  copyright_number_3=12345\n");
  EXPECT_EQ(Show_Bits(32), PICTURE_START_CODE);
}

TEST_F(HeadersTest, TemporalScalabilityInSequenceScalableExtensionIsFatal) {
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(5, 4);
  // Mode code 3 is temporal scalability, the one mode the parser refuses by ending the program.
  b.put(3, 2);
  b.put(0, 4);
  put_picture(b, 0, PCT_I);
  Open(b);
  // The pattern is anchored at both ends, so this message must be all that is written to stderr
  // before the exit.
  EXPECT_EXIT(extension_and_user_data(), ::testing::ExitedWithCode(1),
              "^temporal scalability not implemented\n$");
}

// This refusal comes from a different extension, identifier 10 behind a picture header, and has
// its own wording. Get_Hdr parses the extensions of a picture before it returns, so the program
// ends inside that call.
TEST_F(HeadersTest, PictureTemporalScalableExtensionIsFatal) {
  Bits b;
  put_picture(b, 0, PCT_I);
  b.start_code(EXTENSION_START_CODE);
  b.put(10, 4);
  b.put(0, 24);
  put_slice(b);
  Open(b);
  EXPECT_EXIT(Get_Hdr(), ::testing::ExitedWithCode(1),
              "^temporal scalability not supported\n$");
}

}  // namespace
