// Tests of the test-stream writer: bit writer, code writers, vector coding,
// header and slice layout, two-layer syntax.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixture_util.h"
#include "fixtures.h"
#include "headers.h"
#include "mblayer.h"
#include "mux.h"
#include "test_util.h"
#include "vlc.h"
#include "vlc_rows.h"

using namespace mpvw;
using namespace mpvw_test;

// ---------------------------------------------------------------------------
// Bit writer

TEST(BitWriter, ValuesOfEveryWidthReadBack) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int>> items;
  BitWriter bw;
  for (int i = 0; i < 2000; ++i) {
    // Widths run from 0 to 32; width 0 has the value 0 and must add no bits, or all later items
    // would read back shifted.
    int n = static_cast<int>(rng() % 33);
    // The value is masked to its width, since the comparison below expects exactly the bits that
    // were written.
    uint32_t v = n == 32 ? rng() : static_cast<uint32_t>(rng() & ((1ull << n) - 1));
    items.push_back({v, n});
    bw.put(v, n);
  }
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  for (auto [v, n] : items) ASSERT_EQ(r.get(n), v) << n;
}

TEST(BitWriter, StartCodesAreByteAligned) {
  BitWriter bw;
  bw.put(5, 3);
  bw.start_code(0xB3);
  bw.put1(1);
  bw.start_code(0x01);
  // 101 is filled up with zeros to 0xA0 before the first start code, and the single 1 to 0x80
  // before the second.
  std::vector<uint8_t> expect = {0xA0, 0x00, 0x00, 0x01, 0xB3, 0x80, 0x00, 0x00, 0x01, 0x01};
  EXPECT_EQ(bw.bytes(), expect);
  EXPECT_THROW(bw.put(0, 33), WriterError);
  EXPECT_THROW(bw.put_code("012"), WriterError);
}

// ---------------------------------------------------------------------------
// Code writers: each writes the listed code.

TEST(Codes, AddressIncrement) {
  // 33 is the largest increment without an escape; 34 is an escape and the code for 1, and 67 is
  // two escapes and the code for 1. The last case shows the order: two stuffing codes, one escape,
  // then 011 for the remaining 2.
  struct Case {
    int inc, stuffing;
    const char *bits;
  } cases[] = {{1, 0, "1"},
               {2, 0, "011"},
               {8, 0, "0000111"},
               {16, 0, "0000010111"},
               {33, 0, "00000011000"},
               {34, 0, "000000010001"},
               {67, 0, "00000001000000000010001"},
               {2, 1, "00000001111011"},
               {35, 2, "0000000111100000001111" "00000001000" "011"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { put_address_increment(bw, c.inc, c.stuffing); }), c.bits) << c.inc;
  BitWriter bw;
  EXPECT_THROW(put_address_increment(bw, 0), WriterError);
}

TEST(Codes, MacroblockType) {
  // The flags are sums of the MB_ constants: 26 is forward 8 + pattern 2 + quant 16, and 54 is 32
  // + quant 16 + backward 4 + pattern 2. Flags 0 has a code in the MBT_SNR list, so zero is not an
  // error by itself.
  struct Case {
    MbTypeTable t;
    int flags;
    const char *bits;
  } cases[] = {{MBT_I, 1, "1"},          {MBT_I, 17, "01"},         {MBT_P, 10, "1"},
               {MBT_P, 2, "01"},         {MBT_P, 8, "001"},         {MBT_P, 1, "00011"},
               {MBT_P, 26, "00010"},     {MBT_P, 18, "00001"},      {MBT_P, 17, "000001"},
               {MBT_B, 12, "10"},        {MBT_B, 14, "11"},         {MBT_B, 4, "010"},
               {MBT_B, 30, "00010"},     {MBT_B, 22, "000010"},     {MBT_B, 17, "000001"},
               {MBT_D, 1, "1"},          {MBT_I_SPATIAL, 64, "0001"}, {MBT_P_SPATIAL, 2, "0000100"},
               {MBT_B_SPATIAL, 54, "000001100"}, {MBT_B_SPATIAL, 66, "000001111"}, {MBT_SNR, 0, "001"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { put_macroblock_type(bw, c.t, c.flags); }), c.bits)
        << c.t << " " << c.flags;
  BitWriter bw;
  EXPECT_THROW(put_macroblock_type(bw, MBT_P, MB_BACKWARD), WriterError);  // no such P type
  EXPECT_THROW(put_macroblock_type(bw, MBT_I, MB_PATTERN), WriterError);
}

