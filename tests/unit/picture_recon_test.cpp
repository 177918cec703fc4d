// Picture decoding: macroblock reconstruction on small frame stores, the
// saturation and mismatch control of coefficient blocks, and the placing of
// every block of every chroma format and picture structure.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "picture_test_util.h"

namespace {

// ---------------------------------------------------------------------------
// Reconstruction
// ---------------------------------------------------------------------------

struct Saturate_Case {
  const char *name;
  // Positions not listed here are zero in the block handed to Saturate.
  std::vector<std::pair<int, int>> in;   // (position, value)
  // Names just the positions worth stating; a coefficient left out must come back equal to its
  // input.
  std::vector<std::pair<int, int>> out;  // expected (position, value)
};

// Each value is first limited to -2048..2047, then the 64 limited values are summed, and an even
// sum flips the lowest bit of coefficient 63. For "odd last, goes down" the sum is 1 - 3 = -2,
// which is even, so the odd -3 becomes -4; an even 2 would become 3 instead.
TEST(SaturateTest, LimitsAndMismatchControl) {
  const Saturate_Case cases[] = {
      {"positive limit", {{0, 3000}}, {{0, 2047}, {63, 0}}},  // sum 2047 is odd
      {"negative limit", {{5, -3000}}, {{5, -2048}, {63, 1}}},
      {"even DC", {{0, 8}}, {{0, 8}, {63, 1}}},
      {"odd DC", {{0, 7}}, {{0, 7}, {63, 0}}},
      {"all zero", {}, {{63, 1}}},
      {"even last, goes up", {{63, 2}}, {{63, 3}}},
      {"odd last, goes down", {{0, 1}, {63, -3}}, {{0, 1}, {63, -4}}},
      {"limit before sum", {{0, 3000}, {1, 1}}, {{0, 2047}, {1, 1}, {63, 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    short block[64] = {};
    for (auto [pos, v] : c.in)
      block[pos] = static_cast<short>(v);
    // Starting from a copy of the input makes the loop below catch changes to coefficients that
    // the case does not mention.
    short expected[64];
    std::memcpy(expected, block, sizeof block);
    for (auto [pos, v] : c.out)
      expected[pos] = static_cast<short>(v);
    Saturate(block);
    for (int i = 0; i < 64; i++)
      EXPECT_EQ(block[i], expected[i]) << "coefficient " << i;
  }
}

// Where block comp of a macroblock at luminance position (bx, by) lies, in
// frame-store samples, as the video syntax places it.
struct Block_Place {
  int cc, x0, y0, ystep;  // first sample and line step, in frame lines
};

// Works out the place from the block number alone, so that the test does not lean on the tables or
// branches of Add_Block. Example for luminance block 3 at (16, 16) in a bottom field: x0 = 16 + 8
// = 24 and y0 = 2 * (16 + 8) + 1 = 49 with step 2, so its last line is 63.
Block_Place Expected_Place(int comp, int bx, int by, int cf, int structure, int dct_type) {
  const bool field_picture = structure != PS_FRAME;
  const int parity = structure == PS_BOTTOM_FIELD;
  if (comp < 4) {
    int x0 = bx + 8 * (comp & 1);
    if (field_picture)  // field lines by + 8*(comp/2) + k of the field
      return {0, x0, 2 * (by + 8 * (comp / 2)) + parity, 2};
    // With field DCT the two block rows start one line apart and step by 2, so together they
    // interleave over the same 16 lines that frame DCT splits into an upper and a lower half.
    if (dct_type)  // blocks 0,1 top-field lines, 2,3 bottom-field lines
      return {0, x0, by + comp / 2, 2};
    return {0, x0, by + 8 * (comp / 2), 1};
  }
  // Even block numbers from 4 on go to plane 1 and odd ones to plane 2.
  int cc = 1 + (comp & 1);
  // Chroma is halved horizontally unless cf is 3, and vertically when cf is 1.
  int cx = cf == 3 ? bx : bx / 2;
  int cy = cf == 1 ? by / 2 : by;
  // Pairs run downwards first and then to the right. In 4:4:4, block 10 gives pair 3, so lower = 1
  // and right = 1; block 8 gives pair 2, the upper right block.
  int pair = (comp - 4) / 2;  // 0..3: which Cb/Cr pair
  int lower = cf == 1 ? 0 : (pair & 1);
  int right = cf == 3 ? (pair >> 1) : 0;
  int x0 = cx + 8 * right;
  if (field_picture)
    return {cc, x0, 2 * (cy + 8 * lower) + parity, 2};
  // A 4:2:0 macroblock has a single 8-line block per chroma plane, with no second block to
  // interleave with, so dct_type does not affect it there.
  if (dct_type && cf != 1)
    return {cc, x0, cy + lower, 2};
  return {cc, x0, cy + 8 * lower, 1};
}

struct Add_Case {
  int cf, structure, dct_type;
};

// Writes one macroblock block by block with Add_Block, paints the same blocks into separate planes
// through Expected_Place, and compares whole planes, so a sample that is missing, misplaced or
// written outside the macroblock fails.
TEST_F(PictureTest, AddBlockPlacesEveryBlock) {
  const Add_Case cases[] = {
      {1, PS_FRAME, 0},      {1, PS_FRAME, 1},        {1, PS_TOP_FIELD, 0},
      {1, PS_BOTTOM_FIELD, 0}, {2, PS_FRAME, 0},      {2, PS_FRAME, 1},
      {2, PS_TOP_FIELD, 0},  {2, PS_BOTTOM_FIELD, 0}, {3, PS_FRAME, 0},
      {3, PS_FRAME, 1},      {3, PS_TOP_FIELD, 0},    {3, PS_BOTTOM_FIELD, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("chroma_format " + std::to_string(c.cf) + " structure " +
                 std::to_string(c.structure) + " dct_type " + std::to_string(c.dct_type));
    Set_Geometry(3, 4, c.cf);
    for (int cc = 0; cc < 3; cc++)
      std::fill(bwd_.plane[cc].begin(), bwd_.plane[cc].end(), 0);
    picture_structure = c.structure;
    picture_coding_type = PCT_I;
    Second_Field = 0;
    // current_frame as the picture set-up leaves it
    for (int cc = 0; cc < 3; cc++)
      current_frame[cc] =
          bwd_.ptr[cc] + (c.structure == PS_BOTTOM_FIELD
                              ? (cc ? Store_Geometry.Chroma_Width : Store_Geometry.Coded_Picture_Width)
                              : 0);
    const int bx = 16, by = 16;  // macroblock (1, 1) of the frame or of the field
    for (int comp = 0; comp < block_count; comp++) {
      // The block number in the value tells the blocks apart, and the extra 40 at index 9 (row 1,
      // column 1) marks a position inside the block. Block 0 thus gives 129 with one sample of
      // 169; the largest value, 128 + 12 + 40 = 180, stays clear of clipping.
      for (int i = 0; i < 64; i++)  // intra: stored as 128 + value
        base.coefficient_blocks[comp][i] = static_cast<short>(comp + 1 + (i == 9 ? 40 : 0));
      Add_Block(comp, bx, by, c.dct_type, 0);
    }
    // build the expected planes independently
    std::vector<unsigned char> expected[3];
    for (int cc = 0; cc < 3; cc++)
      expected[cc].assign(bwd_.plane[cc].size(), 0);
    for (int comp = 0; comp < block_count; comp++) {
      Block_Place p = Expected_Place(comp, bx, by, c.cf, c.structure, c.dct_type);
      int w = p.cc == 0 ? Store_Geometry.Coded_Picture_Width : Store_Geometry.Chroma_Width;
      for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++) {
          size_t at = size_t(p.y0 + r * p.ystep) * w + p.x0 + k;
          ASSERT_LT(at, expected[p.cc].size());
          // This works as an overlap check because the planes start at 0 and each painted sample
          // is at least 129. It tests Expected_Place itself, not the decoder.
          EXPECT_EQ(expected[p.cc][at], 0) << "blocks overlap at comp " << comp;
          expected[p.cc][at] = static_cast<unsigned char>(128 + comp + 1 + (r == 1 && k == 1 ? 40 : 0));
        }
    }
    for (int cc = 0; cc < 3; cc++)
      EXPECT_EQ(bwd_.plane[cc], expected[cc]) << "plane " << cc;
  }
}

// The last argument 1 adds the block to what the store holds instead of to 128. With 200
// everywhere, 200 + 100 = 300 clips to 255, 200 - 256 = -56 clips to 0, 200 - 7 gives 193, and a
// zero leaves 200.
TEST_F(PictureTest, AddBlockAddsToThePredictionWithClipping) {
  Set_Geometry(1, 1, 1);
  std::fill(bwd_.plane[0].begin(), bwd_.plane[0].end(), 200);
  short *b = base.coefficient_blocks[0];
  for (int i = 0; i < 64; i++)
    b[i] = 0;
  b[0] = 100;   // clips at 255
  b[1] = -256;  // clips at 0
  b[2] = -7;
  Add_Block(0, 0, 0, 0, 1);
  EXPECT_EQ(bwd_.plane[0][0], 255);
  EXPECT_EQ(bwd_.plane[0][1], 0);
  EXPECT_EQ(bwd_.plane[0][2], 193);
  EXPECT_EQ(bwd_.plane[0][3], 200);
}

// An all-zero intra block must give exactly 128 with either transform and either syntax. Address 3
// is the last of the 2 x 2 macroblocks, so the first three keep the 22 that the store held before.
TEST_F(PictureTest, IntraZeroBlocksGiveMidLevel) {
  for (int mpeg2 : {0, 1})
    for (int reference : {0, 1}) {
      SCOPED_TRACE("mpeg2 " + std::to_string(mpeg2) + " reference idct " + std::to_string(reference));
      Set_Geometry(2, 2, 1);
      base.mpeg2_syntax_flag = mpeg2;
      Reference_IDCT_Flag = reference;
      for (int comp = 0; comp < 6; comp++)
        Clear_Block(comp);
      int PMV[2][2][2] = {}, mvfs[2][2] = {}, dmv[2] = {};
      motion_compensation(3, MBTYPE_INTRA, 0, PMV, mvfs, dmv, 0, 0);
      EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{22, 22, 22, 128}));
    }
}

TEST_F(PictureTest, NonIntraZeroBlocksLeaveThePrediction) {
  // A B macroblock without motion flags forms no prediction, so the store
  // holds exactly what the zero residual is added to.
  picture_coding_type = PCT_B;
  for (int mpeg2 : {0, 1})
    for (int reference : {0, 1}) {
      SCOPED_TRACE("mpeg2 " + std::to_string(mpeg2) + " reference idct " + std::to_string(reference));
      Set_Geometry(2, 2, 1);
      // The fixed seed keeps failures repeatable, and varied samples expose an error that a flat
      // store could hide.
      std::mt19937 rng(7);
      for (int cc = 0; cc < 3; cc++)
        for (auto &v : bwd_.plane[cc])
          v = static_cast<unsigned char>(rng());
      Plane_Set before = bwd_;
      base.mpeg2_syntax_flag = mpeg2;
      Reference_IDCT_Flag = reference;
      for (int comp = 0; comp < 6; comp++)
        Clear_Block(comp);
      int PMV[2][2][2] = {}, mvfs[2][2] = {}, dmv[2] = {};
      motion_compensation(2, 0, 0, PMV, mvfs, dmv, 0, 0);
      for (int cc = 0; cc < 3; cc++)
        EXPECT_EQ(bwd_.plane[cc], before.plane[cc]);
    }
}

// Decodes the same coefficients twice over the same start picture, first with every mask bit set
// and then with the true pattern. Blocks missing from the pattern hold zeros, so both runs must
// agree sample for sample.
TEST_F(PictureTest, SkippingUncodedBlocksGivesTheFullResult) {
  picture_coding_type = PCT_B;
  for (int cf : {1, 2, 3}) {
    SCOPED_TRACE(cf);
    Set_Geometry(2, 2, cf);
    base.mpeg2_syntax_flag = 1;
    std::mt19937 rng(cf);
    for (int cc = 0; cc < 3; cc++)
      for (auto &v : bwd_.plane[cc])
        v = static_cast<unsigned char>(rng());
    Plane_Set start = bwd_;
    // Block 0 is the highest of the block_count bits. For six blocks the value reduces to 011100,
    // so blocks 1, 2 and 3 are coded; for twelve it is 101001011100, so blocks 0, 2, 5, 7, 8 and 9
    // are.
    unsigned int pattern = 0xA5Cu & ((1u << block_count) - 1);
    short blocks[12][64] = {};
    for (int comp = 0; comp < block_count; comp++)
      if (pattern & (1u << (block_count - 1 - comp)))
        for (int i = 0; i < 64; i += 5)
          blocks[comp][i] = static_cast<short>(int(rng() % 200) - 100);
    int PMV[2][2][2] = {}, mvfs[2][2] = {}, dmv[2] = {};

    std::memcpy(base.coefficient_blocks, blocks, sizeof blocks);
    Coded_Block_Mask = ~0u;  // every block through the whole process
    motion_compensation(1, MBTYPE_PATTERN, 0, PMV, mvfs, dmv, 0, 0);
    Plane_Set full = bwd_;

    bwd_ = start;
    // Assigning a vector need not keep its old storage, so the pointers are taken afresh before
    // the second run.
    for (int cc = 0; cc < 3; cc++)
      current_frame[cc] = bwd_.ptr[cc] = bwd_.plane[cc].data();
    // Loaded again so that the second run does not depend on what the first one left in the
    // blocks.
    std::memcpy(base.coefficient_blocks, blocks, sizeof blocks);
    Coded_Block_Mask = pattern;
    motion_compensation(1, MBTYPE_PATTERN, 0, PMV, mvfs, dmv, 0, 0);
    // The mask holds for one macroblock and is back to all ones afterwards, so a caller that sets
    // no mask gets every block processed.
    EXPECT_EQ(Coded_Block_Mask, ~0u);  // consumed
    for (int cc = 0; cc < 3; cc++)
      EXPECT_EQ(bwd_.plane[cc], full.plane[cc]);
  }
}

// One field macroblock spans all 32 luminance lines of this one-column store, touching every
// second one. Even lines must therefore keep the 0 written beforehand, while odd lines become 128;
// the first sample of each line stands for the line.
TEST_F(PictureTest, BottomFieldWritesOnlyOddLines) {
  Set_Geometry(1, 2, 1);
  picture_coding_type = PCT_I;
  picture_structure = PS_BOTTOM_FIELD;
  Second_Field = 1;
  Update_Picture_Buffers();
  for (auto &p : bwd_.plane)
    std::fill(p.begin(), p.end(), 0);
  for (int comp = 0; comp < 6; comp++)
    Clear_Block(comp);
  int PMV[2][2][2] = {}, mvfs[2][2] = {}, dmv[2] = {};
  motion_compensation(0, MBTYPE_INTRA, 0, PMV, mvfs, dmv, 0, 0);
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? Store_Geometry.Chroma_Width : Store_Geometry.Coded_Picture_Width;
    int h = cc ? Store_Geometry.Chroma_Height : Store_Geometry.Coded_Picture_Height;
    for (int y = 0; y < h; y++)
      EXPECT_EQ(bwd_.plane[cc][size_t(y) * w], y % 2 ? 128 : 0) << "plane " << cc << " line " << y;
  }
}

}  // namespace
