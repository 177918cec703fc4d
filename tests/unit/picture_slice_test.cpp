// Picture decoding: the slice loop on small hand-made bitstreams (address
// increments, skipped macroblocks, resynchronisation), SNR enhancement
// macroblocks, and two-layer pictures (data partitioning, SNR scalability).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture_test_util.h"

namespace {

// ---------------------------------------------------------------------------
// Slices on hand-made MPEG-1 bitstreams (2 x 2 macroblocks)
// ---------------------------------------------------------------------------

class SliceTest : public PictureTest {
 protected:
  // The two fill values tell outcomes apart: 128 is a decoded intra macroblock, 50 a skipped one
  // and 7 one that was not written at all.
  void SetUp() override {
    PictureTest::SetUp();
    // decode into the backward store (7 everywhere); the forward reference
    // holds 50, which is what skipped P macroblocks copy
    for (auto &p : bwd_.plane)
      std::fill(p.begin(), p.end(), 7);
    for (auto &p : fwd_.plane)
      std::fill(p.begin(), p.end(), 50);
    picture_coding_type = PCT_P;
  }
  // Decodes the picture in w and returns what it printed.
  std::string Decode(Bit_Writer &w) {
    Open_Base(w);
    // Capture wraps picture_data alone, so the returned text is what decoding printed and can be
    // compared as a whole.
    testing::internal::CaptureStdout();
    picture_data(1);
    return testing::internal::GetCapturedStdout();
  }
};

// The first increment gives address 0 and the second 0 + 3 = 3, so macroblocks 1 and 2 are filled
// from the forward reference.
TEST_F(SliceTest, IncrementOfThreeSkipsTwoMacroblocks) {
  Bit_Writer w;
  mpeg1_slice(w, 0);
  p_intra_mb(w, "1");
  p_intra_mb(w, "010");  // increment 3
  w.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode(w), "");  // ends at its last macroblock without a message
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 50, 50, 128}));
}

// At the start of a slice the increment sets the position within the row and skips nothing:
// macroblocks 0 to 2 keep 7, where skipped ones would show 50.
TEST_F(SliceTest, FirstIncrementAboveOneStartsThere) {
  Bit_Writer w;
  mpeg1_slice(w, 0);
  p_intra_mb(w, "0011");  // increment 4: macroblock 3, nothing skipped
  w.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode(w), "");
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 7, 128}));
}

// Address 0 + 33 lies far beyond the four macroblocks. Those up to the limit are still treated as
// skipped and become 50, and then the picture ends. Macroblock 2 showing 50 and not 128 proves
// that the second slice was not decoded.
TEST_F(SliceTest, IncrementPastTheLimitEndsThePicture) {
  Bit_Writer w;
  mpeg1_slice(w, 0);
  p_intra_mb(w, "1");
  p_intra_mb(w, "00000011000");  // increment 33
  mpeg1_slice(w, 1);             // never reached
  p_intra_mb(w, "1");
  w.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode(w), "");
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 50, 50, 50}));
}

// The slice supplies two of four macroblocks and the next start code is not that of a slice, so
// decoding stops with a message unless Quiet_Flag is set. What was decoded up to then stays in the
// store.
TEST_F(SliceTest, PrematureEndOfPicture) {
  for (int quiet : {0, 1}) {
    SCOPED_TRACE(quiet);
    // Refilled because the previous pass left 128 in the first two macroblocks.
    for (auto &p : bwd_.plane)
      std::fill(p.begin(), p.end(), 7);
    Bit_Writer w;
    mpeg1_slice(w, 0);
    i_intra_mb(w, "1");
    i_intra_mb(w, "1");
    w.start_code(0x00).put(0, 32);  // the next picture
    picture_coding_type = PCT_I;
    Quiet_Flag = quiet;
    EXPECT_EQ(Decode(w), quiet ? "" : "start_of_slice(): Premature end of picture\n");
    EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 128, 7, 7}));
  }
}