TEST(Codes, CodedBlockPatternMotionCodeDmvector) {
  // Pattern 0 has a code in the list too, so the writer accepts the whole range 0 to 63.
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 0); }), "000000001");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 60); }), "111");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 1); }), "01011");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 63); }), "001100");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 39); }), "000000010");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 0); }), "1");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 1); }), "010");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, -1); }), "011");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 4); }), "0000110");
  // The last bit is the sign: 0000001100 stands for 16 and the final 1 makes it negative.
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, -16); }), "00000011001");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 11); }), "00000100010");
  EXPECT_EQ(written([](BitWriter &bw) { put_dmvector(bw, 0); }), "0");
  EXPECT_EQ(written([](BitWriter &bw) { put_dmvector(bw, 1); }), "10");
  // A dmvector is looked up with its sign, so 11 is the complete code and no sign bit is added.
  EXPECT_EQ(written([](BitWriter &bw) { put_dmvector(bw, -1); }), "11");
  BitWriter bw;
  EXPECT_THROW(put_motion_code(bw, 17), WriterError);
  EXPECT_THROW(put_coded_block_pattern(bw, 64), WriterError);
}

TEST(Codes, DcDifferential) {
  // Each string is the size code followed by that many bits. Luma -4 has size 3, code 101, and
  // sends -4 + 8 - 1 = 3 as 011; chroma -255 has size 8, code 11111110, and sends eight zeros.
  // Differences of 0 consist of the size code alone.
  struct Case {
    bool chroma;
    int diff;
    const char *bits;
  } cases[] = {{false, 0, "100"},          {false, -7, "101000"},  {false, -4, "101011"},
               {false, 4, "101100"},       {false, 7, "101111"},   {false, 1, "001"},
               {false, -1, "000"},         {true, 0, "00"},        {true, 2, "1010"},
               {false, -2047, "11111111100000000000"},
               {true, 2047, "111111111111111111111"},
               {true, -255, "1111111000000000"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { put_dc_differential(bw, c.chroma, c.diff); }), c.bits) << c.diff;
  BitWriter bw;
  EXPECT_THROW(put_dc_differential(bw, false, 2048), WriterError);
}

TEST(Codes, Coefficients) {
  // Run 0 level 1 appears three ways: 1 plus sign at the start of a B-14 block, 11 plus sign later
  // in it, and 10 plus sign in B-15. Level 40 has the same code in both tables.
  struct Case {
    int run, level;
    bool b15, first;
    const char *bits;
  } cases[] = {{0, 1, false, true, "10"},        {0, -1, false, true, "11"},
               {0, 1, false, false, "110"},      {0, 1, true, false, "100"},
               {1, 1, false, false, "0110"},     {1, -1, true, false, "0101"},
               {0, 2, false, true, "01000"},     {2, 3, true, false, "111111000"},
               {31, 1, false, false, "00000000000110110"},
               {0, 40, false, false, "0000000000100000"},
               {0, 40, true, false, "0000000000100000"},
               {0, 5, true, false, "111010"},    {16, 1, true, false, "00000011010"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { EXPECT_TRUE(put_coefficient_code(bw, c.run, c.level, c.b15, c.first)); }),
              c.bits)
        << c.run << "/" << c.level;
  BitWriter bw;
  EXPECT_FALSE(put_coefficient_code(bw, 0, 41, false, false));
  EXPECT_FALSE(put_coefficient_code(bw, 32, 1, true, false));
  // The two refused pairs must leave the writer untouched, so that a caller can go on with an
  // escape in the same place.
  EXPECT_EQ(bw.bit_position(), 0u);
  // These are the same bits as +1 at the start of a block; the position in the block is what tells
  // them apart.
  EXPECT_EQ(written([](BitWriter &b) { put_end_of_block(b, false); }), "10");
  EXPECT_EQ(written([](BitWriter &b) { put_end_of_block(b, true); }), "0110");
}

