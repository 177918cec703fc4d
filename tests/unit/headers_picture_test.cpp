// Header parsing, picture layer: the picture and slice headers, the
// stream-wide picture number from temporal references, and the picture-level
// extensions, on small hand-made bitstreams.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "headers_test_util.h"

namespace {

// ---------------------------------------------------------------------------
// Picture header
// ---------------------------------------------------------------------------

TEST_F(HeadersTest, IPictureKeepsMotionCodes) {
  Bits b;
  put_picture(b, 0, PCT_I);
  put_picture(b, 1, PCT_D);
  Open(b);
  forward_f_code = backward_f_code = 6;
  full_pel_forward_vector = full_pel_backward_vector = 1;
  ASSERT_EQ(Get_Hdr(), 1);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(picture_coding_type, PCT_D);
  EXPECT_EQ(forward_f_code, 6);
  EXPECT_EQ(backward_f_code, 6);
}

// ---------------------------------------------------------------------------
// Slice header
// ---------------------------------------------------------------------------

struct QuantiserCase {
  // The code is the five-bit value in the slice header; expected is the quantiser scale it must
  // turn into.
  int mpeg2, q_scale_type, code, expected;
};

class SliceQuantiserTest : public HeadersTest,
                           public ::testing::WithParamInterface<QuantiserCase> {};

// The bits begin right after a slice start code, because slice_header is called directly. Reading
// 0xA5 back afterwards proves that exactly six bits were consumed.
TEST_P(SliceQuantiserTest, MapsTheCode) {
  const QuantiserCase &c = GetParam();
  Bits b;
  b.put(c.code, 5);
  b.put(0, 1);     // extra_bit_slice
  b.put(0xA5, 8);  // first bits of the macroblock layer
  Open(b);
  base.mpeg2_syntax_flag = c.mpeg2;
  base.q_scale_type = c.q_scale_type;
  // Set to 1 beforehand so the test can see that a header without the optional part clears it
  // instead of leaving the value of the previous slice.
  base.intra_slice = 1;
  // Below the 2800-line limit, so no vertical position extension is expected in front of the code.
  vertical_size = 576;
  EXPECT_EQ(slice_header(), 0);
  EXPECT_EQ(base.quantizer_scale, c.expected);
  EXPECT_EQ(base.intra_slice, 0);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

// MPEG-1 takes the code as it is, even with q_scale_type set. MPEG-2 doubles it when q_scale_type
// is 0, so 31 gives 62, and otherwise looks it up in a non-linear table, where 5 stays 5, 9 gives
// 10 and 31 gives 112.
INSTANTIATE_TEST_SUITE_P(Codes, SliceQuantiserTest,
                         ::testing::Values(QuantiserCase{0, 0, 5, 5}, QuantiserCase{0, 1, 5, 5},
                                           QuantiserCase{1, 0, 5, 10}, QuantiserCase{1, 1, 5, 5},
                                           QuantiserCase{0, 0, 31, 31}, QuantiserCase{1, 0, 31, 62},
                                           QuantiserCase{1, 1, 31, 112},
                                           QuantiserCase{1, 1, 9, 10}, QuantiserCase{1, 0, 1, 2}));

// Here reads_extension tells both whether the three extra bits are written and whether the parser
// is expected to take them.
struct SlicePositionCase {
  int mpeg2, vertical, reads_extension;
};

class SlicePositionTest : public HeadersTest,
                          public ::testing::WithParamInterface<SlicePositionCase> {};

TEST_P(SlicePositionTest, VerticalPositionExtensionOnlyAbove2800) {
  const SlicePositionCase &c = GetParam();
  Bits b;
  // The extension comes before the quantiser code. A parser that wrongly read or skipped it would
  // shift all later fields by three bits, and the quantiser and 0xA5 checks would fail.
  if (c.reads_extension) b.put(5, 3);
  b.put(7, 5);
  b.put(0, 1);
  b.put(0xA5, 8);
  Open(b);
  base.mpeg2_syntax_flag = c.mpeg2;
  vertical_size = c.vertical;
  // The return value is the three-bit extension, 5 here, or 0 when the stream has none.
  EXPECT_EQ(slice_header(), c.reads_extension ? 5 : 0);
  EXPECT_EQ(base.quantizer_scale, c.mpeg2 ? 14 : 7);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

// The limit is tested on both sides, 2800 and 2801 lines. The last case shows that MPEG-1 has no
// extension whatever the height.
INSTANTIATE_TEST_SUITE_P(Sizes, SlicePositionTest,
                         ::testing::Values(SlicePositionCase{1, 2800, 0},
                                           SlicePositionCase{1, 2801, 1},
                                           SlicePositionCase{0, 2801, 0}));

TEST_F(HeadersTest, SliceWithPriorityBreakpointAndExtraInformation) {
  Bits b;
  // The second byte is zero, so three zero bytes stand before the 01. The search has to pass the
  // first of them and stop at byte 2, the offset that the report prints.
  b.put(0x3000, 16);  // a few bytes of the previous slice
  b.start_code(SLICE_START_CODE_MIN + 4);
  // Present only because the scalable mode is set to data partitioning below; it stands before the
  // quantiser code.
  b.put(100, 7);  // priority_breakpoint
  b.put(4, 5);
  b.put(1, 1);    // extra_bit_slice
  b.put(1, 1);    // intra_slice
  b.put(1, 1);    // slice_picture_id_enable
  b.put(33, 6);   // slice_picture_id
  // Each extra information byte is announced by a 1 bit and the list ends with a 0 bit. The bytes
  // 0xFF and 0x00 show that their content is skipped and does not end the list.
  b.put(1, 1);
  b.put(0xFF, 8);
  b.put(1, 1);
  b.put(0x00, 8);
  b.put(0, 1);
  b.put(0xA5, 8);
  Open(b);
  base.mpeg2_syntax_flag = 1;
  base.scalable_mode = SCALE_DP;
  vertical_size = 576;
  next_start_code();
  // The start code has to be taken off first, since slice_header begins with the field behind it.
  ASSERT_EQ(Get_Bits32(), SLICE_START_CODE_MIN + 4);
  const std::string out = RunCapturingStdout(4, [] { EXPECT_EQ(slice_header(), 0); });
  EXPECT_EQ(base.priority_breakpoint, 100);
  EXPECT_EQ(base.quantizer_scale, 8);
  EXPECT_EQ(base.intra_slice, 1);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
  EXPECT_EQ(out,
            "slice header (byte 2)\n"
            "  priority_breakpoint=100\n"
            "  quantizer_scale_code=4\n"
            "  slice_picture_id_enable = 1\n"
            "  slice_picture_id = 33\n");
}

// ---------------------------------------------------------------------------
// Temporal-reference tracking
// ---------------------------------------------------------------------------

constexpr int GOP = -1;

// One header to write into the test stream. The type is not used for a group-of-pictures entry;
// the marker is negative so that it cannot equal a real temporal reference.
struct TrackingEvent {
  int tr;  // GOP for a group-of-pictures header
  int type;
};

// The events are in coding order, so the expected numbers may go down as well as up. Groups of
// pictures have no entry of their own in the expected list.
struct TrackingCase {
  const char *name;
  std::vector<TrackingEvent> events;
  std::vector<int> expected;  // True_Framenum after each picture
};

class TrackingTest : public HeadersTest, public ::testing::WithParamInterface<TrackingCase> {};

// Group headers are not counted, because Get_Hdr reads them on its way to the next picture. One
// call per picture must therefore use up the stream, and one more must return 0.
TEST_P(TrackingTest, NumbersPictures) {
  const TrackingCase &c = GetParam();
  Bits b;
  int pictures = 0;
  for (const TrackingEvent &e : c.events) {
    if (e.tr == GOP) {
      put_gop(b);
    } else {
      put_picture(b, e.tr, e.type);
      put_slice(b);
      pictures++;
    }
  }
  Open(b);
  std::vector<int> numbers;
  for (int i = 0; i < pictures; i++) {
    ASSERT_EQ(Get_Hdr(), 1);
    numbers.push_back(True_Framenum);
  }
  EXPECT_EQ(Get_Hdr(), 0);
  EXPECT_EQ(numbers, c.expected);
}

// In the wrap case the P picture with reference 2 follows 1023, so numbering moves on by 1024 and
// it becomes 1026. The late B picture 1022 still belongs before the wrap and keeps 1022. After a
// group header numbering continues behind the highest number so far: with 6 as the highest,
// references 2, 0 and 5 become 9, 7 and 12. Two group headers in a row must advance it only once.
INSTANTIATE_TEST_SUITE_P(
    Streams, TrackingTest,
    ::testing::Values(
        TrackingCase{"gop_reorder",
                     {{GOP, 0}, {2, PCT_I}, {0, PCT_B}, {1, PCT_B}, {5, PCT_P}},
                     {2, 0, 1, 5}},
        TrackingCase{"wrap_without_gop",
                     {{1020, PCT_I}, {1023, PCT_P}, {2, PCT_P}, {0, PCT_B}, {1, PCT_B},
                      {1022, PCT_B}, {5, PCT_P}},
                     {1020, 1023, 1026, 1024, 1025, 1022, 1029}},
        TrackingCase{"gop_then_lower_anchor",
                     {{GOP, 0}, {0, PCT_I}, {3, PCT_P}, {6, PCT_P}, {GOP, 0}, {2, PCT_I},
                      {0, PCT_B}, {5, PCT_P}},
                     {0, 3, 6, 9, 7, 12}},
        TrackingCase{"field_pairs",
                     {{GOP, 0}, {0, PCT_I}, {0, PCT_P}, {3, PCT_P}, {3, PCT_P}, {1, PCT_B},
                      {1, PCT_B}},
                     {0, 0, 3, 3, 1, 1}},
        TrackingCase{"gop_without_pictures_between",
                     {{GOP, 0}, {0, PCT_I}, {GOP, 0}, {GOP, 0}, {0, PCT_I}},
                     {0, 1}}),
    [](const ::testing::TestParamInfo<TrackingCase> &param_info) { return std::string(param_info.param.name); });

// Two pictures with the same temporal reference are the two fields of one frame. The state is
// copied after the first and must be identical after the second, or a field pair would count as
// progress in the stream.
TEST_F(HeadersTest, SecondFieldLeavesTrackingStateAlone) {
  Bits b;
  put_gop(b);
  put_picture(b, 4, PCT_I);
  put_picture(b, 4, PCT_P);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  const int state[5] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old};
  ASSERT_EQ(Get_Hdr(), 1);
  const int after[5] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old};
  EXPECT_EQ(std::vector<int>(state, state + 5), std::vector<int>(after, after + 5));
  EXPECT_EQ(True_Framenum, 4);
}

// The tracking variables are global while the bitstreams belong to a layer. Only base layer
// pictures may move them, otherwise each frame sent in two layers would be counted twice.
TEST_F(HeadersTest, EnhancementLayerLeavesTrackingAlone) {
  Bits base_bits;
  put_gop(base_bits);
  put_picture(base_bits, 3, PCT_I);
  Open(base_bits, &base);
  Bits enhan_bits;
  put_gop(enhan_bits);
  put_picture(enhan_bits, 700, PCT_I);
  // Going from 700 down to 1 would look like a wrap if this layer were tracked, so the test would
  // notice a moved base.
  put_picture(enhan_bits, 1, PCT_P);
  Open(enhan_bits, &enhan);

  ASSERT_EQ(Get_Hdr(), 1);
  const int state[6] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old, True_Framenum};
  // The parser reads from the layer ld points to. It is switched for the two enhancement pictures
  // and put back afterwards.
  ld = &enhan;
  ASSERT_EQ(Get_Hdr(), 1);  // its GOP and a picture
  EXPECT_EQ(temporal_reference, 700);
  ASSERT_EQ(Get_Hdr(), 1);  // a lower temporal reference
  ld = &base;
  const int after[6] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old, True_Framenum};
  EXPECT_EQ(std::vector<int>(state, state + 6), std::vector<int>(after, after + 6));
  EXPECT_EQ(True_Framenum, 3);
}

