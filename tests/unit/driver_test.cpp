// Decoder and sequence set-up: the saturation table, the derived picture
// sizes and the refusal of headers that would index outside a table.
#include <gtest/gtest.h>

#include "driver/quorvid.h"

namespace {

// The first five values are the header fields a test sets by hand; the other five are what set-up
// must derive from them, with the chroma sizes in samples and the picture sizes in macroblocks.
struct SequenceCase {
  int mpeg2, progressive, chroma, width, height;
  int mb_width, mb_height, chroma_width, chroma_height, blocks;
};

class SequenceSetUp : public testing::Test {
 protected:
  // The decoder keeps its state in globals, so scalability and two-stream settings left by one
  // test would change how the next test's set-up runs.
  void TearDown() override {
    Deinitialize_Sequence();
    base.scalable_mode = 0;
    Two_Streams = 0;
    Ersatz_Flag = 0;
  }
};

TEST_F(SequenceSetUp, DerivedSizes) {
  // For 490 lines the two roundings differ: interlaced gives 2 * ((490 + 31) / 32) = 32 macroblock
  // rows, progressive gives (490 + 15) / 16 = 31.
  const SequenceCase cases[] = {
      {1, 0, 2, 720, 576, 45, 36, 360, 576, 8},   // 4:2:2 interlaced
      {1, 0, 1, 720, 480, 45, 30, 360, 240, 6},   // 480 lines: 30 rows
      {1, 0, 1, 720, 490, 45, 32, 360, 256, 6},   // 490 lines: rounded to field pairs
      {1, 1, 1, 720, 490, 45, 31, 360, 248, 6},   // progressive: plain rounding
      {1, 1, 3, 176, 144, 11, 9, 176, 144, 12},   // 4:4:4
      {0, 0, 3, 353, 241, 23, 16, 184, 128, 6},   // MPEG-1: 4:2:0 progressive defaults
  };
  for (const SequenceCase &c : cases) {
    base.mpeg2_syntax_flag = c.mpeg2;
    progressive_sequence = c.progressive;
    chroma_format = c.chroma;
    horizontal_size = c.width;
    vertical_size = c.height;
    Initialize_Sequence();
    EXPECT_EQ(mb_width, c.mb_width);
    EXPECT_EQ(mb_height, c.mb_height);
    EXPECT_EQ(Store_Geometry.Coded_Picture_Width, 16 * c.mb_width);
    EXPECT_EQ(Store_Geometry.Coded_Picture_Height, 16 * c.mb_height);
    EXPECT_EQ(Store_Geometry.Chroma_Width, c.chroma_width);
    EXPECT_EQ(Store_Geometry.Chroma_Height, c.chroma_height);
    EXPECT_EQ(block_count, c.blocks);
    ASSERT_NE(backward_reference_frame[2], nullptr);
    // the last byte of every plane is ours
    backward_reference_frame[0][Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height -
                                1] = 1;
    auxframe[2][Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height - 1] = 1;
    // Headers untouched since set-up must not count as a change. Adding 16 to the width needs one
    // more macroblock column, 45 to 46 for 720, and must count.
    EXPECT_FALSE(Sequence_Geometry_Changed());
    horizontal_size += 16;
    EXPECT_TRUE(Sequence_Geometry_Changed());
    Deinitialize_Sequence();
    // Releasing the sequence also clears the syntax flag, which is why the loop sets every input
    // again for each case.
    EXPECT_EQ(base.mpeg2_syntax_flag, 0);
  }
}

TEST_F(SequenceSetUp, RefusesHeadersWithoutATableEntry) {
  base.mpeg2_syntax_flag = 1;
  horizontal_size = 176;
  vertical_size = 144;
  chroma_format = 0;
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test and nothing
  // the call changes reaches the parent.
  EXPECT_EXIT(Initialize_Sequence(), testing::ExitedWithCode(1), "chroma_format");
  // A valid chroma format again, so that the next refusal can only come from the zero subsampling
  // factor.
  chroma_format = 1;
  base.scalable_mode = SCALE_SPATIAL;
  lower_layer_prediction_horizontal_size = 88;
  lower_layer_prediction_vertical_size = 72;
  vertical_subsampling_factor_m = 0;
  vertical_subsampling_factor_n = 2;
  EXPECT_EXIT(Initialize_Sequence(), testing::ExitedWithCode(1), "vertical_subsampling_factor_m");
  base.scalable_mode = 0;
  horizontal_size = 0;
  EXPECT_EXIT(Initialize_Sequence(), testing::ExitedWithCode(1), "picture size");
}

TEST_F(SequenceSetUp, TwoLayersNeedSnrOrDataPartitioning) {
  base.mpeg2_syntax_flag = 1;
  horizontal_size = 176;
  vertical_size = 144;
  chroma_format = 1;
  Two_Streams = 1;
  // With two streams it is the mode of the enhancement layer that decides; the second half turns
  // this round, with data partitioning in the base layer and no second stream.
  enhan.scalable_mode = SCALE_SPATIAL;
  EXPECT_EXIT(Initialize_Sequence(), testing::ExitedWithCode(1), "unsupported scalability mode\n");
  enhan.scalable_mode = 0;
  Two_Streams = 0;
  base.scalable_mode = SCALE_DP;
  EXPECT_EXIT(Initialize_Sequence(), testing::ExitedWithCode(1), "needs the enhancement layer");
  base.scalable_mode = 0;
}

TEST(DecoderSetUp, ClipSaturates) {
  Reference_IDCT_Flag = 0;
  Initialize_Decoder();
  // The table is read with negative subscripts too. The checks take both ends, -384 and 639, and
  // the values on either side of 0 and 255 where saturation starts.
  EXPECT_EQ(Clip[-384], 0);
  EXPECT_EQ(Clip[-1], 0);
  EXPECT_EQ(Clip[0], 0);
  EXPECT_EQ(Clip[128], 128);
  EXPECT_EQ(Clip[255], 255);
  EXPECT_EQ(Clip[256], 255);
  EXPECT_EQ(Clip[639], 255);
}

}  // namespace
