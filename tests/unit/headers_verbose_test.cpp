// Header parsing: the verbose reports of every header and extension and their
// byte positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "headers_test_util.h"

namespace {

// ---------------------------------------------------------------------------
// Verbose reports
// ---------------------------------------------------------------------------

void Bits_for_sequence_with_extensions(Bits &b) {
  // Shared by the level one and level two tests, whose expected texts contain the byte positions
  // that follow from this layout. Changing the size of any part moves each later position in both.
  SequenceHeader h;
  h.horizontal = 720;
  h.vertical = 576;
  h.rate = 3;
  h.bit_rate = 0x3FFFF;
  h.vbv = 112;
  // Only the intra matrix is sent here and only the non-intra one in the later extension, so the
  // load flags in the two reports are opposite.
  h.intra = ascending;
  put_sequence_header(b, h);          // 12 + 64 bytes
  b.start_code(USER_DATA_START_CODE); // at 76
  // Four bytes of start code and these five put the next header at 76 + 9 = 85. The three zeros
  // run straight into the zeros of the next start code, so the reader must skip them as padding
  // and not count them into the position of the extension.
  b.raw({'h', 'i', 0, 0, 0});
  SequenceExtension e;
  e.horizontal_ext = 1;
  put_sequence_extension(b, e);       // at 85
  const int *matrices[4] = {nullptr, ascending, nullptr, nullptr};
  // 40 bits of start code, identifier and flags plus 64 matrix bytes make 69 bytes, which puts the
  // group at 95 + 69 = 164 and the picture 8 bytes on, at 172.
  put_quant_matrix_extension(b, matrices);  // at 95
  put_gop(b, 1, 2, 3, 4);
  put_picture(b, 0, PCT_I);
}

TEST_F(HeadersTest, VerboseLevelOneReportsOneLinePerHeader) {
  Bits b;
  Bits_for_sequence_with_extensions(b);
  Open(b);
  // A single Get_Hdr call has to work through everything up to and including the picture header,
  // then return 1.
  const std::string out = RunCapturingStdout(1, [] { ASSERT_EQ(Get_Hdr(), 1); });
  // The load flags of the quant matrix extension appear even at level one, while the other headers
  // give just their title line. User data is reported without a position.
  EXPECT_EQ(out,
            "sequence header (byte 0)\n"
            "user data\n"
            "sequence extension (byte 85)\n"
            "quant matrix extension (byte 95)\n"
            "  load_intra_quantizer_matrix=0\n"
            "  load_non_intra_quantizer_matrix=1\n"
            "  load_chroma_intra_quantizer_matrix=0\n"
            "  load_chroma_non_intra_quantizer_matrix=0\n"
            "group of pictures (byte 164)\n"
            "picture header (byte 172)\n");
}

// Streams longer than 256 MiB: positions keep counting past 2^31 bits.
TEST_F(HeadersTest, BytePositionsBeyondTwoGigabits) {
  Bits b;
  put_gop(b);
  put_picture(b, 0, PCT_I);
  Open(b);
  // 3 * 2^32 bits divided by 8 is 1610612736 bytes, the position expected for the group; the
  // picture follows 8 bytes later. The low 32 bits of the added amount are all zero, so a count
  // cut to 32 bits would report 0 and 8 instead. The int64_t is needed because the shift does not
  // fit in an int.
  ld->bit_count += int64_t{3} << 32;  // as if 1.5 GiB had been read before
  const std::string out = RunCapturingStdout(1, [] { ASSERT_EQ(Get_Hdr(), 1); });
  EXPECT_EQ(out,
            "group of pictures (byte 1610612736)\n"
            "picture header (byte 1610612744)\n");
}

// Same stream as at level one, now with the fields below each title. 0x48 is printed as 72 and
// split into profile 4 (the bits above the low four) and level 8 (the low four).
TEST_F(HeadersTest, VerboseLevelTwoReportsTheFields) {
  Bits b;
  Bits_for_sequence_with_extensions(b);
  Open(b);
  const std::string out = RunCapturingStdout(2, [] { ASSERT_EQ(Get_Hdr(), 1); });
  EXPECT_EQ(out,
            "sequence header (byte 0)\n"
            "  horizontal_size=720\n"
            "  vertical_size=576\n"
            "  aspect_ratio_information=1\n"
            "  frame_rate_code=3  bit_rate_value=262143\n"
            "  vbv_buffer_size=112\n"
            "  constrained_parameters_flag=0\n"
            "  load_intra_quantizer_matrix=1\n"
            "  load_non_intra_quantizer_matrix=0\n"
            "user data\n"
            "sequence extension (byte 85)\n"
            "  profile_and_level_indication=72\n"
            "    profile=4, level=8\n"
            "  progressive_sequence=1\n"
            "  chroma_format=1\n"
            "  horizontal_size_extension=1\n"
            "  vertical_size_extension=0\n"
            "  bit_rate_extension=0\n"
            "  vbv_buffer_size_extension=0\n"
            "  low_delay=0\n"
            "  frame_rate_extension_n=0\n"
            "  frame_rate_extension_d=0\n"
            "quant matrix extension (byte 95)\n"
            "  load_intra_quantizer_matrix=0\n"
            "  load_non_intra_quantizer_matrix=1\n"
            "  load_chroma_intra_quantizer_matrix=0\n"
            "  load_chroma_non_intra_quantizer_matrix=0\n"
            "group of pictures (byte 164)\n"
            "  drop_flag=0\n"
            "  timecode 1:02:03:04\n"
            "  closed_gop=1\n"
            "  broken_link=0\n"
            "picture header (byte 172)\n"
            "  temporal_reference=0\n"
            "  picture_coding_type=1\n"
            "  vbv_delay=65535\n");
  // The extension supplies the bits above the 12 of the header: (1 << 12) + 720 = 4816, which is
  // 0x12D0.
  EXPECT_EQ(horizontal_size, 0x12D0);  // the report shows the parts, the value is merged
}

TEST_F(HeadersTest, VerboseEscapedProfileHasNoProfileLine) {
  Bits b;
  SequenceExtension e;
  // The top bit of 0x8E is the escape bit, which means the remaining bits are not a profile and
  // level pair.
  e.profile_and_level = 0x8E;
  put_sequence_extension(b, e);
  Open(b);
  // Marker values that must survive the call. Splitting 0x8E as usual would give profile 0 and
  // level 14, so an unwanted store would be noticed.
  profile_and_level = {7, 9};
  const std::string out = RunCapturingStdout(2, [] {
    // sequence_extension is called directly here, so the body first consumes what precedes its
    // fields: the 32-bit start code and the 4-bit identifier.
    ASSERT_EQ(Get_Bits32(), EXTENSION_START_CODE);
    ASSERT_EQ(Get_Bits(4), 1u);
    sequence_extension();
  });
  // The equals sign matters: the indication line also contains the word profile, but followed by
  // an underscore.
  EXPECT_EQ(out.find("profile="), std::string::npos) << out;
  EXPECT_NE(out.find("  profile_and_level_indication=142\n"), std::string::npos) << out;
  EXPECT_EQ(profile_and_level.profile, 7);
  EXPECT_EQ(profile_and_level.level, 9);
}

TEST_F(HeadersTest, VerbosePictureHeaderOfBPicture) {
  Bits b;
  put_picture(b, 5, PCT_B, 1234, 3, 2);
  PictureCoding p;
  // Four different values, so that a swap of direction or component shows in the report.
  p.f[0] = 1;
  p.f[1] = 2;
  p.f[2] = 3;
  p.f[3] = 4;
  p.qst = 1;
  p.alt = 1;
  // The B picture header is 70 bits long, which rounds up to 9 bytes.
  put_picture_coding_extension(b, p);  // at 9
  put_slice(b);
  Open(b);
  // The coding extension is reported by the same call as the picture header, so Get_Hdr reads on
  // past the header before it returns.
  const std::string out = RunCapturingStdout(2, [] { ASSERT_EQ(Get_Hdr(), 1); });
  EXPECT_EQ(out,
            "picture header (byte 0)\n"
            "  temporal_reference=5\n"
            "  picture_coding_type=3\n"
            "  vbv_delay=1234\n"
            "  full_pel_forward_vector=0\n"
            "  forward_f_code =3\n"
            "  full_pel_backward_vector=1\n"
            "  backward_f_code =2\n"
            "picture coding extension (byte 9)\n"
            "  forward horizontal f_code=1\n"
            "  forward vertical f_code=2\n"
            "  backward horizontal f_code=3\n"
            "  backward_vertical f_code=4\n"
            "  intra_dc_precision=0\n"
            "  picture_structure=3\n"
            "  top_field_first=0\n"
            "  frame_pred_frame_dct=1\n"
            "  concealment_motion_vectors=0\n"
            "  q_scale_type=1\n"
            "  intra_vlc_format=0\n"
            "  alternate_scan=1\n"
            "  repeat_first_field=0\n"
            "  chroma_420_type=1\n"
            "  progressive_frame=1\n"
            "  composite_display_flag=0\n");
  // These two flags are kept per layer and land in base, the layer ld points to after Reset.
  // f_code is a global indexed by direction and then component, so [1][1] is the last of the four
  // values written.
  EXPECT_EQ(base.q_scale_type, 1);
  EXPECT_EQ(base.alternate_scan, 1);
  EXPECT_EQ(f_code[1][1], 4);
}

}  // namespace