// References 1000 and then 3 force a wrap first, so the state is away from its start values when
// the reset is called.
TEST_F(HeadersTest, ResetRestoresTheStartState) {
  Bits b;
  put_gop(b);
  put_picture(b, 1000, PCT_I);
  put_picture(b, 3, PCT_P);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  ASSERT_EQ(Get_Hdr(), 1);
  Reset_Temporal_Reference_Tracking();
  EXPECT_EQ(Temporal_Reference_Base, 0);
  // The start value is -1 and not 0, so that the number following the maximum is 0 for the first
  // group of pictures.
  EXPECT_EQ(True_Framenum_max, -1);
  EXPECT_EQ(Temporal_Reference_GOP_Reset, 0);
  EXPECT_EQ(temporal_reference_wrap, 0);
  EXPECT_EQ(temporal_reference_old, 0);
  EXPECT_EQ(True_Framenum, 0);
}

// ---------------------------------------------------------------------------
// Picture-level extensions
// ---------------------------------------------------------------------------

struct OffsetCase {
  // The code is the raw 15-bit field; expected is its value as a signed number.
  int code, expected;
};

class LowerLayerOffsetTest : public HeadersTest, public ::testing::WithParamInterface<OffsetCase> {};

// Bit 14 is the sign: 16383 stays positive, 16384 becomes 16384 - 32768 = -16384 and 32767 becomes
// -1. The same code is sent for both offsets, so one case checks both conversions.
TEST_P(LowerLayerOffsetTest, FifteenBitsAreSigned) {
  const OffsetCase &c = GetParam();
  Bits b;
  b.put(77, 10);
  // Marker bits stand around the offsets. They must be consumed, or every later field would be
  // read one bit early.
  b.put(1, 1);
  b.put(c.code, 15);
  b.put(1, 1);
  b.put(c.code, 15);
  b.put(2, 2);
  b.put(1, 1);
  b.put(0, 1);
  b.put(0xA5, 8);
  Open(b);
  picture_spatial_scalable_extension();
  EXPECT_EQ(lower_layer_horizontal_offset, c.expected);
  EXPECT_EQ(lower_layer_vertical_offset, c.expected);
  EXPECT_EQ(lower_layer_temporal_reference, 77);
  EXPECT_EQ(spatial_temporal_weight_code_table_index, 2);
  EXPECT_EQ(lower_layer_progressive_frame, 1);
  EXPECT_EQ(lower_layer_deinterlaced_field_select, 0);
  EXPECT_EQ(base.spatial_extension_present, 1);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

INSTANTIATE_TEST_SUITE_P(Codes, LowerLayerOffsetTest,
                         ::testing::Values(OffsetCase{0, 0}, OffsetCase{16383, 16383},
                                           OffsetCase{16384, -16384}, OffsetCase{32767, -1}));

// The flag describes one picture only. Without the clearing, the second picture, which has no such
// extension, would be decoded as if it had one.
TEST_F(HeadersTest, PictureHeaderClearsSpatialExtensionFlag) {
  Bits b;
  put_picture(b, 0, PCT_I);
  b.start_code(EXTENSION_START_CODE);
  b.put(9, 4);
  // The widths add up to the 46 bits that follow the identifier, marker bits included. The values
  // do not matter here, only that the extension is present.
  b.put(0, 10 + 1 + 15 + 1 + 15 + 4);
  put_picture(b, 1, PCT_P);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(base.spatial_extension_present, 1);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(base.spatial_extension_present, 0);
}

// The first four values are the state the parser consults; count is the number of offset pairs it
// must read.
struct DisplayCase {
  int progressive_seq, structure, rff, tff, count;
};

class PictureDisplayTest : public HeadersTest, public ::testing::WithParamInterface<DisplayCase> {};

// The extension does not say how many offset pairs it holds, so the parser has to work it out from
// the sequence and picture flags. One pair too many or too few would move the reader off the 0xA5
// byte.
TEST_P(PictureDisplayTest, ReadsTheOffsetCountOfThePicture) {
  const DisplayCase &c = GetParam();
  Bits b;
  for (int i = 0; i < c.count; i++) {
    b.put(100 + i, 16);
    b.put(1, 1);
    b.put(200 + i, 16);
    b.put(1, 1);
  }
  b.put(0xA5, 8);
  // Filler, so that bits are still there behind the check byte when the reader looks ahead.
  b.put(0, 32);
  Open(b);
  progressive_sequence = c.progressive_seq;
  picture_structure = c.structure;
  repeat_first_field = c.rff;
  top_field_first = c.tff;
  // The value -7 is never sent, so an entry that still holds it was not written. With a count of
  // 2, for example, entry 2 must keep it.
  for (int i = 0; i < 3; i++) frame_center_horizontal_offset[i] = frame_center_vertical_offset[i] = -7;
  picture_display_extension();
  EXPECT_EQ(Get_Bits(8), 0xA5u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(frame_center_horizontal_offset[i], i < c.count ? 100 + i : -7) << i;
    EXPECT_EQ(frame_center_vertical_offset[i], i < c.count ? 200 + i : -7) << i;
  }
}

// A progressive sequence is decided first: three pairs with both flags set, two with
// repeat_first_field alone, one without it. Otherwise a field picture has one pair, and a frame
// picture has three with repeat_first_field and two without.
INSTANTIATE_TEST_SUITE_P(
    Flags, PictureDisplayTest,
    ::testing::Values(DisplayCase{1, 3, 1, 1, 3}, DisplayCase{1, 3, 1, 0, 2},
                      DisplayCase{1, 3, 0, 1, 1}, DisplayCase{1, 1, 0, 0, 1},
                      DisplayCase{0, 1, 1, 1, 1}, DisplayCase{0, 2, 1, 0, 1},
                      DisplayCase{0, 3, 1, 0, 3}, DisplayCase{0, 3, 0, 1, 2}));

TEST_F(HeadersTest, FrameCentreOffsetIsKeptUnsigned) {
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(7, 4);
  b.put(0xFFFF, 16);
  b.put(1, 1);
  b.put(0x8000, 16);
  b.put(1, 1);
  put_slice(b);
  Open(b);
  // A progressive sequence without repeated fields has a single offset pair, so only index 0
  // appears in the report.
  progressive_sequence = 1;
  repeat_first_field = 0;
  const std::string out = RunCapturingStdout(2, [] { extension_and_user_data(); });
  EXPECT_EQ(frame_center_horizontal_offset[0], 65535);
  EXPECT_EQ(frame_center_vertical_offset[0], 32768);
  EXPECT_EQ(out,
            "picture display extension (byte 0)\n"
            "  frame_center_horizontal_offset[0]=65535\n"
            "  frame_center_vertical_offset[0]=32768\n");
}

// The number of offset pairs depends on flags from the coding extension just before. Both
// extensions are handled in one Get_Hdr call, so the flags must be stored before the display
// extension is reached.
TEST_F(HeadersTest, PictureDisplayCountFollowsThePicturesCodingExtension) {
  Bits b;
  put_picture(b, 0, PCT_I);
  PictureCoding p;
  p.progressive = 0;
  p.structure = PS_FRAME;
  // An interlaced frame picture with a repeated field needs three pairs. They are sent as 1 and 2,
  // 11 and 12, 21 and 22, so the last entry must hold 21 and 22.
  p.rff = 1;
  put_picture_coding_extension(b, p);
  b.start_code(EXTENSION_START_CODE);
  b.put(7, 4);
  for (int i = 0; i < 3; i++) {
    b.put(10 * i + 1, 16);
    b.put(1, 1);
    b.put(10 * i + 2, 16);
    b.put(1, 1);
  }
  put_slice(b);
  Open(b);
  // The stream has no sequence layer that would set this, so the test does it by hand.
  progressive_sequence = 0;
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(frame_center_horizontal_offset[2], 21);
  EXPECT_EQ(frame_center_vertical_offset[2], 22);
  // The slice start code in view proves that all three pairs were consumed.
  EXPECT_EQ(Show_Bits(32), SLICE_START_CODE_MIN);
}

TEST_F(HeadersTest, CompositeDisplayFields) {
  Bits b;
  // Four motion codes of four bits, each 1. The next two values are the DC precision and the
  // picture structure, 3 for a frame.
  b.put(0x1111, 16);       // f_codes
  b.put(0, 2);
  b.put(3, 2);
  b.put(0, 9);             // top_field_first .. progressive_frame
  // This flag announces the 20 bits that follow it, 1 + 3 + 1 + 7 + 8. Each field has its own
  // value, so a wrong width or order shows up.
  b.put(1, 1);             // composite_display_flag
  b.put(1, 1);
  b.put(5, 3);
  b.put(1, 1);
  b.put(100, 7);
  b.put(201, 8);
  b.put(0xA5, 8);
  Open(b);
  picture_coding_extension();
  EXPECT_EQ(composite_display_flag, 1);
  EXPECT_EQ(v_axis, 1);
  EXPECT_EQ(field_sequence, 5);
  EXPECT_EQ(sub_carrier, 1);
  EXPECT_EQ(burst_amplitude, 100);
  EXPECT_EQ(sub_carrier_phase, 201);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

// A sequence extension is out of place here, but the dispatcher chooses the parser by the four-bit
// identifier alone and not by the header before it. The changed chroma format and the MPEG-2 flag
// show that it was parsed.
TEST_F(HeadersTest, ExtensionsAfterAPictureHeaderAreParsedByIdentifier) {
  Bits b;
  put_picture(b, 0, PCT_I);
  SequenceExtension e;
  e.chroma = 2;
  put_sequence_extension(b, e);
  put_slice(b);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(chroma_format, 2);
  EXPECT_EQ(base.mpeg2_syntax_flag, 1);
}

}  // namespace