TEST(Codes, Escapes) {
  // The parts are the escape 000001, run 5 as 000101 and -1 as twelve ones.
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg2(bw, 5, -1); }), "000001000101111111111111");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg2(bw, 0, 2047); }), "000001000000011111111111");
  // 128 is the first level that needs the longer form: a zero byte and then 128 itself. For -255
  // the prefix is 0x80 and the second byte is -255 + 256 = 1.
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 1, 128); }), "000001000001" "00000000" "10000000");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 1, -255); }), "000001000001" "10000000" "00000001");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 63, -1); }), "000001111111" "11111111");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 2, 127); }), "000001000010" "01111111");
  BitWriter bw;
  // Twelve bits could hold -2048, but the writer's limits are symmetric and end at -2047.
  EXPECT_THROW(put_escape_mpeg2(bw, 0, -2048), WriterError);
  EXPECT_THROW(put_escape_mpeg1(bw, 0, 256), WriterError);
}

// Each code list must be prefix-free and hold each value once; this guards the
// transcription of the rows.
TEST(Codes, ListsArePrefixFree) {
  auto check = [](std::vector<std::string> codes, const char *what) {
    for (size_t i = 0; i < codes.size(); ++i)
      for (size_t j = 0; j < codes.size(); ++j)
        if (i != j) {
          // Searching backwards from position 0 can match only at the very start, so a result of 0
          // means that code i begins code j. Both orders of a pair are tested, and two equal codes
          // fail as well.
          EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << what << ": " << codes[i] << " / " << codes[j];
        }
  };
  auto rows = [](const CodeRow *r, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(r[i].code);
    return v;
  };
  check(rows(kAddressIncrementRows, kAddressIncrementRowCount), "address increment");
  check(rows(kCodedBlockPatternRows, kCodedBlockPatternRowCount), "coded_block_pattern");
  check(rows(kMotionCodeRows, kMotionCodeRowCount), "motion_code");
  check(rows(kDcSizeLuminanceRows, kDcSizeLuminanceRowCount), "dc luminance");
  check(rows(kDcSizeChrominanceRows, kDcSizeChrominanceRowCount), "dc chrominance");
  // The loop relies on the enumerators being consecutive from MBT_I to MBT_SNR, in the order of
  // kMbTypeLists.
  for (int t = MBT_I; t <= MBT_SNR; ++t) check(rows(kMbTypeLists[t].rows, kMbTypeLists[t].count), "macroblock_type");
  // End of block and escape are read at the same point as a coefficient, so they are checked
  // together with the coefficient codes. The short first code is left out, because its 1 is the
  // beginning of the B-14 end of block 10.
  std::vector<std::string> b14 = {kEndOfBlockB14, kCoefficientEscape}, b15 = {kEndOfBlockB15, kCoefficientEscape};
  for (int i = 0; i < kCoefficientRowCount; ++i) {
    b14.push_back(std::string(kCoefficientRows[i].b14) + "s");
    b15.push_back(std::string(kCoefficientRows[i].b15) + "s");
  }
  check(b14, "B-14");
  check(b15, "B-15");
  // A row left out would not disturb the prefix test, so the lengths are checked separately; 64
  // covers the patterns 0 to 63.
  EXPECT_EQ(kCoefficientRowCount, 111);
  EXPECT_EQ(kCodedBlockPatternRowCount, 64);
}

// ---------------------------------------------------------------------------
// Vector coding

TEST(Vectors, RangeWrapAndFullSample) {
  int pred = 14;
  // The difference is -15 - 14 = -29, and adding the range of 32 gives 3. The call also replaces
  // pred with the new vector, which the next check confirms.
  RawComponent c = encode_component(pred, -15, 0, false);
  EXPECT_EQ(c.motion_code, 3);  // 14 + 3 = 17 wraps to -15
  EXPECT_EQ(pred, -15);
  pred = -16;
  c = encode_component(pred, 15, 0, false);
  EXPECT_EQ(c.motion_code, -1);  // -17 wraps to 15
  pred = 6;                      // 3 full samples
  // With full-sample vectors the difference is taken in whole samples, 4 - 3 = 1, while the
  // predictor goes on being kept in half samples.
  c = encode_component(pred, 8, 0, true);
  EXPECT_EQ(c.motion_code, 1);
  EXPECT_EQ(pred, 8);
  pred = 0;
  EXPECT_THROW(encode_component(pred, 16, 0, false), WriterError);  // outside f_code 1
  EXPECT_THROW(encode_component(pred, 3, 0, true), WriterError);    // odd full-sample vector
}