// Without a valid first increment the slice has no usable address, so its row keeps 7 and nothing
// in it counts as skipped. The next slice start code supplies a new row, and decoding goes on at
// macroblock 2.
TEST_F(SliceTest, InvalidFirstIncrementResynchronises) {
  Bit_Writer w;
  mpeg1_slice(w, 0);
  w.bits("00000000011 1111");  // not an address increment
  mpeg1_slice(w, 1);
  p_intra_mb(w, "1");
  p_intra_mb(w, "1");
  w.start_code(0xB7);
  Quiet_Flag = 1;  // the message is printed even so
  EXPECT_EQ(Decode(w), "start_of_slice(): MBAinc unsuccessful\n");
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 128, 128}));
}

// The damage always sits in macroblock 1, after a good macroblock 0. The damaged macroblock is not
// written, the search goes on to the next slice start code, and that slice places macroblocks 2
// and 3 by its own row.
TEST_F(SliceTest, DamagedMacroblockResynchronisesAtTheNextSlice) {
  struct Damage {
    const char *name;
    // The leading 1 is a valid address increment, so each string fails at a later stage: at the
    // type itself, after the intra type 00011 and the DC size 100, or after type 001, which
    // announces a motion vector.
    const char *bits;
  } cases[] = {
      {"invalid macroblock_type", "1 000000"},
      {"invalid coefficient code", "1 00011 100 0000000000000000"},
      {"invalid motion code", "1 001 0 000000000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (auto &p : bwd_.plane)
      std::fill(p.begin(), p.end(), 7);
    Bit_Writer w;
    mpeg1_slice(w, 0);
    p_intra_mb(w, "1");
    w.bits(c.bits);
    mpeg1_slice(w, 1);
    p_intra_mb(w, "1");
    p_intra_mb(w, "1");
    w.start_code(0xB7);
    EXPECT_EQ(Decode(w), "");
    // The fault must be cleared by the resynchronisation, or it would spoil the good slice that
    // follows.
    EXPECT_EQ(Fault_Flag, 0);
    EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 7, 128, 128}));
  }
}

// Row 2 with two macroblocks per row begins at address 4, which equals the number of macroblocks.
// That ends the whole picture instead of just the slice, so the valid slice for row 0 is ignored
// as well.
TEST_F(SliceTest, SliceBelowThePictureEndsIt) {
  Bit_Writer w;
  mpeg1_slice(w, 2);  // row 2 of a picture of two rows
  p_intra_mb(w, "1");
  mpeg1_slice(w, 0);  // not decoded: the picture has ended
  p_intra_mb(w, "1");
  w.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode(w), "");
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 7, 7}));
}

TEST_F(SliceTest, VerticalPositionExtensionBelowThePictureEndsIt) {
  base.mpeg2_syntax_flag = 1;
  // Above 2800 lines the slice header carries three more bits that count in steps of 128 rows.
  // Here the extension 1 and start code 1 give row 128 + 1 - 1 = 128. The store itself stays two
  // rows high, so the slice lies below it.
  vertical_size = 2801;  // slices carry slice_vertical_position_extension
  Bit_Writer w;
  w.start_code(0x01).bits("001 00101 0");  // row 128
  p_intra_mb(w, "1");
  w.start_code(0xB7);
  EXPECT_EQ(Decode(w), "");
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 7, 7}));
}

