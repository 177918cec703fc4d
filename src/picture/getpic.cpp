// One coded picture: frame-store rotation, the slice loop of the picture and
// the display reordering that hands target frames to the frame writer.
#include "picture/getpic.h"
#include "picture/getpic_internal.h"

#include <cstdio>
#include <utility>

#include "driver/quorvid.h"
#include "output/store.h"
#include "parallel/parallel.h"
#include "scalability/spatscal.h"
#include "substitution/subspic.h"

// Field order of the frame the picture just decoded belongs to: a frame
// picture's top_field_first, or for field pictures which field came first.
static int Frame_Top_Field_First() {
  if (picture_structure == PS_FRAME) return top_field_first;
  const int first = Second_Field ? (picture_structure == PS_TOP_FIELD ? PS_BOTTOM_FIELD : PS_TOP_FIELD)
                                 : picture_structure;
  return first == PS_TOP_FIELD;
}

// How the picture just decoded was coded, for the display of its frame.
static Frame_Coding Current_Coding() {
  return Frame_Coding{progressive_sequence, progressive_frame, Frame_Top_Field_First()};
}

// Frames leave for the writer only at the pictures the key-frame selection
// aims at.
static bool Is_Target_Frame(int bitstream_framenum) {
  // (a helper of a worker writes nothing)
  if (Is_Slice_Helper()) return false;
  for (int i = 0; i < 6; i++)
    if (targetframe[i] == bitstream_framenum)
      return true;
  return bitstream_framenum == nframes;
}

void Decode_Picture(int bitstream_framenum, int sequence_framenum) {
  // A sequence scalable extension met after the stores were set up may
  // announce data partitioning too: the blocks would then be read on from a
  // second input that is not open.
  if (!Two_Streams && base.scalable_mode == SCALE_DP)
    Error("data partitioning needs the enhancement layer bitstream (-e)\n");

  if (picture_structure == PS_FRAME && Second_Field) {
    std::printf("odd number of field pictures\n");
    Second_Field = 0;
  }

  Update_Picture_Buffers();

  if (Ersatz_Flag)
    Substitute_Frame_Buffer(bitstream_framenum, sequence_framenum);

  // The lower-layer stores exist only in a spatially scalable sequence; a
  // stray picture spatial scalable extension elsewhere is ignored.
  if (base.spatial_extension_present && !Second_Field && base.scalable_mode == SCALE_SPATIAL)
    Spatial_Prediction();

  picture_data(bitstream_framenum);

  frame_reorder(bitstream_framenum, sequence_framenum);

  if (picture_structure != PS_FRAME)
    Second_Field = !Second_Field;
}

void Update_Picture_Buffers() {
  for (int cc = 0; cc < 3; cc++) {
    if (picture_coding_type == PCT_B) {
      current_frame[cc] = auxframe[cc];
    } else {
      // The newest reference becomes the forward one, and the store of the
      // old forward reference is reused for the new picture. The second
      // field of a reference frame goes into the store of its first field.
      if (!Second_Field)
        std::swap(forward_reference_frame[cc], backward_reference_frame[cc]);
      current_frame[cc] = backward_reference_frame[cc];
    }
    if (picture_structure == PS_BOTTOM_FIELD)
      current_frame[cc] += (cc == 0) ? Store_Geometry.Coded_Picture_Width : Store_Geometry.Chroma_Width;
  }
}

void picture_data(int framenum) {
  // A field holds half the macroblock rows of the frame. Counting whole rows
  // keeps a field of an odd-height store inside the store.
  int MBAmax = mb_width * mb_height;
  if (picture_structure != PS_FRAME)
    MBAmax = mb_width * (mb_height >> 1);

  coverage = {0, 1, 1, MBAmax};
  if (Decode_Slices_Shared(framenum, MBAmax)) return;
  while (slice(framenum, MBAmax) >= 0) {
  }
}

void frame_reorder(int bitstream_framenum, int sequence_framenum) {
  if (sequence_framenum == 0) {
    // First picture of a sequence: nothing is due for display yet.
    Oldref_coding = Current_Coding();
    return;
  }

  // Only a frame picture or the second field of a pair completes a frame.
  if (picture_structure != PS_FRAME && !Second_Field)
    return;

  bool target = Is_Target_Frame(bitstream_framenum);
  if (picture_coding_type == PCT_B) {
    if (target) Write_Frame(auxframe, bitstream_framenum - 1, Current_Coding());
  } else {
    if (target) {
      // The frame due for display is the previous reference, written as it
      // was coded, so that frame or field files are chosen for it rather
      // than for the picture just decoded.
      Write_Frame(forward_reference_frame, bitstream_framenum - 1, Oldref_coding);
    }
    Oldref_coding = Current_Coding();
  }
}

void Output_Last_Frame_of_Sequence(int framenum) {
  if (Second_Field) {
    std::printf("last frame incomplete, not stored\n");
    return;
  }
  // The newest reference frame is written as it was coded, not as a B
  // picture decoded after it or a sequence header read since says.
  if (!Is_Slice_Helper()) Write_Frame(backward_reference_frame, framenum - 1, Oldref_coding);
}