// Covers every predictor and target in the ranges of f_code 1 to 4, that is from -16..15 up to
// -128..127, so every possible wrap is met.
TEST(Vectors, EveryPairOfSmallRangesRoundTrips) {
  for (int r = 0; r <= 3; ++r) {
    int lim = 16 << r;
    for (int pred = -lim; pred < lim; ++pred)
      for (int t = -lim; t < lim; ++t) {
        // Encoding overwrites its predictor, and the decoder needs the old one, so a copy is
        // handed over.
        int p = pred;
        RawComponent c = encode_component(p, t, r, false);
        ASSERT_LE(std::abs(c.motion_code), 16);
        // The residual is sent in r bits and must stay below 1 << r; with r 0 it has to be 0.
        ASSERT_LT(c.residual, 1 << r);
        ASSERT_EQ(decode_component(pred, r, c.motion_code, c.residual, false), t);
      }
  }
}

TEST(Vectors, FieldVectorInFramePictureUsesHalvedPredictor) {
  PictureContext ctx;
  ctx.picture_coding_type = 2;
  // Zero makes the writer send the motion type, the 10 and 01 in the expected bits.
  ctx.frame_pred_frame_dct = 0;
  ctx.f_code[0][0] = ctx.f_code[0][1] = 1;
  SliceState st;
  st.reset(ctx);
  BitWriter bw;
  Macroblock a;
  a.type = MB_FORWARD;
  a.motion_type = MT_FRAME;
  a.mv[0][0] = {0, -3};
  write_macroblock(bw, ctx, st, a);
  Macroblock b;
  b.type = MB_FORWARD;
  b.motion_type = MT_FIELD;
  b.field_select[0][0] = 1;
  b.field_select[1][0] = 0;
  b.mv[0][0] = {0, -1};  // predictor -3 >> 1 = -2: difference +1
  b.mv[1][0] = {0, -1};  // second predictor, copied from the first macroblock: -3 >> 1 = -2
  write_macroblock(bw, ctx, st, b);
  // inc 1, type 001, motion type 10, mv (1)(0001 1 = -3); inc 1, type 001,
  // motion type 01, select 1, (1)(010 = +1), select 0, (1)(010 = +1)
  EXPECT_EQ(bits_of(bw), "1" "001" "10" "1" "00011" "1" "001" "01" "1" "1" "010" "0" "1" "010");
  // Vertical field vectors are stored doubled, so that the predictors stay in frame units: -1
  // becomes -2.
  EXPECT_EQ(st.pmv[0][0][1], -2);
  EXPECT_EQ(st.pmv[1][0][1], -2);
}

TEST(Vectors, PredictorResets) {
  PictureContext ctx;
  ctx.picture_coding_type = 2;
  // f_code 2 allows vectors from -32 to 31 half samples.
  ctx.f_code[0][0] = ctx.f_code[0][1] = 2;
  SliceState st;
  st.reset(ctx);
  BitWriter bw;
  Macroblock a;
  a.type = MB_FORWARD;
  a.mv[0][0] = {5, 5};
  write_macroblock(bw, ctx, st, a);
  EXPECT_EQ(st.pmv[1][0][0], 5);  // one vector: copied to the second predictor
  Macroblock skip = a;
  // An increment of 3 means that two macroblocks were skipped before this one.
  skip.increment = 3;  // skipped macroblocks in a P picture reset the predictors
  skip.mv[0][0] = {1, 0};
  write_macroblock(bw, ctx, st, skip);
  EXPECT_EQ(st.pmv[0][0][0], 1);
  Macroblock intra;
  intra.type = MB_INTRA;
  // Six blocks make a 4:2:0 macroblock: four luma and two chroma.
  intra.blocks.resize(6);
  for (auto &blk : intra.blocks) blk.dc = 100;
  write_macroblock(bw, ctx, st, intra);
  // An intra macroblock sets the vector predictors back to zero, while the DC predictor takes the
  // value of the block just written.
  EXPECT_EQ(st.pmv[0][0][0], 0);
  EXPECT_EQ(st.dc_pred[0], 100);
  Macroblock nomc;
  // Pattern without forward is a P macroblock that sends no vector.
  nomc.type = MB_PATTERN;
  nomc.blocks = residual_blocks(ctx, 1, 1);
  write_macroblock(bw, ctx, st, nomc);
  EXPECT_EQ(st.dc_pred[0], 128);  // non-intra macroblock resets the DC predictors
}

