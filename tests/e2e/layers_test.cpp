// End to end through the scalable layers and picture substitution, by
// identities on whole streams made by the test-stream writer:
//  - data partitioning: base + enhancement partition decode to exactly the
//    frames of the unpartitioned stream, at every kind of priority_breakpoint;
//  - SNR scalability: coefficients shared out between two layers decode to
//    exactly the single-layer stream, an enhancement without refinements to
//    exactly the base, and quantiser changes to the writer's exact frames;
//  - spatial scalability: compatible macroblocks reproduce the up-sampled
//    lower-layer picture (worked out here from the lower-layer files the test
//    writes), weighted macroblocks its rounded mean with the temporal
//    prediction;
//  - picture substitution: pictures that copy their reference reproduce the
//    substituted picture, and the worked coding order reads the pictures it
//    should.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "layer_streams.h"
#include "picture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Files and runs

void put_file(const std::string &path, const Bytes &bytes) {
  // ASSERT_TRUE returns from this helper only. The calling test is marked as failed but goes on,
  // so later failures in the same test may just follow from the file that was not written.
  ASSERT_TRUE(qtest::write_file(path, std::string(bytes.begin(), bytes.end()))) << path;
}

// Takes a pointer and a size so that a caller can write one plane out of a larger planar buffer
// without first copying it to a vector of its own.
void put_file(const std::string &path, const uint8_t *data, size_t size) {
  ASSERT_TRUE(qtest::write_file(path, std::string(reinterpret_cast<const char *>(data), size))) << path;
}

std::string contents(const std::string &path) {
  std::string s;
  // EXPECT rather than ASSERT: the fatal form needs a function that returns void. After a failed
  // read the caller still gets a string and goes on comparing it.
  EXPECT_TRUE(qtest::read_file(path, &s)) << path;
  return s;
}

// Runs the program; fails the test unless it ends with status 0.
qtest::Run_Result decode(const std::vector<std::string> &args) {
  qtest::Run_Result r = qtest::run_quorvid(args);
  EXPECT_EQ(r.status, 0) << "quorvid failed:\n" << r.out << r.err;
  EXPECT_EQ(r.signal, 0);
  return r;
}

// Every file of dir b equals the file of the same name in dir a, and both
// hold the same names (at least one picture).
void expect_same_files(const std::string &a, const std::string &b) {
  std::vector<std::string> na = qtest::list_files(a), nb = qtest::list_files(b);
  // Two empty directories would compare equal, so a run that wrote nothing has to fail here first.
  ASSERT_FALSE(na.empty()) << "nothing written in " << a;
  // A missing, extra or renamed file ends the check before any contents are read, so the loop
  // below can open each name in both directories.
  ASSERT_EQ(na, nb);
  // The strings are compared inside EXPECT_TRUE so that a failure prints the file name and not the
  // raw picture bytes.
  for (const std::string &n : na) EXPECT_TRUE(contents(a + "/" + n) == contents(b + "/" + n)) << n << " differs";
}

// A planar 4:2:0 frame.
struct Frame {
  int width = 0, height = 0;
  std::vector<int> plane[3];
  // Chroma planes have half the luma width and height: a 96x64 frame holds two chroma planes of
  // 48x32. The at() functions use w(c) as the row length, so width has to be set before samples
  // are reached.
  int w(int c) const { return c ? width / 2 : width; }
  int h(int c) const { return c ? height / 2 : height; }
  int &at(int c, int x, int y) { return plane[c][static_cast<size_t>(y) * w(c) + x]; }
  int at(int c, int x, int y) const { return plane[c][static_cast<size_t>(y) * w(c) + x]; }
  // Sets the size first, because w(c) and h(c) are computed from it, then drops all old samples.
  // The default fill of -1 lies outside 0..255, so a sample that was never set cannot equal a
  // decoded one.
  void resize(int wd, int ht, int fill = -1) {
    width = wd;
    height = ht;
    for (int c = 0; c < 3; ++c) plane[c].assign(static_cast<size_t>(w(c)) * h(c), fill);
  }
};

Frame frame_of(const qtest::Picture &p) {
  Frame f;
  f.resize(p.planes[0].width, p.planes[0].height);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < f.h(c); ++y)
      for (int x = 0; x < f.w(c); ++x) f.at(c, x, y) = p.planes[c].at(x, y);
  return f;
}

// The data must hold width * height * 3 / 2 bytes: the three planes back to back, without padding
// between rows.
Frame frame_from_bytes(const uint8_t *data, int width, int height) {
  Frame f;
  f.resize(width, height);
  // One index runs on through all three planes. For 96x64 they start at bytes 0, 6144 and 7680,
  // and the frame ends at 9216.
  size_t i = 0;
  for (int c = 0; c < 3; ++c)
    for (int &v : f.plane[c]) v = data[i++];
  return f;
}

// The frames the program wrote in dir under the pattern f%d%c: frame files,
// or the two field files of an interlaced frame put together again.
std::map<int, Frame> written_frames(const std::string &dir, int width, int height) {
  std::map<int, Frame> frames;
  for (const std::string &n : qtest::list_files(dir)) {
    int number = 0;
    char kind = 0;
    // sscanf counts only the conversions, so "f3f.U" also yields 2 although ".Y" does not match.
    // The separate suffix test drops such names, and each picture is taken up once, through its Y
    // file.
    if (std::sscanf(n.c_str(), "f%d%c.Y", &number, &kind) != 2 || n.substr(n.size() - 2) != ".Y") continue;
    // The second field is loaded together with its 'a' partner below; handling it here too would
    // process the pair twice.
    if (kind == 'b') continue;
    qtest::Picture p;
    std::string error;
    if (kind == 'f') {
      // The loader gets the name without ".Y", as it reads the planes of the picture from their
      // separate files.
      EXPECT_TRUE(qtest::load_yuv_files(dir + "/" + n.substr(0, n.size() - 2), width, height, 1, &p, &error))
          << error;
      frames[number] = frame_of(p);
    } else if (kind == 'a') {
      qtest::Picture top, bottom;
      std::string base = dir + "/" + qtest::numbered("f", number);
      EXPECT_TRUE(qtest::load_yuv_files(base + "a", width, height / 2, 1, &top, &error)) << error;
      EXPECT_TRUE(qtest::load_yuv_files(base + "b", width, height / 2, 1, &bottom, &error)) << error;
      Frame f;
      f.resize(width, height);
      // Weaves the fields: even rows come from the 'a' file and odd rows from the 'b' file, each
      // at half the row number. Row 5 of the frame is row 2 of the bottom field.
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < f.h(c); ++y)
          for (int x = 0; x < f.w(c); ++x)
            f.at(c, x, y) = (y & 1 ? bottom : top).planes[c].at(x, y / 2);
      frames[number] = f;
    }
  }
  return frames;
}