// The limit must count whole field rows: 3 / 2 = 1 row of two macroblocks. Halving the total of 6
// would admit a third macroblock, whose lines would run from 33 to 63 in a store of 48 lines.
TEST_F(SliceTest, FieldPictureStopsAtHalfTheMacroblocks) {
  // 2 x 3 macroblocks: a field holds one whole macroblock row; a second row
  // of the field would lie past the end of the store.
  Set_Geometry(2, 3, 1);
  for (auto &p : bwd_.plane)
    std::fill(p.begin(), p.end(), 7);
  picture_structure = PS_BOTTOM_FIELD;
  picture_coding_type = PCT_I;
  // Starting one line down makes the doubled line step of a field land on odd frame lines.
  for (int cc = 0; cc < 3; cc++)
    current_frame[cc] =
        bwd_.ptr[cc] + (cc ? Store_Geometry.Chroma_Width : Store_Geometry.Coded_Picture_Width);
  Bit_Writer w;
  mpeg1_slice(w, 0);
  i_intra_mb(w, "1");
  i_intra_mb(w, "1");
  i_intra_mb(w, "1");  // would be field row 1
  w.start_code(0xB7);
  EXPECT_EQ(Decode(w), "");
  for (int y = 0; y < Store_Geometry.Coded_Picture_Height; y++)
    for (int x : {0, 16})
      EXPECT_EQ(bwd_.plane[0][size_t(y) * Store_Geometry.Coded_Picture_Width + x],
                (y % 2 && y < 32) ? 128 : 7)
          << "line " << y << " column " << x;
}

// With no macroblocks in the picture even address 0 is at the limit, although the stream holds a
// well-formed macroblock.
TEST_F(SliceTest, ZeroWidthPictureDecodesNothing) {
  Set_Geometry(0, 2, 1);
  Bit_Writer w;
  mpeg1_slice(w, 0);
  p_intra_mb(w, "1");
  w.start_code(0xB7);
  EXPECT_EQ(Decode(w), "");
}

// ---------------------------------------------------------------------------
// SNR enhancement macroblocks
// ---------------------------------------------------------------------------

class SNRTest : public PictureTest {
 protected:
  void SetUp() override {
    PictureTest::SetUp();
    Two_Streams = 1;
    enhan.scalable_mode = SCALE_SNR;
    enhan.mpeg2_syntax_flag = 1;
    // A stale refinement of 5 in every coefficient shows whether a call cleared the blocks or
    // returned before touching them.
    for (int comp = 0; comp < 12; comp++)
      for (int i = 0; i < 64; i++)
        enhan.coefficient_blocks[comp][i] = 5;
  }
  // Looks only at the block_count blocks that the current chroma format uses; the others may still
  // hold the 5.
  bool Enhancement_Blocks_Clear() {
    for (int comp = 0; comp < block_count; comp++)
      for (int i = 0; i < 64; i++)
        if (enhan.coefficient_blocks[comp][i])
          return false;
    return true;
  }
};

// The addresses agree and the increment is 1, so the type is read and found invalid. The blocks
// are cleared, so no refinement is added, while Fault_Flag stays 1 for the caller to see.
TEST_F(SNRTest, InvalidEnhancementTypeActsAsSkippedAndKeepsTheFault) {
  Bit_Writer e;
  e.bits("000 11111111");  // no SNR macroblock_type starts with 000
  Open_Enhancement(e);
  int SNRMBA = 0, SNRMBAinc = 1, dct_type = 0;
  Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, 0, 4, &dct_type);
  EXPECT_EQ(Fault_Flag, 1);
  EXPECT_TRUE(Enhancement_Blocks_Clear());
  EXPECT_EQ(ld, &base);
}

// An increment of 2 means that the next coded enhancement macroblock lies one further on. This one
// therefore has no refinement, and dct_type must keep the value chosen by the base layer.
TEST_F(SNRTest, SkippedEnhancementMacroblockClearsTheRefinement) {
  Bit_Writer e;
  e.bits("1111 1111");
  Open_Enhancement(e);
  int SNRMBA = 0, SNRMBAinc = 2, dct_type = 1;
  Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, 0, 4, &dct_type);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_TRUE(Enhancement_Blocks_Clear());
  EXPECT_EQ(dct_type, 1);
  EXPECT_EQ(ld, &base);
}