// ---------------------------------------------------------------------------
// Header and slice layout

TEST(Headers, SequenceHeaderAndExtensionFields) {
  BitWriter bw;
  SequenceHeader h;
  // The width needs more than 12 bits: 0x12D0 splits into 0x2D0 for the sequence header and 1 for
  // the two upper bits in the extension.
  h.horizontal_size = 0x12D0;
  h.vertical_size = 576;
  write_sequence_header(bw, h);
  write_sequence_extension(bw, SequenceExtension{}, 0x12D0, 576);
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  EXPECT_EQ(r.get(32), 0x1B3u);
  EXPECT_EQ(r.get(12), 0x2D0u);
  EXPECT_EQ(r.get(12), 576u);
  // Steps over the aspect ratio, frame rate and bit rate fields.
  r.get(4 + 4 + 18);
  EXPECT_EQ(r.get(1), 1u);  // marker
  r.get(10 + 1);
  EXPECT_EQ(r.get(2), 0u);  // no matrices
  // The header is 96 bits long without matrices, which is whole bytes, so the extension's start
  // code follows with no filling bits to skip.
  EXPECT_EQ(r.get(32), 0x1B5u);
  EXPECT_EQ(r.get(4), 1u);
  // Steps over the profile and level, the progressive flag and the chroma format to reach the two
  // size extensions.
  r.get(8 + 1 + 2);
  EXPECT_EQ(r.get(2), 1u);  // horizontal_size_extension
  EXPECT_EQ(r.get(2), 0u);
}

TEST(Headers, LoadedMatrixIsWrittenInZigzagOrder) {
  SequenceHeader h;
  Matrix m;
  // Each entry is its own raster position plus 1, so every value read back tells which position it
  // was taken from.
  for (int i = 0; i < 64; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);  // natural order
  h.intra_quantizer_matrix = m;
  BitWriter bw;
  write_sequence_header(bw, h);
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  // Goes over the 94 bits before the flag that announces an intra matrix.
  r.get(32 + 12 + 12 + 4 + 4 + 18 + 1 + 10 + 1);
  EXPECT_EQ(r.get(1), 1u);
  EXPECT_EQ(r.get(8), 1u);
  EXPECT_EQ(r.get(8), 2u);
  // The zigzag scan goes from position 1 down to 8 and 16, so 9 and 17 come third and fourth;
  // raster order would give 3 and 4.
  EXPECT_EQ(r.get(8), 9u);   // raster position 8
  EXPECT_EQ(r.get(8), 17u);  // raster position 16
}

TEST(Headers, SliceVerticalPositionExtension) {
  // Above 2800 lines the row is split into ext * 128 + code - 1: row 130 gives 1 and 3, row 175
  // gives 1 and 0x30. At exactly 2800 the last row, 174, still fits the start code as 0xAF.
  struct Case {
    int vertical_size, row;
    uint8_t code;
    int ext;  // -1: none
  } cases[] = {{2800, 174, 0xAF, -1}, {2816, 130, 0x03, 1}, {2816, 0, 0x01, 0}, {2816, 175, 0x30, 1}};
  for (const Case &c : cases) {
    PictureContext ctx;
    ctx.vertical_size = c.vertical_size;
    SliceState st;
    BitWriter bw;
    SliceHeader h;
    h.mb_row = c.row;
    h.quantiser_scale_code = 5;
    write_slice_header(bw, ctx, st, h);
    std::vector<uint8_t> b = bw.bytes();
    BitReader r(b);
    EXPECT_EQ(r.get(24), 1u);
    EXPECT_EQ(r.get(8), c.code) << c.row;
    // For a height of 2800 the quantiser scale follows the start code directly, so reading three
    // bits here would shift everything after it.
    if (c.ext >= 0) {
      EXPECT_EQ(static_cast<int>(r.get(3)), c.ext);
    }
    EXPECT_EQ(r.get(5), 5u);
    EXPECT_EQ(r.get(1), 0u);
  }
  PictureContext ctx;
  ctx.vertical_size = 2800;
  SliceState st;
  BitWriter bw;
  SliceHeader h;
  // 2800 lines are 175 rows, numbered 0 to 174, so this is the first row outside the picture.
  h.mb_row = 175;
  EXPECT_THROW(write_slice_header(bw, ctx, st, h), WriterError);
}

