// End-to-end decoding: the program samples every fixture stream, and each
// written picture must match ffmpeg's decode of the same display frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "picture.h"

namespace {

using qtest::Fixture;
using qtest::Picture;

// Built once and never changed afterwards. Decode_Case keeps pointers to the elements, so the
// vector has to stay in place until the last test has run.
const std::vector<Fixture> &fixtures() {
  static const std::vector<Fixture> all = qtest::read_manifest();
  return all;
}

// Thresholds against ffmpeg's decode: the inverse transforms differ in
// rounding only, so intra pictures agree closely; predicted pictures carry
// the difference along their prediction chains.
constexpr double MIN_PSNR_INTRA = 50.0;
// In decibels. With the usual peak of 255, 50 dB is a mean squared error of about 0.65 and 45 dB
// one of about 2.06, so the limit for predicted pictures allows roughly three times the error.
constexpr double MIN_PSNR_MC = 45.0;
// Our distance from the encoder's source may differ from ffmpeg's by this much.
constexpr double MAX_SOURCE_PSNR_DIFFERENCE = 0.1;

struct Expected_File {
  std::string name;
  long long size;
};

// The picture files one written frame becomes: three planes of one frame, or
// of each of two fields ('a' even rows, 'b' odd rows).
std::vector<Expected_File> files_of_frame(const Fixture &fx, int display, bool as_fields) {
  // The picture size is looked up for each display frame and not once per stream.
  const qtest::Sequence_Info &s = fx.sequence_of(display);
  std::vector<Expected_File> files;
  const char *parts = as_fields ? "ab" : "f";
  for (const char *c = parts; *c; ++c) {
    // A field has half the rows, and the chroma height is derived from that count, not from the
    // frame's. For 176x144 in 4:2:0, a frame has planes of 25344 and 6336 bytes, a field 12672 and
    // 3168.
    int rows = as_fields ? s.height >> 1 : s.height;
    long long y = static_cast<long long>(s.width) * rows;
    long long uv = static_cast<long long>(qtest::chroma_width(s.width, fx.chroma_format)) *
                   qtest::chroma_height(rows, fx.chroma_format);
    std::string base = qtest::numbered("f", display, *c);
    files.push_back({base + ".Y", y});
    files.push_back({base + ".U", uv});
    files.push_back({base + ".V", uv});
  }
  return files;
}

// Keyed by name like the listing of the output directory, so the two maps can be compared
// directly, whatever the order of writing.
std::map<std::string, long long> expected_files(const Fixture &fx, bool as_fields) {
  std::map<std::string, long long> files;
  for (int d : fx.written)
    for (const Expected_File &f : files_of_frame(fx, d, as_fields)) files[f.name] = f.size;
  return files;
}

struct Decode_Case {
  // Points into the vector held by fixtures() and is not owned.
  const Fixture *fixture;
  bool frame_flag;  // run with -f
};

// An interlaced stream gives two cases, and the suffix keeps their names apart, since googletest
// needs unique ones.
std::string case_name(const testing::TestParamInfo<Decode_Case> &param_info) {
  return param_info.param.fixture->name + (param_info.param.frame_flag ? "_frames" : "");
}

// Interlaced streams run twice, because without -f they are written as fields and with it as
// frames. For the others one run is enough: as_fields is false for them either way.
std::vector<Decode_Case> decode_cases() {
  std::vector<Decode_Case> cases;
  for (const Fixture &f : fixtures()) {
    cases.push_back({&f, false});
    if (f.interlaced) cases.push_back({&f, true});
  }
  return cases;
}

std::vector<std::string> decode_args(const Fixture &fx, const std::string &dir, bool frame_flag) {
  std::vector<std::string> args = {"-b", fx.stream_path(), "-o0", dir + "/f%d%c"};
  if (frame_flag) args.push_back("-f");
  return args;
}

class Decode : public testing::TestWithParam<Decode_Case> {};

// The other suites take their cases from the manifest, so a missing or short one would leave them
// with little or nothing to run and nothing to fail. This test makes that visible.
TEST(DecodeManifest, ListsEveryFixture) {
  ASSERT_GE(fixtures().size(), 20u) << "tests/fixtures/manifest.txt missing or short";
  for (const Fixture &f : fixtures()) {
    EXPECT_GT(qtest::file_size(f.stream_path()), 0) << f.name;
    EXPECT_FALSE(f.written.empty()) << f.name;
  }
}

// Checks go from coarse to fine: the run itself, the report, the names and sizes of the files,
// then the samples. The early ones are assertions, because comparing samples makes no sense once
// they have failed.
TEST_P(Decode, WritesTheSampledFramesAsFfmpegDecodesThem) {
  const Fixture &fx = *GetParam().fixture;
  const bool frame_flag = GetParam().frame_flag;
  const bool as_fields = fx.interlaced && !frame_flag;
  qtest::Temp_Dir dir("quorvid-decode");

  qtest::Run_Result r = qtest::run_quorvid(decode_args(fx, dir.path(), frame_flag));
  ASSERT_EQ(r.signal, 0) << "killed by signal " << r.signal << "\n" << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  // A clean stream: the counting report and nothing else on standard output.
  EXPECT_EQ(r.out, qtest::counting_report(qtest::read_picture_types(fx.name)));

  const auto expected = expected_files(fx, as_fields);
  const auto actual = qtest::files_with_sizes(dir.path());
  // The maps must be equal, so a surplus file fails as well as a missing one or one of the wrong
  // size.
  ASSERT_EQ(actual, expected) << "written:" << qtest::describe_files(actual) << "\nexpected:"
                              << qtest::describe_files(expected);

  // Starting from infinity, the first plane measured replaces the initial value. These minima only
  // feed the line printed at the end; the limits are checked plane by plane.
  std::array<double, 3> worst = {INFINITY, INFINITY, INFINITY};
  double worst_source_gap = 0;
  const double limit = fx.intra_only ? MIN_PSNR_INTRA : MIN_PSNR_MC;
  static const char *const plane_name[3] = {"Y", "U", "V"};
  for (int d : fx.written) {
    const qtest::Sequence_Info &s = fx.sequence_of(d);
    Picture ref, src;
    std::string error;
    ASSERT_TRUE(qtest::load_planar(fx.reference_path(d), s.width, s.height, fx.chroma_format,
                                   &ref, &error))
        << error;
    // The source picture is optional: without it, just the comparison of distances is skipped,
    // while a missing reference ends the test.
    bool have_source = qtest::load_planar(fx.source_path(d), s.width, s.height,
                                          fx.chroma_format, &src, &error);
    for (int part = 0; part < (as_fields ? 2 : 1); ++part) {
      std::string base = dir / qtest::numbered("f", d, as_fields ? "ab"[part] : 'f');
      // The references are stored as whole frames, so for field output the matching rows are taken
      // out first: part 0 goes with file 'a', part 1 with 'b'.
      Picture want = as_fields ? qtest::field_of(ref, part) : ref;
      Picture got;
      int rows = as_fields ? s.height >> 1 : s.height;
      ASSERT_TRUE(qtest::load_yuv_files(base, s.width, rows, fx.chroma_format, &got, &error))
          << error;
      std::array<double, 3> p = qtest::psnr(want, got);
      for (int cc = 0; cc < 3; ++cc) {
        worst[cc] = std::min(worst[cc], p[cc]);
        EXPECT_GE(p[cc], limit) << fx.name << " frame " << d << " " << base << " plane "
                                << plane_name[cc];
      }
      if (have_source) {
        Picture orig = as_fields ? qtest::field_of(src, part) : src;
        // Both decodes are measured against the same original. The gap counts in either direction:
        // 38.25 dB against ffmpeg's 38.10 is a gap of 0.15 and fails, although ours is the closer
        // one.
        std::array<double, 3> ours = qtest::psnr(orig, got), theirs = qtest::psnr(orig, want);
        for (int cc = 0; cc < 3; ++cc) {
          double gap = std::fabs(ours[cc] - theirs[cc]);
          worst_source_gap = std::max(worst_source_gap, gap);
          EXPECT_LE(gap, MAX_SOURCE_PSNR_DIFFERENCE)
              << fx.name << " frame " << d << " plane " << plane_name[cc] << ": " << ours[cc]
              << " dB from the source, ffmpeg " << theirs[cc] << " dB";
        }
      }
    }
  }
  std::printf("[   psnr   ] %-16s%s min vs ffmpeg: Y %.2f U %.2f V %.2f dB;"
              " largest source-PSNR gap %.3f dB\n",
              fx.name.c_str(), frame_flag ? " -f" : "   ", worst[0], worst[1], worst[2],
              worst_source_gap);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Decode, testing::ValuesIn(decode_cases()), case_name);

// ---------------------------------------------------------------------------
// Damaged data
// ---------------------------------------------------------------------------

// Offsets of all start codes (00 00 01 xx) in data.
std::vector<size_t> start_codes(const std::string &data) {
  std::vector<size_t> at;
  // The addition is on the left because size() - 3 would wrap around for very short data. A code
  // whose fourth byte is cut off is not listed. In 00 00 00 01 b3 the code is found at offset 1.
  for (size_t i = 0; i + 3 < data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) at.push_back(i);
  return at;
}

// Flips bytes inside slice data (never the slice start code and its first two
// bytes, never making a new start code), about one per `stride` slices.
std::string damage_slices(const std::string &stream, unsigned seed, int stride) {
  std::string data = stream;
  // The C++ standard fixes the sequence of mt19937, and the plain remainders below keep it free of
  // library-dependent distributions, so a seed damages the same bytes on every run.
  std::mt19937 rng(seed);
  std::vector<size_t> codes = start_codes(data);
  int slices = 0;
  // The last start code is left out, because a slice is bounded by the code that follows it.
  for (size_t k = 0; k + 1 < codes.size(); ++k) {
    unsigned char code = static_cast<unsigned char>(data[codes[k] + 3]);
    if (code < 0x01 || code > 0xAF) continue;
    // Counts slices only, not other start codes. With stride 3, slices 0, 3, 6 and so on are
    // damaged; with stride 1, each one is a candidate.
    if (slices++ % stride != 0) continue;
    // Four bytes of start code and two more are kept. For a slice at 100 with the next code at
    // 120, positions 106 to 119 can be hit. Slices with fewer than two such bytes are passed over.
    size_t lo = codes[k] + 6, hi = codes[k + 1];
    if (hi <= lo + 1) continue;
    for (int attempt = 0; attempt < 8; ++attempt) {
      size_t pos = lo + rng() % (hi - lo);
      char old = data[pos];
      // The mask is between 1 and 255 and never 0, so the new value always differs from the old.
      data[pos] = static_cast<char>(old ^ (1 + rng() % 255));
      // The seven bytes around the position hold every four-byte code the new value could be part
      // of. The neighbouring start codes never fit in whole: the next one ends at hi + 3, beyond
      // pos + 3. A new value of zero is refused too. After eight refusals the slice keeps its old
      // bytes.
      if (start_codes(data.substr(pos - 3, 7)).empty() && data[pos] != 0) break;
      data[pos] = old;
    }
  }
  return data;
}

struct Damage_Case {
  const char *fixture;
  unsigned seed;
  // Also decides how heavy the damage is: 1 aims at each slice, 2 at every second one.
  int stride;
};

class Damaged : public testing::TestWithParam<Damage_Case> {};

// Judges survival, not quality: the run must end normally and write each expected file in its full
// size, but the samples are not compared.
TEST_P(Damaged, WarnsAndStillWritesEveryFrame) {
  const Fixture *fx = qtest::find_fixture(fixtures(), GetParam().fixture);
  ASSERT_NE(fx, nullptr);
  std::string stream;
  ASSERT_TRUE(qtest::read_file(fx->stream_path(), &stream));
  std::string bad = damage_slices(stream, GetParam().seed, GetParam().stride);
  ASSERT_NE(bad, stream);
  // The codes must be at the same offsets as before. Otherwise the counting pass could meet other
  // headers, and the report expected below would be wrong.
  ASSERT_EQ(start_codes(bad), start_codes(stream));

  qtest::Temp_Dir dir("quorvid-damaged");
  std::string path = dir / ("damaged_" + fx->file);
  ASSERT_TRUE(qtest::write_file(path, bad));
  qtest::Temp_Dir out("quorvid-damaged-out");
  // With -f the interlaced stream among the cases is written as whole frames too, so the same
  // expectation without fields holds for all rows. A separate output directory keeps the damaged
  // input out of the listing.
  qtest::Run_Result r = qtest::run_quorvid({"-b", path, "-o0", out / "f%d%c", "-f"});
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // The counting pass sees the same headers; the decoder then complains.
  std::string report = qtest::counting_report(qtest::read_picture_types(fx->name));
  // Warnings follow the report on standard output, so just the beginning is compared; the next
  // check asks for something after it.
  EXPECT_EQ(r.out.compare(0, report.size(), report), 0) << r.out;
  EXPECT_GT(r.out.size(), report.size()) << "no warning about the damaged slices";
  EXPECT_EQ(qtest::files_with_sizes(out.path()), expected_files(*fx, false));
}

INSTANTIATE_TEST_SUITE_P(Streams, Damaged,
                         testing::Values(Damage_Case{"m2_intra", 1, 1},
                                         Damage_Case{"m2_intra", 2, 3},
                                         Damage_Case{"m1_intra", 3, 1},
                                         Damage_Case{"m2_intra_vlc", 4, 2},
                                         Damage_Case{"m2_ipb", 5, 2},
                                         Damage_Case{"m1_ipb", 6, 2},
                                         Damage_Case{"m2_il_tff", 7, 2},
                                         Damage_Case{"m2_422_ipb", 8, 2}),
                         [](const testing::TestParamInfo<Damage_Case> &param_info) {
                           // The name is made of fixture and seed, so two rows for the same stream
                           // need different seeds.
                           return std::string(param_info.param.fixture) + "_seed" +
                                  std::to_string(param_info.param.seed);
                         });

// A stream cut anywhere, even inside a slice, is read to its end without harm.
TEST(Truncated, EndsCleanlyWhereverTheStreamIsCut) {
  const Fixture *fx = qtest::find_fixture(fixtures(), "m2_ipb");
  ASSERT_NE(fx, nullptr);
  std::string stream;
  ASSERT_TRUE(qtest::read_file(fx->stream_path(), &stream));
  qtest::Temp_Dir dir("quorvid-cut");
  // The cuts range from the first 200 bytes to the loss of the last five. The braces give the
  // small numbers the type size_t, since a braced list in a range-for needs one common type.
  for (size_t cut : {size_t{200}, size_t{5000}, stream.size() / 3 + 7, stream.size() - 1000,
                     stream.size() - 5}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string path = dir / ("cut" + std::to_string(cut) + ".m2v");
    ASSERT_TRUE(qtest::write_file(path, stream.substr(0, cut)));
    qtest::Temp_Dir out("quorvid-cut-out");
    qtest::Run_Result r = qtest::run_quorvid({"-b", path, "-o0", out / "f%d%c"});
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &[name, size] : qtest::files_with_sizes(out.path())) {
      char plane = name.back();
      // Whatever is written must be whole planes: 25344 bytes for luma and 6336 for chroma. The
      // number of files is left open, because an early cut may leave few pictures or none.
      EXPECT_EQ(size, plane == 'Y' ? 176 * 144 : 88 * 72) << name;
    }
  }
}

