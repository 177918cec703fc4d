// Spatial scalability: lower-layer file reading, deinterlacing, up-sampling
// and placement of the prediction.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "driver/global.h"
#include "scalability/spatscal_internal.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// An existing file is replaced, which lets a test first write a full set of planes and then
// shorten one of them.
void write_file(const fs::path &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary);
  out.write((const char *)data.data(), (std::streamsize)data.size());
}

// ---------------------------------------------------------------------------
// The filters
// ---------------------------------------------------------------------------

TEST(SubsampleVertical, PhasesForFactorTwoAndThreeHalves) {
  // Output row j sits at source position j * m / n; the whole part is the source row and the
  // fraction, rounded to sixteenths, is the phase. With m 2 and n 3, row 1 is at 2/3, so row 0
  // with phase 11 (10.67), and row 2 is at 4/3, so row 1 with phase 5 (5.33).
  struct Case {
    int m, n, source_rows;
    std::vector<std::pair<int, int>> rows;  // (source row, phase in sixteenths) per output row
  } cases[] = {
      {1, 2, 3, {{0, 0}, {0, 8}, {1, 0}, {1, 8}, {2, 0}, {2, 8}}},
      {2, 3, 4, {{0, 0}, {0, 11}, {1, 5}, {2, 0}, {2, 11}, {3, 5}}},
  };
  for (const Case &c : cases) {
    const int width = 3;
    Bytes source((size_t)width * c.source_rows);
    // The largest sample is 10 + 40 * 3 + 2 = 132, so nothing wraps in a byte, and no two samples
    // are equal, so a wrong row or column changes the sum.
    for (int r = 0; r < c.source_rows; r++)
      for (int x = 0; x < width; x++) source[r * width + x] = (unsigned char)(10 + 40 * r + x);
    const int out_rows = c.source_rows * c.n / c.m;
    ASSERT_EQ(out_rows, (int)c.rows.size());
    // Expected sums are all positive, so a -1 left over marks a row that was not written.
    std::vector<short> out((size_t)width * out_rows, -1);
    Subsample_Vertical(source.data(), out.data(), width, c.source_rows, out_rows, c.m, c.n, 0, 1);
    for (int j = 0; j < out_rows; j++) {
      // The expected sum stays in sixteenths, without rounding: the vertical pass keeps the extra
      // precision and leaves the division to the horizontal pass.
      const int s1 = c.rows[j].first, phase = c.rows[j].second;
      const int s2 = std::min(s1 + 1, c.source_rows - 1);  // the last row stands in for the next
      for (int x = 0; x < width; x++)
        EXPECT_EQ(out[j * width + x], (16 - phase) * source[s1 * width + x] + phase * source[s2 * width + x])
            << "m " << c.m << " n " << c.n << " row " << j;
    }
  }
}

// First row 1 and step 2 write output rows 1, 3, 5 and 7 and must leave the even rows at -1. Rows
// keep their frame position: row 1 is at source position 0.5, giving 8 * 10 + 8 * 20 = 240, and
// row 7 is at 3.5, where the last source row serves as both neighbours.
TEST(SubsampleVertical, FirstRowAndStepSelectOneField) {
  Bytes source = {10, 20, 30, 40};
  std::vector<short> out(8, -1);
  Subsample_Vertical(source.data(), out.data(), 1, 4, 8, 1, 2, 1, 2);
  EXPECT_EQ(out, (std::vector<short>{-1, 8 * 10 + 8 * 20, -1, 8 * 20 + 8 * 30, -1, 8 * 30 + 8 * 40,
                                     -1, 16 * 40}));
}

