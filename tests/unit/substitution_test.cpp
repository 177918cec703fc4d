// Picture substitution: which picture replaces which reference, the two file
// layouts, field copies and the messages.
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
#include "substitution/subspic_internal.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// The stream is closed when the function returns, so the bytes are in the file before the code
// under test opens it. An existing file is truncated, which lets a test replace one plane of a
// picture written earlier.
void write_file(const fs::path &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary);
  out.write((const char *)data.data(), (std::streamsize)data.size());
}

// A picture buffer of three planes with the plain pointers that the decoder's globals take. The
// pointers lead into the vectors, so a copied Store would still point at the planes of the one it
// was copied from.
struct Store {
  Bytes plane[3];
  unsigned char *p[3];
  // Sizes come from Store_Geometry, which must be set first. The pointers are taken after the
  // vectors are filled because assign may move their storage; globals set from the old pointers
  // must then be set again.
  void allocate(int value) {
    plane[0].assign((size_t)Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height,
                    (unsigned char)value);
    plane[1].assign((size_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height, (unsigned char)value);
    plane[2].assign((size_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height, (unsigned char)value);
    for (int c = 0; c < 3; c++) p[c] = plane[c].data();
  }
};

// Fixture that plays the decoder's part: it sets the global picture state, points the reference
// globals at its own buffers and gives each test an empty temporary directory. The buffers start
// with different values (forward 1, backward 2, aux 3, substitute 4), so a sample tells whether it
// was replaced and where it came from.
class Substitution : public ::testing::Test {
 protected:
  fs::path dir;
  std::string pattern;
  Store forward, backward, aux, substitute;

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvid-subs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // 32x32 in format 1 gives planes of 1024, 256 and 256 bytes, the counts the messages below
    // expect.
    sizes(32, 32, 1);
    use_pattern("sub%d");
    Verbose_Flag = 1;
    Big_Picture_Flag = 0;
    Second_Field = 0;
    picture_structure = PS_FRAME;
    Reset_Substitution_State();
  }
  // The globals outlive the fixture, while the frame pointers and the file name lead into its
  // members. They are reset here so that no later test follows a pointer to freed memory.
  void TearDown() override {
    fs::remove_all(dir);
    for (int c = 0; c < 3; c++)
      forward_reference_frame[c] = backward_reference_frame[c] = current_frame[c] =
          substitute_frame[c] = nullptr;
    Store_Geometry = {};
    chroma_format = 0;
    Verbose_Flag = Big_Picture_Flag = Second_Field = 0;
    picture_structure = picture_coding_type = temporal_reference = 0;
    Substitute_Picture_Filename = " ";
    Reset_Substitution_State();
  }
  // Sets the geometry before the buffers are allocated from it, then points the globals at the new
  // planes. For 32x32, chroma is 16x16 in format 1, 16x32 in format 2 and 32x32 in format 3.
  void sizes(int w, int h, int format) {
    Store_Geometry.Coded_Picture_Width = w;
    Store_Geometry.Coded_Picture_Height = h;
    chroma_format = format;
    Store_Geometry.Chroma_Width = format == 3 ? w : w / 2;
    Store_Geometry.Chroma_Height = format == 1 ? h / 2 : h;
    forward.allocate(1);
    backward.allocate(2);
    aux.allocate(3);
    substitute.allocate(4);
    for (int c = 0; c < 3; c++) {
      forward_reference_frame[c] = forward.p[c];
      backward_reference_frame[c] = backward.p[c];
      current_frame[c] = aux.p[c];
      substitute_frame[c] = substitute.p[c];
    }
  }
  // The global keeps only a pointer to the characters, so the string is held in a member. Each
  // call makes the earlier pointer invalid and sets the new one.
  void use_pattern(const std::string &p) {
    pattern = (dir / p).string();
    Substitute_Picture_Filename = pattern.c_str();
  }
  // Picture n's planes: every sample of Y is 10 + n, of U 100 + n, of V 200 + n.
  void write_picture(int n) {
    // The names must agree with the pattern "sub%d" plus a suffix per plane. The sizes follow the
    // current geometry, so sizes() comes before this.
    const std::string base = (dir / ("sub" + std::to_string(n))).string();
    write_file(base + ".Y",
               Bytes((size_t)Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height,
                     (unsigned char)(10 + n)));
    write_file(base + ".U", Bytes((size_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height,
                                  (unsigned char)(100 + n)));
    write_file(base + ".V", Bytes((size_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height,
                                  (unsigned char)(200 + n)));
  }
  // Sets the picture state as globals, runs the substitution and returns what it printed. The
  // numbering state carries over from call to call, so pictures must be given in coding order,
  // with Reset_Substitution_State before an unrelated run.
  std::string substitute_picture(int type, int tr, int structure, int second, int framenum,
                                 int seqnum) {
    picture_coding_type = type;
    temporal_reference = tr;
    picture_structure = structure;
    Second_Field = second;
    return qtest::captured_stdout([&] { Substitute_Frame_Buffer(framenum, seqnum); });
  }
};

// Coding order I0 P3 B1 B2 P6 B4 B5, with temporal references as display numbers. A reference is
// replaced once, by the first picture coded after it: P3 replaces forward with 0, B1 replaces
// backward with 3, and B2 finds both done. P6 then takes 3 as its forward reference, and B4 takes
// 6 as its backward one.
TEST_F(Substitution, NumbersOfTheWorkedSequence) {
  for (int n = 0; n < 8; n++) write_picture(n);
  struct Step {
    int type, tr;
    std::string message;
    // Null means that neither reference may change in this step.
    Store *target;
    int picture;
  } steps[] = {
      {PCT_I, 0, "", nullptr, 0},
      {PCT_P, 3, "substituted frame 0\n", &forward, 0},
      {PCT_B, 1, "substituted frame 3\n", &backward, 3},
      {PCT_B, 2, "", nullptr, 0},
      {PCT_P, 6, "substituted frame 3\n", &forward, 3},
      {PCT_B, 4, "substituted frame 6\n", &backward, 6},
      {PCT_B, 5, "", nullptr, 0},
  };
  for (int i = 0; i < 7; i++) {
    const Step &s = steps[i];
    // Both references are refilled before each step, so that samples copied by an earlier step
    // can't pass for this step's result.
    forward.allocate(1);
    backward.allocate(2);
    for (int c = 0; c < 3; c++) {
      forward_reference_frame[c] = forward.p[c];
      backward_reference_frame[c] = backward.p[c];
    }
    EXPECT_EQ(substitute_picture(s.type, s.tr, PS_FRAME, 0, i, i), s.message) << "picture " << i;
    if (s.target) {
      EXPECT_EQ(s.target->plane[0], Bytes(32 * 32, (unsigned char)(10 + s.picture)));
      EXPECT_EQ(s.target->plane[1], Bytes(16 * 16, (unsigned char)(100 + s.picture)));
      EXPECT_EQ(s.target->plane[2], Bytes(16 * 16, (unsigned char)(200 + s.picture)));
    } else {
      EXPECT_EQ(forward.plane[0][0], 1);
      EXPECT_EQ(backward.plane[0][0], 2);
    }
  }
}

// The frame number is 6 but the sequence number is 0, so it is the place in the sequence that
// prevents a substitution. The files exist, so a wrong attempt would succeed and show in the
// message and the samples.
TEST_F(Substitution, FirstPictureOfASequenceIsNeverReplaced) {
  for (int n = 0; n < 8; n++) write_picture(n);
  for (int type : {PCT_I, PCT_P, PCT_B, PCT_D}) {
    Reset_Substitution_State();
    EXPECT_EQ(substitute_picture(type, 5, PS_FRAME, 0, 6, 0), "") << type;
    EXPECT_EQ(substitute_picture(type, 5, PS_TOP_FIELD, 0, 6, 0), "") << type;
  }
  EXPECT_EQ(forward.plane[0][0], 1);
  EXPECT_EQ(backward.plane[0][0], 2);
}

// The second field of a P frame can refer to the first field of its own frame, so the substitute
// goes into the current frame, and only into the lines of one parity.
TEST_F(Substitution, SecondPFieldCopiesItsOwnField) {
  write_picture(4);
  write_picture(3);
  struct Case {
    int first, second;
    const char *label;
  } cases[] = {{PS_TOP_FIELD, PS_BOTTOM_FIELD, "bottom field"},
               {PS_BOTTOM_FIELD, PS_TOP_FIELD, "top field"}};
  for (const Case &c : cases) {
    Reset_Substitution_State();
    // The previous case replaced the other parity's lines; without a refill they would not read 3.
    aux.allocate(3);
    // Make the substitute picture's rows distinguishable.
    const std::string y = (dir / "sub4.Y").string();
    Bytes rows(32 * 32);
    // Row r holds 50 + r, at most 81, so a line taken from the wrong row or parity shows up.
    for (int r = 0; r < 32; r++) std::fill(rows.begin() + r * 32, rows.begin() + r * 32 + 32, 50 + r);
    write_file(y, rows);
    // An I first field, then the P second field of the same frame.
    EXPECT_EQ(substitute_picture(PCT_I, 0, c.first, 0, 4, 4), "");
    // Used as a number too: 1 selects the odd rows, 0 the even ones.
    const int bottom = c.second == PS_BOTTOM_FIELD;
    // For a bottom field the current-frame pointers start one line down. The copy must still land
    // on the right rows: with a bottom second field, row 7 becomes 57 and row 6 stays 3.
    for (int cc = 0; cc < 3; cc++)
      current_frame[cc] =
          aux.p[cc] + (bottom ? (cc ? Store_Geometry.Chroma_Width : Store_Geometry.Coded_Picture_Width) : 0);
    EXPECT_EQ(substitute_picture(PCT_P, 0, c.second, 1, 4, 4),
              std::string("substituted ") + c.label + " 4\n");
    for (int r = 0; r < 32; r++) {
      const bool own = (r % 2) == bottom;
      EXPECT_EQ(aux.plane[0][r * 32 + 9], own ? 50 + r : 3) << c.label << " row " << r;
    }
    for (int r = 0; r < 16; r++)
      EXPECT_EQ(aux.plane[1][r * 16], (r % 2) == bottom ? 104 : 3) << c.label << " chroma row " << r;
  }

  // After a P first field the second field's number counts from the last anchor.
  Reset_Substitution_State();
  // Frame 0 is the anchor to count from. The top field with temporal reference 3 replaces its
  // reference with 0, and the bottom field then asks for 0 + 3 = 3, although the frame number
  // passed is 1.
  EXPECT_EQ(substitute_picture(PCT_I, 0, PS_FRAME, 0, 0, 0), "");
  write_picture(0);
  EXPECT_EQ(substitute_picture(PCT_P, 3, PS_TOP_FIELD, 0, 1, 1), "substituted frame 0\n");
  for (int cc = 0; cc < 3; cc++)
    current_frame[cc] = aux.p[cc] + (cc ? Store_Geometry.Chroma_Width : Store_Geometry.Coded_Picture_Width);
  EXPECT_EQ(substitute_picture(PCT_P, 3, PS_BOTTOM_FIELD, 1, 1, 1), "substituted bottom field 3\n");
}

TEST_F(Substitution, ConcatenatedFileOffsets) {
  sizes(352, 288, 1);
  // 352 * 288 = 101376 luma bytes and two chroma planes of 25344.
  const size_t picture = 152064;
  Bytes file(picture * 5);
  // The step of 40 tells pictures apart, and the remainder by 37 exposes an offset that is a few
  // bytes out. The largest value is 4 * 40 + 36 = 196, so nothing wraps.
  for (size_t k = 0; k < file.size(); k++) file[k] = (unsigned char)((k / picture) * 40 + k % 37);
  use_pattern("all.yuv");
  write_file(pattern, file);
  Big_Picture_Flag = 1;
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 3); }),
            "substituted frame 3\n");
  // Picture 3 starts at 456192, its U plane at 557568 and its V plane at 582912.
  const size_t start = 3 * picture, luma = 352 * 288, chroma = luma / 4;
  EXPECT_TRUE(std::equal(forward.plane[0].begin(), forward.plane[0].end(), file.begin() + start));
  EXPECT_TRUE(std::equal(forward.plane[1].begin(), forward.plane[1].end(), file.begin() + start + luma));
  EXPECT_TRUE(std::equal(forward.plane[2].begin(), forward.plane[2].end(),
                         file.begin() + start + luma + chroma));
}

