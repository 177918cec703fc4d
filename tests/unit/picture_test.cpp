// Picture decoding: frame-store rotation, display reordering and output,
// the slice loop on small hand-made bitstreams, and macroblock
// reconstruction on small frame stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "driver/global.h"
#include "idct/idct.h"
#include "picture/getpic.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Test helpers
// ---------------------------------------------------------------------------

unsigned char clip_table[1024];

// Clip points 384 entries into the table, so it can be indexed with negative values: Clip[-5]
// reads clip_table[379] and gives 0, Clip[300] reads clip_table[684] and gives 255. The 1024
// entries cover indices -384 to 639, and an index outside that range leaves the array.
void Build_Clip() {
  for (int i = -384; i < 640; i++)
    clip_table[i + 384] = static_cast<unsigned char>(i < 0 ? 0 : (i > 255 ? 255 : i));
  Clip = clip_table + 384;
}

// Writes a bitstream bit by bit; "0"/"1" strings ignore every other
// character so that codes can be spaced for reading.
class Bit_Writer {
 public:
  Bit_Writer &bits(const char *s) {
    for (; *s; s++)
      if (*s == '0' || *s == '1')
        bit(*s == '1');
    return *this;
  }
  // Appends the low n bits of v, most significant bit first, so value(5, 4) appends 0101. n must
  // not exceed 32, because a shift by the full width of an unsigned int or more is undefined.
  Bit_Writer &value(unsigned int v, int n) {
    for (int i = n - 1; i >= 0; i--)
      bit((v >> i) & 1);
    return *this;
  }
  // Pads with zero bits up to the next byte boundary and adds nothing when the writer already
  // stands on one.
  Bit_Writer &align() {
    while (count_ & 7)
      bit(false);
    return *this;
  }
  // Start codes begin on a byte boundary, hence the padding first. Only the low eight bits of code
  // are written after the 24-bit prefix: start_code(0x01) gives the bytes 00 00 01 01.
  Bit_Writer &start_code(unsigned int code) {
    align();
    return value(0x000001, 24).value(code & 0xFF, 8);
  }
  // Asking for the bytes also pads the stream, so bits appended afterwards begin in a new byte.
  // The reference points into the writer and must not be used after the writer is gone.
  const std::vector<unsigned char> &bytes() {
    align();
    return bytes_;
  }

 private:
  // A fresh zero byte is pushed whenever the count reaches a multiple of eight, so only one bits
  // need to be stored. With count_ at 10 the mask is 0x80 >> 2 = 0x20, the third bit of the second
  // byte.
  void bit(bool b) {
    if ((count_ & 7) == 0)
      bytes_.push_back(0);
    if (b)
      bytes_.back() |= static_cast<unsigned char>(0x80 >> (count_ & 7));
    count_++;
  }
  std::vector<unsigned char> bytes_;
  // Number of bits written so far. bytes_ holds exactly this number divided by eight, rounded up.
  long count_ = 0;
};

// MPEG-1 macroblock pieces.
// Slice start code for macroblock row `row` and a slice header with
// quantiser_scale_code 5 and no extra information.
void mpeg1_slice(Bit_Writer &w, int row) { w.start_code(0x01 + row).bits("00101 0"); }

// Six intra blocks with a zero DC differential and nothing else.
void zero_intra_blocks(Bit_Writer &w) {
  // The layout is the 4:2:0 one, four luminance and two chrominance blocks. Zero differentials
  // leave the DC predictors where the slice start set them, so such a macroblock decodes to 128 in
  // all three planes, the value the slice tests look for.
  for (int i = 0; i < 4; i++)
    w.bits("100 10");  // luma dc size 0, end of block
  for (int i = 0; i < 2; i++)
    w.bits("00 10");  // chroma dc size 0, end of block
}

void i_intra_mb(Bit_Writer &w, const char *increment) {
  w.bits(increment).bits("1");  // macroblock_type (I): Intra
  zero_intra_blocks(w);
}

void p_intra_mb(Bit_Writer &w, const char *increment) {
  w.bits(increment).bits("00011");  // macroblock_type (P): Intra
  zero_intra_blocks(w);
}

// Three sample planes and the addresses handed to the decoder. Copying a set copies the samples,
// but ptr in the copy still points at the planes of the source, so it has to be set again before
// the decoder writes through it.
struct Plane_Set {
  std::vector<unsigned char> plane[3];
  unsigned char *ptr[3] = {nullptr, nullptr, nullptr};
};

