// Frame output: file naming and patterns, frame and field files, planar YUV,
// SIF, Targa and PPM, and the chroma interpolation filters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "driver/global.h"
#include "driver/quorvid.h"
#include "output/store_internal.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// A file that cannot be opened reads as empty rather than raising an error, so callers check the
// size before they index into the result.
Bytes read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How the frame handed to Write_Frame was coded: as the picture-level
// globals the test set say, bottom field first.
Frame_Coding coding() { return Frame_Coding{progressive_sequence, progressive_frame, 0}; }

// A frame store of its own, sized like Initialize_Sequence would size it.
struct Picture {
  // The vectors own the samples and store holds raw pointers into them, in the form Write_Frame
  // takes. The planes must keep their size after construction, and a copied Picture would still
  // point into the original.
  Bytes plane[3];
  unsigned char *store[3] = {};

  // Also sets the size globals and Store_Geometry, so the Picture built last decides what the
  // writers see. Dimensions round up to whole 16-sample blocks: a width of 353 gives a coded width
  // of 368 and, in 4:2:0, a chroma width of 184. Format 1 halves chroma both ways, 2 halves only
  // its width, 3 neither.
  Picture(int width, int height, int format) {
    horizontal_size = width;
    vertical_size = height;
    chroma_format = format;
    const int luma_width = 16 * ((width + 15) / 16), luma_height = 16 * ((height + 15) / 16);
    Store_Geometry = {1,
                      width,
                      height,
                      format,
                      luma_height / 16,
                      luma_width,
                      luma_height,
                      format == 3 ? luma_width : luma_width >> 1,
                      format == 1 ? luma_height >> 1 : luma_height};
    // Zero luminance with chroma at its neutral value of 128, so tests that care about luminance
    // alone need not fill the chroma.
    plane[0].assign((size_t)Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height, 0);
    plane[1].assign((size_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height, 128);
    plane[2].assign((size_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height, 128);
    for (int c = 0; c < 3; c++) store[c] = plane[c].data();
  }
  void fill(int c, unsigned value) { std::fill(plane[c].begin(), plane[c].end(), value); }
  // Fills the whole coded area, including padding beyond the displayed size, so a writer that
  // reads the wrong column or row is likely to show it.
  void fill_random(unsigned seed) {
    std::mt19937 rng(seed);
    for (auto &p : plane)
      for (auto &b : p) b = (unsigned char)(rng() & 255);
  }
  // Row-numbered luminance: sample (x, y) = (y * 7 + x) & 255.
  void fill_rows() {
    // Adjacent rows differ by 7 at the same column, so swapped or skipped rows change the output.
    for (int y = 0; y < Store_Geometry.Coded_Picture_Height; y++)
      for (int x = 0; x < Store_Geometry.Coded_Picture_Width; x++)
        plane[0][(size_t)y * Store_Geometry.Coded_Picture_Width + x] = (unsigned char)((y * 7 + x) & 255);
  }
};

// Gives each test an empty directory and a known set of globals. The writers take their settings
// from globals, so a test changes them after SetUp, and TearDown puts them back to keep tests
// independent of their order.
class Output : public ::testing::Test {
 protected:
  fs::path dir;
  std::string pattern;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal. If it fails, the fatal assertion in SetUp keeps the test body from
    // running.
    char tmpl[] = "/tmp/quorvid-output-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    Quiet_Flag = 1;
    Frame_Store_Flag = 0;
    // Either progressive flag is enough for whole-frame files with the letter f; tests of field
    // output call interlaced() to clear both.
    progressive_sequence = 1;
    progressive_frame = 1;
    matrix_coefficients = 5;
    base.mpeg2_syntax_flag = 1;
    Output_Type = 0;
    use_pattern("rec%d%c");
  }
  void TearDown() override {
    fs::remove_all(dir);
    Quiet_Flag = Frame_Store_Flag = progressive_sequence = progressive_frame = 0;
    matrix_coefficients = 0;
    base.mpeg2_syntax_flag = 0;
    Output_Type = 0;
    // The global pointed into pattern, which is destroyed with the fixture, so it must be moved to
    // a literal here.
    Output_Picture_Filename = " ";
    horizontal_size = vertical_size = chroma_format = 0;
    Store_Geometry = {};
  }
  // The text lives in a member because the global keeps only the pointer. Assigning pattern may
  // move its buffer, so the pointer is taken again after each change.
  void use_pattern(const std::string &p) {
    pattern = (dir / p).string();
    Output_Picture_Filename = pattern.c_str();
  }
  // Directory iteration has no defined order, so the names are sorted to compare with fixed lists.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Call this before coding(), which copies both flags at the moment it is called.
  void interlaced() {
    progressive_sequence = 0;
    progressive_frame = 0;
  }
};

// ---------------------------------------------------------------------------
// File-name patterns
// ---------------------------------------------------------------------------

TEST(FilenamePattern, AcceptsNumberThenCharacterOnly) {
  // A pattern may hold one number conversion, then at most one %c, and no character without a
  // number before it. "%%" is literal text, so "%%c%d" holds just a number. Length modifiers such
  // as %ld are refused because they would change the argument type printf expects, and so are the
  // oversized width 999 and precision 300.
  struct Case {
    const char *pattern;
    int accepted;
  } cases[] = {
      {"rec", 1},          {"rec%d", 1},        {"rec%d%c", 1},      {"%05d.%c", 1},
      {"out/%-+ #08.3x%c", 1}, {"%i%3c", 1},    {"%u_%-2c", 1},      {"%o", 1},
      {"%X", 1},           {"100%%_%d", 1},     {"%%c%d", 1},        {"", 1},
      {"rec%s", 0},        {"rec%n", 0},        {"rec%p", 0},        {"rec%*d", 0},
      {"rec%.*d", 0},      {"%d%d", 0},         {"%c%d", 0},         {"%c", 0},
      {"%d%c%c", 0},       {"rec%", 0},         {"%d%", 0},          {"%ld", 0},
      {"%hhd", 0},         {"%f", 0},           {"%d%0c", 0},        {"%d%.2c", 0},
      {"%999d", 0},        {"%.300d", 0},       {"%d%s", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Check_Filename_Pattern(c.pattern), c.accepted) << "pattern \"" << c.pattern << "\"";
}

TEST(FilenamePattern, FormatsNumberFieldAndExtension) {
  char name[FILENAME_LENGTH];
  Format_Filename(name, FILENAME_LENGTH, "rec%03d%c", 7, 'b', ".Y");
  EXPECT_STREQ(name, "rec007b.Y");
  // With no conversions in the pattern, the number and the letter go unused and just the extension
  // is added.
  Format_Filename(name, FILENAME_LENGTH, "plain", 7, 'a', ".SIF");
  EXPECT_STREQ(name, "plain.SIF");
  Format_Filename(name, FILENAME_LENGTH, "100%%_%d", 3, 'f', "");
  EXPECT_STREQ(name, "100%_3");
}

TEST(FilenamePatternDeath, OverlongNameEndsTheRun) {
  const std::string longname(250, 'x');
  const std::string pat = longname + "%d";
  char name[FILENAME_LENGTH];
  // 250 + "12345" + ".Y" does not fit 255 characters.
  EXPECT_EXIT(Format_Filename(name, FILENAME_LENGTH, pat.c_str(), 12345, 'f', ".Y"),
              ::testing::ExitedWithCode(1), "file name too long");
  // The extension alone can push a name over.
  const std::string fits(253, 'y');
  // 253 characters plus the four of ".SIF" make 257, two over the limit. Append_Extension below
  // must apply the same limit although it formats no pattern.
  EXPECT_EXIT(Format_Filename(name, FILENAME_LENGTH, fits.c_str(), 0, 'f', ".SIF"),
              ::testing::ExitedWithCode(1), "file name too long");
  EXPECT_EXIT(Append_Extension(name, FILENAME_LENGTH, fits.c_str(), ".tga"),
              ::testing::ExitedWithCode(1), "file name too long");
}

// ---------------------------------------------------------------------------
// Frame or field files, planar YUV
// ---------------------------------------------------------------------------

TEST_F(Output, NoWriterSelectedWritesNothing) {
  Picture pic(32, 32, 1);
  // Values below, between and above the writers' numbers, including the default 9. Quiet_Flag is
  // cleared so that a writer starting by mistake would also show up through its saving message.
  for (int type : {9, 4, 5, -1, 10}) {
    Output_Type = type;
    Quiet_Flag = 0;
    testing::internal::CaptureStderr();
    Write_Frame(pic.store, 1, coding());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "type " << type;
    EXPECT_TRUE(files().empty()) << "type " << type;
  }
}

TEST_F(Output, SavingMessageUnlessQuiet) {
  Picture pic(16, 16, 1);
  Quiet_Flag = 0;
  testing::internal::CaptureStderr();
  Write_Frame(pic.store, 2, coding());
  // Frame 2 in "rec%d%c" becomes rec2f, with f for a whole frame. One message per plane is
  // expected, in the order Y, U, V.
  const std::string base_name = (dir / "rec2f").string();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "saving " + base_name + ".Y\nsaving " +
                                                        base_name + ".U\nsaving " + base_name +
                                                        ".V\n");
}

TEST_F(Output, FrameOrFieldFilesFollowTheFlags) {
  // Field files appear when both progressive flags and Frame_Store_Flag are 0; setting any one of
  // the three gives a single frame set. Expected names are listed in sorted order, as files()
  // returns them.
  struct Case {
    int progressive_sequence, progressive_frame, frame_store;
    std::vector<std::string> expected;
  } cases[] = {
      {1, 1, 0, {"rec5f.U", "rec5f.V", "rec5f.Y"}},
      {0, 1, 0, {"rec5f.U", "rec5f.V", "rec5f.Y"}},
      {0, 0, 1, {"rec5f.U", "rec5f.V", "rec5f.Y"}},
      {0, 0, 0, {"rec5a.U", "rec5a.V", "rec5a.Y", "rec5b.U", "rec5b.V", "rec5b.Y"}},
  };
  for (const Case &c : cases) {
    Picture pic(48, 32, 1);
    pic.fill_rows();
    progressive_sequence = c.progressive_sequence;
    progressive_frame = c.progressive_frame;
    Frame_Store_Flag = c.frame_store;
    Write_Frame(pic.store, 5, coding());
    EXPECT_EQ(files(), c.expected);
    if (c.expected.size() == 3) {
      // 48x32 is already a multiple of 16 both ways, so there is no padding and the file equals
      // the whole plane.
      EXPECT_EQ(read_file(dir / "rec5f.Y"), Bytes(pic.plane[0].begin(), pic.plane[0].end()));
    } else {
      // 'a' holds the even rows, 'b' the odd rows, vertical_size / 2 each.
      const Bytes a = read_file(dir / "rec5a.Y"), b = read_file(dir / "rec5b.Y");
      ASSERT_EQ(a.size(), 48u * 16);
      ASSERT_EQ(b.size(), 48u * 16);
      for (int r = 0; r < 16; r++)
        for (int x = 0; x < 48; x++) {
          EXPECT_EQ(a[r * 48 + x], pic.plane[0][(2 * r) * 48 + x]);
          EXPECT_EQ(b[r * 48 + x], pic.plane[0][(2 * r + 1) * 48 + x]);
        }
    }
    // Empties the directory so that the next case's file list holds its own output alone.
    for (auto &f : fs::directory_iterator(dir)) fs::remove(f.path());
  }
}

// A frame is written as the stores hold it and as it was coded, whatever the
// headers read since say: a later sequence header may announce another size,
// chroma format or scan, and the picture decoded last may be coded otherwise.
TEST_F(Output, FrameFollowsItsStoresAndItsCodingNotTheHeaders) {
  Picture pic(48, 32, 1);
  pic.fill_rows();
  // These overwrite what the Picture constructor set, while Store_Geometry still says 48x32 in
  // 4:2:0. A writer that consulted the header globals would produce wrong sizes below.
  horizontal_size = 720;
  vertical_size = 576;
  chroma_format = 2;
  progressive_sequence = progressive_frame = 1;
  // The coding holds the sequence flag, the frame flag and top field first. In the first case it
  // contradicts both globals, which say progressive, and field files must still appear.
  struct Case {
    Frame_Coding coding;
    std::vector<std::string> expected;
  } cases[] = {
      {{0, 0, 1}, {"rec7a.U", "rec7a.V", "rec7a.Y", "rec7b.U", "rec7b.V", "rec7b.Y"}},
      {{0, 1, 1}, {"rec7f.U", "rec7f.V", "rec7f.Y"}},
      {{1, 0, 0}, {"rec7f.U", "rec7f.V", "rec7f.Y"}},
  };
  for (const Case &c : cases) {
    Write_Frame(pic.store, 7, c.coding);
    EXPECT_EQ(files(), c.expected);
    const bool fields = c.expected.size() == 6;
    const std::string y = fields ? "rec7a.Y" : "rec7f.Y", u = fields ? "rec7a.U" : "rec7f.U";
    // A field has half the rows: 48x16 luminance and 24x8 chroma, against 48x32 and 24x16 for the
    // frame.
    EXPECT_EQ(read_file(dir / y).size(), fields ? 48u * 16 : 48u * 32);
    EXPECT_EQ(read_file(dir / u).size(), fields ? 24u * 8 : 24u * 16);
    for (auto &f : fs::directory_iterator(dir)) fs::remove(f.path());
  }
  // The YUV4MPEG2 header tells the stores' size and chroma format and the
  // frame's own field order.
  Output_Type = 7;
  Write_Frame(pic.store, 7, Frame_Coding{0, 0, 1});
  const Bytes y4m = read_file(dir / "rec7f.y4m");
  // The stream header is the text up to the first newline; binary frame data follows, so the
  // search is limited to this line. "It" marks interlaced, top field first.
  const std::string header(y4m.begin(), std::find(y4m.begin(), y4m.end(), '\n'));
  EXPECT_NE(header.find("W48 H32 "), std::string::npos) << header;
  EXPECT_NE(header.find(" It "), std::string::npos) << header;
  EXPECT_NE(header.find(" C420"), std::string::npos) << header;
}

// Both fields would get the same name, and the bottom one would replace the
// top one: the whole frame is written instead, as with -f.
TEST_F(Output, PatternWithoutCharacterWritesTheWholeFrame) {
  Picture pic(32, 32, 1);
  pic.fill_rows();
  interlaced();
  // Without %c, fields a and b of frame 3 would both be called rec3.Y.
  use_pattern("rec%d");
  Write_Frame(pic.store, 3, coding());
  EXPECT_EQ(files(), (std::vector<std::string>{"rec3.U", "rec3.V", "rec3.Y"}));
  EXPECT_EQ(read_file(dir / "rec3.Y"), Bytes(pic.plane[0].begin(), pic.plane[0].end()));
  EXPECT_EQ(read_file(dir / "rec3.U"), Bytes(pic.plane[1].begin(), pic.plane[1].end()));
}

TEST_F(Output, YuvFileSizes352x288) {
  // A frame has 352 * 288 = 101376 luminance and 176 * 144 = 25344 chroma bytes, and a field has
  // half of each. The two cases can share the directory because their file names differ by letter.
  struct Case {
    int interlaced;
    const char *y, *u;
    uintmax_t y_size, c_size;
  } cases[] = {{0, "rec0f.Y", "rec0f.U", 101376, 25344}, {1, "rec0b.Y", "rec0b.U", 50688, 12672}};
  for (const Case &c : cases) {
    Picture pic(352, 288, 1);
    if (c.interlaced) interlaced();
    Write_Frame(pic.store, 0, coding());
    EXPECT_EQ(fs::file_size(dir / c.y), c.y_size);
    EXPECT_EQ(fs::file_size(dir / c.u), c.c_size);
    if (c.interlaced) {
      EXPECT_EQ(fs::file_size(dir / "rec0a.Y"), c.y_size);
      EXPECT_EQ(fs::file_size(dir / "rec0a.V"), c.c_size);
    }
  }
}

TEST_F(Output, ChromaPlanesOf422And444) {
  struct Case {
    // 4:2:2 halves the chroma width alone, giving 16x32 per plane, and 4:4:4 keeps 32x32. Planar
    // output stores chroma as coded, so V must equal its plane byte for byte.
    int format;
    uintmax_t c_size;
  } cases[] = {{2, 16u * 32}, {3, 32u * 32}};
  for (const Case &c : cases) {
    Picture pic(32, 32, c.format);
    pic.fill_random(3);
    Write_Frame(pic.store, 0, coding());
    EXPECT_EQ(fs::file_size(dir / "rec0f.Y"), 32u * 32);
    EXPECT_EQ(read_file(dir / "rec0f.V"), pic.plane[2]);
    EXPECT_EQ(fs::file_size(dir / "rec0f.U"), c.c_size);
  }
}

TEST_F(Output, OddWidthWritesDisplayedWidth) {
  // The coded width is 368, so the file's rows are shorter than the plane's and must be cut row by
  // row. Chroma width is 353 / 2 rounded down, 176.
  Picture pic(353, 288, 1);
  pic.fill_rows();
  Write_Frame(pic.store, 0, coding());
  EXPECT_EQ(fs::file_size(dir / "rec0f.Y"), 353u * 288);
  EXPECT_EQ(fs::file_size(dir / "rec0f.U"), 176u * 144);
  const Bytes y = read_file(dir / "rec0f.Y");
  EXPECT_EQ(y[353], pic.plane[0][Store_Geometry.Coded_Picture_Width]);  // row 1 starts at the next coded row

  Output_Type = 1;
  Write_Frame(pic.store, 0, coding());
  const Bytes sif = read_file(dir / "rec0f.SIF");
  // SIF stores two pixels in each four-byte group, so an odd width rounds up: 354 pixels at two
  // bytes each make 708 bytes per row.
  ASSERT_EQ(sif.size(), 708u * 288);
  // The last group of row 0 takes its second sample from column 353.
  EXPECT_EQ(sif[707], pic.plane[0][353]);
  EXPECT_EQ(sif[705], pic.plane[0][352]);
}

TEST_F(Output, FileOfWholeBuffersIsComplete) {
  // 128 x 64 luminance: exactly two 4096-byte buffers, no remainder.
  Picture pic(128, 64, 1);
  // Random bytes reveal a lost, repeated or reordered buffer, which a constant plane would hide.
  pic.fill_random(11);
  Write_Frame(pic.store, 1, coding());
  EXPECT_EQ(read_file(dir / "rec1f.Y"), pic.plane[0]);
  // 2048-byte chroma planes: one partial buffer each.
  EXPECT_EQ(read_file(dir / "rec1f.U"), pic.plane[1]);
}

TEST_F(Output, UnwritableDirectoryEndsTheRun) {
  Picture pic(16, 16, 1);
  // Kept in a local that outlives the loop, because the global stores just the pointer. The
  // directory does not exist, so creation must fail for each of the four types.
  const std::string missing = (dir / "no-such-dir" / "x%d").string();
  Output_Picture_Filename = missing.c_str();
  for (int type : {0, 1, 2, 3}) {
    Output_Type = type;
    EXPECT_EXIT(Write_Frame(pic.store, 4, coding()), ::testing::ExitedWithCode(1),
                "Couldn't create .*x4");
  }
}

// The checked writes every writer uses: a device that takes nothing, a
// stream whose buffered bytes cannot be flushed, and a closed descriptor.
TEST_F(Output, CheckedWritesEndTheRunWhenTheSystemRefusesTheBytes) {
  // /dev/full accepts opening but fails writes for lack of space. In the second case stdio holds
  // the text in its buffer, so the failure first appears when the stream is closed. In the third,
  // the descriptor is already closed and the second close fails. The anchored expressions also
  // require that nothing else is printed to stderr.
  const unsigned char bytes[10] = {1, 2, 3};
  EXPECT_EXIT(
      {
        const int fd = open("/dev/full", O_WRONLY);
        Write_All(fd, bytes, sizeof bytes, "full-device");
        exit(0);
      },
      ::testing::ExitedWithCode(1), "^Couldn't write full-device\n$");
  EXPECT_EXIT(
      {
        std::FILE *f = std::fopen("/dev/full", "wb");
        std::fputs("buffered", f);
        Close_Checked_Stream(f, "full-stream");
        exit(0);
      },
      ::testing::ExitedWithCode(1), "^Couldn't write full-stream\n$");
  EXPECT_EXIT(
      {
        const int fd = open("/dev/null", O_WRONLY);
        close(fd);
        Close_Checked(fd, "closed");
        exit(0);
      },
      ::testing::ExitedWithCode(1), "^Couldn't write closed\n$");
  // what the system takes passes
  const int fd = open("/dev/null", O_WRONLY);
  Write_All(fd, bytes, sizeof bytes, "null");
  Close_Checked(fd, "null");
}

TEST_F(Output, AnInputFileIsNeverCreatedOver) {
  const std::string input = (dir / "input.ppm").string();
  std::ofstream(input) << "stream bytes";
  // The list of input files is global and not reset by the fixture, so the count is put back to
  // drop this entry.
  const int saved_count = Input_File_Count;
  const int fd = open(input.c_str(), O_RDONLY);
  // The file is recorded through an open descriptor, which is closed before the write; recognising
  // it later must not depend on that descriptor staying open.
  Record_Input_File(fd);
  close(fd);
  Picture pic(16, 16, 1);
  // The pattern plus the PPM extension gives exactly the recorded path.
  use_pattern("input");
  Output_Type = 3;
  EXPECT_EXIT(Write_Frame(pic.store, 0, coding()), ::testing::ExitedWithCode(1),
              "^Couldn't create .*input.ppm: it is an input file\n$");
  Refuse_Input_File((dir / "other.ppm").string().c_str());  // not an input: returns
  Input_File_Count = saved_count;
  const std::string text = "stream bytes";
  // The death test's child shares the file system, so the file would be changed here if it had
  // been truncated before the refusal.
  EXPECT_EQ(read_file(input), Bytes(text.begin(), text.end()));
}

TEST_F(Output, OverlongPatternEndsTheRun) {
  Picture pic(16, 16, 1);
  // The directory prefix adds 27 characters, so 267 are in use before the number and extension.
  use_pattern(std::string(240, 'n') + "%d");
  EXPECT_EXIT(Write_Frame(pic.store, 4, coding()), ::testing::ExitedWithCode(1),
              "file name too long");
}

// ---------------------------------------------------------------------------
// SIF
// ---------------------------------------------------------------------------

TEST_F(Output, Sif422InterleavesFrameStoreChroma) {
  // 4:2:2 chroma already has one row per luminance row, so it passes into SIF without
  // interpolation and can be compared with the planes directly.
  Picture pic(32, 16, 2);
  pic.fill_random(5);
  Output_Type = 1;
  Write_Frame(pic.store, 0, coding());
  const Bytes sif = read_file(dir / "rec0f.SIF");
  ASSERT_EQ(sif.size(), 64u * 16);
  for (int r = 0; r < 16; r++)
    for (int k = 0; k < 16; k++) {
      // Group k of a row holds U, Y, V, Y and covers pixels 2k and 2k + 1. A row of 32 pixels
      // therefore takes 16 groups, or 64 bytes.
      const unsigned char *q = &sif[r * 64 + 4 * k];
      EXPECT_EQ(q[0], pic.plane[1][r * 16 + k]);
      EXPECT_EQ(q[1], pic.plane[0][r * 32 + 2 * k]);
      EXPECT_EQ(q[2], pic.plane[2][r * 16 + k]);
      EXPECT_EQ(q[3], pic.plane[0][r * 32 + 2 * k + 1]);
    }
}

TEST_F(Output, Sif420FieldsTakeTheirRowsOfTheInterpolatedChroma) {
  Picture pic(32, 32, 1);
  pic.fill_random(6);
  interlaced();
  Output_Type = 1;
  Write_Frame(pic.store, 0, coding());
  // The whole frame's chroma is brought to 32 rows first, and each field then takes its own rows.
  // Row r of the bottom field file is frame row 2r + 1 for chroma as well as luminance.
  Bytes u422(16 * 32), v422(16 * 32);
  conv420to422(pic.store[1], u422.data(), progressive_frame);
  conv420to422(pic.store[2], v422.data(), progressive_frame);
  const Bytes b = read_file(dir / "rec0b.SIF");
  ASSERT_EQ(b.size(), 64u * 16);
  for (int r = 0; r < 16; r++)
    for (int k = 0; k < 16; k++) {
      EXPECT_EQ(b[r * 64 + 4 * k], u422[(2 * r + 1) * 16 + k]);
      EXPECT_EQ(b[r * 64 + 4 * k + 1], pic.plane[0][(2 * r + 1) * 32 + 2 * k]);
      EXPECT_EQ(b[r * 64 + 4 * k + 2], v422[(2 * r + 1) * 16 + k]);
    }
}

TEST_F(Output, Sif444IsRefused) {
  Picture pic(16, 16, 3);
  Output_Type = 1;
  EXPECT_EXIT(Write_Frame(pic.store, 0, coding()), ::testing::ExitedWithCode(1),
              "^4:4:4 not supported for SIF format$");
}

// The work planes follow the picture size and chroma format of each write;
// under AddressSanitizer a plane kept from a smaller picture would overflow.
TEST_F(Output, WorkPlanesFollowPictureSizeAndFormat) {
  // The sizes grow, shrink and grow again while the format changes, so planes allocated for one
  // step do not fit the next by chance.
  struct Step {
    int width, height, format;
  } steps[] = {{32, 32, 1}, {96, 64, 1}, {48, 48, 2}, {160, 96, 1}, {16, 16, 1}, {64, 32, 3}};
  for (int type : {1, 2, 3}) {
    Output_Type = type;
    for (const Step &s : steps) {
      // SIF output of 4:4:4 ends the process, as Sif444IsRefused checks, so that combination has
      // to be left out.
      if (type == 1 && s.format == 3) continue;
      Picture pic(s.width, s.height, s.format);
      pic.fill(1, 90);
      pic.fill(2, 200);
      pic.fill(0, 128);
      Write_Frame(pic.store, 0, coding());
      const char *name = type == 1 ? "rec0f.SIF" : (type == 2 ? "rec0f.tga" : "rec0f.ppm");
      const Bytes out = read_file(dir / name);
      ASSERT_FALSE(out.empty());
      // Constant chroma survives interpolation, whatever was in the planes before.
      if (type == 1) {
        ASSERT_EQ(out.size(), (size_t)2 * s.width * s.height);
        // The last group is U, Y, V, Y, which puts U four bytes and V two bytes from the end.
        EXPECT_EQ(out[out.size() - 4], 90);
        EXPECT_EQ(out[out.size() - 2], 200);
      } else {
        const size_t pixels = 3u * s.width * s.height;
        const size_t header =
            type == 2 ? 18 : ("P6\n" + std::to_string(s.width) + " " + std::to_string(s.height) +
                              "\n255\n").size();
        ASSERT_EQ(out.size(), header + pixels);
        // All planes are constant, so the first and last pixels must match. Leftover samples from
        // an earlier picture would make them differ.
        EXPECT_EQ(std::memcmp(&out[header], &out[out.size() - 3], 3), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Vertical chroma interpolation
// ---------------------------------------------------------------------------

// The filters as written, one sample at a time.
int reference_420_sample(const Bytes &s, int w, int h, int x, int out_row, int progressive) {
  // Positions outside the plane repeat the nearest permitted row. The limits are parameters
  // because interlaced fields need different ones from a progressive frame.
  auto at = [&](int k, int lo, int hi) { return (int)s[(size_t)std::clamp(k, lo, hi) * w + x]; };
  int sum;
  if (progressive) {
    // Input row j yields output rows 2j and 2j + 1, whose filters mirror each other. The weights
    // 3, -16, 67, 227, -32 and 7 add up to 256, which the final shift divides out.
    const int j = out_row / 2;
    auto p = [&](int k) { return at(k, 0, h - 1); };
    if (out_row % 2 == 0)
      sum = 3 * p(j - 3) - 16 * p(j - 2) + 67 * p(j - 1) + 227 * p(j) - 32 * p(j + 1) + 7 * p(j + 2);
    else
      sum = 3 * p(j + 3) - 16 * p(j + 2) + 67 * p(j + 1) + 227 * p(j) - 32 * p(j - 1) + 7 * p(j - 2);
  } else {
    // Two input rows, one from each field, yield four output rows. Output row 6 gives j = 2 and
    // case 2, so it is filtered from top field rows around row 2.
    const int j = (out_row / 4) * 2;
    // The clamp limits keep parity: top field positions stay even, between 0 and h - 2, and bottom
    // field positions stay odd, between 1 and h - 1. With limits of 0 and h - 1 for both, the
    // edges would mix the fields.
    auto t = [&](int k) { return at(k, 0, h - 2); };
    auto b = [&](int k) { return at(k, 1, h - 1); };
    switch (out_row % 4) {
      case 0:
        sum = t(j - 6) - 7 * t(j - 4) + 30 * t(j - 2) + 248 * t(j) - 21 * t(j + 2) + 5 * t(j + 4);
        break;
      case 2:
        sum = 7 * t(j - 4) - 35 * t(j - 2) + 194 * t(j) + 110 * t(j + 2) - 24 * t(j + 4) +
              4 * t(j + 6);
        break;
      case 1:
        sum = 7 * b(j + 5) - 35 * b(j + 3) + 194 * b(j + 1) + 110 * b(j - 1) - 24 * b(j - 3) +
              4 * b(j - 5);
        break;
      default:
        sum = b(j + 7) - 7 * b(j + 5) + 30 * b(j + 3) + 248 * b(j + 1) - 21 * b(j - 1) +
              5 * b(j - 3);
        break;
    }
  }
  // Adding 128 before the shift rounds to nearest. Negative weights can push the result below 0 or
  // above 255, and Clip limits it to a byte.
  return Clip[(sum + 128) >> 8];
}

TEST_F(Output, Conv420to422MatchesTheFiltersAtEveryRow) {
  // A height of 16 leaves eight chroma rows, four per field, so many filter taps reach past an
  // edge; the taller pictures also have interior rows where none do.
  for (int height : {16, 32, 48}) {
    for (int progressive : {1, 0}) {
      Picture pic(32, height, 1);
      pic.fill_random(height + progressive);
      progressive_frame = progressive;
      const int w = 16, h = height / 2;
      Bytes out((size_t)w * 2 * h);
      conv420to422(pic.store[1], out.data(), progressive_frame);
      for (int r = 0; r < 2 * h; r++)
        for (int x = 0; x < w; x++)
          ASSERT_EQ(out[(size_t)r * w + x], reference_420_sample(pic.plane[1], w, h, x, r, progressive))
              << "height " << height << " progressive " << progressive << " row " << r;
    }
  }
}

TEST_F(Output, Conv420to422KeepsConstantPlaneAndFields) {
  for (int progressive : {1, 0}) {
    Picture pic(32, 32, 1);
    // Each filter's weights add up to 256, so a constant 77 becomes (77 * 256 + 128) >> 8 = 77, at
    // the edges too.
    pic.fill(1, 77);
    progressive_frame = progressive;
    Bytes out(16 * 32);
    conv420to422(pic.store[1], out.data(), progressive_frame);
    EXPECT_EQ(out, Bytes(16 * 32, 77)) << "progressive " << progressive;
  }

  // Interlaced: even output rows come from even input rows only, odd from odd.
  Picture pic(32, 32, 1);
  pic.fill_random(8);
  progressive_frame = 0;
  Bytes before(16 * 32), after(16 * 32);
  conv420to422(pic.store[1], before.data(), progressive_frame);
  // XOR with a nonzero value changes every sample of the odd rows, so any influence they had on
  // even output rows would be likely to show.
  for (int r = 1; r < 16; r += 2)
    for (int x = 0; x < 16; x++) pic.plane[1][r * 16 + x] ^= 0x5a;
  conv420to422(pic.store[1], after.data(), progressive_frame);
  int odd_changed = 0;
  for (int r = 0; r < 32; r++)
    for (int x = 0; x < 16; x++) {
      if (r % 2 == 0)
        EXPECT_EQ(after[r * 16 + x], before[r * 16 + x]) << "row " << r;
      else
        odd_changed += after[r * 16 + x] != before[r * 16 + x];
    }
  // Without this check the test would also pass if the changed rows were ignored altogether.
  EXPECT_GT(odd_changed, 0);
}

// ---------------------------------------------------------------------------
// Horizontal chroma interpolation and RGB output
// ---------------------------------------------------------------------------

int reference_444_sample(const unsigned char *s, int w, int out_col, int mpeg2) {
  auto p = [&](int k) { return (int)s[std::clamp(k, 0, w - 1)]; };
  const int i = out_col / 2;
  int sum;
  if (mpeg2) {
    // In MPEG-2 the even output column lies on the chroma sample and is copied. The odd one lies
    // midway, so its filter is symmetric, with weights adding up to 2 * (21 - 52 + 159) = 256.
    if (out_col % 2 == 0) return s[i];
    sum = 21 * (p(i - 2) + p(i + 3)) - 52 * (p(i - 1) + p(i + 2)) + 159 * (p(i) + p(i + 1));
  } else if (out_col % 2 == 0) {
    // In MPEG-1 chroma lies between two luminance samples, so neither output is a copy and the two
    // filters mirror each other.
    sum = 5 * p(i - 3) - 21 * p(i - 2) + 70 * p(i - 1) + 228 * p(i) - 37 * p(i + 1) + 11 * p(i + 2);
  } else {
    sum = 5 * p(i + 3) - 21 * p(i + 2) + 70 * p(i + 1) + 228 * p(i) - 37 * p(i - 1) + 11 * p(i - 2);
  }
  return Clip[(sum + 128) >> 8];
}

TEST_F(Output, Conv422to444MatchesTheFiltersAndDiffersByStandard) {
  Picture pic(32, 16, 2);
  pic.fill_random(21);
  Bytes mpeg1(32 * 16), mpeg2(32 * 16);
  // conv422to444 picks its filter from this flag, so the same input is converted once under each
  // standard.
  base.mpeg2_syntax_flag = 0;
  conv422to444(pic.store[1], mpeg1.data());
  base.mpeg2_syntax_flag = 1;
  conv422to444(pic.store[1], mpeg2.data());
  for (int r = 0; r < 16; r++)
    for (int x = 0; x < 32; x++) {
      const unsigned char *row = &pic.plane[1][r * 16];
      ASSERT_EQ(mpeg1[r * 32 + x], reference_444_sample(row, 16, x, 0)) << r << "," << x;
      ASSERT_EQ(mpeg2[r * 32 + x], reference_444_sample(row, 16, x, 1)) << r << "," << x;
    }
  // Shows that the flag has an effect on this input; otherwise identical filters could go
  // unnoticed.
  EXPECT_NE(mpeg1, mpeg2);
  // MPEG-2 chroma is co-sited with the even luminance samples.
  for (int x = 0; x < 16; x++) EXPECT_EQ(mpeg2[2 * x], pic.plane[1][x]);
}

struct Pixel {
  int r, g, b;
};

// Writes a one-colour 16x16 4:4:4 picture as PPM and returns its first pixel.
Pixel convert(int y, int cb, int cr, const fs::path &dir) {
  Picture pic(16, 16, 3);
  pic.fill(0, y);
  pic.fill(1, cb);
  pic.fill(2, cr);
  Output_Type = 3;
  Write_Frame(pic.store, 0, coding());
  const Bytes ppm = read_file(dir / "rec0f.ppm");
  const size_t header = 13;  // "P6\n16 16\n255\n"
  EXPECT_EQ(ppm.size(), header + 16u * 16 * 3);
  return {ppm[header], ppm[header + 1], ppm[header + 2]};
}

TEST_F(Output, ColourConversion) {
  // Video range 16 to 235 maps to 0 to 255. For Y = 128, (76309 * 112 + 32768) >> 16 = 130.
  // Neutral chroma cancels the matrix terms, so matrices 5 and 1 agree on grey.
  struct Case {
    int y, cb, cr, matrix, r, g, b;
  } cases[] = {
      {16, 128, 128, 5, 0, 0, 0},
      {235, 128, 128, 5, 255, 255, 255},
      {128, 128, 128, 5, 130, 130, 130},
      {128, 128, 128, 1, 130, 130, 130},
  };
  for (const Case &c : cases) {
    matrix_coefficients = c.matrix;
    const Pixel p = convert(c.y, c.cb, c.cr, dir);
    EXPECT_EQ(p.r, c.r) << c.y;
    EXPECT_EQ(p.g, c.g) << c.y;
    EXPECT_EQ(p.b, c.b) << c.y;
  }
  // Blue rounds with 32786: Y 74, Cb 126 gives 64 (63 with 32768).
  matrix_coefficients = 5;
  EXPECT_EQ(convert(74, 126, 128, dir).b, 64);
}

// Every pixel of a 4:4:4 picture of random samples against the conversion
// formulas, for each row of the table.
TEST_F(Output, ColourConversionOfRandomPixels) {
  Picture pic(64, 32, 3);
  pic.fill_random(77);
  Output_Type = 3;
  for (int m = 0; m < 8; m++) {
    matrix_coefficients = m;
    Write_Frame(pic.store, 0, coding());
    const Bytes ppm = read_file(dir / "rec0f.ppm");
    const size_t h = std::string("P6\n64 32\n255\n").size();
    ASSERT_EQ(ppm.size(), h + 64u * 32 * 3);
    // In this row c[0] scales V for red, c[1] scales U for blue, and c[2] and c[3] scale U and V
    // for green.
    const int *c = Inverse_Table_6_9[m];
    for (int k = 0; k < 64 * 32; k++) {
      // Fixed-point arithmetic with 16 fraction bits: 76309 / 65536 is about 255 / 219, which
      // stretches the luminance range to full scale.
      const int y = 76309 * (pic.plane[0][k] - 16), u = pic.plane[1][k] - 128,
                v = pic.plane[2][k] - 128;
      ASSERT_EQ(ppm[h + 3 * k], Clip[(y + c[0] * v + 32768) >> 16]) << m << " " << k;
      ASSERT_EQ(ppm[h + 3 * k + 1], Clip[(y - c[2] * u - c[3] * v + 32768) >> 16]) << m << " " << k;
      // Blue adds 32786 where red and green add 32768. The difference of 18 matters just below a
      // rounding boundary, so the constants must not be unified.
      ASSERT_EQ(ppm[h + 3 * k + 2], Clip[(y + c[1] * u + 32786) >> 16]) << m << " " << k;
    }
  }
}

TEST_F(Output, ReservedMatrixCoefficientsUseTheUnspecifiedRow) {
  matrix_coefficients = 2;
  const Pixel unspecified = convert(120, 60, 200, dir);
  matrix_coefficients = 1;
  const Pixel bt709 = convert(120, 60, 200, dir);
  // The chosen colour has to tell row 2 from row 1, or the comparisons below would prove little.
  EXPECT_NE(unspecified.r, bt709.r);
  // The table has rows 0 to 7. These values lie outside it on both sides, and using them as an
  // index would read beyond the table.
  for (int m : {8, 100, 255, 256, -1}) {
    matrix_coefficients = m;
    const Pixel p = convert(120, 60, 200, dir);
    EXPECT_EQ(p.r, unspecified.r) << m;
    EXPECT_EQ(p.g, unspecified.g) << m;
    EXPECT_EQ(p.b, unspecified.b) << m;
  }
}

TEST_F(Output, TargaAndPpmCarryTheSamePixels) {
  Picture pic(352, 288, 1);
  pic.fill_random(31);
  Output_Type = 2;
  Write_Frame(pic.store, 0, coding());
  Output_Type = 3;
  Write_Frame(pic.store, 0, coding());
  const Bytes tga = read_file(dir / "rec0f.tga");
  const Bytes ppm = read_file(dir / "rec0f.ppm");
  ASSERT_EQ(tga.size(), 18u + 304128u);
  ASSERT_EQ(ppm.size(), 15u + 304128u);
  // Type 2 is uncompressed true colour. Sizes are little-endian: 352 is stored as 96, 1 and 288 as
  // 32, 1. Then come 24 bits per pixel and a descriptor of 32, which puts the first row at the
  // top.
  const Bytes tga_header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 352 & 255, 352 >> 8, 288 & 255, 288 >> 8, 24, 32};
  EXPECT_EQ(Bytes(tga.begin(), tga.begin() + 18), tga_header);
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + 15), "P6\n352 288\n255\n");
  // Targa stores blue, green, red and PPM the reverse, so the outer two bytes of each pixel are
  // compared crosswise.
  for (size_t k = 0; k < 304128; k += 3) {
    ASSERT_EQ(tga[18 + k], ppm[15 + k + 2]);
    ASSERT_EQ(tga[18 + k + 1], ppm[15 + k + 1]);
    ASSERT_EQ(tga[18 + k + 2], ppm[15 + k]);
  }
}

TEST_F(Output, RgbFieldFilesHaveHalfHeight) {
  Picture pic(64, 48, 1);
  pic.fill_random(41);
  interlaced();
  Output_Type = 2;
  Write_Frame(pic.store, 9, coding());
  Output_Type = 3;
  Write_Frame(pic.store, 9, coding());
  for (const char *name : {"rec9a.tga", "rec9b.tga"}) {
    const Bytes tga = read_file(dir / name);
    ASSERT_EQ(tga.size(), 18u + 64u * 24 * 3);
    // The shift binds tighter than the OR, so this joins the low and high bytes of the height:
    // half of 48.
    EXPECT_EQ(tga[14] | tga[15] << 8, 24);
  }
  const Bytes ppm = read_file(dir / "rec9b.ppm");
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + 12), "P6\n64 24\n255");
  // The bottom field file's first row is frame row 1: compare with the frame file.
  Frame_Store_Flag = 1;
  Write_Frame(pic.store, 9, coding());
  const Bytes frame = read_file(dir / "rec9f.ppm");
  const size_t fh = std::string("P6\n64 48\n255\n").size(), bh = std::string("P6\n64 24\n255\n").size();
  // The frame offset of 64 * 3 bytes skips row 0, so row 1 is set against the field file's first
  // row.
  EXPECT_TRUE(std::equal(ppm.begin() + bh, ppm.begin() + bh + 64 * 3, frame.begin() + fh + 64 * 3));
}

TEST_F(Output, Rgb444HasNoInterpolation) {
  Picture pic(32, 32, 3);
  pic.fill(0, 128);
  // Any chroma filter would spread this single sample to its neighbours. Every other pixel has Y
  // 128 and neutral chroma, so its red must be exactly 130.
  pic.plane[2][5 * 32 + 7] = 240;  // one red-shifted sample
  Output_Type = 3;
  Write_Frame(pic.store, 0, coding());
  const Bytes ppm = read_file(dir / "rec0f.ppm");
  const size_t h = std::string("P6\n32 32\n255\n").size();
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) {
      const unsigned char *p = &ppm[h + (size_t)(y * 32 + x) * 3];
      if (y == 5 && x == 7)
        EXPECT_GT(p[0], 200);
      else
        ASSERT_EQ(p[0], 130) << x << "," << y;
    }
}

TEST_F(Output, RgbOddWidth) {
  Picture pic(353, 32, 1);
  pic.fill_random(51);
  Output_Type = 3;
  Write_Frame(pic.store, 0, coding());
  // PPM keeps the odd width of 353, unlike SIF, which rounds it up to 354, and leaves out the
  // padding up to the coded width of 368.
  EXPECT_EQ(fs::file_size(dir / "rec0f.ppm"), std::string("P6\n353 32\n255\n").size() + 353u * 32 * 3);
}

}  // namespace