TEST(Headers, PictureDisplayOffsetCount) {
  // With the first argument 1 the count is how many times the frame is shown: 3 or 2 when the
  // third argument is set, depending on the fourth, and otherwise 1.
  EXPECT_EQ(frame_centre_offset_count(1, 3, 1, 1), 3);
  EXPECT_EQ(frame_centre_offset_count(1, 3, 1, 0), 2);
  EXPECT_EQ(frame_centre_offset_count(1, 3, 0, 1), 1);
  // With the first argument 0 the count is in fields: 1 for a single field (structure 1), and for
  // a frame (structure 3) 2, or 3 when the third argument repeats a field.
  EXPECT_EQ(frame_centre_offset_count(0, 1, 1, 1), 1);
  EXPECT_EQ(frame_centre_offset_count(0, 3, 1, 0), 3);
  EXPECT_EQ(frame_centre_offset_count(0, 3, 0, 0), 2);
}

// ---------------------------------------------------------------------------
// Two-layer syntax

TEST(Layers, DataPartitioningSplitsAtThePriorityBreakpoint) {
  PictureContext ctx;
  ctx.picture_coding_type = 2;
  ctx.f_code[0][0] = ctx.f_code[0][1] = 1;
  ctx.data_partitioning = true;
  Macroblock mb;
  mb.type = MB_FORWARD | MB_PATTERN;
  mb.mv[0][0] = {1, 0};
  mb.blocks = residual_blocks(ctx, 0x01, 1);  // block 0: run 0 level 1 (first code "1s")
  // increment 1; type "Fwd, Coded" 1, vector (010)(1); block 0 is bit 5 of
  // the pattern: 32 = 1010; first coefficient 1 0; end of block 10
  const std::string inc = "1", modes = "1" "010" "1", pattern = "1010", coef = "10", eob = "10";
  // As the breakpoint rises, the base layer gains the increment, then type and vector, then the
  // pattern. 64 lets in the first code of the block and 65 the second, which here is the end of
  // block.
  struct Case {
    int pb;
    std::string base, enh;
  } cases[] = {{1, "", inc + modes + pattern + coef + eob},
               {2, inc, modes + pattern + coef + eob},
               {3, inc + modes, pattern + coef + eob},
               {10, inc + modes + pattern, coef + eob},
               {64, inc + modes + pattern + coef, eob},
               {65, inc + modes + pattern + coef + eob, ""}};
  for (const Case &c : cases) {
    // Writing moves the predictors, so each case starts from a fresh state; otherwise the vector
    // would be coded as a difference of 0 from the second case on.
    SliceState st;
    st.reset(ctx);
    BitWriter base, enh, full;
    write_macroblock_partitioned(base, enh, c.pb, ctx, st, mb);
    EXPECT_EQ(bits_of(base), c.base) << c.pb;
    EXPECT_EQ(bits_of(enh), c.enh) << c.pb;
    SliceState fst;
    fst.reset(ctx);
    write_macroblock(full, ctx, fst, mb);
    // Partitioning only moves bits, so base and enhancement joined give the ordinary macroblock.
    // This simple joining works because there is just one block to split.
    EXPECT_EQ(bits_of(full), c.base + c.enh);
  }
}