class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Build_Clip();
    Initialize_Fast_IDCT();
    Initialize_Reference_IDCT();
    // ld selects the layer the decoder works on. Tests with two layers check that it is back at
    // base after each call.
    ld = &base;
    base.scalable_mode = enhan.scalable_mode = 0;
    base.mpeg2_syntax_flag = enhan.mpeg2_syntax_flag = 0;
    base.spatial_extension_present = 0;
    base.q_scale_type = 0;
    base.alternate_scan = 0;
    base.priority_breakpoint = 0;
    for (int i = 0; i < 64; i++) {
      base.intra_quantizer_matrix[i] = base.chroma_intra_quantizer_matrix[i] =
          default_intra_quantizer_matrix[i];
      // A flat matrix of 16 gives every non-intra coefficient the same weight, which keeps
      // expected values easy to work out by hand.
      base.non_intra_quantizer_matrix[i] = base.chroma_non_intra_quantizer_matrix[i] = 16;
    }
    Two_Streams = 0;
    Ersatz_Flag = 0;
    Reference_IDCT_Flag = 0;
    Quiet_Flag = 1;
    Trace_Flag = 0;
    Verbose_Flag = 0;
    Second_Field = 0;
    Fault_Flag = 0;
    picture_coding_type = PCT_I;
    picture_structure = PS_FRAME;
    frame_pred_frame_dct = 1;
    concealment_motion_vectors = 0;
    intra_dc_precision = 0;
    intra_vlc_format = 0;
    progressive_sequence = 1;
    progressive_frame = 1;
    forward_f_code = backward_f_code = 1;
    full_pel_forward_vector = full_pel_backward_vector = 0;
    spatial_temporal_weight_code_table_index = 0;
    Frame_Store_Flag = 0;
    Output_Type = 9;
    // With all bits set, every block goes through the whole reconstruction. Tests that fill the
    // coefficient blocks by hand rely on this, since no coded block pattern was parsed for them.
    Coded_Block_Mask = ~0u;
    Set_Geometry(2, 2, 1);
  }

  // Undoes what could leak into the next test. Open streams are closed before their directory is
  // removed.
  void TearDown() override {
    if (base.input_file) {
      std::fclose(base.input_file);
      base.input_file = nullptr;
    }
    if (enhan.input_file) {
      std::fclose(enhan.input_file);
      enhan.input_file = nullptr;
    }
    // The stores are members of the fixture and disappear with it, so the globals must not keep
    // pointing into them.
    for (int cc = 0; cc < 3; cc++)
      forward_reference_frame[cc] = backward_reference_frame[cc] = auxframe[cc] =
          current_frame[cc] = nullptr;
    ld = &base;
    Two_Streams = 0;
    base.scalable_mode = enhan.scalable_mode = 0;
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  // Frame of mbw x mbh macroblocks in the given chroma format; the three
  // stores are filled with 11 (forward), 22 (backward) and 33 (aux).
  void Set_Geometry(int mbw, int mbh, int cf) {
    // Sets all size globals from one macroblock count, so they cannot disagree. For example (2, 2,
    // 1) gives 32 x 32 luminance, 16 x 16 chrominance and 6 blocks, while (3, 4, 2) gives 48 x 64,
    // 24 x 64 and 8 blocks.
    mb_width = mbw;
    mb_height = mbh;
    Coded_Picture_Width = 16 * mbw;
    Coded_Picture_Height = 16 * mbh;
    chroma_format = cf;
    Chroma_Width = cf == 3 ? Coded_Picture_Width : Coded_Picture_Width / 2;
    Chroma_Height = cf == 1 ? Coded_Picture_Height / 2 : Coded_Picture_Height;
    block_count = cf == 1 ? 6 : cf == 2 ? 8 : 12;
    horizontal_size = Coded_Picture_Width;
    vertical_size = Coded_Picture_Height;
    // The planes take their sizes from the globals set above, so allocation has to come after
    // them.
    Allocate(fwd_, 11);
    Allocate(bwd_, 22);
    Allocate(aux_, 33);
    for (int cc = 0; cc < 3; cc++) {
      // Allocation can move the planes, so every global pointer is set again. current_frame starts
      // on the backward store, the same relation that Update_Picture_Buffers leaves after a
      // reference frame picture.
      forward_reference_frame[cc] = fwd_.ptr[cc];
      backward_reference_frame[cc] = bwd_.ptr[cc];
      auxframe[cc] = aux_.ptr[cc];
      current_frame[cc] = bwd_.ptr[cc];
    }
  }

  void Allocate(Plane_Set &s, unsigned char fill) {
    for (int cc = 0; cc < 3; cc++) {
      size_t size = cc == 0 ? size_t(Coded_Picture_Width) * Coded_Picture_Height
                            : size_t(Chroma_Width) * Chroma_Height;
      s.plane[cc].assign(size, fill);
      s.ptr[cc] = s.plane[cc].data();
    }
  }

  // Creates the directory on first use and returns the same one for the rest of the test. mkdtemp
  // writes the final name into its argument, which is why templ is an array and not a pointer to a
  // literal. If creation fails, the test is marked as failed and the returned string is empty.
  const std::string &Dir() {
    if (dir_.empty()) {
      char templ[] = "/tmp/picture_test.XXXXXX";
      char *d = mkdtemp(templ);
      if (d == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
      else
        dir_ = d;
    }
    return dir_;
  }

  // Makes `w` the base layer's input.
  void Open_Base(Bit_Writer &w) { Open_Layer(&base, w, "base.bits"); }
  void Open_Enhancement(Bit_Writer &w) { Open_Layer(&enhan, w, "enhan.bits"); }

  // Writes the stream to a file and opens it again for reading, as the decoder reads its input
  // from a file. A failed ASSERT leaves just this function, not the calling test.
  void Open_Layer(Layer_State *layer, Bit_Writer &w, const char *name) {
    std::string path = Dir() + "/" + name;
    const auto &data = w.bytes();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    // Tests that loop over several streams open the same layer repeatedly, so the previous file is
    // closed first.
    if (layer->input_file)
      std::fclose(layer->input_file);
    layer->input_file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(layer->input_file, nullptr);
    // Initialize_Buffer takes no argument and works on the layer ld points to, so ld is switched
    // for the call and then put back. This way opening the enhancement layer leaves the base layer
    // selected.
    Layer_State *saved = ld;
    ld = layer;
    System_Stream_Flag = 0;
    Initialize_Buffer();
    ld = saved;
  }

  // Value every sample of macroblock `mba` of plane cc has in store s, or
  // -1 when the samples differ.
  int Macroblock_Value(const Plane_Set &s, int cc, int mba) {
    // mba counts in raster order. In a picture two macroblocks wide, address 3 starts at (16, 16)
    // in luminance and at (8, 8) in 4:2:0 chrominance. The first sample is the reference for all
    // others, and -1 cannot be mistaken for a sample value.
    int w = cc == 0 ? Coded_Picture_Width : Chroma_Width;
    int mw = cc == 0 ? 16 : (chroma_format == 3 ? 16 : 8);
    int mh = cc == 0 ? 16 : (chroma_format == 1 ? 8 : 16);
    int x0 = (mba % mb_width) * mw, y0 = (mba / mb_width) * mh;
    int v = s.plane[cc][size_t(y0) * w + x0];
    for (int y = 0; y < mh; y++)
      for (int x = 0; x < mw; x++)
        if (s.plane[cc][size_t(y0 + y) * w + x0 + x] != v)
          return -1;
    return v;
  }

  // Luma and both chroma planes of every macroblock of store s.
  std::vector<int> Macroblock_Values(const Plane_Set &s) {
    // The result is in address order, so in a 2 x 2 picture {128, 50, 50, 128} means top left, top
    // right, bottom left, bottom right. An entry is -2 when the planes disagree and -1 when all
    // three planes are uneven.
    std::vector<int> v;
    for (int mba = 0; mba < mb_width * mb_height; mba++) {
      int y = Macroblock_Value(s, 0, mba);
      int u = Macroblock_Value(s, 1, mba);
      int r = Macroblock_Value(s, 2, mba);
      v.push_back(y == u && u == r ? y : -2);
    }
    return v;
  }

  // A file that cannot be opened yields an empty string and no error; Y_Value turns that into -1.
  std::string Read_File(const std::string &name) {
    std::ifstream f(Dir() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  bool File_Exists(const std::string &name) { return fs::exists(Dir() + "/" + name); }

  // Counts names that begin with "o", as the output pattern of ReorderTest produces them. The
  // input files base.bits and enhan.bits are therefore left out.
  size_t File_Count() {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(Dir()))
      if (e.path().filename().string().rfind("o", 0) == 0)
        n++;
    return n;
  }

  // These sets own the samples. Their names give the role they start in: after a rotation the
  // global backward pointer refers to fwd_, which is what the rotation tests compare.
  Plane_Set fwd_, bwd_, aux_;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Frame stores
// ---------------------------------------------------------------------------

TEST_F(PictureTest, ReferencePicturesRotateTheStores) {
  unsigned char *old_fwd[3], *old_bwd[3];
  for (int cc = 0; cc < 3; cc++) {
    old_fwd[cc] = forward_reference_frame[cc];
    old_bwd[cc] = backward_reference_frame[cc];
  }
  // The three types run one after another on the same stores without a reset, so each pass starts
  // from the rotation of the pass before.
  for (int type : {PCT_I, PCT_P, PCT_D}) {
    SCOPED_TRACE(type);
    picture_coding_type = type;
    Update_Picture_Buffers();
    for (int cc = 0; cc < 3; cc++) {
      // the newest reference becomes the forward one; its old store is reused
      EXPECT_EQ(forward_reference_frame[cc], old_bwd[cc]);
      EXPECT_EQ(backward_reference_frame[cc], old_fwd[cc]);
      EXPECT_EQ(current_frame[cc], old_fwd[cc]);
      std::swap(old_fwd[cc], old_bwd[cc]);
    }
  }
}

TEST_F(PictureTest, SecondFieldOfAReferenceFrameKeepsItsStore) {
  picture_coding_type = PCT_P;
  picture_structure = PS_TOP_FIELD;
  Update_Picture_Buffers();
  // Taken after the first field has rotated the stores, so bwd0 is the store that the frame is
  // being decoded into.
  unsigned char *fwd0 = forward_reference_frame[0], *bwd0 = backward_reference_frame[0];
  Second_Field = 1;
  picture_structure = PS_BOTTOM_FIELD;
  Update_Picture_Buffers();
  EXPECT_EQ(forward_reference_frame[0], fwd0);
  EXPECT_EQ(backward_reference_frame[0], bwd0);
  EXPECT_EQ(current_frame[0], bwd0 + Coded_Picture_Width);
}

TEST_F(PictureTest, BPicturesGoToTheAuxStoreWithoutRotation) {
  picture_coding_type = PCT_B;
  for (int structure : {PS_FRAME, PS_TOP_FIELD, PS_BOTTOM_FIELD}) {
    picture_structure = structure;
    Update_Picture_Buffers();
    for (int cc = 0; cc < 3; cc++) {
      EXPECT_EQ(forward_reference_frame[cc], fwd_.ptr[cc]);
      EXPECT_EQ(backward_reference_frame[cc], bwd_.ptr[cc]);
    }
    // 1 for a bottom field and 0 otherwise. The offset is applied to the start of the aux store
    // each time, so it does not build up over the passes.
    int line = structure == PS_BOTTOM_FIELD;
    EXPECT_EQ(current_frame[0], aux_.ptr[0] + line * Coded_Picture_Width);
    EXPECT_EQ(current_frame[1], aux_.ptr[1] + line * Chroma_Width);
    EXPECT_EQ(current_frame[2], aux_.ptr[2] + line * Chroma_Width);
  }
}

// ---------------------------------------------------------------------------
// Display reordering and output
// ---------------------------------------------------------------------------

class ReorderTest : public PictureTest {
 protected:
  // With uniform stores one byte tells which store a file came from: 11 is forward, 22 backward
  // and 33 aux. These tests call the output functions without decoding, so the stores neither
  // rotate nor change.
  void SetUp() override {
    PictureTest::SetUp();
    Set_Geometry(1, 1, 1);
    Output_Type = 0;
    // %d receives the frame number and %c the kind of file: f for a whole frame, a and b for the
    // two fields. The string is a member so that its characters outlive SetUp.
    pattern_ = Dir() + "/o%d%c";
    Output_Picture_Filename = pattern_.c_str();
    // Numbers are matched against the first argument of frame_reorder, and the file name carries
    // that number less one: target 3 produces o2f.
    const int targets[6] = {1, 3, 5, 7, 9, 20};
    std::memcpy(targetframe, targets, sizeof targets);
    nframes = 20;
  }
  void TearDown() override {
    Output_Type = 9;
    PictureTest::TearDown();
  }
  // First byte of a written luminance file, or -1 when it does not exist.
  int Y_Value(const std::string &name) {
    // An f file must hold the full 16 x 16 = 256 luminance samples, an a or b file one field of
    // 128. The empty check comes first, so a missing file gives -1 and no size failure.
    std::string data = Read_File(name + ".Y");
    if (data.empty())
      return -1;
    EXPECT_EQ(data.size(), size_t(Coded_Picture_Width * Coded_Picture_Height) /
                               (name.back() == 'f' ? 1 : 2));
    return static_cast<unsigned char>(data[0]);
  }
  std::string pattern_;
};

TEST_F(ReorderTest, FirstPictureOfASequenceWritesNothing) {
  picture_coding_type = PCT_I;
  frame_reorder(1, 0);  // a target, but the first picture of its sequence
  EXPECT_EQ(File_Count(), 0u);
}

TEST_F(ReorderTest, TargetBPictureWritesItself) {
  frame_reorder(0, 0);
  picture_coding_type = PCT_B;
  frame_reorder(4, 4);  // not a target
  EXPECT_EQ(File_Count(), 0u);
  frame_reorder(3, 3);
  // 33 is the fill of the aux store, which shows that the B picture itself was written and not one
  // of the references.
  EXPECT_EQ(Y_Value("o2f"), 33);
  EXPECT_EQ(File_Count(), 3u);  // .Y .U .V
}

TEST_F(ReorderTest, TargetReferencePictureWritesThePreviousReference) {
  // With the sequence flag off, the flag of the individual frame decides between one frame file
  // and two field files.
  progressive_sequence = 0;
  progressive_frame = 0;  // the first reference is interlaced
  picture_coding_type = PCT_I;
  frame_reorder(0, 0);

  // A progressive P frame arrives at a target: the interlaced reference
  // before it is written as two field files.
  picture_coding_type = PCT_P;
  progressive_frame = 1;
  frame_reorder(5, 5);
  // 11 is the fill of the forward store. When a new reference arrives, the reference before it is
  // the forward one and is next in display order.
  EXPECT_EQ(Y_Value("o4a"), 11);
  EXPECT_EQ(Y_Value("o4b"), 11);
  EXPECT_FALSE(File_Exists("o4f.Y"));
  EXPECT_EQ(progressive_frame, 1);  // restored after the write

  // Next target: the progressive frame is written as one frame file, even
  // though the picture just decoded is interlaced.
  progressive_frame = 0;
  frame_reorder(7, 7);
  EXPECT_EQ(Y_Value("o6f"), 11);
  EXPECT_EQ(progressive_frame, 0);

  // A non-target reference still moves the bookkeeping on.
  progressive_frame = 1;
  // 8 is not a target, so nothing is written, but the flag of this progressive frame is
  // remembered. That is why the call for 9 produces o8f and not the pair o8a and o8b.
  frame_reorder(8, 8);
  EXPECT_FALSE(File_Exists("o7f.Y"));
  progressive_frame = 0;
  frame_reorder(9, 9);
  EXPECT_EQ(Y_Value("o8f"), 11);
}

TEST_F(ReorderTest, FieldPairWritesOnlyAtItsSecondField) {
  frame_reorder(0, 0);
  picture_coding_type = PCT_B;
  picture_structure = PS_TOP_FIELD;
  Second_Field = 0;
  // Both fields carry the same frame numbers. The target matches at the first one already, but the
  // frame is still incomplete there.
  frame_reorder(3, 3);
  EXPECT_EQ(File_Count(), 0u);
  picture_structure = PS_BOTTOM_FIELD;
  Second_Field = 1;
  frame_reorder(3, 3);
  EXPECT_EQ(Y_Value("o2f"), 33);
}

TEST_F(ReorderTest, LastFrameOfSequenceIsTheNewestReference) {
  // 12 is not among the targets, so the last frame is written whatever the list says. The newest
  // reference lies in the backward store, whose fill is 22.
  Output_Last_Frame_of_Sequence(12);
  EXPECT_EQ(Y_Value("o11f"), 22);
}

TEST_F(ReorderTest, LastFrameAfterAFirstFieldIsNotStored) {
  // Set to 1, it says that a second field is still due, so the frame in the store is incomplete.
  Second_Field = 1;
  testing::internal::CaptureStdout();
  Output_Last_Frame_of_Sequence(12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "last frame incomplete, not stored\n");
  EXPECT_EQ(File_Count(), 0u);
}

// A picture without slices: the picture start code of the next picture.
Bit_Writer Empty_Picture() {
  Bit_Writer w;
  // Decoding finds a start code that is no slice and ends at once, so the tests can watch the
  // buffer handling of Decode_Picture alone. The sequence end code closes the stream.
  w.start_code(0x00).value(0, 32).start_code(0xB7);
  return w;
}

TEST_F(PictureTest, FramePictureWhereASecondFieldWasDue) {
  Bit_Writer w = Empty_Picture();
  Open_Base(w);
  picture_coding_type = PCT_P;
  picture_structure = PS_FRAME;
  // Pretends that a first field came before. The mismatch with the frame picture is reported even
  // though the fixture has Quiet_Flag set.
  Second_Field = 1;
  testing::internal::CaptureStdout();
  Decode_Picture(3, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "odd number of field pictures\n");
  EXPECT_EQ(Second_Field, 0);
  // decoded into a freshly rotated store
  EXPECT_EQ(current_frame[0], fwd_.ptr[0]);
  EXPECT_EQ(forward_reference_frame[0], bwd_.ptr[0]);
}

TEST_F(PictureTest, FieldPairTogglesSecondFieldAndSharesAStore) {
  Bit_Writer w = Empty_Picture();
  Open_Base(w);
  picture_coding_type = PCT_I;
  picture_structure = PS_TOP_FIELD;
  Decode_Picture(0, 0);
  // The first field leaves the flag set for its partner, and the second field clears it again.
  // Only the first call rotates the stores, so both fields end up in fwd_, one line apart.
  EXPECT_EQ(Second_Field, 1);
  EXPECT_EQ(current_frame[0], fwd_.ptr[0]);
  picture_structure = PS_BOTTOM_FIELD;
  Decode_Picture(0, 0);
  EXPECT_EQ(Second_Field, 0);
  EXPECT_EQ(current_frame[0], fwd_.ptr[0] + Coded_Picture_Width);
  EXPECT_EQ(backward_reference_frame[0], fwd_.ptr[0]);
}

// ---------------------------------------------------------------------------
// Reconstruction
// ---------------------------------------------------------------------------

struct Saturate_Case {
  const char *name;
  std::vector<std::pair<int, int>> in;   // (position, value)
  // Positions not listed here are expected to keep their input value.
  std::vector<std::pair<int, int>> out;  // expected (position, value)
};

TEST(SaturateTest, LimitsAndMismatchControl) {
  // Mismatch control looks at the sum of all 64 coefficients: an odd sum changes nothing, an even
  // sum flips the lowest bit of coefficient 63. So 1 and -3 sum to -2 and turn -3 into -4. In the
  // last case 2047 + 1 is even and sets coefficient 63 to 1; summing before limiting would give
  // 3001, which is odd, and leave it at 0.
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
  // A ystep of 2 means that the block covers every other frame line, as blocks of a field do.
  int cc, x0, y0, ystep;  // first sample and line step, in frame lines
};

Block_Place Expected_Place(int comp, int bx, int by, int cf, int structure, int dct_type) {
  const bool field_picture = structure != PS_FRAME;
  const int parity = structure == PS_BOTTOM_FIELD;
  if (comp < 4) {
    int x0 = bx + 8 * (comp & 1);
    if (field_picture)  // field lines by + 8*(comp/2) + k of the field
      return {0, x0, 2 * (by + 8 * (comp / 2)) + parity, 2};
    if (dct_type)  // blocks 0,1 top-field lines, 2,3 bottom-field lines
      return {0, x0, by + comp / 2, 2};
    return {0, x0, by + 8 * (comp / 2), 1};
  }
  // Even block numbers are Cb and odd ones Cr.
  int cc = 1 + (comp & 1);
  int cx = cf == 3 ? bx : bx / 2;
  int cy = cf == 1 ? by / 2 : by;
  // The pairs run down the left column first and then down the right one, which exists only in
  // 4:4:4. Block 9 has pair 2, so lower is 0 and right is 1: the upper right Cr block.
  int pair = (comp - 4) / 2;  // 0..3: which Cb/Cr pair
  int lower = cf == 1 ? 0 : (pair & 1);
  int right = cf == 3 ? (pair >> 1) : 0;
  int x0 = cx + 8 * right;
  if (field_picture)
    return {cc, x0, 2 * (cy + 8 * lower) + parity, 2};
  // In 4:2:0 a macroblock has a single block per chrominance plane, so there is nothing to split
  // by field, and dct_type affects luminance alone.
  if (dct_type && cf != 1)
    return {cc, x0, cy + lower, 2};
  return {cc, x0, cy + 8 * lower, 1};
}

struct Add_Case {
  int cf, structure, dct_type;
};

TEST_F(PictureTest, AddBlockPlacesEveryBlock) {
  // Every chroma format is combined with both DCT types in frame pictures and with each field
  // parity. Field pictures appear with dct_type 0 only, since all their lines belong to one field
  // anyway.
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
    // Cleared to 0, a value that none of the blocks below produces, so a stray write anywhere in a
    // plane shows up in the final comparison.
    for (int cc = 0; cc < 3; cc++)
      std::fill(bwd_.plane[cc].begin(), bwd_.plane[cc].end(), 0);
    picture_structure = c.structure;
    picture_coding_type = PCT_I;
    Second_Field = 0;
    // current_frame as the picture set-up leaves it
    for (int cc = 0; cc < 3; cc++)
      current_frame[cc] =
          bwd_.ptr[cc] + (c.structure == PS_BOTTOM_FIELD ? (cc ? Chroma_Width : Coded_Picture_Width) : 0);
    const int bx = 16, by = 16;  // macroblock (1, 1) of the frame or of the field
    for (int comp = 0; comp < block_count; comp++) {
      // Each block gets its own level, and position 9, which is row 1 and column 1, stands out by
      // 40. Block 0 becomes 129 with one sample of 169. A swapped or shifted block therefore
      // cannot pass, and the highest value, 180, stays clear of clipping.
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
      int w = p.cc == 0 ? Coded_Picture_Width : Chroma_Width;
      for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++) {
          size_t at = size_t(p.y0 + r * p.ystep) * w + p.x0 + k;
          // Stops the test before an expected position outside the plane is used as an index
          // below.
          ASSERT_LT(at, expected[p.cc].size());
          // Also checks the expectation itself: the expected blocks of a macroblock must not share
          // samples.
          EXPECT_EQ(expected[p.cc][at], 0) << "blocks overlap at comp " << comp;
          expected[p.cc][at] = static_cast<unsigned char>(128 + comp + 1 + (r == 1 && k == 1 ? 40 : 0));
        }
    }
    for (int cc = 0; cc < 3; cc++)
      EXPECT_EQ(bwd_.plane[cc], expected[cc]) << "plane " << cc;
  }
}

TEST_F(PictureTest, AddBlockAddsToThePredictionWithClipping) {
  Set_Geometry(1, 1, 1);
  std::fill(bwd_.plane[0].begin(), bwd_.plane[0].end(), 200);
  short *b = base.coefficient_blocks[0];
  for (int i = 0; i < 64; i++)
    b[i] = 0;
  b[0] = 100;   // clips at 255
  b[1] = -256;  // clips at 0
  b[2] = -7;
  // The last argument of 1 adds the block to the samples already present; the placement test
  // passes 0 to store it as an intra block. Here 200 + 100 = 300 becomes 255, 200 - 256 = -56
  // becomes 0, and 200 - 7 gives 193.
  Add_Block(0, 0, 0, 0, 1);
  EXPECT_EQ(bwd_.plane[0][0], 255);
  EXPECT_EQ(bwd_.plane[0][1], 0);
  EXPECT_EQ(bwd_.plane[0][2], 193);
  EXPECT_EQ(bwd_.plane[0][3], 200);
}

TEST_F(PictureTest, IntraZeroBlocksGiveMidLevel) {
  for (int mpeg2 : {0, 1})
    for (int reference : {0, 1}) {
      SCOPED_TRACE("mpeg2 " + std::to_string(mpeg2) + " reference idct " + std::to_string(reference));
      // Refills the stores in each round. Otherwise the 128 left by the previous combination would
      // satisfy the check even if nothing were written.
      Set_Geometry(2, 2, 1);
      base.mpeg2_syntax_flag = mpeg2;
      Reference_IDCT_Flag = reference;
      for (int comp = 0; comp < 6; comp++)
        Clear_Block(comp);
      int PMV[2][2][2] = {}, mvfs[2][2] = {}, dmv[2] = {};
      // Address 3 is the bottom right macroblock, so the other three must keep the backward fill
      // of 22. With MPEG-2 syntax, mismatch control puts a 1 into coefficient 63 of an all-zero
      // block, and the samples must still round to 128.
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
      // The fixed seed gives every combination the same samples, so a failure can be repeated.
      std::mt19937 rng(7);
      for (int cc = 0; cc < 3; cc++)
        for (auto &v : bwd_.plane[cc])
          v = static_cast<unsigned char>(rng());
      // Only the planes of this copy are compared; its ptr still refers to bwd_.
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
    // The highest of the block_count bits belongs to block 0. The constant is cut to the number of
    // blocks: in 4:2:0 it leaves 011100, so blocks 1, 2 and 3 are coded. Each format gets a
    // mixture of coded and uncoded blocks.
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

    // Puts the prediction back for the second run. The pointers are set again so that they
    // certainly refer to the planes of bwd_ after the assignment.
    bwd_ = start;
    for (int cc = 0; cc < 3; cc++)
      current_frame[cc] = bwd_.ptr[cc] = bwd_.plane[cc].data();
    // The first run transformed the coefficients in place, so the second run needs them loaded
    // afresh.
    std::memcpy(base.coefficient_blocks, blocks, sizeof blocks);
    Coded_Block_Mask = pattern;
    motion_compensation(1, MBTYPE_PATTERN, 0, PMV, mvfs, dmv, 0, 0);
    // The mask holds for one macroblock. Were it left in place, the next macroblock could lose
    // blocks that it does code.
    EXPECT_EQ(Coded_Block_Mask, ~0u);  // consumed
    for (int cc = 0; cc < 3; cc++)
      EXPECT_EQ(bwd_.plane[cc], full.plane[cc]);
  }
}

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
    int w = cc ? Chroma_Width : Coded_Picture_Width;
    int h = cc ? Chroma_Height : Coded_Picture_Height;
    for (int y = 0; y < h; y++)
      EXPECT_EQ(bwd_.plane[cc][size_t(y) * w], y % 2 ? 128 : 0) << "plane " << cc << " line " << y;
  }
}