// ---------------------------------------------------------------------------
// End of input
// ---------------------------------------------------------------------------

// The last eight pictures of m2_endtail start inside the file's final, short
// 2048-byte block: they are counted, and the last frame is written.
TEST(EndOfInput, PicturesInTheLastBlockAreCountedAndTheLastFrameWritten) {
  const Fixture *fx = qtest::find_fixture(fixtures(), "m2_endtail");
  ASSERT_NE(fx, nullptr);
  std::string stream;
  ASSERT_TRUE(qtest::read_file(fx->stream_path(), &stream));
  // Integer division rounds down to a multiple of 2048: a file of 10000 bytes has its last block
  // at 8192. For a size that is an exact multiple, this is the end of the file, no picture is
  // found there, and the assertion below fails.
  size_t last_block = stream.size() / 2048 * 2048;
  int tail_pictures = 0;
  for (size_t at : start_codes(stream))
    if (at >= last_block && stream[at + 3] == 0) ++tail_pictures;
  ASSERT_GE(tail_pictures, 3) << "the fixture no longer ends in small pictures";

  qtest::Temp_Dir dir("quorvid-eoi");
  qtest::Run_Result r = qtest::run_quorvid({"-b", fx->stream_path(), "-o0", dir / "f%d%c"});
  ASSERT_EQ(r.status, 0) << r.err;
  char found[64];
  // Only the first line of the report is compared; its frame count is right only if the pictures
  // in the tail were counted.
  std::snprintf(found, sizeof found, "Found %d frames\n", fx->frames);
  EXPECT_EQ(r.out.compare(0, std::string(found).size(), found), 0) << r.out;

  // Frames are numbered from 0 in display order, so the last of N is N - 1. Its samples are
  // compared too, since a file of the right name could still hold another picture.
  const int last = fx->frames - 1;
  const qtest::Sequence_Info &s = fx->sequence_of(last);
  Picture got, ref;
  std::string error;
  ASSERT_TRUE(qtest::load_yuv_files(dir / qtest::numbered("f", last, 'f'), s.width, s.height,
                                    fx->chroma_format, &got, &error))
      << error;
  ASSERT_TRUE(qtest::load_planar(fx->reference_path(last), s.width, s.height, fx->chroma_format,
                                 &ref, &error))
      << error;
  for (double p : qtest::psnr(ref, got)) EXPECT_GE(p, MIN_PSNR_MC);
}

}  // namespace
