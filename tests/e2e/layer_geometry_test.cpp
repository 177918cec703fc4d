// Picture geometry that a layer announces and the program refuses before it
// allocates anything: an enhancement layer of another size or chroma format
// than its base layer, and a spatial lower layer larger than the picture it
// predicts or up-sampled beyond it (a few header bytes that would otherwise
// make the run allocate gigabytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gen.h"
#include "layer_streams.h"
#include "picture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qtest::Run_Result;

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

size_t find_code(const Bytes &b, uint8_t code) {
  for (size_t i = 0; i + 4 <= b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) return i;
  return std::string::npos;
}

// ---------------------------------------------------------------------------
// Two layers (-e) of one picture size
// ---------------------------------------------------------------------------

// horizontal_size is the first 12 bits after the sequence header code.
void set_width(Bytes &b, int width) {
  const size_t at = find_code(b, 0xB3);
  ASSERT_NE(at, std::string::npos);
  b[at + 4] = static_cast<uint8_t>(width >> 4);
  b[at + 5] = static_cast<uint8_t>(((width & 15) << 4) | (b[at + 5] & 15));
}

// chroma_format: bits 2..1 of the second byte of the sequence extension.
void set_chroma_format(Bytes &b, int format) {
  const size_t at = find_code(b, 0xB5);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(b[at + 4] >> 4, 1);  // sequence extension
  b[at + 5] = static_cast<uint8_t>((b[at + 5] & ~0x06) | (format << 1));
}

struct Mismatch {
  const char *label;
  void (*change)(Bytes &enh);
  const char *err;
};

class Layer_Mismatch : public testing::TestWithParam<Mismatch> {};