// ---------------------------------------------------------------------------
// Slices on hand-made MPEG-1 bitstreams (2 x 2 macroblocks)
// ---------------------------------------------------------------------------

class SliceTest : public PictureTest {
 protected:
  // Three values tell the fate of a macroblock in the tests below: 128 was decoded as intra, 50
  // was skipped and copied from the forward reference, and 7 was never written.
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
    testing::internal::CaptureStdout();
    picture_data(1);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(SliceTest, IncrementOfThreeSkipsTwoMacroblocks) {
  Bit_Writer w;
  mpeg1_slice(w, 0);
  p_intra_mb(w, "1");
  p_intra_mb(w, "010");  // increment 3
  w.start_code(0xB7);
  // Messages are switched on so that the empty output proves a normal end and not a suppressed
  // complaint.
  Quiet_Flag = 0;
  EXPECT_EQ(Decode(w), "");  // ends at its last macroblock without a message
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 50, 50, 128}));
}

TEST_F(SliceTest, FirstIncrementAboveOneStartsThere) {
  Bit_Writer w;
  mpeg1_slice(w, 0);
  p_intra_mb(w, "0011");  // increment 4: macroblock 3, nothing skipped
  w.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode(w), "");
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 7, 128}));
}

TEST_F(SliceTest, IncrementPastTheLimitEndsThePicture) {
  Bit_Writer w;
  mpeg1_slice(w, 0);
  p_intra_mb(w, "1");
  // From address 0 this leads to 33, far beyond the four macroblocks. The remaining macroblocks 1
  // to 3 are filled as skipped, and then the picture ends.
  p_intra_mb(w, "00000011000");  // increment 33
  mpeg1_slice(w, 1);             // never reached
  p_intra_mb(w, "1");
  w.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode(w), "");
  // Had the second slice been decoded, macroblock 2 would hold 128 instead of 50.
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 50, 50, 50}));
}