TEST(SubsampleHorizontal, PhasesRoundingAndFirstColumn) {
  // Sixteenths of the samples 10, 20, 40 on two rows.
  const std::vector<short> source = {160, 320, 640, 16 * 5, 16 * 6, 16 * 7};
  // `first` picks the output column at which the phases start, while writing still begins at
  // dest[0]. With factor 2 and first 3, the position is 1.5, so the first sample written is the
  // mean of 20 and 40. Inputs carry a factor of 16 and the weights another, hence + 128 and >> 8:
  // samples 5 and 6 give 640 + 768 + 128 = 1536, which is 6.
  struct Case {
    int m, n, first, columns;
    Bytes row0, row1;
  } cases[] = {
      // factor 2: even columns copy, odd ones average (rounded) two samples
      {1, 2, 0, 6, {10, 15, 20, 30, 40, 40}, {5, 6, 6, 7, 7, 7}},
      {1, 2, 3, 3, {30, 40, 40}, {7, 7, 7}},
      // factor 3/2: phases 0, 11, 5 repeat every three columns
      {2, 3, 0, 4, {10, (5 * 10 * 16 + 11 * 20 * 16 + 128) >> 8, (11 * 20 * 16 + 5 * 40 * 16 + 128) >> 8, 40},
       {5, (5 * 5 * 16 + 11 * 6 * 16 + 128) >> 8, (11 * 6 * 16 + 5 * 7 * 16 + 128) >> 8, 7}},
  };
  for (const Case &c : cases) {
    // Rows are 8 bytes apart and at most 6 columns are requested, so the byte after the last
    // column still belongs to the same row and can act as a guard.
    Bytes dest(2 * 8, 0xee);
    Subsample_Horizontal(source.data(), dest.data(), c.first, c.columns, 3, 8, 2, c.m, c.n);
    for (int i = 0; i < c.columns; i++) {
      EXPECT_EQ(dest[i], c.row0[i]) << "m " << c.m << " first " << c.first << " column " << i;
      EXPECT_EQ(dest[8 + i], c.row1[i]) << "m " << c.m << " first " << c.first << " column " << i;
    }
    EXPECT_EQ(dest[c.columns], 0xee);  // nothing past the columns asked for
  }
}

TEST(Deinterlace, IntraFieldAveragesNeighbours) {
  // Rows 0 and 2 are the field's own; rows 1 and 3 are filled.
  Bytes target = {10, 0, 21, 0};
  // The third argument is the parity of the rows to fill, here the odd ones. The last argument 1
  // selects averaging within the field, which needs no other field, so null is passed.
  Deinterlace(target.data(), nullptr, 1, 1, 4, 1);
  EXPECT_EQ(target, (Bytes{10, 16, 21, 21}));  // (10+21+1)>>1; the last row repeats row 2
  Bytes bottom = {0, 50, 0, 80};
  // Parity 0 fills the even rows. Row 2 becomes (50 + 80 + 1) >> 1 = 65, and row 0 has no row
  // above it, so the row below is used for both neighbours.
  Deinterlace(bottom.data(), nullptr, 0, 1, 4, 1);
  EXPECT_EQ(bottom, (Bytes{50, 50, 65, 80}));  // row 0 takes row 1 twice
}

TEST(Deinterlace, InterFieldUsesTheOtherField) {
  // The filter is v = 8 * (a + b) + 2 * q - qa - qb, where a and b are the rows above and below in
  // the target, q is the same row of the other field, and qa and qb lie two rows away from it. The
  // weights add up to 16, so a flat area keeps its value. Negative sums round with 7 instead of 8,
  // and saturation comes after the shift.
  struct Case {
    int a, b, q, qa_qb;
    int expected;
  } cases[] = {
      {100, 100, 100, 100, 100},  // v = 1600, (v+8)>>4
      {0, 0, 0, 255, 0},          // v = -510: (v+7)>>4 = -32, saturated to 0
      {255, 255, 255, 0, 255},    // v = 4590: 287, saturated to 255
      {10, 20, 50, 35, 17},       // v = 240 + 100 - 70 = 270: 17
  };
  for (const Case &c : cases) {
    // Rows of 1 sample; row 2 is filled from rows 1 and 3 and from rows 0, 2, 4 of the other.
    Bytes target = {0, (unsigned char)c.a, 0, (unsigned char)c.b, 0, 0};
    // One value serves as both outer taps, in rows 0 and 4. Six rows are needed so that row 2 has
    // all its neighbours and no edge row is repeated.
    Bytes other = {(unsigned char)c.qa_qb, 0, (unsigned char)c.q, 0, (unsigned char)c.qa_qb, 0};
    Deinterlace(target.data(), other.data(), 0, 1, 6, 0);
    EXPECT_EQ(target[2], c.expected) << c.a << " " << c.b << " " << c.q << " " << c.qa_qb;
  }
}