// Number of samples that differ, with the first difference described.
int differences(const Frame &want, const Frame &got, std::string *first) {
  int count = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < want.h(c); ++y)
      for (int x = 0; x < want.w(c); ++x)
        if (want.at(c, x, y) != got.at(c, x, y)) {
          // The post-increment makes this true at the first difference only, so the description is
          // built once. When the frames are equal, *first is left untouched.
          if (!count++) {
            std::ostringstream s;
            s << "plane " << c << " (" << x << ", " << y << "): want " << want.at(c, x, y) << ", got "
              << got.at(c, x, y);
            *first = s.str();
          }
        }
  return count;
}

void expect_frames(const std::map<int, Frame> &written, const std::vector<Frame> &expected) {
  // The loop below checks what was written, so an empty map would pass without comparing anything.
  ASSERT_FALSE(written.empty());
  // Frames missing from the map are not visited by the loop, so the last one is asked for by
  // number: with 3 expected frames, key 2 must be there. A run that stops early fails here.
  EXPECT_TRUE(written.count(static_cast<int>(expected.size()) - 1)) << "last frame not written";
  for (const auto &[number, frame] : written) {
    // Guards the indexing of expected: a frame number beyond the list ends the check instead of
    // reading past its end.
    ASSERT_LT(number, static_cast<int>(expected.size()));
    ASSERT_EQ(frame.width, expected[static_cast<size_t>(number)].width);
    std::string first;
    int n = differences(expected[static_cast<size_t>(number)], frame, &first);
    EXPECT_EQ(n, 0) << "frame " << number << ": " << n << " samples differ, first at " << first;
  }
}

std::vector<Frame> split_frames(const Bytes &planar, int width, int height) {
  std::vector<Frame> frames;
  // A 4:2:0 frame takes one and a half bytes per luma sample, 9216 for 96x64. The loop takes whole
  // frames only; a shorter rest at the end is ignored, and an empty input gives an empty list.
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  for (size_t at = 0; at + size <= planar.size(); at += size)
    frames.push_back(frame_from_bytes(planar.data() + at, width, height));
  return frames;
}

// ---------------------------------------------------------------------------
// Data partitioning