TEST_F(SliceTest, PrematureEndOfPicture) {
  for (int quiet : {0, 1}) {
    SCOPED_TRACE(quiet);
    // The store is shared by both passes, so the marks of the first pass are wiped before the
    // second.
    for (auto &p : bwd_.plane)
      std::fill(p.begin(), p.end(), 7);
    Bit_Writer w;
    mpeg1_slice(w, 0);
    i_intra_mb(w, "1");
    i_intra_mb(w, "1");
    w.start_code(0x00).value(0, 32);  // the next picture
    picture_coding_type = PCT_I;
    Quiet_Flag = quiet;
    EXPECT_EQ(Decode(w), quiet ? "" : "start_of_slice(): Premature end of picture\n");
    // The samples are the same in both passes: Quiet_Flag mutes the message and does not change
    // the decoding.
    EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 128, 7, 7}));
  }
}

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

TEST_F(SliceTest, DamagedMacroblockResynchronisesAtTheNextSlice) {
  struct Damage {
    const char *name;
    // Follows one good macroblock in the slice. The leading 1 is a valid address increment, so the
    // damage strikes inside macroblock 1.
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
    // The fault must be cleared by the time decoding resumes, or the good second slice would be
    // lost as well.
    EXPECT_EQ(Fault_Flag, 0);
    // Macroblock 1 keeps 7: it is neither stored in part nor replaced by a copy from the
    // reference.
    EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 7, 128, 128}));
  }
}

