// Motion vectors: differential decoding with the range wrap, full-sample and
// field vectors, field select bits and dual prime.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "driver/global.h"
#include "layer_bits.h"
#include "motion/motion.h"

namespace {

// ===========================================================================
// Motion vector decoding
// ===========================================================================

struct Mv_Case {
  int pred, r_size, motion_code, motion_residual, full_pel, expected;
};

TEST(DecodeMotionVector, RangeWrapFullPelAndResiduals) {
  const Mv_Case cases[] = {
      {14, 0, 3, 0, 0, -15},   // 17 >= 16 wraps to 17 - 32
      {-16, 0, -1, 0, 0, 15},  // -17 < -16 wraps to -17 + 32
      {0, 0, 16, 0, 0, -16},   // 16 is already out of -16 .. 15
      {-15, 0, -1, 0, 0, -16}, // -16 stays
      {15, 0, 0, 0, 0, 15},    // motion_code 0 keeps the predictor
      {0, 2, 2, 3, 0, 8},      // (2 - 1) << 2 + 3 + 1
      {0, 2, -2, 3, 0, -8},
      {60, 2, 2, 3, 0, -60},   // 68 >= 64 wraps to 68 - 128
      {-60, 2, -2, 3, 0, 60},
      {6, 0, 1, 0, 1, 8},      // full-sample: 3 + 1 = 4 samples, held as 8
      {-6, 0, -1, 0, 1, -8},
      {30, 0, 1, 0, 1, -32},   // full-sample wrap: 15 + 1 = 16 -> -16
      {-7, 0, 0, 0, 1, -8},    // full-sample predictor halved by an arithmetic shift
      {1000, 14, 1, 0, 0, 1001},  // f_code 15: lim 16 << 14
  };
  for (const Mv_Case &c : cases) {
    int pred = c.pred;
    decode_motion_vector(&pred, c.r_size, c.motion_code, c.motion_residual, c.full_pel);
    EXPECT_EQ(pred, c.expected) << "pred " << c.pred << " r_size " << c.r_size << " code "
                                << c.motion_code << " residual " << c.motion_residual
                                << " full_pel " << c.full_pel;
  }
}

// A forbidden f_code of 0 gives r_size -1; it must decode like r_size 0
// instead of shifting by a negative amount.
TEST(DecodeMotionVector, NegativeRangeSizeActsAsZero) {
  int pred = 14;
  decode_motion_vector(&pred, -1, 3, 0, 0);
  EXPECT_EQ(pred, -15);
}

// --- vectors read from a bitstream ------------------------------------------

// Feeds a string of '0'/'1' characters (blanks ignored) to the base layer's
// reader through a temporary file.
class Bit_Input {
 public:
  explicit Bit_Input(const std::string &bits) {
    std::vector<unsigned char> bytes = qtest::pack_bits(bits);
    bytes.resize(bytes.size() + 8, 0xff);  // stop bits, never a start code
    saved_ld_ = ld;
    System_Stream_Flag = 0;
    qtest::open_layer_bytes(base, bytes);
    ld = &base;
  }
  ~Bit_Input() {
    if (base.input_file != nullptr) std::fclose(base.input_file);
    base.input_file = nullptr;
    ld = saved_ld_;
    Trace_Flag = 0;
    Fault_Flag = 0;
  }
  int consumed() const { return base.bit_count; }

