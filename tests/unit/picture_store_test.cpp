// Picture decoding: frame-store rotation, display reordering and output, and
// the pairing of field pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture_test_util.h"

namespace {

// ---------------------------------------------------------------------------
// Frame stores
// ---------------------------------------------------------------------------

TEST_F(PictureTest, ReferencePicturesRotateTheStores) {
  unsigned char *old_fwd[3], *old_bwd[3];
  for (int cc = 0; cc < 3; cc++) {
    old_fwd[cc] = forward_reference_frame[cc];
    old_bwd[cc] = backward_reference_frame[cc];
  }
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
  unsigned char *fwd0 = forward_reference_frame[0], *bwd0 = backward_reference_frame[0];
  Second_Field = 1;
  picture_structure = PS_BOTTOM_FIELD;
  Update_Picture_Buffers();
  EXPECT_EQ(forward_reference_frame[0], fwd0);
  EXPECT_EQ(backward_reference_frame[0], bwd0);
  EXPECT_EQ(current_frame[0], bwd0 + Store_Geometry.Coded_Picture_Width);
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
    int line = structure == PS_BOTTOM_FIELD;
    EXPECT_EQ(current_frame[0], aux_.ptr[0] + line * Store_Geometry.Coded_Picture_Width);
    EXPECT_EQ(current_frame[1], aux_.ptr[1] + line * Store_Geometry.Chroma_Width);
    EXPECT_EQ(current_frame[2], aux_.ptr[2] + line * Store_Geometry.Chroma_Width);
  }
}

// ---------------------------------------------------------------------------
// Display reordering and output
// ---------------------------------------------------------------------------

class ReorderTest : public PictureTest {
 protected:
  void SetUp() override {
    PictureTest::SetUp();
    Set_Geometry(1, 1, 1);
    Output_Type = 0;
    pattern_ = Dir() + "/o%d%c";
    Output_Picture_Filename = pattern_.c_str();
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
    std::string data = Read_File(name + ".Y");
    if (data.empty())
      return -1;
    EXPECT_EQ(data.size(), size_t(Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height) /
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
  EXPECT_EQ(Y_Value("o2f"), 33);
  EXPECT_EQ(File_Count(), 3u);  // .Y .U .V
}

TEST_F(ReorderTest, TargetReferencePictureWritesThePreviousReference) {
  progressive_sequence = 0;
  progressive_frame = 0;  // the first reference is interlaced
  picture_coding_type = PCT_I;
  frame_reorder(0, 0);

  // A progressive P frame arrives at a target: the interlaced reference
  // before it is written as two field files.
  picture_coding_type = PCT_P;
  progressive_frame = 1;
  frame_reorder(5, 5);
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
  frame_reorder(3, 3);
  EXPECT_EQ(File_Count(), 0u);
  picture_structure = PS_BOTTOM_FIELD;
  Second_Field = 1;
  frame_reorder(3, 3);
  EXPECT_EQ(Y_Value("o2f"), 33);
}

TEST_F(ReorderTest, LastFrameOfSequenceIsTheNewestReference) {
  Output_Last_Frame_of_Sequence(12);
  EXPECT_EQ(Y_Value("o11f"), 22);
}

TEST_F(ReorderTest, LastFrameAfterAFirstFieldIsNotStored) {
  Second_Field = 1;
  testing::internal::CaptureStdout();
  Output_Last_Frame_of_Sequence(12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "last frame incomplete, not stored\n");
  EXPECT_EQ(File_Count(), 0u);
}

// A picture without slices: the picture start code of the next picture.
Bit_Writer Empty_Picture() {
  Bit_Writer w;
  w.start_code(0x00).put(0, 32).start_code(0xB7);
  return w;
}

TEST_F(PictureTest, FramePictureWhereASecondFieldWasDue) {
  Bit_Writer w = Empty_Picture();
  Open_Base(w);
  picture_coding_type = PCT_P;
  picture_structure = PS_FRAME;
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
  EXPECT_EQ(Second_Field, 1);
  EXPECT_EQ(current_frame[0], fwd_.ptr[0]);
  picture_structure = PS_BOTTOM_FIELD;
  Decode_Picture(0, 0);
  EXPECT_EQ(Second_Field, 0);
  EXPECT_EQ(current_frame[0], fwd_.ptr[0] + Store_Geometry.Coded_Picture_Width);
  EXPECT_EQ(backward_reference_frame[0], fwd_.ptr[0]);
}

}  // namespace