TEST_F(SliceTest, SliceBelowThePictureEndsIt) {
  Bit_Writer w;
  // The slice would begin at address 2 * 2 = 4, the first one past the end of the picture.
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
  // Changes the syntax only; the stores keep their 32 lines. Above 2800 lines a slice header
  // carries three more bits of row number, here 001, which add 128 to the row from the start code.
  vertical_size = 2801;  // slices carry slice_vertical_position_extension
  Bit_Writer w;
  w.start_code(0x01).bits("001 00101 0");  // row 128
  p_intra_mb(w, "1");
  w.start_code(0xB7);
  EXPECT_EQ(Decode(w), "");
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 7, 7}));
}

TEST_F(SliceTest, FieldPictureStopsAtHalfTheMacroblocks) {
  // 2 x 3 macroblocks: a field holds one whole macroblock row; a second row
  // of the field would lie past the end of the store.
  Set_Geometry(2, 3, 1);
  for (auto &p : bwd_.plane)
    std::fill(p.begin(), p.end(), 7);
  picture_structure = PS_BOTTOM_FIELD;
  picture_coding_type = PCT_I;
  // The slice loop is called directly, without Update_Picture_Buffers, so the start of the bottom
  // field is set by hand.
  for (int cc = 0; cc < 3; cc++)
    current_frame[cc] = bwd_.ptr[cc] + (cc ? Chroma_Width : Coded_Picture_Width);
  Bit_Writer w;
  mpeg1_slice(w, 0);
  i_intra_mb(w, "1");
  i_intra_mb(w, "1");
  i_intra_mb(w, "1");  // would be field row 1
  w.start_code(0xB7);
  EXPECT_EQ(Decode(w), "");
  for (int y = 0; y < Coded_Picture_Height; y++)
    for (int x : {0, 16})
      EXPECT_EQ(bwd_.plane[0][size_t(y) * Coded_Picture_Width + x], (y % 2 && y < 32) ? 128 : 7)
          << "line " << y << " column " << x;
}