TEST_P(Layer_Mismatch, IsFatalBeforeAnyPicture) {
  for (bool snr : {false, true}) {
    SCOPED_TRACE(snr ? "SNR" : "data partitioning");
    mpvw::LayerStreams s = snr ? mpvw::make_snr_split(false) : mpvw::make_dp_split(3, false);
    qtest::Temp_Dir dir("quorvid-layers");
    ASSERT_TRUE(qtest::write_file(dir / "base.m2v", as_string(s.base)));
    Bytes enh = s.enh;
    GetParam().change(enh);
    ASSERT_TRUE(qtest::write_file(dir / "enh.m2v", as_string(enh)));
    qtest::Temp_Dir out("quorvid-layers");
    Run_Result r = qtest::run_quorvid(
        {"-b", dir / "base.m2v", "-e", dir / "enh.m2v", "-q", "-o0", out / "f%d%c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_TRUE(qtest::list_files(out.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, Layer_Mismatch,
    testing::Values(
        Mismatch{"wider", [](Bytes &b) { set_width(b, 352); },
                 "enhancement layer picture 352x64 chroma_format 1 does not match the base "
                 "layer's 96x64 chroma_format 1\n"},
        Mismatch{"narrower", [](Bytes &b) { set_width(b, 48); },
                 "enhancement layer picture 48x64 chroma_format 1 does not match the base "
                 "layer's 96x64 chroma_format 1\n"},
        Mismatch{"chroma_422", [](Bytes &b) { set_chroma_format(b, 2); },
                 "enhancement layer picture 96x64 chroma_format 2 does not match the base "
                 "layer's 96x64 chroma_format 1\n"}),
    [](const testing::TestParamInfo<Mismatch> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// The spatial lower layer
// ---------------------------------------------------------------------------

struct Lower_Layer {
  int width, height;  // lower_layer_prediction_horizontal_size / _vertical_size
  int vertical_m, vertical_n;
};

// A 32x32 spatially scalable sequence with one I-picture without slices:
// only the sequence set-up sees the lower-layer parameters.
std::string spatial_stream(const Lower_Layer &l) {
  mpvw::Gen g;
  g.sequence(32, 32, 1, true, 1);
  mpvw::SequenceScalableExtension e;
  e.scalable_mode = 1;
  e.lower_layer_prediction_horizontal_size = l.width;
  e.lower_layer_prediction_vertical_size = l.height;
  e.horizontal_subsampling_factor_m = 1;
  e.horizontal_subsampling_factor_n = 2;
  e.vertical_subsampling_factor_m = l.vertical_m;
  e.vertical_subsampling_factor_n = l.vertical_n;
  mpvw::write_sequence_scalable_extension(g.bw, e);
  g.gop(1);
  g.picture(1, 0);
  g.end();
  return as_string(g.bytes());
}

Run_Result run_limited(const std::string &stream, long long address_space) {
  qtest::Temp_Dir dir("quorvid-spatial");
  EXPECT_TRUE(qtest::write_file(dir / "s.m2v", stream));
  qtest::Run_Setup setup;
  setup.address_space_limit = address_space;
  return qtest::run_quorvid_with(setup, {"-b", dir / "s.m2v", "-q"});
}

constexpr long long MEMORY_LIMIT = 512LL << 20;

class Lower_Layer_Bomb : public testing::TestWithParam<Lower_Layer> {};

TEST_P(Lower_Layer_Bomb, IsRefusedBeforeAnythingIsAllocated) {
  // A sanitizer build reserves far more address space than any limit
  // allows: there the limit cannot be applied.
  const Run_Result control = run_limited(spatial_stream({16, 16, 1, 2}), MEMORY_LIMIT);
  if (control.status != 0) GTEST_SKIP() << "cannot run under a memory limit: " << control.err;
  const Run_Result r = run_limited(spatial_stream(GetParam()), MEMORY_LIMIT);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "invalid spatial scalability parameters\n");
}

INSTANTIATE_TEST_SUITE_P(
    Spatial, Lower_Layer_Bomb,
    testing::Values(Lower_Layer{16383, 10255, 2, 28},  // 74 header bytes asking for 5 GB
                    Lower_Layer{16383, 16, 1, 2}, Lower_Layer{16, 16383, 1, 2},
                    Lower_Layer{33, 32, 1, 1}, Lower_Layer{32, 33, 1, 1},
                    // up-sampled to more rows than twice the picture
                    Lower_Layer{32, 32, 1, 3}, Lower_Layer{16, 16, 1, 9}),
    [](const testing::TestParamInfo<Lower_Layer> &param_info) {
      const Lower_Layer &l = param_info.param;
      return std::to_string(l.width) + "x" + std::to_string(l.height) + "_" +
             std::to_string(l.vertical_n) + "_over_" + std::to_string(l.vertical_m);
    });

// Lower layers that fit: no message, as before.
TEST(Lower_Layer_Fits, ThePictureSizeAndTwiceItsRowsAreAccepted) {
  for (const Lower_Layer &l : {Lower_Layer{16, 16, 1, 2}, Lower_Layer{32, 32, 1, 1},
                               Lower_Layer{32, 32, 1, 2}, Lower_Layer{16, 16, 1, 8}}) {
    qtest::Temp_Dir dir("quorvid-spatial");
    ASSERT_TRUE(qtest::write_file(dir / "s.m2v", spatial_stream(l)));
    Run_Result r = qtest::run_quorvid({"-b", dir / "s.m2v", "-q"});
    EXPECT_EQ(r.status, 0) << l.width << "x" << l.height << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------------------
// Huge pictures
// ---------------------------------------------------------------------------

// An 8192x8192 4:4:4 sequence (valid syntax, 51 bytes) needs three frame
// stores of three 64 MiB planes: 576 MiB. The run fits in that and 64 MiB
// more, so no work plane is allocated beyond the stores it needs.
TEST(Huge_Picture, AllocatesOnlyItsFrameStores) {
  const Run_Result control = run_limited(spatial_stream({16, 16, 1, 2}), MEMORY_LIMIT);
  if (control.status != 0) GTEST_SKIP() << "cannot run under a memory limit: " << control.err;
  mpvw::Gen g;
  mpvw::SequenceExtension se;
  se.profile_and_level_indication = 0x18;
  g.sequence(8192, 8192, 3, true, 1, nullptr, &se);
  g.gop(1);
  g.picture(1, 0);
  g.end();
  const std::string stream = as_string(g.bytes());
  const Run_Result fits = run_limited(stream, (576LL + 64) << 20);
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.err, "");
  // and it does need them: with less it ends through the allocation message
  const Run_Result short_of_memory = run_limited(stream, 512LL << 20);
  EXPECT_EQ(short_of_memory.status, 1);
  EXPECT_NE(short_of_memory.err.find("malloc failed"), std::string::npos) << short_of_memory.err;
}

}  // namespace
