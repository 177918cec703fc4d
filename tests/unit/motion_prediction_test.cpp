// Motion-compensated prediction: every picture structure and motion type
// against an independent sample-by-sample model; and vectors pointing
// outside the reference, which must be predicted from the border-extended
// reference without reading outside the stores (run this program under
// ASan/UBSan).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "driver/global.h"
#include "motion/motion.h"

namespace {

// ===========================================================================
// Prediction formation
// ===========================================================================

// Frame stores of a small picture, owned by the test, installed in the
// globals; everything touched is reset on destruction.
class Frames {
 public:
  Frames(int width, int height, int chroma, unsigned seed) {
    Store_Geometry.Coded_Picture_Width = width;
    Store_Geometry.Coded_Picture_Height = height;
    chroma_format = Store_Geometry.chroma_format = chroma;
    Store_Geometry.Chroma_Width = chroma == 3 ? width : width / 2;
    Store_Geometry.Chroma_Height = chroma == 1 ? height / 2 : height;
    mb_width = width / 16;
    mb_height = height / 16;
    std::mt19937 gen(seed);
    for (int s = 0; s < 3; s++)
      for (int cc = 0; cc < 3; cc++) {
        size_t n = static_cast<size_t>(plane_width(cc)) * plane_height(cc);
        // exact-size allocations, so any stray access is caught by ASan
        planes_[s][cc].reset(new unsigned char[n]);
        for (size_t i = 0; i < n; i++) planes_[s][cc][i] = static_cast<unsigned char>(gen());
        store(s)[cc] = planes_[s][cc].get();
      }
    for (int cc = 0; cc < 3; cc++) current_frame[cc] = auxframe[cc];
    picture_structure = PS_FRAME;
    picture_coding_type = PCT_B;
    Second_Field = 0;
    top_field_first = 1;
  }
  ~Frames() {
    for (int cc = 0; cc < 3; cc++)
      forward_reference_frame[cc] = backward_reference_frame[cc] = auxframe[cc] =
          current_frame[cc] = nullptr;
    Store_Geometry = {};
    mb_width = mb_height = 0;
    chroma_format = Store_Geometry.chroma_format = 0;
    picture_structure = picture_coding_type = Second_Field = top_field_first = 0;
  }

  // 0 forward, 1 backward, 2 auxframe
  static unsigned char **store(int s) {
    return s == 0 ? forward_reference_frame : (s == 1 ? backward_reference_frame : auxframe);
  }
  static int plane_width(int cc) {
    return cc ? Store_Geometry.Chroma_Width : Store_Geometry.Coded_Picture_Width;
  }
  static int plane_height(int cc) {
    return cc ? Store_Geometry.Chroma_Height : Store_Geometry.Coded_Picture_Height;
  }
  static std::vector<unsigned char> copy(int s, int cc) {
    const unsigned char *p = store(s)[cc];
    return std::vector<unsigned char>(p, p + static_cast<size_t>(plane_width(cc)) * plane_height(cc));
  }
  static void fill(int s, int cc, unsigned char v) {
    std::memset(store(s)[cc], v, static_cast<size_t>(plane_width(cc)) * plane_height(cc));
  }