TEST_F(SliceTest, ZeroWidthPictureDecodesNothing) {
  // Leaves every plane empty, so there is no sample that the slice could be written to.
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
    // The non-zero fill stands for a refinement left over from an earlier macroblock and makes
    // visible whether a call clears it or leaves it.
    for (int comp = 0; comp < 12; comp++)
      for (int i = 0; i < 64; i++)
        enhan.coefficient_blocks[comp][i] = 5;
  }
  bool Enhancement_Blocks_Clear() {
    for (int comp = 0; comp < block_count; comp++)
      for (int i = 0; i < 64; i++)
        if (enhan.coefficient_blocks[comp][i])
          return false;
    return true;
  }
};

TEST_F(SNRTest, InvalidEnhancementTypeActsAsSkippedAndKeepsTheFault) {
  Bit_Writer e;
  e.bits("000 11111111");  // no SNR macroblock_type starts with 000
  Open_Enhancement(e);
  // The caller keeps the enhancement layer's address and increment between macroblocks. An
  // increment of 1 says that the current macroblock is present in the enhancement stream; a larger
  // one says that it is skipped.
  int SNRMBA = 0, SNRMBAinc = 1, dct_type = 0;
  Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, 0, 4, &dct_type);
  EXPECT_EQ(Fault_Flag, 1);
  EXPECT_TRUE(Enhancement_Blocks_Clear());
  EXPECT_EQ(ld, &base);
}

