// Data partitioning on streams from another encoder: ffmpeg-encoded MPEG-2
// streams (progressive, interlaced with field DCT and field motion, 4:2:2,
// and one with intra_vlc_format, the non-linear quantiser and alternate
// scan), split by the re-partitioner at priority_breakpoint 1, 2, 3, 64, 66
// and 80, decode as a pair (-b base -e enh) to exactly the files that the
// unsplit stream decodes to. Also: the enhancement partition carries
// macroblock data, the base partition alone is refused, and the mpvsplit
// program writes what the library splits and refuses what it cannot split.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "repartition.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char *const kFixtures[] = {"m2_ipb", "m2_il_tff", "m2_422_ipb", "m2_tools"};
const int kBreakpoints[] = {1, 2, 3, 64, 66, 80};

std::string fixture_path(const std::string &name) { return std::string(QUORVID_FIXTURES) + "/" + name; }

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes fixture(const std::string &name) {
  Bytes b = bytes_of(read_file(fixture_path(name + ".m2v")));
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

void put_file(const fs::path &path, const Bytes &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
  EXPECT_EQ(std::fclose(f), 0) << path;
}

// Name -> contents of every file in dir.
std::map<std::string, std::string> files_in(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path().string());
  return files;
}

// Decodes with -o0 into a new directory under dir; returns what it wrote
// (and, in report, what it printed on standard output).
std::map<std::string, std::string> decode(const fs::path &dir, const std::string &tag,
                                          std::vector<std::string> inputs, std::string *report = nullptr) {
  const fs::path out = dir / tag;
  fs::create_directories(out);
  inputs.push_back("-o0");
  inputs.push_back((out / "f%d%c").string());
  Tool_Run r = run_tool(inputs);
  EXPECT_EQ(r.status, 0) << tag << ":\n" << r.out << r.err;
  EXPECT_EQ(r.err.find("streams out of sync"), std::string::npos) << tag;
  if (report) *report = r.out;
  return files_in(out);
}

// The size of a partition without macroblock data: at breakpoint 1 the base
// partition holds nothing below the slice headers.
size_t headers_alone(const Bytes &stream) { return mpvw::repartition(stream, 1).base.size(); }

// ---------------------------------------------------------------------------
// The pair decodes to the unsplit stream's frames

class Encoded_Stream_Split : public testing::TestWithParam<std::tuple<const char *, int>> {};

TEST_P(Encoded_Stream_Split, PairDecodesToTheUnsplitStream) {
  const std::string name = std::get<0>(GetParam());
  const int breakpoint = std::get<1>(GetParam());
  const Bytes stream = fixture(name);
  const fs::path dir = make_temp_dir("repartition_" + name + "_" + std::to_string(breakpoint));

  mpvw::Partitions p = mpvw::repartition(stream, breakpoint);
  const fs::path base = dir / "base.m2v", enh = dir / "enh.m2v";
  put_file(base, p.base);
  put_file(enh, p.enh);

  std::string single_report, pair_report;
  const auto single = decode(dir, "single", {"-b", fixture_path(name + ".m2v")}, &single_report);
  const auto pair = decode(dir, "pair", {"-b", base.string(), "-e", enh.string()}, &pair_report);
  // the same reports: no warning about the data
  EXPECT_EQ(pair_report, single_report);
  ASSERT_FALSE(single.empty());
  ASSERT_EQ(single.size(), pair.size());
  for (const auto &[file, contents] : single) {
    auto it = pair.find(file);
    ASSERT_NE(it, pair.end()) << file << " not written by the pair";
    EXPECT_TRUE(it->second == contents) << file << " differs";
  }

  // the enhancement partition carries macroblock data, not only headers
  EXPECT_GT(p.enh.size(), headers_alone(stream) + 1000);
  EXPECT_GT(p.figures.enh_macroblock_bits, 0);

  // the base partition alone cannot be decoded
  Tool_Run alone = run_tool({"-b", base.string(), "-o0", (dir / "alone_f%d%c").string()});
  EXPECT_EQ(alone.status, 1) << alone.out << alone.err;

  fs::remove_all(dir);
}

std::string split_name(const testing::TestParamInfo<std::tuple<const char *, int>> &i) {
  return std::string(std::get<0>(i.param)) + "_breakpoint" + std::to_string(std::get<1>(i.param));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Encoded_Stream_Split,
                         testing::Combine(testing::ValuesIn(kFixtures), testing::ValuesIn(kBreakpoints)),
                         split_name);

// ---------------------------------------------------------------------------
// The split itself

// Each step of the breakpoint moves data from the enhancement partition to
// the base; the two together hold the stream's macroblock data once and the
// headers twice.
TEST(Repartition, PartitionSizesFollowTheBreakpoint) {
  for (const char *name : kFixtures) {
    SCOPED_TRACE(name);
    const Bytes stream = fixture(name);
    const size_t headers = headers_alone(stream);
    long long total_bits = -1;
    size_t last_base = 0, last_enh = SIZE_MAX;
    for (int breakpoint : kBreakpoints) {
      SCOPED_TRACE(breakpoint);
      mpvw::Partitions p = mpvw::repartition(stream, breakpoint);
      EXPECT_EQ(p.figures.header_bytes, headers);
      EXPECT_GT(p.base.size(), last_base);
      EXPECT_LT(p.enh.size(), last_enh);
      last_base = p.base.size();
      last_enh = p.enh.size();
      const long long bits = p.figures.base_macroblock_bits + p.figures.enh_macroblock_bits;
      if (total_bits >= 0) {
        EXPECT_EQ(bits, total_bits);
      }
      total_bits = bits;
      if (breakpoint == 1) {
        EXPECT_EQ(p.figures.base_macroblock_bits, 0);
      }
      if (breakpoint >= 64) {
        EXPECT_GT(p.figures.blocks_split, 0);
      }
    }
    // the macroblock data is never larger than the stream
    EXPECT_LT(total_bits, static_cast<long long>(stream.size()) * 8);
  }
}