 private:
  std::unique_ptr<unsigned char[]> planes_[3][3];
};

// --- the model ----------------------------------------------------------------
//
// Reference samples are addressed by (row, column) either on the frame
// lattice (every line) or on one field's lattice (lines of one parity);
// coordinates outside the plane are clamped to it (within the field's own
// lines for a field). Each predicted sample is computed from its own four
// taps; nothing is shared with the code under test.

long long clampv(long long v, long long lo, long long hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct Source {
  const unsigned char *plane;
  int width, height;
  int field;   // -1 frame lattice, else the parity of the field lattice
  int tap(long long row, long long col) const {
    long long c = clampv(col, 0, width - 1);
    long long line = field < 0 ? clampv(row, 0, height - 1)
                               : field + 2 * clampv(row, 0, height / 2 - 1);
    return plane[line * width + c];
  }
};

int model_sample(const Source &s, long long row, long long col, int dx, int dy) {
  long long r = row + (dy >> 1), c = col + (dx >> 1);
  int a = s.tap(r, c);
  if (!(dx & 1) && !(dy & 1)) return a;
  if ((dx & 1) && !(dy & 1)) return (a + s.tap(r, c + 1) + 1) >> 1;
  if (!(dx & 1)) return (a + s.tap(r + 1, c) + 1) >> 1;
  return (a + s.tap(r, c + 1) + s.tap(r + 1, c) + s.tap(r + 1, c + 1) + 2) >> 2;
}

// Expected contents of the destination store's three planes.
struct Expected {
  std::vector<unsigned char> plane[3];
  explicit Expected(int s) {
    for (int cc = 0; cc < 3; cc++) plane[cc] = Frames::copy(s, cc);
  }
};

// One prediction described in luminance terms: block rows r = 0 .. h-1
// land on destination plane line dst_parity + dst_step * (row_base + r),
// columns col_base .. col_base+15, and read source lattice row
// (row_base + r) of a field, or on the frame lattice the destination's own
// line.
// The chrominance blocks follow from the chroma format: dimensions and the
// vector halved (vector truncated toward zero) horizontally unless 4:4:4,
// vertically for 4:2:0.
struct Region {
  int src_store;
  int src_field;  // -1 frame lattice
  int dst_parity, dst_step;
  int row_base, col_base, height;
  int dx, dy;
  bool average;
};

void model_region(Expected &e, const Region &g, int components = 3) {
  for (int cc = 0; cc < components; cc++) {
    int hx = (cc && Store_Geometry.chroma_format != 3) ? 2 : 1;
    int hy = (cc && Store_Geometry.chroma_format == 1) ? 2 : 1;
    Source s{Frames::store(g.src_store)[cc], Frames::plane_width(cc), Frames::plane_height(cc),
             g.src_field};
    int w = 16 / hx, h = g.height / hy, row_base = g.row_base / hy, col_base = g.col_base / hx;
    int dx = g.dx / hx, dy = g.dy / hy;
    int pw = Frames::plane_width(cc);
    for (int r = 0; r < h; r++)
      for (int i = 0; i < w; i++) {
        long long dst_line = g.dst_parity + g.dst_step * (row_base + r);
        long long src_row = g.src_field < 0 ? dst_line : row_base + r;
        int p = model_sample(s, src_row, col_base + i, dx, dy);
        unsigned char &d = e.plane[cc][static_cast<size_t>(dst_line) * pw + col_base + i];
        d = static_cast<unsigned char>(g.average ? (d + p + 1) >> 1 : p);
      }
  }
}

void expect_store(const Expected &e, int s, const std::string &what) {
  for (int cc = 0; cc < 3; cc++) {
    std::vector<unsigned char> got = Frames::copy(s, cc);
    ASSERT_EQ(got.size(), e.plane[cc].size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_EQ(static_cast<int>(got[i]), static_cast<int>(e.plane[cc][i]))
          << what << ": component " << cc << " line " << i / Frames::plane_width(cc) << " column "
          << i % Frames::plane_width(cc);
  }
}

// Frame prediction of a 16x16 macroblock at (bx, by) in a frame picture.
Region frame_region(int src, int bx, int by, int dx, int dy, bool avg) {
  return {src, -1, 0, 1, by, bx, 16, dx, dy, avg};
}

struct Mb_Call {
  int bx = 16, by = 16;
  int macroblock_type = MBTYPE_MOTION_FORWARD;
  int motion_type = MOTION_FRAME;
  int PMV[2][2][2] = {};
  int mvfs[2][2] = {};
  int dmvector[2] = {};
  int stwtype = 0;
  void run() { form_predictions(bx, by, macroblock_type, motion_type, PMV, mvfs, dmvector, stwtype); }
};

// --- frame pictures -------------------------------------------------------------

TEST(FormPredictions, ZeroVectorCopiesTheCoLocatedBlock) {
  Frames f(48, 48, 1, 1);
  Expected e(2);
  for (int cc = 0; cc < 3; cc++) {
    int pw = Frames::plane_width(cc), m = cc ? 8 : 16;
    for (int r = 0; r < m; r++)
      for (int i = 0; i < m; i++)
        e.plane[cc][(m + r) * pw + m + i] = forward_reference_frame[cc][(m + r) * pw + m + i];
  }
  Mb_Call mb;
  mb.run();
  expect_store(e, 2, "zero vector");
}

TEST(FormPredictions, BidirectionalMeanRoundsUp) {
  Frames f(48, 48, 1, 2);
  for (int cc = 0; cc < 3; cc++) {
    Frames::fill(0, cc, 10);
    Frames::fill(1, cc, 13);
  }
  Mb_Call mb;
  mb.macroblock_type = MBTYPE_MOTION_FORWARD | MBTYPE_MOTION_BACKWARD;
  mb.run();
  const unsigned char *y = auxframe[0];
  EXPECT_EQ(y[16 * 48 + 16], 12);  // (10 + 13 + 1) >> 1
  EXPECT_EQ(y[31 * 48 + 31], 12);
  EXPECT_EQ(auxframe[1][8 * 24 + 8], 12);
  EXPECT_EQ(auxframe[2][15 * 24 + 15], 12);
}

struct Vector_Case {
  int dx, dy;
};

// Half-sample cases on the luminance and the 4:2:0 chroma, in every
// combination of the four interpolations and store/average.
TEST(FormPredictions, FramePredictionHalfSampleCases) {
  const Vector_Case vectors[] = {{0, 0}, {-1, 0}, {1, 1}, {0, 1}, {1, 0}, {-3, 5},
                                 {4, -6}, {-5, -3}, {7, 2}, {2, 7}};
  for (int bidir = 0; bidir < 2; bidir++)
    for (const Vector_Case &v : vectors) {
      Frames f(64, 64, 1, 3);
      Expected e(2);
      Mb_Call mb;
      mb.PMV[0][0][0] = v.dx;
      mb.PMV[0][0][1] = v.dy;
      mb.PMV[0][1][0] = -v.dy;
      mb.PMV[0][1][1] = v.dx;
      mb.macroblock_type = MBTYPE_MOTION_FORWARD | (bidir ? MBTYPE_MOTION_BACKWARD : 0);
      mb.run();
      model_region(e, frame_region(0, 16, 16, v.dx, v.dy, false));
      if (bidir) model_region(e, frame_region(1, 16, 16, -v.dy, v.dx, true));
      expect_store(e, 2, "vector " + std::to_string(v.dx) + "," + std::to_string(v.dy) +
                             (bidir ? " bidirectional" : ""));
    }
}

// Spot checks written out by hand, independent of the model.
TEST(FormPredictions, HalfSampleArithmetic) {
  Frames f(48, 48, 1, 4);
  unsigned char *y = forward_reference_frame[0];
  auto at = [&](int line, int col) { return static_cast<int>(y[line * 48 + col]); };
  {
    Mb_Call mb;
    mb.PMV[0][0][0] = -1;  // xi = -1, xh = 1: mean with the left neighbour
    mb.run();
    EXPECT_EQ(auxframe[0][16 * 48 + 16], (at(16, 15) + at(16, 16) + 1) >> 1);
    EXPECT_EQ(auxframe[0][17 * 48 + 20], (at(17, 19) + at(17, 20) + 1) >> 1);
  }
  {
    Mb_Call mb;
    mb.PMV[0][0][0] = 1;
    mb.PMV[0][0][1] = 1;
    mb.run();
    EXPECT_EQ(auxframe[0][16 * 48 + 16],
              (at(16, 16) + at(16, 17) + at(17, 16) + at(17, 17) + 2) >> 2);
    EXPECT_EQ(auxframe[0][31 * 48 + 31],
              (at(31, 31) + at(31, 32) + at(32, 31) + at(32, 32) + 2) >> 2);
  }
  {
    // 4:2:0 chroma of the luminance vector (-3, 5) is (-1, 2): half a
    // sample to the left, one whole line down
    Mb_Call mb;
    mb.PMV[0][0][0] = -3;
    mb.PMV[0][0][1] = 5;
    mb.run();
    const unsigned char *cb = forward_reference_frame[1];
    EXPECT_EQ(auxframe[1][8 * 24 + 8], (cb[9 * 24 + 7] + cb[9 * 24 + 8] + 1) >> 1);
    EXPECT_EQ(auxframe[1][15 * 24 + 15], (cb[16 * 24 + 14] + cb[16 * 24 + 15] + 1) >> 1);
  }
}

// 4:2:2 chroma halves horizontally only (8 wide, 16 high); 4:4:4 chroma is
// predicted like the luminance.
TEST(FormPredictions, ChromaFormats) {
  for (int chroma = 2; chroma <= 3; chroma++) {
    Frames f(48, 48, chroma, 5);
    Expected e(2);
    Mb_Call mb;
    mb.PMV[0][0][0] = -3;
    mb.PMV[0][0][1] = 5;
    mb.run();
    model_region(e, frame_region(0, 16, 16, -3, 5, false));
    expect_store(e, 2, "chroma format " + std::to_string(chroma));
    if (chroma == 2) {
      // chroma vector (-1, 5): half sample left, 2.5 lines down
      const unsigned char *cb = forward_reference_frame[1];
      auto at = [&](int l, int c) { return static_cast<int>(cb[l * 24 + c]); };
      EXPECT_EQ(auxframe[1][16 * 24 + 8],
                (at(18, 7) + at(18, 8) + at(19, 7) + at(19, 8) + 2) >> 2);
      EXPECT_EQ(auxframe[1][31 * 24 + 15],
                (at(33, 14) + at(33, 15) + at(34, 14) + at(34, 15) + 2) >> 2);
    }
  }
}

// Field prediction in a frame picture: each field of the macroblock from a
// chosen field of the reference, vertical vectors in frame units halved.
TEST(FormPredictions, FieldPredictionInFramePicture) {
  const int selects[][2] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
  for (const auto &sel : selects)
    for (int backward = 0; backward < 2; backward++) {
      Frames f(48, 64, 1, 6);
      Expected e(2);
      Mb_Call mb;
      mb.by = 32;
      mb.motion_type = MOTION_FIELD;
      mb.macroblock_type = backward ? MBTYPE_MOTION_BACKWARD : MBTYPE_MOTION_FORWARD;
      int s = backward;
      mb.mvfs[0][s] = sel[0];
      mb.mvfs[1][s] = sel[1];
      mb.PMV[0][s][0] = 3;
      mb.PMV[0][s][1] = -6;  // field units -3
      mb.PMV[1][s][0] = -2;
      mb.PMV[1][s][1] = 10;  // field units 5
      mb.run();
      model_region(e, {backward, sel[0], 0, 2, 16, 16, 8, 3, -3, false});
      model_region(e, {backward, sel[1], 1, 2, 16, 16, 8, -2, 5, false});
      expect_store(e, 2, "field selects " + std::to_string(sel[0]) + std::to_string(sel[1]) +
                             (backward ? " backward" : " forward"));
    }
}

// The top-field lines with field select 1 are the reference's bottom field,
// checked by hand.
TEST(FormPredictions, FieldSelectOneReadsTheBottomField) {
  Frames f(48, 48, 1, 7);
  Mb_Call mb;
  mb.motion_type = MOTION_FIELD;
  mb.mvfs[0][0] = 1;
  mb.run();
  const unsigned char *y = forward_reference_frame[0];
  for (int r = 0; r < 8; r++)
    EXPECT_EQ(auxframe[0][(16 + 2 * r) * 48 + 20], y[(16 + 2 * r + 1) * 48 + 20]) << r;
}

TEST(FormPredictions, DualPrimeInFramePicture) {
  for (int tff = 0; tff < 2; tff++) {
    Frames f(64, 64, 1, 8);
    top_field_first = tff;
    picture_coding_type = PCT_P;
    Expected e(2);
    Mb_Call mb;
    mb.motion_type = MOTION_DUAL_PRIME;
    mb.PMV[0][0][0] = 5;
    mb.PMV[0][0][1] = -6;
    mb.dmvector[0] = -1;
    mb.dmvector[1] = 1;
    mb.run();
    int DMV[2][2];
    Dual_Prime_Arithmetic(DMV, mb.dmvector, 5, -3);
    // each field of the macroblock: same parity, then averaged with the
    // opposite parity at the derived vector
    model_region(e, {0, 0, 0, 2, 8, 16, 8, 5, -3, false});
    model_region(e, {0, 1, 0, 2, 8, 16, 8, DMV[0][0], DMV[0][1], true});
    model_region(e, {0, 1, 1, 2, 8, 16, 8, 5, -3, false});
    model_region(e, {0, 0, 1, 2, 8, 16, 8, DMV[1][0], DMV[1][1], true});
    expect_store(e, 2, "dual prime tff " + std::to_string(tff));
  }
}

// Spatial weights: 2 leaves the spatial prediction (what the store holds)
// in those lines, 1 averages with it.
TEST(FormPredictions, SpatialTemporalWeights) {
  Frames f(48, 48, 1, 9);
  Expected e(2);
  Mb_Call mb;
  mb.stwtype = 2 + 3 * 1;  // top 2, bottom 1
  mb.PMV[0][0][0] = 1;
  mb.PMV[0][0][1] = 1;  // vertical interpolation with the next frame line
  mb.run();
  model_region(e, {0, -1, 1, 2, 8, 16, 8, 1, 1, true});
  expect_store(e, 2, "weights 2/1");
}

TEST(FormPredictions, PMacroblockWithoutVectorPredictsForwardWithZeroVector) {
  Frames f(48, 48, 1, 10);
  picture_coding_type = PCT_P;
  Expected e(2);
  Mb_Call mb;
  mb.macroblock_type = MBTYPE_PATTERN;
  mb.motion_type = 0;
  mb.run();
  model_region(e, frame_region(0, 16, 16, 0, 0, false));
  expect_store(e, 2, "P without vector");
}

TEST(FormPredictions, InvalidMotionTypeFormsNothing) {
  Frames f(48, 48, 1, 11);
  Expected e(2);
  Mb_Call mb;
  mb.motion_type = 0;
  testing::internal::CaptureStdout();
  mb.run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid motion_type\n");
  expect_store(e, 2, "invalid");
}

// A macroblock position outside the picture must not lead to writes outside
// the stores; a header announcing another chroma format than the stores were
// made for changes nothing: the blocks follow the stores.
TEST(FormPredictions, StoresDecideWhatIsWritten) {
  {
    Frames f(48, 48, 1, 21);
    Expected e(2);
    Mb_Call mb;
    mb.by = 48;
    mb.run();
    expect_store(e, 2, "macroblock below the picture");
  }
  {
    Frames f(48, 48, 1, 22);
    chroma_format = 2;  // a later sequence header; the stores hold 4:2:0 planes
    Expected e(2);
    Mb_Call mb;
    mb.by = 32;
    mb.run();
    model_region(e, frame_region(0, 16, 32, 0, 0, false));
    expect_store(e, 2, "4:2:2 header over 4:2:0 stores");
  }
}

// --- field pictures -------------------------------------------------------------

// Field pictures write into current_frame one line down for a bottom field;
// positions and vertical vectors are in field lines.
class Field_Picture {
 public:
  Field_Picture(int structure, int coding_type, int second_field, int dst_store) {
    picture_structure = structure;
    picture_coding_type = coding_type;
    Second_Field = second_field;
    parity = structure == PS_BOTTOM_FIELD;
    for (int cc = 0; cc < 3; cc++)
      current_frame[cc] = Frames::store(dst_store)[cc] + (parity ? Frames::plane_width(cc) : 0);
  }
  int parity;
};

TEST(FormPredictions, FieldPictureFieldAndSixteenByEight) {
  for (int structure = PS_TOP_FIELD; structure <= PS_BOTTOM_FIELD; structure++)
    for (int sel = 0; sel < 2; sel++) {
      Frames f(48, 96, 1, 12);
      Field_Picture fp(structure, PCT_B, 0, 2);
      {
        Expected e(2);
        Mb_Call mb;
        mb.motion_type = MOTION_FIELD;
        mb.macroblock_type = MBTYPE_MOTION_FORWARD | MBTYPE_MOTION_BACKWARD;
        mb.mvfs[0][0] = sel;
        mb.mvfs[0][1] = !sel;
        mb.PMV[0][0][0] = -3;
        mb.PMV[0][0][1] = 3;
        mb.PMV[0][1][0] = 2;
        mb.PMV[0][1][1] = -5;
        mb.run();
        model_region(e, {0, sel, fp.parity, 2, 16, 16, 16, -3, 3, false});
        model_region(e, {1, !sel, fp.parity, 2, 16, 16, 16, 2, -5, true});
        expect_store(e, 2, "field picture " + std::to_string(structure) + " select " +
                               std::to_string(sel));
      }
      {
        Expected e(2);
        Mb_Call mb;
        mb.motion_type = MOTION_16X8;
        mb.macroblock_type = MBTYPE_MOTION_BACKWARD;
        mb.mvfs[0][1] = sel;
        mb.mvfs[1][1] = !sel;
        mb.PMV[0][1][0] = 1;
        mb.PMV[0][1][1] = 1;
        mb.PMV[1][1][0] = -4;
        mb.PMV[1][1][1] = 7;
        mb.run();
        model_region(e, {1, sel, fp.parity, 2, 16, 16, 8, 1, 1, false});
        model_region(e, {1, !sel, fp.parity, 2, 24, 16, 8, -4, 7, false});
        expect_store(e, 2, "16x8 " + std::to_string(structure) + " select " +
                               std::to_string(sel));
      }
    }
}

// The second field of a P frame predicting from the opposite parity reads
// the first field of the same frame (backward_reference_frame, which is
// also the store being written); the same parity comes from the forward
// reference.
TEST(FormPredictions, SecondFieldOfPFrameReadsTheFirstField) {
  for (int structure = PS_TOP_FIELD; structure <= PS_BOTTOM_FIELD; structure++)
    for (int sel = 0; sel < 2; sel++) {
      Frames f(48, 64, 1, 13);
      Field_Picture fp(structure, PCT_P, 1, 1);
      Expected e(1);
      Mb_Call mb;
      mb.motion_type = MOTION_FIELD;
      mb.mvfs[0][0] = sel;
      mb.PMV[0][0][0] = 1;
      mb.PMV[0][0][1] = -1;
      mb.run();
      int src = sel != fp.parity ? 1 : 0;
      model_region(e, {src, sel, fp.parity, 2, 16, 16, 16, 1, -1, false});
      expect_store(e, 1, "second field " + std::to_string(structure) + " select " +
                             std::to_string(sel));
    }
}

TEST(FormPredictions, DualPrimeInFieldPicture) {
  for (int structure = PS_TOP_FIELD; structure <= PS_BOTTOM_FIELD; structure++)
    for (int second = 0; second < 2; second++) {
      Frames f(48, 64, 1, 14);
      Field_Picture fp(structure, PCT_P, second, second ? 1 : 2);
      int dst = second ? 1 : 2;
      Expected e(dst);
      Mb_Call mb;
      mb.motion_type = MOTION_DUAL_PRIME;
      mb.PMV[0][0][0] = -5;
      mb.PMV[0][0][1] = 3;
      mb.dmvector[0] = 1;
      mb.dmvector[1] = -1;
      mb.run();
      int DMV[2][2];
      Dual_Prime_Arithmetic(DMV, mb.dmvector, -5, 3);
      model_region(e, {0, fp.parity, fp.parity, 2, 16, 16, 16, -5, 3, false});
      model_region(e, {second ? 1 : 0, !fp.parity, fp.parity, 2, 16, 16, 16, DMV[0][0],
                       DMV[0][1], true});
      expect_store(e, dst, "field dual prime " + std::to_string(structure) + " second " +
                               std::to_string(second));
    }
}

// --- vectors outside the reference --------------------------------------------

// Every macroblock of a small picture, with vectors sweeping across and far
// beyond each border (and huge ones), for frame and field prediction in
// frame pictures and for field pictures, in all chroma formats: the result
// must equal the border-extended reference, and no access may leave the
// stores.
TEST(FormPredictions, VectorsOutsideTheReferenceUseTheNearestSamples) {
  std::vector<int> vectors;
  for (int v = -44; v <= 44; v += 3) vectors.push_back(v);
  for (int v : {-1000001, -200, -97, 97, 200, 1000001, 1 << 28, -(1 << 28)}) vectors.push_back(v);
  std::mt19937 gen(15);
  for (int chroma = 1; chroma <= 3; chroma++) {
    Frames f(32, 32, chroma, 16 + chroma);
    int checked = 0;
    for (int mode = 0; mode < 4; mode++) {
      // 0 frame prediction, 1 field prediction in a frame picture, 2 top
      // field picture, 3 bottom field picture
      for (size_t a = 0; a < vectors.size(); a++)
        for (size_t b = 0; b < vectors.size(); b++) {
          int dx = vectors[a], dy = vectors[b];
          int bx = 16 * (gen() % 2), by = 16 * (gen() % (mode >= 2 ? 1 : 2));
          Mb_Call mb;
          mb.bx = bx;
          mb.by = by;
          mb.macroblock_type = MBTYPE_MOTION_FORWARD | MBTYPE_MOTION_BACKWARD;
          for (int s = 0; s < 2; s++) {
            mb.PMV[0][s][0] = dx;
            mb.PMV[0][s][1] = dy;
            mb.PMV[1][s][0] = -dy;
            mb.PMV[1][s][1] = -dx;
            mb.mvfs[0][s] = s;
            mb.mvfs[1][s] = !s;
          }
          std::string what = "chroma " + std::to_string(chroma) + " mode " +
                             std::to_string(mode) + " mb " + std::to_string(bx) + "," +
                             std::to_string(by) + " vector " + std::to_string(dx) + "," +
                             std::to_string(dy);
          if (mode < 2) {
            picture_structure = PS_FRAME;
            for (int cc = 0; cc < 3; cc++) current_frame[cc] = auxframe[cc];
            mb.motion_type = mode == 0 ? MOTION_FRAME : MOTION_FIELD;
            Expected e(2);
            mb.run();
            for (int s = 0; s < 2; s++) {
              if (mode == 0) {
                model_region(e, frame_region(s, bx, by, dx, dy, s == 1));
              } else {
                model_region(e, {s, s, 0, 2, by / 2, bx, 8, dx, dy >> 1, s == 1});
                model_region(e, {s, !s, 1, 2, by / 2, bx, 8, -dy, -dx >> 1, s == 1});
              }
            }
            expect_store(e, 2, what);
          } else {
            Field_Picture fp(mode == 2 ? PS_TOP_FIELD : PS_BOTTOM_FIELD, PCT_B, 0, 2);
            mb.motion_type = (a + b) % 2 ? MOTION_FIELD : MOTION_16X8;
            Expected e(2);
            mb.run();
            for (int s = 0; s < 2; s++) {
              if (mb.motion_type == MOTION_FIELD) {
                model_region(e, {s, s, fp.parity, 2, by, bx, 16, dx, dy, s == 1});
              } else {
                model_region(e, {s, s, fp.parity, 2, by, bx, 8, dx, dy, s == 1});
                model_region(e, {s, !s, fp.parity, 2, by + 8, bx, 8, -dy, -dx, s == 1});
              }
            }
            expect_store(e, 2, what);
          }
          if (testing::Test::HasFatalFailure()) return;
          checked++;
        }
    }
    EXPECT_EQ(checked, static_cast<int>(4 * vectors.size() * vectors.size()));
  }
}

// Dual prime near the borders reads both parities clamped within each
// field.
TEST(FormPredictions, DualPrimeOutsideTheReference) {
  Frames f(32, 32, 1, 20);
  picture_coding_type = PCT_P;
  for (int dy : {-40, -7, 0, 9, 41})
    for (int dx : {-35, -1, 0, 3, 33}) {
      for (int cc = 0; cc < 3; cc++) current_frame[cc] = auxframe[cc];
      picture_structure = PS_FRAME;
      Expected e(2);
      Mb_Call mb;
      mb.bx = 0;
      mb.by = 16;
      mb.motion_type = MOTION_DUAL_PRIME;
      mb.PMV[0][0][0] = dx;
      mb.PMV[0][0][1] = dy;
      mb.dmvector[0] = 1;
      mb.dmvector[1] = -1;
      mb.run();
      int DMV[2][2];
      Dual_Prime_Arithmetic(DMV, mb.dmvector, dx, dy >> 1);
      model_region(e, {0, 0, 0, 2, 8, 0, 8, dx, dy >> 1, false});
      model_region(e, {0, 1, 0, 2, 8, 0, 8, DMV[0][0], DMV[0][1], true});
      model_region(e, {0, 1, 1, 2, 8, 0, 8, dx, dy >> 1, false});
      model_region(e, {0, 0, 1, 2, 8, 0, 8, DMV[1][0], DMV[1][1], true});
      expect_store(e, 2, "dual prime " + std::to_string(dx) + "," + std::to_string(dy));
      if (testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