TEST_F(SNRTest, SkippedEnhancementMacroblockClearsTheRefinement) {
  Bit_Writer e;
  e.bits("1111 1111");
  Open_Enhancement(e);
  int SNRMBA = 0, SNRMBAinc = 2, dct_type = 1;
  Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, 0, 4, &dct_type);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_TRUE(Enhancement_Blocks_Clear());
  // A skipped macroblock carries no dct_type of its own, so the value from the base layer must
  // survive.
  EXPECT_EQ(dct_type, 1);
  EXPECT_EQ(ld, &base);
}

TEST_F(SNRTest, StopsWithAMessageAndKeepsTheLastRefinement) {
  struct Stop {
    const char *name;
    // In the first case the enhancement layer stands at address 1 while the base is at 0. In the
    // second, address 4 has reached the limit of 4 passed to the call.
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
    // Declared outside the inner loop, so the second call starts from the state that the first one
    // left and must stop in the same way, this time silently.
    int SNRMBA = c.SNRMBA, SNRMBAinc = c.SNRMBAinc, dct_type = 0;
    for (int quiet : {0, 1}) {
      Quiet_Flag = quiet;
      testing::internal::CaptureStdout();
      Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, c.MBA, 4, &dct_type);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), quiet ? "" : c.message);
    }
    // Stopping for lack of synchronisation leaves the blocks alone, unlike a skipped macroblock,
    // which clears them.
    EXPECT_FALSE(Enhancement_Blocks_Clear());
    EXPECT_EQ(ld, &base);
  }
}