 private:
  Layer_State *saved_ld_;
};

// motion_code bits of table B-10 for small values: 0 is "1", +-1 "01s",
// +-2 "001s", +-3 "0001s", +-4 "000011s".
std::string code(int v) {
  static const char *const magnitude[] = {"1", "01", "001", "0001", "000011"};
  int m = std::abs(v);
  std::string s = magnitude[m];
  if (m) s += v < 0 ? "1" : "0";
  return s + " ";
}

TEST(MotionVector, ResidualBitsFollowANonZeroCode) {
  Bit_Input in(code(2) + "10" + code(0) + code(-1) + "01");
  // horizontal: r_size 2, code 2, residual 2 -> 0 + 4 + 2 + 1 = 7
  // vertical: r_size 1 and code 0 read no residual; then code -1 is the
  // next vector's
  int pmv[2] = {0, 5};
  int dmvector[2] = {9, 9};
  motion_vector(pmv, dmvector, 2, 1, 0, 0, 0);
  EXPECT_EQ(pmv[0], 7);
  EXPECT_EQ(pmv[1], 5);
  EXPECT_EQ(dmvector[0], 9);  // untouched without dual prime
  EXPECT_EQ(in.consumed(), 4 + 2 + 1);
}

TEST(MotionVector, FullPelVectorOfMpeg1) {
  Bit_Input in(code(1) + code(-1));
  int pmv[2] = {6, -6};
  int dmvector[2] = {};
  motion_vector(pmv, dmvector, 0, 0, 0, 0, 1);
  EXPECT_EQ(pmv[0], 8);
  EXPECT_EQ(pmv[1], -8);
}

// A field vector in a frame picture: the vertical predictor -3 (frame
// units) is halved to -2 (arithmetic shift), decoded, and doubled again.
TEST(MotionVector, FieldVectorInFramePictureHalvesAndDoublesVertical) {
  {
    Bit_Input in(code(0) + code(0));
    int pmv[2] = {-3, -3};
    int dmvector[2] = {};
    motion_vector(pmv, dmvector, 0, 0, 0, 1, 0);
    EXPECT_EQ(pmv[0], -3);  // horizontal is not scaled
    EXPECT_EQ(pmv[1], -4);
  }
  {
    Bit_Input in(code(0) + code(1));
    int pmv[2] = {0, -3};
    int dmvector[2] = {};
    motion_vector(pmv, dmvector, 0, 0, 0, 1, 0);
    EXPECT_EQ(pmv[1], -2);  // (-2 + 1) * 2
  }
}

TEST(MotionVector, DualPrimeReadsADifferentialAfterEachComponent) {
  Bit_Input in(code(1) + "11" + code(-2) + "10");
  int pmv[2] = {0, 0};
  int dmvector[2] = {0, 0};
  motion_vector(pmv, dmvector, 0, 0, 1, 0, 0);
  EXPECT_EQ(pmv[0], 1);
  EXPECT_EQ(dmvector[0], -1);
  EXPECT_EQ(pmv[1], -2);
  EXPECT_EQ(dmvector[1], 1);
}

TEST(MotionVectors, OneFieldVectorSetsBothFieldSelectsAndBothPredictors) {
  Bit_Input in("1 " + code(3) + code(-1));
  int PMV[2][2][2] = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
  int mvfs[2][2] = {{0, 0}, {0, 0}};
  int dmvector[2] = {};
  Trace_Flag = 1;
  testing::internal::CaptureStdout();
  motion_vectors(PMV, dmvector, mvfs, 1, 1, MVFMT_FIELD, 0, 0, 0, 0);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(mvfs[0][1], 1);
  EXPECT_EQ(mvfs[1][1], 1);
  EXPECT_EQ(mvfs[0][0], 0);  // the other direction is untouched
  EXPECT_EQ(PMV[0][1][0], 6);
  EXPECT_EQ(PMV[0][1][1], 3);
  EXPECT_EQ(PMV[1][1][0], 6);
  EXPECT_EQ(PMV[1][1][1], 3);
  EXPECT_EQ(PMV[0][0][0], 1);  // forward predictors untouched
  EXPECT_EQ(PMV[1][0][1], 6);
  EXPECT_NE(trace.find("motion_vertical_field_select[][1] (1): 1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("PMV = 6,3\n"), std::string::npos) << trace;
}

TEST(MotionVectors, FrameFormatReadsNoFieldSelect) {
  Bit_Input in(code(1) + code(1));
  int PMV[2][2][2] = {};
  int mvfs[2][2] = {{7, 7}, {7, 7}};
  int dmvector[2] = {};
  motion_vectors(PMV, dmvector, mvfs, 0, 1, MVFMT_FRAME, 0, 0, 0, 0);
  EXPECT_EQ(mvfs[0][0], 7);
  EXPECT_EQ(PMV[0][0][0], 1);
  EXPECT_EQ(PMV[1][0][1], 1);
  EXPECT_EQ(in.consumed(), 6);
}

TEST(MotionVectors, TwoFieldVectorsEachWithItsOwnFieldSelect) {
  Bit_Input in("0 " + code(2) + code(0) + "1 " + code(-1) + code(4));
  int PMV[2][2][2] = {};
  int mvfs[2][2] = {{5, 5}, {5, 5}};
  int dmvector[2] = {};
  Trace_Flag = 1;
  testing::internal::CaptureStdout();
  // a frame picture's field vectors: vertical halved and doubled
  motion_vectors(PMV, dmvector, mvfs, 0, 2, MVFMT_FIELD, 0, 0, 0, 1);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(mvfs[0][0], 0);
  EXPECT_EQ(mvfs[1][0], 1);
  EXPECT_EQ(PMV[0][0][0], 2);
  EXPECT_EQ(PMV[0][0][1], 0);
  EXPECT_EQ(PMV[1][0][0], -1);
  EXPECT_EQ(PMV[1][0][1], 8);
  EXPECT_NE(trace.find("motion_vertical_field_select[0][0] (0): 0\n"), std::string::npos);
  EXPECT_NE(trace.find("motion_vertical_field_select[1][0] (1): 1\n"), std::string::npos);
  EXPECT_NE(trace.find("PMV = -1,8\n"), std::string::npos) << trace;
}

TEST(MotionVectors, ResidualTraceLine) {
  Bit_Input in(code(1) + "011" + code(0));
  int pmv[2] = {0, 0};
  int dmvector[2] = {};
  Trace_Flag = 1;
  testing::internal::CaptureStdout();
  motion_vector(pmv, dmvector, 3, 3, 0, 0, 0);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pmv[0], 4);  // 0 + 0 + 3 + 1
  EXPECT_NE(trace.find("motion_residual (011): 3\n"), std::string::npos) << trace;
}

// --- dual prime ---------------------------------------------------------------

struct Dual_Prime_Case {
  int structure, top_first, mvx, mvy, dm0, dm1;
  int expected[2][2];  // [1] is only checked in frame pictures
};

TEST(DualPrimeArithmetic, AllPictureStructures) {
  // h(v): halving rounded away from zero; h3(v) the same of 3v/2.
  // h(-1) = -1, h3(-1) = -2, h(1) = 1, h3(1) = 2, h(3) = 2, h3(3) = 5,
  // h(-3) = -2, h3(-3) = -5, h(0) = h3(0) = 0.
  const Dual_Prime_Case cases[] = {
      {PS_FRAME, 1, 1, -1, 0, 0, {{1, -2}, {2, -1}}},
      {PS_FRAME, 1, -1, 1, 1, -1, {{0, -1}, {-1, 2}}},
      {PS_FRAME, 1, 3, -3, -1, 1, {{1, -2}, {4, -3}}},
      {PS_FRAME, 0, 1, -1, 0, 0, {{2, -3}, {1, 0}}},
      {PS_FRAME, 0, -3, 3, 1, 0, {{-4, 4}, {-1, 3}}},
      {PS_FRAME, 0, 0, 0, 0, 0, {{0, -1}, {0, 1}}},
      {PS_TOP_FIELD, 0, -1, 1, 0, 0, {{-1, 0}, {0, 0}}},
      {PS_TOP_FIELD, 1, 3, -3, 1, 1, {{3, -2}, {0, 0}}},
      {PS_BOTTOM_FIELD, 0, -1, 1, 0, 0, {{-1, 2}, {0, 0}}},
      {PS_BOTTOM_FIELD, 1, -3, -1, -1, -1, {{-3, -1}, {0, 0}}},
  };
  for (const Dual_Prime_Case &c : cases) {
    picture_structure = c.structure;
    top_field_first = c.top_first;
    int dmvector[2] = {c.dm0, c.dm1};
    int DMV[2][2] = {{99, 99}, {99, 99}};
    Dual_Prime_Arithmetic(DMV, dmvector, c.mvx, c.mvy);
    std::string what = "structure " + std::to_string(c.structure) + " tff " +
                       std::to_string(c.top_first) + " mv " + std::to_string(c.mvx) + "," +
                       std::to_string(c.mvy);
    EXPECT_EQ(DMV[0][0], c.expected[0][0]) << what;
    EXPECT_EQ(DMV[0][1], c.expected[0][1]) << what;
    if (c.structure == PS_FRAME) {
      EXPECT_EQ(DMV[1][0], c.expected[1][0]) << what;
      EXPECT_EQ(DMV[1][1], c.expected[1][1]) << what;
    } else {
      EXPECT_EQ(DMV[1][0], 99) << what;  // a field picture derives one vector
    }
  }
  picture_structure = 0;
  top_field_first = 0;
}

}  // namespace