TEST_F(Substitution, ConcatenatedPictureSizePerChromaFormat) {
  struct Case {
    int format;
    // 1536, 2048 and 3072 bytes per picture.
    size_t picture;
  } cases[] = {{1, 32 * 32 * 3 / 2}, {2, 32 * 32 * 2}, {3, 32 * 32 * 3}};
  for (const Case &c : cases) {
    sizes(32, 32, c.format);
    Bytes file(c.picture * 3);
    // Picture k is filled with k + 1, so frame 2 must read as 3. If format 2 were given the size
    // of format 1, frame 2 would be sought at 3072, inside picture 1, and read as 2.
    for (size_t k = 0; k < file.size(); k++) file[k] = (unsigned char)(k / c.picture + 1);
    use_pattern("all.yuv");
    write_file(pattern, file);
    Big_Picture_Flag = 1;
    qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 2); });
    EXPECT_EQ(forward.plane[0], Bytes(32 * 32, 3)) << c.format;
    EXPECT_EQ(forward.plane[2], Bytes(forward.plane[2].size(), 3)) << c.format;
  }
}

TEST_F(Substitution, Messages) {
  // No picture 9 is written, so each plane reports -1 for a file that can't be opened, as distinct
  // from a short count.
  const std::string base = (dir / "sub9").string();
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 9); }),
            "was able to read only -1 bytes of 1024 of file " + base + ".Y\n" +
                "was able to read only -1 bytes of 256 of file " + base + ".U\n" +
                "was able to read only -1 bytes of 256 of file " + base + ".V\n" +
                "substituted frame 9\n");
  // The copy went on with what the substitute buffer held.
  EXPECT_EQ(forward.plane[0][0], 4);

  write_picture(5);
  // Replaces the 256-byte U plane; Y and V stay whole and must cause no message.
  write_file(dir / "sub5.U", Bytes(100, 1));
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 5); }),
            "was able to read only 100 bytes of 256 of file " + (dir / "sub5.U").string() +
                "\nsubstituted frame 5\n");

  // With one file per plane, a negative number is reported but the reads are still tried. Only the
  // start is compared, as file names follow.
  EXPECT_TRUE(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, -1); })
                  .starts_with("ERROR: framenum (-1) is less than zero\nwas able to read only -1 bytes"));

  Big_Picture_Flag = 1;
  // Earlier reads copied into this buffer. The fresh 1 shows that a missing concatenated file,
  // unlike missing plane files, leads to no copy at all.
  forward.allocate(1);
  for (int c = 0; c < 3; c++) forward_reference_frame[c] = forward.p[c];
  use_pattern("missing.yuv");
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 1); }),
            "was unable to substitute frame\n");
  EXPECT_EQ(forward.plane[0][0], 1);  // left as decoded

  use_pattern("short.yuv");
  // One whole picture of 1536 bytes, then 1000 bytes of the next. Frame 1 gets a short Y plane
  // and, at the end of the file, 0 bytes for U and V, not -1.
  write_file(pattern, Bytes(1536 + 1000, 9));
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 1); }),
            "was able to read only 1000 bytes of 1024 of file " + pattern + "\n" +
                "was able to read only 0 bytes of 256 of file " + pattern + "\n" +
                "was able to read only 0 bytes of 256 of file " + pattern + "\n" +
                "substituted frame 1\n");
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, -1); }),
            "ERROR: framenum (-1) is less than zero\nwas unable to substitute frame\n");

  // Frame 0 starts at offset 0 whatever the picture size, so it is still read after the error. The
  // plane sizes in Store_Geometry are unchanged and the file covers them, hence no short-read
  // lines.
  chroma_format = 0;
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 0); }),
            "ERROR: chroma_format (0) not recognized\nsubstituted frame 0\n");

  Verbose_Flag = 0;
  // A valid format again, so that the silence comes from Verbose_Flag and not from a different
  // error path.
  chroma_format = 1;
  EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, 0); }), "");
}