struct Pair_Dirs {
  // dir has to stay the first member: members are initialised in the order of declaration, and the
  // two paths below are built from it.
  qtest::Temp_Dir dir{"quorvid-layers"};
  std::string single = dir / "single", pair = dir / "pair";
  Pair_Dirs() {
    std::string cmd = "mkdir -p '" + single + "' '" + pair + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

// The pair (-b base -e enh) writes exactly the files of single (-b single).
void expect_pair_equals_single(const Bytes &base, const Bytes &enh, const Bytes &single) {
  // The streams lie beside the two output directories and not inside them, so the listings that
  // are compared hold nothing but what the runs wrote.
  Pair_Dirs d;
  put_file(d.dir / "base.m2v", base);
  put_file(d.dir / "enh.m2v", enh);
  put_file(d.dir / "single.m2v", single);
  // Both runs use the same name pattern in different directories, which is what lets
  // expect_same_files pair the files by name.
  decode({"-b", d.dir / "single.m2v", "-o0", d.single + "/f%d%c"});
  decode({"-b", d.dir / "base.m2v", "-e", d.dir / "enh.m2v", "-o0", d.pair + "/f%d%c"});
  expect_same_files(d.single, d.pair);
}

struct Dp_Case {
  int priority_breakpoint;
  bool interlaced;
};

class Data_Partitioning : public testing::TestWithParam<Dp_Case> {};

TEST_P(Data_Partitioning, PairDecodesToTheUnpartitionedStream) {
  // Both sides of the comparison are decoded by the program itself, so no expected samples are
  // needed: the full stream serves as the reference for the pair.
  mpvw::LayerStreams s = mpvw::make_dp_split(GetParam().priority_breakpoint, GetParam().interlaced);
  // the enhancement partition carries macroblock data, not only headers
  EXPECT_GT(s.enh_macroblock_bits, 1000);
  expect_pair_equals_single(s.base, s.enh, s.full);
}

// GoogleTest needs unique names made of letters, digits and underscores. The suffix keeps equal
// breakpoints apart, as in breakpoint1_progressive and breakpoint1_interlaced.
std::string dp_name(const testing::TestParamInfo<Dp_Case> &i) {
  return "breakpoint" + std::to_string(i.param.priority_breakpoint) + (i.param.interlaced ? "_interlaced" : "_progressive");
}

// The progressive cases step across 64 (63, 64, 65). The interlaced ones repeat 1, 2, 3, 64 and 65
// and add 17 and 68. A new entry must differ from the others in value or in the flag, or its
// generated name is a duplicate.
INSTANTIATE_TEST_SUITE_P(Breakpoints, Data_Partitioning,
                         testing::Values(Dp_Case{1, false}, Dp_Case{2, false}, Dp_Case{3, false},
                                         Dp_Case{4, false}, Dp_Case{63, false}, Dp_Case{64, false},
                                         Dp_Case{65, false}, Dp_Case{66, false}, Dp_Case{67, false},
                                         Dp_Case{70, false}, Dp_Case{1, true}, Dp_Case{2, true},
                                         Dp_Case{3, true}, Dp_Case{17, true}, Dp_Case{64, true},
                                         Dp_Case{65, true}, Dp_Case{68, true}),
                         dp_name);

// Both layers through pipes (base on standard input, enhancement through a
// FIFO): the program copies them and decodes exactly what the files give.
TEST(Data_Partitioning_Pipes, BothLayersFromPipesDecodeAsFromFiles) {
  mpvw::LayerStreams s = mpvw::make_dp_split(3, false);
  Pair_Dirs d;
  put_file(d.dir / "base.m2v", s.base);
  put_file(d.dir / "enh.m2v", s.enh);
  // The run from plain files comes first and gives the reference for the run through pipes.
  decode({"-b", d.dir / "base.m2v", "-e", d.dir / "enh.m2v", "-o0", d.single + "/f%d%c"});
  const std::string fifo = d.dir / "enh.fifo";
  // The FIFO has to exist before the run starts, since both the feed and the program open it by
  // this path.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qtest::Run_Setup setup;
  // The empty path stands for standard input, which the program opens as /dev/stdin; the second
  // feed goes to the FIFO by name.
  setup.feeds.push_back({"", std::string(s.base.begin(), s.base.end())});
  setup.feeds.push_back({fifo, std::string(s.enh.begin(), s.enh.end())});
  qtest::Run_Result r =
      qtest::run_quorvid_with(setup, {"-b", "/dev/stdin", "-e", fifo, "-o0", d.pair + "/f%d%c"});
  // The run needs a setup with feeds, which decode() does not take, so the status is checked here.
  EXPECT_EQ(r.status, 0) << r.err;
  expect_same_files(d.single, d.pair);
}

std::string writer_fixture(const std::string &name) { return qtest::fixture_path("writer/" + name); }

Bytes fixture_bytes(const std::string &name) {
  std::string s = contents(writer_fixture(name));
  return Bytes(s.begin(), s.end());
}

TEST(Data_Partitioning_Fixture, MixedBreakpointsDecodeToTheUnpartitionedStream) {
  expect_pair_equals_single(fixture_bytes("m2_dp_base.m2v"), fixture_bytes("m2_dp_enh.m2v"),
                            fixture_bytes("m2_dp_full.m2v"));
}

TEST(Data_Partitioning_Fixture, BasePartitionAloneIsRefused) {
  qtest::Run_Result r = qtest::run_quorvid({"-b", writer_fixture("m2_dp_base.m2v"), "-o0", "/nonexistent/f%d%c"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Separates an orderly refusal from a crash: the program has to end by itself and not through a
  // signal.
  EXPECT_EQ(r.signal, 0);
}

// ---------------------------------------------------------------------------
// SNR scalability

TEST(Snr, SharedCoefficientsDecodeToTheSingleLayerStream) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
    mpvw::LayerStreams s = mpvw::make_snr_split(interlaced);
    expect_pair_equals_single(s.base, s.enh, s.full);
    // and the enhancement matters: the base alone decodes to other frames
    Pair_Dirs d;
    // The directories used by expect_pair_equals_single are local to it, so the full stream is
    // decoded once more here, next to the base layer alone.
    put_file(d.dir / "base.m2v", s.base);
    put_file(d.dir / "single.m2v", s.full);
    decode({"-b", d.dir / "base.m2v", "-o0", d.pair + "/f%d%c"});
    decode({"-b", d.dir / "single.m2v", "-o0", d.single + "/f%d%c"});
    // Counts files, not frames: each comparison that finds a difference adds 1. Without this
    // check, an enhancement layer that changed nothing would also satisfy the identity above.
    int differing = 0;
    for (const std::string &n : qtest::list_files(d.single))
      differing += contents(d.single + "/" + n) != contents(d.pair + "/" + n);
    EXPECT_GT(differing, 5);
  }
}

TEST(Snr, EnhancementWithoutRefinementsGivesTheBaseFrames) {
  mpvw::LayerStreams s = mpvw::make_snr_skipped();
  expect_pair_equals_single(s.base, s.enh, s.full);
}

// The pair against exact frames: planar expected frames in display order.
void expect_pair_frames(const std::string &base, const std::string &enh, const Bytes &expected, int w, int h) {
  qtest::Temp_Dir out("quorvid-snr");
  decode({"-b", base, "-e", enh, "-o0", out / "f%d%c"});
  // Written frames are keyed by the number in the file name and expected frames by their position,
  // so the planar data must be in the order in which the program numbers its output.
  expect_frames(written_frames(out.path(), w, h), split_frames(expected, w, h));
}

TEST(Snr, QuantiserChangesInTheEnhancementGiveTheExpectedFrames) {
  mpvw::LayerStreams s = mpvw::make_snr_quantiser();
  qtest::Temp_Dir d("quorvid-snrq");
  put_file(d / "base.m2v", s.base);
  put_file(d / "enh.m2v", s.enh);
  expect_pair_frames(d / "base.m2v", d / "enh.m2v", s.expected, 96, 64);
}

TEST(Snr, CommittedFixtureGivesTheWritersFrames) {
  expect_pair_frames(writer_fixture("m2_snr_base.m2v"), writer_fixture("m2_snr_enh.m2v"),
                     fixture_bytes("m2_snr_enh.expected.yuv"), 96, 64);
}

// ---------------------------------------------------------------------------
// Spatial scalability: the up-sampling, worked out sample by sample.

using mpvw::SpatialCase;

// One component, stored row by row. For an interlaced picture both fields are interleaved in it:
// even rows are the top field and odd rows the bottom field.
struct Lower_Plane {
  int w = 0, h = 0;
  std::vector<int> s;
  int at(int x, int y) const { return s[static_cast<size_t>(y) * w + x]; }
};

int clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// One field's rows kept (parity), the other field's rows made up: from the
// rows above and below (intra_field) or also from the other field.
Lower_Plane complete_field(const Lower_Plane &l, int parity, bool intra_field) {
  // Starting from a copy leaves the rows of the kept parity as they are; only the other rows are
  // overwritten. All reads go to l, so a row that was just made up never feeds the next one.
  Lower_Plane out = l;
  const int rows = l.h;
  // Starts at the first row of the other parity: rows 1, 3, 5 for parity 0 and rows 0, 2, 4 for
  // parity 1.
  for (int j = 1 - parity; j < rows; j += 2) {
    // Both neighbours belong to the kept field. At the edge the missing one is replaced by the
    // other: with 32 rows, row 31 uses row 30 twice and row 0 uses row 1 twice. The plane needs at
    // least two rows for this.
    const int ra = j == 0 ? j + 1 : j - 1, rb = j == rows - 1 ? j - 1 : j + 1;
    for (int x = 0; x < l.w; ++x) {
      const int a = l.at(x, ra), b = l.at(x, rb);
      int v;
      if (intra_field) {
        // The mean rounds halves up: 10 and 13 give 12.
        v = (a + b + 1) >> 1;
      } else {
        // q is the row being replaced, and qa and qb are its neighbours two rows away in the same
        // field. Where such a neighbour would lie outside the plane, row j itself is used.
        const int q = l.at(x, j), qa = l.at(x, j < 2 ? j : j - 2), qb = l.at(x, j >= rows - 2 ? j : j + 2);
        const int t = 8 * (a + b) + 2 * q - qa - qb;
        // The weights add up to 16, so a flat area of 100 gives t = 1600 and stays 100. Halves
        // round away from zero: t = 8 gives 1 and t = -8 gives -1. The correction can overshoot,
        // hence the clip: a, b and q at 255 with qa and qb at 0 give 287, which becomes 255.
        v = clip255(t >= 0 ? (t + 8) >> 4 : (t + 7) >> 4);
      }
      out.s[static_cast<size_t>(j) * l.w + x] = v;
    }
  }
  return out;
}

// Position and sixteenths phase of output sample i for the factor m/n.
void phase_of(int i, int m, int n, int *position, int *phase) {
  *position = i * m / n;
  *phase = ((i * m % n) * 16 + n / 2) / n;
}

// The up-sampled component placed in the enhancement frame; -1 where it
// does not reach.
std::vector<int> spatial_prediction(const SpatialCase &c, const Lower_Plane &l, int component,
                                    bool frame_progressive, bool field_picture) {
  const bool chroma = component != 0;
  // Chroma, and every component of a field picture, is completed from the kept field alone; only
  // luma in frame pictures also draws on the other field.
  const bool intra_field = chroma || field_picture;
  Lower_Plane even = l, odd = l;  // sources of the even and the odd output rows
  if (!c.lower_progressive_frame) {
    Lower_Plane top = complete_field(l, 0, intra_field), bottom = complete_field(l, 1, intra_field);
    if (frame_progressive) {
      // A progressive frame takes all its rows from one completed field, and the select flag
      // decides which: 0 the top field, 1 the bottom field.
      even = odd = c.deinterlaced_field_select ? bottom : top;
    } else {
      // In an interlaced frame each output field is interpolated from the lower field of its own
      // parity, completed to full height.
      even = top;
      odd = bottom;
    }
  }
  // Size of the up-sampled plane before it is placed: 64 samples with the factor 2/3 become 96.
  // For chroma, l is already the halved plane, so the same factors apply.
  const int W = l.w * c.horizontal_n / c.horizontal_m, H = l.h * c.vertical_n / c.vertical_m;
  // Integer division cuts towards zero, so the luma offsets -5 and -7 become -2 and -3 for chroma.
  const int ox = chroma ? c.offset_x / 2 : c.offset_x, oy = chroma ? c.offset_y / 2 : c.offset_y;
  const int w = chroma ? c.width / 2 : c.width, h = chroma ? c.height / 2 : c.height;
  std::vector<int> out(static_cast<size_t>(w) * h, -1);
  for (int yd = 0; yd < h; ++yd)
    for (int xd = 0; xd < w; ++xd) {
      const int X = xd - ox, Y = yd - oy;
      // Samples outside the up-sampled area keep the -1 they were filled with, by which
      // spatial_expected recognises a position that the lower layer does not reach.
      if (X < 0 || X >= W || Y < 0 || Y >= H) continue;
      int jj, cv, xs, ch;
      // With the factor 2/3, output row 4 lies at 8/3: position 2, remainder 2, phase (2 * 16 + 1)
      // / 3 = 11. It is therefore made of 5/16 of row 2 and 11/16 of row 3.
      phase_of(Y, c.vertical_m, c.vertical_n, &jj, &cv);
      phase_of(X, c.horizontal_m, c.horizontal_n, &xs, &ch);
      // Parity is counted inside the up-sampled picture and not in the enhancement frame: with a
      // vertical offset of 3, enhancement row 3 is Y = 0 and reads from the even source.
      const Lower_Plane &src = Y & 1 ? odd : even;
      // At the last row or column the second sample is the first one again, so the edge is
      // repeated and nothing is read beyond the plane.
      const int jj2 = jj >= l.h - 1 ? jj : jj + 1, xs2 = xs >= l.w - 1 ? xs : xs + 1;
      // The vertical step keeps its result scaled by 16 and does not round. Rounding here as well
      // as at the end could change the final sample.
      auto vertical = [&](int x) { return (16 - cv) * src.at(x, jj) + cv * src.at(x, jj2); };
      const int v = (16 - ch) * vertical(xs) + ch * vertical(xs2);
      // Both steps together scale by 256, so adding 128 and shifting by 8 rounds once: a flat 100
      // gives 25600 and returns to 100.
      out[static_cast<size_t>(yd) * w + xd] = (v + 128) >> 8;
    }
  return out;
}

// Lower-layer pictures: smooth ramps with noise, one per frame number.
std::vector<Lower_Plane> lower_picture(const SpatialCase &c, int number) {
  // The seed depends on the arguments only. The test relies on that: it calls this function once
  // to write the lower-layer files and again in spatial_expected, and both calls have to give the
  // same samples.
  std::mt19937 rng(static_cast<unsigned>(1000 + number * 17 + c.lower_width));
  std::vector<Lower_Plane> planes(3);
  for (int comp = 0; comp < 3; ++comp) {
    Lower_Plane &p = planes[static_cast<size_t>(comp)];
    p.w = comp ? c.lower_width / 2 : c.lower_width;
    p.h = comp ? c.lower_height / 2 : c.lower_height;
    p.s.resize(static_cast<size_t>(p.w) * p.h);
    // The ramp wraps at 256 and gets noise from -30 to 30. In picture 1, luma sample (10, 2) has
    // the ramp value 50 + 6 + 40 = 96 and ends up between 66 and 126. The three planes share one
    // generator, so their order and the order of samples matter.
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x)
        p.s[static_cast<size_t>(y) * p.w + x] =
            clip255(static_cast<int>((x * 5 + y * 3 + number * 40 + comp * 60) % 256) +
                    static_cast<int>(rng() % 61) - 30);
  }
  return planes;
}

// Writes a lower-layer picture as the planar writer would: frame files
// (l<n>f) or, for an interlaced picture stored as fields, l<n>a and l<n>b.
void write_lower_picture(const std::string &prefix, int number, const std::vector<Lower_Plane> &planes,
                         bool frame_store, bool progressive) {
  static const char *const ext[3] = {".Y", ".U", ".V"};
  for (int comp = 0; comp < 3; ++comp) {
    const Lower_Plane &p = planes[static_cast<size_t>(comp)];
    // A progressive picture is stored as a frame file whatever frame_store says; only an
    // interlaced one is ever split into fields.
    if (frame_store || progressive) {
      // The samples were clipped to 0..255 when they were made, so narrowing them to bytes loses
      // nothing.
      Bytes b(p.s.begin(), p.s.end());
      put_file(qtest::numbered(prefix, number, 'f') + ext[comp], b);
      continue;
    }
    for (int parity = 0; parity < 2; ++parity) {
      Bytes b;
      // Each field file takes every second row, starting at its parity, which is the same layout
      // that written_frames puts together again.
      for (int y = parity; y < p.h; y += 2)
        for (int x = 0; x < p.w; ++x) b.push_back(static_cast<uint8_t>(p.at(x, y)));
      put_file(qtest::numbered(prefix, number, parity ? 'b' : 'a') + ext[comp], b);
    }
  }
}

// The frames the enhancement layer decodes to, picture by picture.
std::vector<Frame> spatial_expected(const SpatialCase &c, const mpvw::SpatialStream &s) {
  // The pictures are walked in the order of the stream, while the result is indexed by display, so
  // it ends up in output order.
  std::vector<Frame> frames(static_cast<size_t>(s.frames));
  // cur is the picture being built, from one frame picture or two field pictures. prev is the last
  // completed one and serves as the temporal prediction.
  Frame cur, prev;
  for (const mpvw::SpatialPicture &pic : s.pictures) {
    const bool field = pic.structure != 3;
    // The structure of the case names the field that comes first: with structure 2 the bottom
    // field opens each frame.
    const bool first_field = field && (pic.structure == c.structure);
    // A second field must not clear cur, because the rows of the first field are already in it.
    if (!field || first_field) cur.resize(c.width, c.height);
    // The temporal reference picks the lower picture, and so has to match the number n under which
    // the test wrote the files.
    std::vector<Lower_Plane> lower = lower_picture(c, pic.temporal_reference);
    std::vector<int> up[3];
    // The up-sampling counts as progressive only for a frame picture; a field picture always takes
    // its even and odd rows from the respective fields when the lower layer is interlaced.
    for (int comp = 0; comp < 3; ++comp)
      up[comp] = spatial_prediction(c, lower[static_cast<size_t>(comp)], comp, c.progressive_frame && !field, field);
    const int parity = pic.structure == 2 ? 1 : 0;
    for (int my = 0; my < pic.mb_rows; ++my)
      for (int mx = 0; mx < pic.mb_columns; ++mx) {
        const mpvw::SpatialMacroblock &mb = pic.mbs[static_cast<size_t>(my * pic.mb_columns + mx)];
        for (int comp = 0; comp < 3; ++comp) {
          const int size = comp ? 8 : 16;
          for (int r = 0; r < size; ++r) {
            // Rows of a field picture land on every second frame row. In a bottom field, row 3 of
            // the second macroblock row is field row 19 and frame row 39.
            const int y = field ? 2 * (size * my + r) + parity : size * my + r;
            for (int i = 0; i < size; ++i) {
              const int x = size * mx + i;
              const int sp = up[comp][static_cast<size_t>(y) * cur.w(comp) + x];
              int v = -1;
              int weight = 0;
              switch (mb.kind) {
                case mpvw::SP_INTRA: v = mb.value[comp]; break;
                case mpvw::SP_SPATIAL: weight = 2; break;
                case mpvw::SP_TEMPORAL: weight = 0; break;
                // The weight counts the spatial share in halves: 0 is temporal only, 1 the mean, 2
                // spatial only. weight_pair packs two of them as base-3 digits, the remainder for
                // even rows of the block and the quotient for odd rows: 5 gives 2 on even rows and
                // 1 on odd rows.
                case mpvw::SP_WEIGHTED: weight = (r & 1) ? mb.weight_pair / 3 : mb.weight_pair % 3; break;
              }
              if (mb.kind != mpvw::SP_INTRA) {
                // prev has no samples before the first picture is complete, so it is read only
                // when the weight calls for it. Purely spatial macroblocks can therefore stand in
                // the first picture.
                const int t = weight < 2 ? prev.at(comp, x, y) : 0;
                if (weight > 0) {
                  EXPECT_GE(sp, 0) << "the lower layer does not reach (" << x << ", " << y << ")";
                }
                // The mean rounds halves up: 10 and 13 give 12.
                v = weight == 0 ? t : weight == 2 ? sp : (sp + t + 1) >> 1;
              }
              cur.at(comp, x, y) = v;
            }
          }
        }
      }
    // A frame is stored only once it is complete. Until then prev stays the earlier picture, so a
    // second field also predicts from that and not from the first field.
    if (!field || !first_field) {
      frames[static_cast<size_t>(pic.display)] = cur;
      prev = cur;
    }
  }
  return frames;
}

struct Spatial_Run {
  SpatialCase c;
  bool frame_store;  // -f
};

class Spatial : public testing::TestWithParam<Spatial_Run> {};

TEST_P(Spatial, CompatibleMacroblocksReproduceTheUpsampledLowerLayer) {
  const SpatialCase &c = GetParam().c;
  const bool frame_store = GetParam().frame_store;
  mpvw::SpatialStream s = mpvw::make_spatial(c);
  // the stream holds what the case is about
  std::map<int, int> kinds;
  std::set<int> weight_pairs;
  for (const mpvw::SpatialPicture &p : s.pictures)
    for (const mpvw::SpatialMacroblock &mb : p.mbs) {
      ++kinds[mb.kind];
      if (mb.kind == mpvw::SP_WEIGHTED) weight_pairs.insert(mb.weight_pair);
    }
  // A stream with few spatial macroblocks could match its expected frames without testing the
  // up-sampling, so their number is checked before the run.
  EXPECT_GT(kinds[mpvw::SP_SPATIAL], 8);
  if (c.weights) {
    EXPECT_GE(weight_pairs.size(), 5u);
  }
  qtest::Temp_Dir d("quorvid-spatial");
  put_file(d / "enh.m2v", s.bytes);
  // One lower picture for each frame number has to be on disk before the run, stored in the form
  // that the -f flag below announces.
  for (int n = 0; n < s.frames; ++n)
    write_lower_picture(d / "l", n, lower_picture(c, n), frame_store, c.lower_progressive_frame);
  ASSERT_EQ(std::system(("mkdir '" + (d / "out") + "'").c_str()), 0);
  std::vector<std::string> args = {"-b", d / "enh.m2v", "-l", d / "l%d%c", "-o0", d / "out/f%d%c"};
  // The flag and the frame_store argument used for writing the lower pictures belong together: for
  // an interlaced lower layer they decide between l0f files and pairs of l0a and l0b.
  if (frame_store) args.push_back("-f");
  decode(args);
  expect_frames(written_frames(d / "out", c.width, c.height), spatial_expected(c, s));
}

// name, size, lower size, h m/n, v m/n, offsets, progressive_sequence,
// structure, progressive_frame, lower progressive, field select, weights
const SpatialCase kSpatialCases[] = {
    {"x2_progressive", 96, 64, 48, 32, 1, 2, 1, 2, 0, 0, 1, 3, 1, 1, 0, 0},
    {"x2_weights", 96, 64, 48, 32, 1, 2, 1, 2, 0, 0, 1, 3, 1, 1, 0, 1},
    {"x3_2_positive_offsets", 96, 80, 64, 48, 2, 3, 2, 3, 16, 16, 1, 3, 1, 1, 0, 0},
    {"x3_2_negative_offsets", 96, 64, 64, 48, 2, 3, 2, 3, -5, -7, 1, 3, 1, 1, 0, 1},
    {"mixed_factors_offsets", 96, 64, 48, 48, 1, 2, 2, 3, 19, -10, 1, 3, 1, 1, 0, 0},
    {"lower_interlaced_top_select", 96, 64, 48, 64, 1, 2, 1, 1, 0, 0, 1, 3, 1, 0, 0, 0},
    {"lower_interlaced_bottom_select", 96, 64, 48, 32, 1, 2, 1, 2, -3, 3, 1, 3, 1, 0, 1, 1},
    {"interlaced_frames", 96, 64, 48, 64, 1, 2, 1, 1, 0, 0, 0, 3, 0, 0, 0, 1},
    {"interlaced_frames_x3_2", 96, 96, 64, 64, 2, 3, 2, 3, 2, -4, 0, 3, 0, 0, 0, 0},
    {"interlaced_frames_lower_progressive", 96, 64, 48, 32, 1, 2, 1, 2, 0, 0, 0, 3, 0, 1, 0, 1},
    {"fields_top_first", 96, 64, 48, 64, 1, 2, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0},
    {"fields_bottom_first", 96, 64, 48, 64, 1, 2, 1, 1, 8, -2, 0, 2, 0, 0, 0, 0},
    {"fields_lower_progressive_x3_2", 96, 64, 64, 48, 2, 3, 2, 3, 0, 0, 0, 1, 0, 1, 0, 0},
};

// Runs each case twice, with and without -f, so the 13 cases make 26 tests. For progressive lower
// layers the files are the same in both runs and only the flag differs.
std::vector<Spatial_Run> spatial_runs() {
  std::vector<Spatial_Run> runs;
  for (const SpatialCase &c : kSpatialCases)
    for (bool f : {false, true}) runs.push_back({c, f});
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Cases, Spatial, testing::ValuesIn(spatial_runs()),
                         [](const testing::TestParamInfo<Spatial_Run> &i) {
                           return std::string(i.param.c.name) + (i.param.frame_store ? "_frames" : "_fields");
                         });

TEST(Spatial_Files, MissingLowerLayerPictureEndsWithStatus255) {
  const SpatialCase c = kSpatialCases[0];
  mpvw::SpatialStream s = mpvw::make_spatial(c);
  qtest::Temp_Dir d("quorvid-spatial");
  put_file(d / "enh.m2v", s.bytes);
  qtest::Run_Result r = qtest::run_quorvid({"-b", d / "enh.m2v", "-l", d / "l%d%c", "-o0", d / "f%d%c"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "");
  // No lower picture was written here, and the stream must still be the only file afterwards: the
  // run may not leave any output behind.
  EXPECT_TRUE(qtest::list_files(d.path()) == std::vector<std::string>{"enh.m2v"});
}

// Lower-layer pictures are inputs: outputs named like them are refused
// before any of them is replaced.
TEST(Spatial_Files, LowerLayerPicturesAreNeverReplaced) {
  const SpatialCase c = kSpatialCases[0];
  mpvw::SpatialStream s = mpvw::make_spatial(c);
  qtest::Temp_Dir d("quorvid-spatial");
  put_file(d / "enh.m2v", s.bytes);
  for (int n = 0; n < s.frames; ++n)
    write_lower_picture(d / "l", n, lower_picture(c, n), false, c.lower_progressive_frame);
  // This case has a progressive lower layer, so its first picture is a frame file and the first
  // possible clash is l0f.Y.
  const std::string first = qtest::numbered(d / "l", 0, 'f') + ".Y";
  const std::string before = contents(first);
  qtest::Run_Result r =
      qtest::run_quorvid({"-b", d / "enh.m2v", "-l", d / "l%d%c", "-q", "-o0", d / "l%d%c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't create " + first + ": it is an input file\n");
  // Comparing the contents shows that the file was refused before being opened for writing, not
  // emptied first and then reported.
  EXPECT_EQ(contents(first), before);
}

// ---------------------------------------------------------------------------
// Picture substitution

// Substitution pictures at the coded size, one per picture number.
std::vector<Frame> substitution_pictures(int coded_width, int coded_height, int count) {
  // A fixed seed makes the pictures repeatable. Random samples leave no flat areas, so a shifted,
  // swapped or wrongly sized picture shows up as differences.
  std::mt19937 rng(4242);
  std::vector<Frame> pictures(static_cast<size_t>(count));
  for (Frame &f : pictures) {
    f.resize(coded_width, coded_height);
    for (int c = 0; c < 3; ++c)
      for (int &v : f.plane[c]) v = static_cast<int>(rng() % 256);
  }
  return pictures;
}

Bytes planar_bytes(const Frame &f) {
  Bytes b;
  for (int c = 0; c < 3; ++c)
    for (int v : f.plane[c]) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Keeps the top left corner and drops columns on the right and rows at the bottom, as a displayed
// size below the coded one requires.
Frame cropped(const Frame &f, int width, int height) {
  Frame out;
  out.resize(width, height);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < out.h(c); ++y)
      for (int x = 0; x < out.w(c); ++x) out.at(c, x, y) = f.at(c, x, y);
  return out;
}

// The substitution lines of a run, in order.
std::vector<std::string> substitution_lines(const std::string &out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // rfind with position 0 can match only at the start of the line, so this tests for a prefix; the
  // phrase further inside a line does not count.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("substituted ", 0) == 0) lines.push_back(line);
  return lines;
}

struct Substitution_Case {
  int width, height;  // displayed; coded is the next multiple of 16
  bool big_picture;   // -g
};

class Substitution : public testing::TestWithParam<Substitution_Case> {};

TEST_P(Substitution, CopyingPicturesReproduceTheSubstitutedPictures) {
  const Substitution_Case &sc = GetParam();
  // Rounds up to whole macroblocks: 88x56 becomes 96x64, while 96x64 stays as it is. Substitution
  // files hold the coded size, the written frames the displayed one.
  const int cw = (sc.width + 15) / 16 * 16, ch = (sc.height + 15) / 16 * 16;
  qtest::Temp_Dir d("quorvid-subst");
  put_file(d / "copies.m2v", mpvw::make_substitution_copies(sc.width, sc.height, 2));
  // The third picture appears in none of the expected frames, so using it by mistake shows up as a
  // difference.
  std::vector<Frame> subs = substitution_pictures(cw, ch, 3);
  std::string pattern;
  if (sc.big_picture) {
    Bytes all;
    for (const Frame &f : subs) {
      Bytes b = planar_bytes(f);
      all.insert(all.end(), b.begin(), b.end());
    }
    pattern = d / "all.yuv";
    put_file(pattern, all);
  } else {
    for (int n = 0; n < 3; ++n) {
      Bytes b = planar_bytes(subs[static_cast<size_t>(n)]);
      // Offsets of the planes in the planar buffer: for 96x64, U starts at byte 6144 and V at
      // 7680, each 1536 bytes long.
      const size_t luma = static_cast<size_t>(cw) * ch, chroma = luma / 4;
      std::string base = qtest::numbered(d / "s", n);
      put_file(base + ".Y", b.data(), luma);
      put_file(base + ".U", b.data() + luma, chroma);
      put_file(base + ".V", b.data() + luma + chroma, chroma);
    }
    pattern = d / "s%d";
  }
  ASSERT_EQ(std::system(("mkdir '" + (d / "out") + "'").c_str()), 0);
  std::vector<std::string> args = {"-b", d / "copies.m2v", "-x", pattern, "-v1", "-o0", d / "out/f%d%c"};
  if (sc.big_picture) args.push_back("-g");
  qtest::Run_Result r = decode(args);
  // P1 predicts from picture 0 put into its reference, P2 from picture 1.
  // The displayed reference is written after the substitution replaced it,
  // so frame 1 (written at P2) shows picture 1 too.
  std::vector<Frame> expected = {cropped(subs[0], sc.width, sc.height), cropped(subs[1], sc.width, sc.height),
                                 cropped(subs[1], sc.width, sc.height)};
  expect_frames(written_frames(d / "out", sc.width, sc.height), expected);
  EXPECT_EQ(substitution_lines(r.out), (std::vector<std::string>{"substituted frame 0", "substituted frame 1"}));
  // The substitutes are complete at the coded size, so a message about a short read would mean
  // that the program asked for another amount.
  EXPECT_EQ(r.out.find("was able to read only"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Files, Substitution,
                         testing::Values(Substitution_Case{96, 64, false}, Substitution_Case{96, 64, true},
                                         Substitution_Case{88, 56, false}, Substitution_Case{88, 56, true}),
                         [](const testing::TestParamInfo<Substitution_Case> &i) {
                           return std::to_string(i.param.width) + "x" + std::to_string(i.param.height) +
                                  (i.param.big_picture ? "_concatenated" : "_per_picture");
                         });

// The concatenated substitution file is an input like the stream: an
// output file of the same name is refused and the file stays intact.
TEST(Substitution_File, IsNeverReplacedByAnOutputFile) {
  qtest::Temp_Dir d("quorvid-subst");
  put_file(d / "copies.m2v", mpvw::make_substitution_copies(96, 64, 2));
  Bytes all;
  for (const Frame &f : substitution_pictures(96, 64, 3)) {
    Bytes b = planar_bytes(f);
    all.insert(all.end(), b.begin(), b.end());
  }
  // The name is chosen to clash: the output name "all" gets the suffix ".Y" for its luma plane and
  // so leads to this very file.
  put_file(d / "all.Y", all);
  qtest::Run_Result r = qtest::run_quorvid(
      {"-b", d / "copies.m2v", "-x", d / "all.Y", "-g", "-q", "-o0", d / "all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't create " + (d / "all.Y") + ": it is an input file\n");
  EXPECT_EQ(contents(d / "all.Y"), std::string(all.begin(), all.end()));
}

// Substitutes read picture by picture are inputs too: an output that would
// replace one of them, under its own name or through another path to its
// folder, is refused and the pictures stay intact.
TEST(Substitution_File, PerPicturePicturesAreNeverReplaced) {
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through a linked folder" : "same name");
    qtest::Temp_Dir d("quorvid-subst");
    put_file(d / "copies.m2v", mpvw::make_substitution_copies(96, 64, 2));
    std::vector<Frame> subs = substitution_pictures(96, 64, 3);
    std::vector<std::string> planes;
    for (int n = 0; n < 3; ++n) {
      Bytes b = planar_bytes(subs[static_cast<size_t>(n)]);
      const std::string base = qtest::numbered(d / "s", n);
      put_file(base + ".Y", b.data(), 96 * 64);
      put_file(base + ".U", b.data() + 96 * 64, 48 * 32);
      put_file(base + ".V", b.data() + 96 * 64 + 48 * 32, 48 * 32);
      planes.push_back(contents(base + ".Y"));
    }
    std::string pattern = d / "s%d";
    if (through_link) {
      // The link points back to its own folder, so link/s0.Y and s0.Y are one file under two
      // paths. Comparing the path strings alone would not detect the clash.
      std::filesystem::create_directory_symlink(d.path(), d / "link");
      pattern = d / "link/s%d";
    }
    qtest::Run_Result r =
        qtest::run_quorvid({"-b", d / "copies.m2v", "-x", pattern, "-q", "-o0", d / "s%d"});
    EXPECT_EQ(r.status, 1);
    // The message names the output path as it was given, also when the substitutes were reached
    // through the link.
    EXPECT_EQ(r.err, "Couldn't create " + (d / "s0.Y") + ": it is an input file\n");
    for (int n = 0; n < 3; ++n)
      EXPECT_EQ(contents(qtest::numbered(d / "s", n) + ".Y"), planes[static_cast<size_t>(n)]);
    // Another output name is not refused.
    r = qtest::run_quorvid({"-b", d / "copies.m2v", "-x", pattern, "-q", "-o0", d / "out%d"});
    // The inputs are unchanged from the refused run, which shows that the refusal came from the
    // output name and not from the substitutes or the link.
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(Substitution_Order, IpbOrderReadsThePicturesOfItsReferences) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "concatenated" : "per picture");
    qtest::Temp_Dir d("quorvid-subst");
    put_file(d / "ipb.m2v", mpvw::make_substitution_order());
    std::vector<Frame> subs = substitution_pictures(96, 64, 7);
    Bytes all;
    for (int n = 0; n < 7; ++n) {
      Bytes b = planar_bytes(subs[static_cast<size_t>(n)]);
      all.insert(all.end(), b.begin(), b.end());
      std::string base = qtest::numbered(d / "s", n);
      put_file(base + ".Y", b.data(), 96 * 64);
      put_file(base + ".U", b.data() + 96 * 64, 48 * 32);
      put_file(base + ".V", b.data() + 96 * 64 + 48 * 32, 48 * 32);
    }
    // The same seven pictures are stored in both forms, so the concatenated and the per-picture
    // run have to report the same order.
    put_file(d / "all.yuv", all);
    // "-x" stands last on purpose of position: the file or pattern pushed next becomes its value,
    // and an argument added in between would be taken instead.
    std::vector<std::string> args = {"-b", d / "ipb.m2v", "-v1", "-o0", d / "f%d%c", "-x"};
    args.push_back(big ? d / "all.yuv" : d / "s%d");
    if (big) args.push_back("-g");
    qtest::Run_Result r = decode(args);
    // I: nothing; P (tr 3): 0; B (tr 1): 2 + 3 - 1 - 1; B (tr 2): nothing;
    // P (tr 6): 3; B (tr 4): 5 + 6 - 4 - 1; B (tr 5): nothing
    std::vector<std::string> want = {"substituted frame 0", "substituted frame 3", "substituted frame 3",
                                     "substituted frame 6"};
    // The whole list is compared in order, so the repeated frame 3 has to appear twice, once for
    // the B-picture and once for the P-picture after it.
    EXPECT_EQ(substitution_lines(r.out), want) << r.out;
  }
}

}  // namespace