TEST_F(SNRTest, MissingEnhancementSliceIsReported) {
  Bit_Writer e;
  e.start_code(0xB7);
  Open_Enhancement(e);
  // With an increment of 0 the function has to look for further macroblocks itself, and finds the
  // sequence end code where a slice was due.
  int SNRMBA = 0, SNRMBAinc = 0, dct_type = 0;
  Quiet_Flag = 0;
  testing::internal::CaptureStdout();
  Decode_SNR_Macroblock(&SNRMBA, &SNRMBAinc, 0, 4, &dct_type);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SNR: Premature end of picture\n");
  EXPECT_EQ(ld, &base);
}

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
  // Has to run before the reconstruction, which adds the enhancement coefficients to the base
  // ones. The 5s from SetUp would otherwise change the result.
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

// MPEG-2 intra macroblock of an I picture with zero DC differentials.
void mpeg2_zero_intra_mb(Bit_Writer &w, const char *increment) {
  // No dct_type bit follows the type because the fixture sets frame_pred_frame_dct to 1. The end
  // of block code 10 likewise depends on intra_vlc_format being 0.
  w.bits(increment).bits("1");  // Intra
  for (int i = 0; i < 4; i++)
    w.bits("100 10");
  for (int i = 0; i < 2; i++)
    w.bits("00 10");
}

class TwoLayerTest : public SliceTest {
 protected:
  void SetUp() override {
    SliceTest::SetUp();
    // SliceTest has just chosen P, so the type is set after its SetUp has run.
    picture_coding_type = PCT_I;
    base.mpeg2_syntax_flag = enhan.mpeg2_syntax_flag = 1;
    Two_Streams = 1;
    // The enhancement layer dequantises with matrices of its own, so it gets the same values as
    // the base layer.
    for (int i = 0; i < 64; i++) {
      enhan.intra_quantizer_matrix[i] = enhan.chroma_intra_quantizer_matrix[i] =
          default_intra_quantizer_matrix[i];
      enhan.non_intra_quantizer_matrix[i] = enhan.chroma_non_intra_quantizer_matrix[i] = 16;
    }
    enhan.q_scale_type = 0;
    enhan.alternate_scan = 0;
  }
  std::string Decode_Two(Bit_Writer &b, Bit_Writer &e) {
    // Both streams must be open before decoding starts, and Decode opens the base layer and runs
    // at once.
    Open_Enhancement(e);
    return Decode(b);
  }
};

TEST_F(TwoLayerTest, DataPartitioningBreakpointOneReadsTheMacroblocksFromTheEnhancement) {
  base.scalable_mode = enhan.scalable_mode = SCALE_DP;
  Bit_Writer b, e;
  for (int row = 0; row < 2; row++) {
    b.start_code(0x01 + row).value(1, 7).bits("00101 0");  // priority_breakpoint 1
    e.start_code(0x01 + row).value(1, 7).bits("00101 0");
    // The base stream gets slice headers only. At this breakpoint all macroblock data comes from
    // the enhancement stream, so 128 everywhere proves that the decoder changed layers.
    mpeg2_zero_intra_mb(e, "1");
    mpeg2_zero_intra_mb(e, "1");
  }
  b.start_code(0xB7);
  e.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode_Two(b, e), "");
  EXPECT_EQ(ld, &base);
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{128, 128, 128, 128}));
}

TEST_F(TwoLayerTest, DataPartitioningWithoutEnhancementSlice) {
  base.scalable_mode = enhan.scalable_mode = SCALE_DP;
  Bit_Writer b, e;
  b.start_code(0x01).value(1, 7).bits("00101 0");
  mpeg2_zero_intra_mb(b, "1");
  b.start_code(0xB7);
  e.start_code(0xB7);
  Quiet_Flag = 0;
  EXPECT_EQ(Decode_Two(b, e), "DP: Premature end of picture\n");
  EXPECT_EQ(ld, &base);
  // The macroblock present in the base stream is not decoded either, since its slice has no
  // counterpart in the enhancement layer.
  EXPECT_EQ(Macroblock_Values(bwd_), (std::vector<int>{7, 7, 7, 7}));
}

TEST_F(TwoLayerTest, SNRRefinementIsAddedToTheBaseMacroblock) {
  enhan.scalable_mode = SCALE_SNR;
  Bit_Writer b, e;
  for (int row = 0; row < 2; row++) {
    b.start_code(0x01 + row).bits("00101 0");
    mpeg2_zero_intra_mb(b, "1");
    mpeg2_zero_intra_mb(b, "1");
    // The scale code of 5 is doubled to 10 because q_scale_type is 0; the worked value further
    // down uses this 10.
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
  // 15 is odd, so mismatch control adds nothing and the block keeps a lone DC coefficient, which
  // shifts all its samples by the same amount.
  Saturate(block);
  Fast_IDCT(block);
  const int refined = 128 + block[0];
  // Guards the checks below: if the refinement rounded away to nothing, they would pass without
  // it.
  EXPECT_NE(refined, 128);
  EXPECT_EQ(bwd_.plane[0][0], refined);
  // The last sample of block 0. Together with the first it shows that the shift reaches across the
  // block.
  EXPECT_EQ(bwd_.plane[0][7 * Coded_Picture_Width + 7], refined);
  EXPECT_EQ(bwd_.plane[0][8], 128);  // block 1 not refined
  // Macroblock 0 is left out because one refined block makes its luminance uneven, so it has no
  // single value.
  EXPECT_EQ(Macroblock_Values(bwd_)[1], 128);
  EXPECT_EQ(Macroblock_Values(bwd_)[2], 128);
  EXPECT_EQ(Macroblock_Values(bwd_)[3], 128);
}

}  // namespace