// ---------------------------------------------------------------------------
// Placement of the prediction
// ---------------------------------------------------------------------------

TEST(SpatialPlacement, OffsetsClipToThePicture) {
  // A constant 8x8 lower layer up-sampled by 2 (16x16) into a 16x16 picture
  // whose rows are 24 bytes apart.
  const int W = 16, H = 16, width = 16, height = 16, stride = 24;
  // The rectangle is half open: x1 and y1 are the first column and row not written, and equal
  // bounds mean nothing is written. For offset -3, -2 the first 3 columns and 2 rows of the 16x16
  // prediction fall outside, which leaves columns 0 to 12 and rows 0 to 13.
  struct Case {
    int ox, oy;
    int x0, y0, x1, y1;  // the rectangle expected to be written
  } cases[] = {
      {0, 0, 0, 0, 16, 16},    {3, 2, 3, 2, 16, 16},     {-3, -2, 0, 0, 13, 14},
      {-W, 0, 0, 0, 0, 0},     {0, -H, 0, 0, 0, 0},      {-W - 5, -H - 5, 0, 0, 0, 0},
      {width, 0, 0, 0, 0, 0},  {0, height, 0, 0, 0, 0},  {1 - W, 1 - H, 0, 0, 1, 1},
      {15, 15, 15, 15, 16, 16},
  };
  lower_layer_deinterlaced_field_select = 0;
  for (const Case &c : cases) {
    Bytes lower(64, 100);
    // Holds the result of the vertical pass: still 8 samples wide, but already 16 rows high.
    std::vector<short> tmp(8 * 16);
    Bytes dest((size_t)stride * height, 7);
    Make_Spatial_Prediction_Frame(1, 1, lower.data(), lower.data(), tmp.data(), dest.data(), c.ox,
                                  c.oy, 8, 8, width, height, 1, 2, 1, 2, 0, stride);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < stride; x++) {
        // x runs over the full stride, so the 8 bytes between the rows must keep their 7 as well.
        const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        ASSERT_EQ(dest[y * stride + x], inside ? 100 : 7)
            << "offset " << c.ox << "," << c.oy << " at " << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------------------
// Spatial_Prediction with lower-layer files
// ---------------------------------------------------------------------------

class Spatial : public ::testing::Test {
 protected:
  fs::path dir;
  // Lower_Layer_Picture_Filename points into this string, so it has to live as long as the global
  // is in use.
  std::string pattern;
  // These vectors own the memory behind current_frame, llframe0 and llframe1. In interlaced
  // material low0 receives the even rows and low1 the odd ones.
  Bytes frame[3], low0[3], low1[3];
  std::vector<short> tmp;

  void SetUp() override {
    char tmpl[] = "/tmp/quorvid-spatial-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    use_pattern("ll%d%c");
    Verbose_Flag = 0;
    Frame_Store_Flag = 0;
    // The frame number goes into the file name pattern, so the tests write files whose names start
    // with ll3.
    True_Framenum = 3;
    picture_structure = PS_FRAME;
    progressive_frame = 1;
    lower_layer_progressive_frame = 1;
    lower_layer_deinterlaced_field_select = 0;
    lower_layer_horizontal_offset = lower_layer_vertical_offset = 0;
    setup(16, 16, 32, 32);
  }
  // The globals outlive the fixture, while the planes and the pattern they point to are destroyed
  // with it. Every pointer is therefore cleared or redirected here, and sizes and factors go back
  // to zero so that later tests do not inherit this geometry.
  void TearDown() override {
    fs::remove_all(dir);
    for (int cc = 0; cc < 3; cc++) llframe0[cc] = llframe1[cc] = current_frame[cc] = nullptr;
    lltmp = nullptr;
    Lower_Layer_Buffer_Width = Lower_Layer_Buffer_Height = 0;
    Lower_Layer_Tmp_Entries = 0;
    lower_layer_prediction_horizontal_size = lower_layer_prediction_vertical_size = 0;
    horizontal_subsampling_factor_m = horizontal_subsampling_factor_n = 0;
    vertical_subsampling_factor_m = vertical_subsampling_factor_n = 0;
    horizontal_size = vertical_size = 0;
    Store_Geometry = {};
    Verbose_Flag = Frame_Store_Flag = True_Framenum = 0;
    picture_structure = progressive_frame = 0;
    lower_layer_progressive_frame = lower_layer_horizontal_offset = lower_layer_vertical_offset = 0;
    Lower_Layer_Picture_Filename = " ";
  }
  void use_pattern(const std::string &p) {
    pattern = (dir / p).string();
    Lower_Layer_Picture_Filename = pattern.c_str();
  }
  // A 4:2:0 enhancement frame store of exactly the coded size, and lower-layer
  // buffers allocated as the sequence set-up allocates them (factor 2).
  void setup(int lw, int lh, int width, int height) {
    lower_layer_prediction_horizontal_size = lw;
    lower_layer_prediction_vertical_size = lh;
    // m 1 and n 2 mean two output samples for one lower-layer sample, which matches the 16x16 to
    // 32x32 sizes used by SetUp.
    horizontal_subsampling_factor_m = vertical_subsampling_factor_m = 1;
    horizontal_subsampling_factor_n = vertical_subsampling_factor_n = 2;
    horizontal_size = width;
    vertical_size = height;
    Store_Geometry.Coded_Picture_Width = width;
    Store_Geometry.Coded_Picture_Height = height;
    Store_Geometry.Chroma_Width = width / 2;
    Store_Geometry.Chroma_Height = height / 2;
    for (int cc = 0; cc < 3; cc++) {
      frame[cc].assign(
          cc ? (size_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height : (size_t)width * height,
          7);
      low0[cc].assign(cc ? (size_t)lw * lh / 4 : (size_t)lw * lh, 0);
      low1[cc].assign(cc ? (size_t)lw * lh / 4 : (size_t)lw * lh, 0);
      current_frame[cc] = frame[cc].data();
      llframe0[cc] = low0[cc].data();
      llframe1[cc] = low1[cc].data();
    }
    // Lower-layer width times up-sampled height: 16 * 32 = 512 entries for the default sizes. A
    // larger vertical factor would need more.
    tmp.assign((size_t)lw * (lh * 2), 0);
    lltmp = tmp.data();
    // Takes no arguments and works from the globals, so it must come after the sizes and pointers
    // are set. Parameters changed afterwards no longer agree with what was recorded, which the
    // refusal test depends on.
    Record_Lower_Layer_Buffers();
  }
  // `name` comes without the extension. The chroma planes get a quarter of the luma size, as in
  // 4:2:0.
  void write_lower(const std::string &name, int lw, int lh, int value) {
    write_file(dir / (name + ".Y"), Bytes((size_t)lw * lh, (unsigned char)value));
    write_file(dir / (name + ".U"), Bytes((size_t)lw * lh / 4, (unsigned char)value));
    write_file(dir / (name + ".V"), Bytes((size_t)lw * lh / 4, (unsigned char)value));
  }
  std::string run_verbose() {
    return qtest::captured_stdout(Spatial_Prediction);
  }
};

TEST_F(Spatial, FileNamesFollowLayoutAndStorage) {
  // Separate storage adds a letter to the name: f for a progressive frame, a and b for the two
  // fields. Frame storage reads one file per component whatever the lower layer is. The names are
  // in reading order, with both fields of a component before the next component.
  struct Case {
    int frame_store, lower_progressive;
    const char *pattern;
    std::vector<std::string> names;
  } cases[] = {
      {0, 1, "ll%d%c", {"ll3f.Y", "ll3f.U", "ll3f.V"}},
      {0, 0, "ll%d%c", {"ll3a.Y", "ll3b.Y", "ll3a.U", "ll3b.U", "ll3a.V", "ll3b.V"}},
      {1, 0, "ll%d", {"ll3.Y", "ll3.U", "ll3.V"}},
      {1, 1, "ll%02d", {"ll03.Y", "ll03.U", "ll03.V"}},
  };
  Verbose_Flag = 2;
  for (const Case &c : cases) {
    Frame_Store_Flag = c.frame_store;
    lower_layer_progressive_frame = c.lower_progressive;
    use_pattern(c.pattern);
    std::string expected;
    for (const std::string &n : c.names) {
      // Dropping the two-character extension gives the base name; the call writes all three
      // components, so later names of the same base just rewrite equal files.
      write_lower(n.substr(0, n.size() - 2), 16, 16, 90);
      expected += "reading " + (dir / n).string() + "\n";
    }
    EXPECT_EQ(run_verbose(), expected);
  }
  // The file names are printed at level 2 but not at level 1.
  Verbose_Flag = 1;
  EXPECT_EQ(run_verbose(), "");
}

TEST_F(Spatial, ShortFileReadsAs255) {
  Frame_Store_Flag = 1;
  use_pattern("ll%d");
  write_lower("ll3", 16, 16, 40);
  // Replaces the full luma file by one of 83 bytes, so the data ends in the middle of row 5; the
  // remaining 173 samples must read as 255.
  write_file(dir / "ll3.Y", Bytes(16 * 5 + 3, 40));  // five rows and three samples
  lower_layer_progressive_frame = 1;
  Read_Lower_Layer_Component_Framewise(0, 16, 16);
  for (int k = 0; k < 256; k++) ASSERT_EQ(low0[0][k], k < 83 ? 40 : 255) << k;
}

TEST_F(Spatial, InterlacedFrameFileAlternatesFields) {
  Frame_Store_Flag = 1;
  lower_layer_progressive_frame = 0;
  use_pattern("ll%d");
  Bytes rows(16 * 16);
  // Each row holds its own number, so a sample tells which file row it came from.
  for (int r = 0; r < 16; r++) std::fill(rows.begin() + r * 16, rows.begin() + r * 16 + 16, r);
  write_file(dir / "ll3.Y", rows);
  Read_Lower_Layer_Component_Framewise(0, 16, 16);
  // Rows are not packed: file row r lands at row r of a full-height buffer, for example row 3 at
  // low1 row 3. The rows between are left for deinterlacing and are not checked.
  for (int r = 0; r < 16; r++) EXPECT_EQ((r % 2 ? low1 : low0)[0][r * 16 + 5], r) << r;
}

TEST_F(Spatial, MissingFileExitsWith255Silently) {
  // The pattern is matched against the child's stderr, so it must stay empty.
  EXPECT_EXIT(Spatial_Prediction(), ::testing::ExitedWithCode(255), "^$");
}

TEST_F(Spatial, InconsistentParametersAreRefusedBeforeReading) {
  // No lower-layer file exists: reading first would exit with 255 instead.
  struct Case {
    // Points at the global that the case spoils; the others keep the valid values from SetUp. For
    // a vertical n of 5 the temporary would need 16 * 80 = 1280 entries, but 512 were recorded.
    int *item;
    int value;
  } cases[] = {
      {&horizontal_subsampling_factor_m, 0},     {&horizontal_subsampling_factor_n, 0},
      {&vertical_subsampling_factor_m, 0},       {&vertical_subsampling_factor_n, 0},
      {&lower_layer_prediction_horizontal_size, 32}, {&lower_layer_prediction_vertical_size, 8},
      {&vertical_subsampling_factor_n, 5},       // lltmp was allocated for factor 2
      {&horizontal_size, 48},                    // wider than the frame store
  };
  for (const Case &c : cases) {
    // The exit happens in a child process, so the parent has to restore the value itself before
    // the next case.
    const int saved = *c.item;
    *c.item = c.value;
    EXPECT_EXIT(Spatial_Prediction(), ::testing::ExitedWithCode(1),
                "^invalid spatial scalability parameters\n$");
    *c.item = saved;
  }
}

TEST_F(Spatial, ChromaOffsetsAreHalvedTowardZero) {
  // A horizontal ramp in the lower layer shows where the prediction came from.
  for (int offset : {-3, 3}) {
    // Halving -3 must give -1, not the -2 of rounding down, and halving 3 must give 1, not the 2
    // of rounding up. Both signs are needed to rule out the two other roundings.
    lower_layer_horizontal_offset = offset;
    Bytes y(256), c(64);
    for (int k = 0; k < 256; k++) y[k] = (unsigned char)(10 * (k % 16));
    for (int k = 0; k < 64; k++) c[k] = (unsigned char)(20 * (k % 8));
    write_file(dir / "ll3f.Y", y);
    write_file(dir / "ll3f.U", c);
    write_file(dir / "ll3f.V", c);
    // The offset leaves one chroma column uncovered, column 15 for -1 and column 0 for 1. Without
    // the refill, the second pass would find samples of the first one there instead of 7.
    std::fill(frame[1].begin(), frame[1].end(), 7);
    // Must run before the expected planes are built, because it loads the files into low0, which
    // the direct call below then uses as its source.
    Spatial_Prediction();
    for (int guess : {offset / 2, offset > 0 ? 2 : -2}) {
      Bytes expected(16 * 16, 7);
      std::vector<short> t(8 * 16);
      Make_Spatial_Prediction_Frame(1, 1, low0[1].data(), low1[1].data(), t.data(), expected.data(),
                                    guess, 0, 8, 8, 16, 16, 1, 2, 1, 2, 1, 16);
      if (guess == offset / 2)
        EXPECT_EQ(frame[1], expected) << "offset " << offset;
      else
        EXPECT_NE(frame[1], expected) << "offset " << offset;
    }
  }
}

TEST_F(Spatial, BottomFirstFieldPredictsTheWholeFrame) {
  // current_frame starts one row into the store; the prediction still fills
  // rows 0 .. 31 of the 32-row frame and nothing beyond it.
  picture_structure = PS_BOTTOM_FIELD;
  progressive_frame = 0;
  // Mimics the decoder state for a bottom field. The store is exactly 32 rows high, so a
  // prediction that started at this pointer would leave row 0 at 7 and run past the end.
  current_frame[0] = frame[0].data() + Store_Geometry.Coded_Picture_Width;
  current_frame[1] = frame[1].data() + Store_Geometry.Chroma_Width;
  current_frame[2] = frame[2].data() + Store_Geometry.Chroma_Width;
  write_lower("ll3f", 16, 16, 60);
  Spatial_Prediction();
  EXPECT_EQ(frame[0], Bytes(32 * 32, 60));
  EXPECT_EQ(frame[1], Bytes(16 * 16, 60));
  EXPECT_EQ(frame[2], Bytes(16 * 16, 60));
}

TEST_F(Spatial, InterlacedLowerLayerIntoInterlacedFrame) {
  // Top field 40, bottom field 200: each up-sampled field keeps its parity.
  lower_layer_progressive_frame = 0;
  progressive_frame = 0;
  picture_structure = PS_TOP_FIELD;
  // A field file holds half the rows of the frame: 8 of the 16 luma rows and 4 of the 8 chroma
  // rows.
  auto field = [&](const std::string &n, int v) {
    write_file(dir / (n + ".Y"), Bytes(16 * 8, (unsigned char)v));
    write_file(dir / (n + ".U"), Bytes(8 * 4, (unsigned char)v));
    write_file(dir / (n + ".V"), Bytes(8 * 4, (unsigned char)v));
  };
  // File a supplies the top field and file b the bottom one. The values are far apart, so mixing
  // the fields would show up in the output rows.
  field("ll3a", 40);
  field("ll3b", 200);
  Spatial_Prediction();
  // Output row j takes lower row j/2 of its own field's deinterlaced buffer:
  // even rows of the top buffer hold 40, its odd rows the average with 40s
  // around them (40); the bottom buffer holds 200 throughout.
  for (int r = 0; r < 32; r++) EXPECT_EQ(frame[0][r * 32 + 3], r % 2 ? 200 : 40) << r;
}

}  // namespace