TEST_F(Substitution, OverlongPatternEndsTheRun) {
  // With the directory in front, the name passes 270 characters. EXPECT_EXIT runs the call in a
  // child process, so the exit doesn't end the test program.
  use_pattern(std::string(250, 's') + "%d");
  EXPECT_EXIT(Read_Frame(pattern.c_str(), forward_reference_frame, 1), ::testing::ExitedWithCode(1),
              "file name too long");
}

// Without a %d both numbers lead to the same three files, while the message still gives the number
// asked for.
TEST_F(Substitution, PatternWithoutNumberReadsTheSameFiles) {
  use_pattern("fixed");
  const std::string base = pattern;
  write_file(base + ".Y", Bytes(1024, 77));
  write_file(base + ".U", Bytes(256, 78));
  write_file(base + ".V", Bytes(256, 79));
  for (int n : {2, 8}) {
    // Clears the first round's samples, so that the second round has to copy them again to pass.
    forward.allocate(1);
    for (int c = 0; c < 3; c++) forward_reference_frame[c] = forward.p[c];
    EXPECT_EQ(qtest::captured_stdout([&] { Read_Frame(pattern.c_str(), forward_reference_frame, n); }),
              "substituted frame " + std::to_string(n) + "\n");
    EXPECT_EQ(forward.plane[0][5], 77);
    EXPECT_EQ(forward.plane[2][5], 79);
  }
}

}  // namespace