// The fixtures really use what the split must handle.
TEST(Repartition, FixturesUseTheSyntaxTheSplitMustHandle) {
  std::map<std::string, mpvw::PartitionFigures> f;
  for (const char *name : kFixtures) f[name] = mpvw::repartition(fixture(name), 66).figures;
  for (const auto &[name, figures] : f) {
    SCOPED_TRACE(name);
    EXPECT_GT(figures.pictures, 0);
    EXPECT_GT(figures.intra_macroblocks, 0);
    EXPECT_GT(figures.skipped_macroblocks, 0);
    EXPECT_GT(figures.backward_macroblocks, 0);
    EXPECT_GT(figures.escapes, 0);
  }
  EXPECT_GT(f["m2_il_tff"].field_dct_macroblocks, 0);
  EXPECT_GT(f["m2_il_tff"].field_motion_macroblocks, 0);
  EXPECT_GT(f["m2_tools"].second_table_blocks, 0);
  EXPECT_GT(f["m2_tools"].quantiser_changes, 0);
}

TEST(Repartition, RefusesWhatItCannotSplit) {
  const Bytes stream = fixture("m2_ipb");
  for (int reserved : {0, 4, 63, 128, -1}) {
    SCOPED_TRACE(reserved);
    EXPECT_FALSE(mpvw::valid_priority_breakpoint(reserved));
    EXPECT_THROW(mpvw::repartition(stream, reserved), mpvw::RepartitionError);
  }
  // MPEG-1 syntax has no data partitioning
  EXPECT_THROW(mpvw::repartition(bytes_of(read_file(fixture_path("m1_ipb.m1v"))), 64), mpvw::RepartitionError);
  // a partition is already scalable
  EXPECT_THROW(mpvw::repartition(mpvw::repartition(stream, 64).base, 64), mpvw::RepartitionError);
  // no start code at all
  EXPECT_THROW(mpvw::repartition(Bytes(100, 0xFF), 64), mpvw::RepartitionError);
  // a slice cut inside a macroblock
  Bytes cut(stream.begin(), stream.begin() + 2000);
  EXPECT_THROW(mpvw::repartition(cut, 64), mpvw::RepartitionError);
}

// ---------------------------------------------------------------------------
// The program

int run_mpvsplit(const std::vector<std::string> &args, const fs::path &dir) {
  std::string cmd = MPVSPLIT_BINARY;
  for (const std::string &a : args) cmd += " '" + a + "'";
  cmd += " >'" + (dir / "stdout").string() + "' 2>'" + (dir / "stderr").string() + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Mpvsplit, WritesThePartitions) {
  const fs::path dir = make_temp_dir("mpvsplit");
  const std::string in = fixture_path("m2_tools.m2v");
  const std::string base = (dir / "b.m2v").string(), enh = (dir / "e.m2v").string();
  ASSERT_EQ(run_mpvsplit({in, base, enh, "65"}, dir), 0) << read_file((dir / "stderr").string());
  mpvw::Partitions p = mpvw::repartition(fixture("m2_tools"), 65);
  EXPECT_TRUE(bytes_of(read_file(base)) == p.base);
  EXPECT_TRUE(bytes_of(read_file(enh)) == p.enh);
  EXPECT_NE(read_file((dir / "stdout").string()).find("enhancement " + std::to_string(p.enh.size()) + " bytes"),
            std::string::npos);
  fs::remove_all(dir);
}

TEST(Mpvsplit, RefusesBadArguments) {
  const fs::path dir = make_temp_dir("mpvsplit_bad");
  const std::string in = fixture_path("m2_ipb.m2v");
  const std::string base = (dir / "b.m2v").string(), enh = (dir / "e.m2v").string();
  EXPECT_EQ(run_mpvsplit({in, base, enh}, dir), 2);
  EXPECT_EQ(run_mpvsplit({in, base, enh, "6x"}, dir), 2);
  EXPECT_EQ(run_mpvsplit({in, base, enh, "200"}, dir), 2);
  EXPECT_EQ(run_mpvsplit({in, base, enh, "17"}, dir), 1);  // reserved
  EXPECT_NE(read_file((dir / "stderr").string()).find("reserved"), std::string::npos);
  EXPECT_EQ(run_mpvsplit({(dir / "missing.m2v").string(), base, enh, "2"}, dir), 1);
  EXPECT_EQ(run_mpvsplit({fixture_path("m1_ipb.m1v"), base, enh, "2"}, dir), 1);
  EXPECT_EQ(run_mpvsplit({in, (dir / "no/such/dir/b.m2v").string(), enh, "2"}, dir), 1);
  fs::remove_all(dir);
}

}  // namespace