// Both stops happen before the coefficient blocks are touched, so the 5s survive. Messages are
// compared letter for letter, so a change of wording in the decoder has to be made here too.
TEST_F(SNRTest, StopsWithAMessageAndKeepsTheLastRefinement) {
  struct Stop {
    const char *name;
    int SNRMBA, SNRMBAinc, MBA;
    const char *message;
  } cases[] = {
      {"addresses differ", 1, 1, 0, "Cant't synchronize streams\n"},
      {"past the limit", 4, 0, 3, "Too many macroblocks in picture\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bit_Writer e;
    e.bits("1 1 1111111111111111111111111");
    Open_Enhancement(e);
    int SNRMBA = c.SNRMBA, SNRMBAinc = c.SNRMBAinc, dct_type = 0;
    // The address and increment are not reset between the passes, so the silent second pass also
    // relies on the first one leaving the stop condition in place.
    for (int quiet : {0, 1}) {
      Quiet_Flag = quiet;
      testing::internal::CaptureStdout();
      Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, c.MBA, 4, &dct_type);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), quiet ? "" : c.message);
    }
    EXPECT_FALSE(Enhancement_Blocks_Clear());
    EXPECT_EQ(ld, &base);
  }
}

// An increment of 0 makes the call look for a new enhancement slice. The start code found here is
// not one, so it reports the missing slice.
TEST_F(SNRTest, MissingEnhancementSliceIsReported) {
  Bit_Writer e;
  e.start_code(0xB7);
  Open_Enhancement(e);
  int SNRMBA = 0, SNRMBAinc = 0, dct_type = 0;
  Quiet_Flag = 0;
  testing::internal::CaptureStdout();
  Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, 0, 4, &dct_type);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SNR: Premature end of picture\n");
  EXPECT_EQ(ld, &base);
}

// A DC of 64 is 64 / 8 = 8 in each sample, hence 136 in block 0. Column 8 belongs to block 1, and
// it and the chroma stay at 128 because the cleared refinement adds nothing.
TEST_F(SNRTest, SkippedEnhancementLeavesTheBaseCoefficients) {
  // base: intra macroblock with a DC of 64 in block 0 -> 128 + 8
  Bit_Writer e;
  e.bits("1111");
  Open_Enhancement(e);
  for (int comp = 0; comp < 6; comp++)
    Clear_Block(comp);
  base.coefficient_blocks[0][0] = 64;
  base.mpeg2_syntax_flag = 1;
  int SNRMBA = 0, SNRMBAinc = 2, dct_type = 0;
  Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, 0, 4, &dct_type);
  int PMV[2][2][2] = {}, mvfs[2][2] = {}, dmv[2] = {};
  motion_compensation(0, MBTYPE_INTRA, 0, PMV, mvfs, dmv, 0, 0);
  EXPECT_EQ(bwd_.plane[0][0], 136);
  EXPECT_EQ(bwd_.plane[0][8], 128);
  EXPECT_EQ(bwd_.plane[1][0], 128);
}

// ---------------------------------------------------------------------------
// Two layers: data partitioning and SNR scalability (MPEG-2, I picture)
// ---------------------------------------------------------------------------

// The intra macroblocks of an I picture with zero DC differentials
// (i_intra_mb) are coded the same in MPEG-2.

class TwoLayerTest : public SliceTest {
 protected:
  // SliceTest::SetUp selects a P picture, so the picture type has to be set after it. No sequence
  // header is parsed in these tests, which is why the enhancement layer's matrices, scale type and
  // scan are filled in by hand.
  void SetUp() override {
    SliceTest::SetUp();
    picture_coding_type = PCT_I;
    base.mpeg2_syntax_flag = enhan.mpeg2_syntax_flag = 1;
    Two_Streams = 1;
    for (int i = 0; i < 64; i++) {
      enhan.intra_quantizer_matrix[i] = enhan.chroma_intra_quantizer_matrix[i] =
          default_intra_quantizer_matrix[i];
      enhan.non_intra_quantizer_matrix[i] = enhan.chroma_non_intra_quantizer_matrix[i] = 16;
    }
    enhan.q_scale_type = 0;
    enhan.alternate_scan = 0;
  }
  // Opens the enhancement stream first and leaves the base to Decode, so the base is the stream
  // opened last when decoding starts.
  std::string Decode_Two(Bit_Writer &b, Bit_Writer &e) {
    Open_Enhancement(e);
    return Decode(b);
  }
};

