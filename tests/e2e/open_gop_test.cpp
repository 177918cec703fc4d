// Streams that start inside an open GOP (cut at a later sequence header):
// the B-pictures before the second anchor predict from a picture the stream
// does not hold. They are not frames: not counted, decoded or written, the
// numbering is that of the remaining frames (ffmpeg's), and one warning
// says how many were skipped. Leading B-pictures of a closed GOP stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gen.h"
#include "picture.h"

namespace {

using qtest::Run_Result;
using qtest::run_quorvid;

constexpr double MIN_PSNR_MC = 45.0;  // as for the other motion-compensated fixtures

std::string warning(int skipped) {
  return "skipped " + std::to_string(skipped) +
         " leading B-pictures of an open GOP (no forward reference)\n";
}

// ---------------------------------------------------------------------------
// ffmpeg's streams, cut at their second sequence header
// ---------------------------------------------------------------------------

struct Cut_Stream {
  const char *name;  // reference files <name>.ref<d>.yuv, count <name>.frames.txt
  const char *file;
};

class Cut_Open_Gop : public testing::TestWithParam<Cut_Stream> {};

std::string opengop(const std::string &file) { return qtest::fixture_path("opengop/" + file); }

TEST_P(Cut_Open_Gop, GivesFfmpegsCountAndFrames) {
  const Cut_Stream &c = GetParam();
  std::string count_text;
  ASSERT_TRUE(qtest::read_file(opengop(std::string(c.name) + ".frames.txt"), &count_text));
  const int frames = std::stoi(count_text);
  qtest::Temp_Dir dir("quorvid-opengop");
  Run_Result r = run_quorvid({"-b", opengop(c.file), "-o0", dir / "f%d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "Found " + std::to_string(frames) + " frames\n");
  EXPECT_NE(r.out.find(warning(2)), std::string::npos) << r.out;

  // Every written frame is ffmpeg's frame of the same number.
  int written = 0;
  for (const std::string &name : qtest::list_files(dir.path())) {
    if (name.size() < 3 || name.substr(name.size() - 2) != ".Y") continue;
    const std::string number = name.substr(1, name.size() - 3);
    qtest::Picture got, want;
    std::string error;
    ASSERT_TRUE(qtest::load_yuv_files(dir / ("f" + number), 128, 96, qtest::CHROMA_420, &got,
                                      &error))
        << error;
    ASSERT_TRUE(qtest::load_planar(opengop(std::string(c.name) + ".ref" + number + ".yuv"), 128,
                                   96, qtest::CHROMA_420, &want, &error))
        << "frame " << number << " is not one ffmpeg's selection has: " << error;
    for (double p : qtest::psnr(want, got)) EXPECT_GE(p, MIN_PSNR_MC) << "frame " << number;
    written++;
  }
  EXPECT_EQ(written, 6);

  Run_Result quiet = run_quorvid({"-b", opengop(c.file), "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

INSTANTIATE_TEST_SUITE_P(ffmpeg, Cut_Open_Gop,
                         testing::Values(Cut_Stream{"opengop_cut_m2", "opengop_cut.m2v"},
                                         Cut_Stream{"opengop_cut_m1", "opengop_cut.m1v"},
                                         Cut_Stream{"opengop_broken", "opengop_broken.m2v"}),
                         [](const testing::TestParamInfo<Cut_Stream> &param_info) {
                           return std::string(param_info.param.name);
                         });

// ---------------------------------------------------------------------------
// Written streams: every macroblock intra-coded, so that each picture
// decodes to its own pattern whatever its references hold
// ---------------------------------------------------------------------------

struct Shape {
  const char *label;
  bool mpeg2;
  bool fields;  // field pictures, both fields of a frame of the same type
};

struct Coded_Picture {
  int type, temporal_reference, seed;
};

// One sequence of 32x32 pictures in one GOP.
std::string write_stream(const Shape &s, int closed, int broken_link,
                         const std::vector<Coded_Picture> &pictures) {
  mpvw::Gen g;
  g.sequence(32, 32, 1, s.mpeg2, s.fields ? 0 : 1);
  g.gop(closed);
  for (const Coded_Picture &p : pictures) {
    for (int field = 0; field < (s.fields ? 2 : 1); field++) {
      mpvw::PicOpts o;
      if (s.fields) {
        o.structure = field == 0 ? 1 : 2;
        o.progressive_frame = 0;
      }
      mpvw::PictureContext ctx = g.picture(p.type, p.temporal_reference, o);
      mpvw::intra_picture(g, ctx, p.seed);
    }
  }
  g.end();
  std::vector<uint8_t> bytes = g.bytes();
  if (broken_link) {
    for (size_t i = 0; i + 7 < bytes.size(); i++)
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB8) {
        bytes[i + 7] |= 0x20;
        break;
      }
  }
  return std::string(bytes.begin(), bytes.end());
}

// Coding order I B B P B B P B B: display B0 B1 I2 B3 B4 P5 B6 B7 P8.
const std::vector<Coded_Picture> LEADING_B = {{1, 2, 1}, {3, 0, 2}, {3, 1, 3},
                                              {2, 5, 4}, {3, 3, 5}, {3, 4, 6},
                                              {2, 8, 7}, {3, 6, 8}, {3, 7, 9}};
// The same pictures without the two leading B-pictures.
const std::vector<Coded_Picture> WITHOUT_LEADING_B = {{1, 0, 1}, {2, 3, 4}, {3, 1, 5},
                                                      {3, 2, 6}, {2, 6, 7}, {3, 4, 8},
                                                      {3, 5, 9}};

class Written_Leading_B : public testing::TestWithParam<Shape> {};

struct Run_Files {
  Run_Result run;
  std::vector<std::string> names;
  std::vector<std::string> contents;
};

Run_Files run_on(const std::string &bytes, const std::vector<std::string> &options = {}) {
  qtest::Temp_Dir dir("quorvid-opengop");
  const std::string path = dir / "s.m2v";
  EXPECT_TRUE(qtest::write_file(path, bytes));
  qtest::Temp_Dir out("quorvid-opengop");
  std::vector<std::string> args = {"-b", path, "-o0", out / "f%d%c"};
  args.insert(args.end(), options.begin(), options.end());
  Run_Files r{run_quorvid(args), qtest::list_files(out.path()), {}};
  for (const std::string &n : r.names) {
    std::string c;
    EXPECT_TRUE(qtest::read_file(out / n, &c));
    r.contents.push_back(c);
  }
  return r;
}

TEST_P(Written_Leading_B, OfAnOpenGopAreNoFrames) {
  const Run_Files want = run_on(write_stream(GetParam(), 1, 0, WITHOUT_LEADING_B), {"-q"});
  ASSERT_EQ(want.run.status, 0) << want.run.err;
  ASSERT_FALSE(want.names.empty());
  for (int broken_link : {0, 1}) {
    SCOPED_TRACE(broken_link ? "broken_link" : "open");
    const Run_Files got = run_on(write_stream(GetParam(), 0, broken_link, LEADING_B));
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, "Found 7 frames\nFirst I frame 0, last I frame 0 (1 total)\n" +
                               warning(2));
    EXPECT_EQ(got.names, want.names);
    EXPECT_TRUE(got.contents == want.contents);
    const Run_Files quiet = run_on(write_stream(GetParam(), 0, broken_link, LEADING_B), {"-q"});
    EXPECT_EQ(quiet.run.out, "");
  }
}

TEST_P(Written_Leading_B, OfAClosedGopStayFrames) {
  const Run_Files got = run_on(write_stream(GetParam(), 1, 0, LEADING_B));
  ASSERT_EQ(got.run.status, 0) << got.run.err;
  EXPECT_EQ(got.run.out, "Found 9 frames\nFirst I frame 0, last I frame 0 (1 total)\n");
  // Frame 0 is the first B-picture itself: the same pattern as an I-picture.
  const Run_Files alone = run_on(write_stream(GetParam(), 1, 0, {{1, 0, 2}}), {"-q"});
  ASSERT_EQ(alone.run.status, 0);
  ASSERT_FALSE(alone.names.empty());
  ASSERT_GE(got.names.size(), alone.names.size());
  for (size_t i = 0; i < alone.names.size(); i++) {
    EXPECT_EQ(got.names[i], alone.names[i]);
    EXPECT_TRUE(got.contents[i] == alone.contents[i]) << alone.names[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Written_Leading_B,
                         testing::Values(Shape{"mpeg2_frames", true, false},
                                         Shape{"mpeg1", false, false},
                                         Shape{"mpeg2_fields", true, true}),
                         [](const testing::TestParamInfo<Shape> &param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