TEST(Layers, IntraBlockDcFollowsThePartition) {
  PictureContext ctx;
  ctx.data_partitioning = true;
  Macroblock mb = dc_macroblock(ctx, 0, 0, 1);
  SliceState st;
  st.reset(ctx);
  BitWriter base, enh;
  write_macroblock_partitioned(base, enh, 64, ctx, st, mb);  // no AC codes: whole blocks stay in the base
  EXPECT_EQ(enh.bit_position(), 0u);
  // Without the reset the DC predictors would hold the values of the first write, the differences
  // would become smaller, and the lengths compared below would no longer agree.
  st.reset(ctx);
  BitWriter base2, enh2;
  write_macroblock_partitioned(base2, enh2, 63, ctx, st, mb);  // below 64: blocks, DC included, in the enhancement
  EXPECT_EQ(bits_of(base2), "1" "1");  // increment, macroblock_type
  // The two bits left in the base plus the blocks in the enhancement must be as long as the whole
  // macroblock was.
  EXPECT_EQ(enh2.bit_position() + 2, base.bit_position());
}

TEST(Layers, SnrEnhancementMacroblocks) {
  PictureContext ctx;
  ctx.snr = true;
  SliceState st;
  st.reset(ctx);
  BitWriter bw;
  Macroblock a;
  a.type = MB_PATTERN;
  // Mask bit 0 selects block 0, which is the highest pattern bit, 32, and is written as 1010. The
  // mask 0x20 further down selects block 5, pattern value 1, written as 01011.
  a.blocks = residual_blocks(ctx, 0x01, 1);
  write_macroblock(bw, ctx, st, a);
  Macroblock b;
  b.type = MB_PATTERN | MB_QUANT;
  b.quantiser_scale_code = 9;
  b.increment = 2;
  b.blocks = residual_blocks(ctx, 0x20, -2);
  write_macroblock(bw, ctx, st, b);
  Macroblock c;
  // No flags at all is a valid type in this table; only the increment and 001 are written, with no
  // pattern or blocks.
  c.type = 0;
  write_macroblock(bw, ctx, st, c);
  EXPECT_EQ(bits_of(bw), "1" "1" "1010" "10" "10"            // pattern, block 0: 1 0, EOB
                         "011" "01" "01001" "01011" "01000" "10"  // inc 2, pattern+quant, q 9, block 5: +2
                         "1" "001");                        // coded without pattern
}

TEST(Vectors, MotionCodesGivenDirectlyAreWrittenAsGiven) {
  PictureContext ctx;
  ctx.picture_coding_type = 2;
  ctx.f_code[0][0] = ctx.f_code[0][1] = 3;  // r_size 2
  Macroblock mb;
  mb.type = MB_FORWARD;
  // After the reset the predictors are zero, so the vector components are themselves the
  // differences to be coded.
  mb.mv[0][0] = {-37, 22};
  SliceState st;
  st.reset(ctx);
  BitWriter computed;
  write_macroblock(computed, ctx, st, mb);
  // the same vector from motion codes: -37 = -((10 - 1) << 2) - 0 - 1, 22 = ((6 - 1) << 2) + 1 + 1
  Macroblock raw = mb;
  // The writer now takes the codes and residuals from raw instead of working them out from mv.
  raw.raw_motion = true;
  raw.raw[0][0][0] = {-10, 0};
  raw.raw[0][0][1] = {6, 1};
  SliceState st2;
  st2.reset(ctx);
  BitWriter given;
  write_macroblock(given, ctx, st2, raw);
  EXPECT_EQ(bits_of(given), bits_of(computed));
  // Even with given codes the predictors must end at the vector a decoder would reach, or the next
  // macroblock would be coded against a wrong value.
  EXPECT_EQ(st2.pmv[0][0][0], -37);
  EXPECT_EQ(st2.pmv[0][0][1], 22);
  // a code that carries past the range wraps as the decoder does: 60 + 16 -> -52
  Macroblock wrap = raw;
  // The step is ((4 - 1) << 2) + 3 + 1 = 16. The copied mv still says -37, so the result checked
  // below can come only from the codes.
  wrap.raw[0][0][0] = {4, 3};
  st2.pmv[0][0][0] = 60;
  BitWriter w;
  write_macroblock(w, ctx, st2, wrap);
  // 76 lies above the largest value of 63 for r_size 2, so the full range of 128 is taken off.
  EXPECT_EQ(st2.pmv[0][0][0], 60 + 16 - 128);
}