// Both streams carry a slice header for each row, with the 7-bit breakpoint ahead of the quantizer
// code, but only the enhancement carries macroblocks. Decoding them all shows that breakpoint 1
// moves even the address increment and type to the second stream.
TEST_F(TwoLayerTest, DataPartitioningBreakpointOneReadsTheMacroblocksFromTheEnhancement) {
  base.scalable_mode = enhan.scalable_mode = SCALE_DP;
  Bit_Writer b, e;
  for (int row = 0; row < 2; row++) {
    b.start_code(0x01 + row).put(1, 7).bits("00101 0");  // priority_breakpoint 1
    e.start_code(0x01 + row).put(1, 7).bits("00101 0");
    i_intra_mb(e, "1");
    i_intra_mb(e, "1");
  }
  b.start_code(0xB7);
  e.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode_Two(b, e), "");
  EXPECT_EQ(ld, &base);
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 128, 128, 128}));
}

// Without a matching enhancement slice the picture ends at once. The macroblock in the base stream
// is not decoded, so the store keeps 7 throughout.
TEST_F(TwoLayerTest, DataPartitioningWithoutEnhancementSlice) {
  base.scalable_mode = enhan.scalable_mode = SCALE_DP;
  Bit_Writer b, e;
  b.start_code(0x01).put(1, 7).bits("00101 0");
  i_intra_mb(b, "1");
  b.start_code(0xB7);
  e.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode_Two(b, e), "DP: Premature end of picture\n");
  EXPECT_EQ(ld, &base);
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 7, 7}));
}

// The base layer alone would give a flat 128. One DC refinement in block 0 of macroblock 0 must
// change that block and nothing else that is checked.
TEST_F(TwoLayerTest, SNRRefinementIsAddedToTheBaseMacroblock) {
  enhan.scalable_mode = SCALE_SNR;
  Bit_Writer b, e;
  for (int row = 0; row < 2; row++) {
    // Quantizer code 5 with q_scale_type 0 gives a scale of 2 * 5 = 10, the factor used in the
    // expected refinement below.
    b.start_code(0x01 + row).bits("00101 0");
    i_intra_mb(b, "1");
    i_intra_mb(b, "1");
    e.start_code(0x01 + row).bits("00101 0");
    if (row == 0) {
      // macroblock 0: pattern, block 0 only, DC refinement run 0 level 1
      e.bits("1 1 1010 10 10");
    } else {
      e.bits("1 001");  // macroblock 2: not coded
    }
    e.bits("1 001");  // next macroblock: not coded
  }
  b.start_code(0xB7);
  e.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode_Two(b, e), "");
  // (2 * 1 + 1) * quantizer_scale 10 * 16 >> 5 = 15 added to a zero DC
  short block[64] = {15};
  // The sum 15 is odd, so Saturate leaves coefficient 63 at 0 and the block holds a DC only. Using
  // the decoder's own transform ties the expected value to its rounding.
  Saturate(block);
  Fast_IDCT(block);
  const int refined = 128 + block[0];
  // Guards the test itself: if the refinement rounded to nothing, the checks below would pass
  // without any enhancement.
  EXPECT_NE(refined, 128);
  EXPECT_EQ(bwd_.plane[0][0], refined);
  // The opposite corner of block 0; a block with only a DC is flat, so it must match the first
  // sample.
  EXPECT_EQ(bwd_.plane[0][7 * Store_Geometry.Coded_Picture_Width + 7], refined);
  EXPECT_EQ(bwd_.plane[0][8], 128);  // block 1 not refined
  EXPECT_EQ(Macroblock_Values(bwd_)[1], 128);
  EXPECT_EQ(Macroblock_Values(bwd_)[2], 128);
  EXPECT_EQ(Macroblock_Values(bwd_)[3], 128);
}

}  // namespace
