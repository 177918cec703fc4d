// System streams: the video inside an MPEG-1 system stream or an MPEG-2
// program stream is sampled exactly like the elementary stream extracted
// from it, header reports and byte positions included.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kDir = std::string(QUORVID_FIXTURES) + "/system/";

std::map<std::string, std::string> read_dir(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}

class SystemStreams : public testing::TestWithParam<std::pair<const char *, const char *>> {};

TEST_P(SystemStreams, GiveTheFilesOfTheirElementaryStream) {
  const std::string system = kDir + GetParam().first;
  const std::string elementary = kDir + GetParam().second;
  const fs::path a = make_temp_dir("sys"), b = make_temp_dir("es");

  const Tool_Run rs = run_tool({"-b", system, "-o0", (a / "f%d%c").string()});
  const Tool_Run re = run_tool({"-b", elementary, "-o0", (b / "f%d%c").string()});
  ASSERT_EQ(rs.status, 0);
  ASSERT_EQ(re.status, 0);
  EXPECT_EQ(rs.out, re.out);  // the counting report

  const auto fa = read_dir(a), fb = read_dir(b);
  EXPECT_GE(fa.size(), 6u * 3u);
  ASSERT_EQ(fa.size(), fb.size());
  for (const auto &[name, data] : fb) {
    ASSERT_TRUE(fa.count(name)) << name;
    EXPECT_TRUE(fa.at(name) == data) << name << " differs";
    EXPECT_FALSE(data.empty()) << name;
  }

  // Header reports: byte positions count video payload bytes only.
  const Tool_Run vs = run_tool({"-b", system, "-v2", "-q"});
  const Tool_Run ve = run_tool({"-b", elementary, "-v2", "-q"});
  EXPECT_EQ(vs.out, ve.out);
  EXPECT_NE(vs.out.find("picture header (byte"), std::string::npos);
  fs::remove_all(a);
  fs::remove_all(b);
}

INSTANTIATE_TEST_SUITE_P(
    Muxed, SystemStreams,
    testing::Values(std::make_pair("mpeg1_system.mpg", "mpeg1_system.es.m1v"),
                    std::make_pair("mpeg2_program.vob", "mpeg2_program.es.m2v"),
                    std::make_pair("mpeg2_dvd.vob", "mpeg2_dvd.es.m2v")));

TEST(SystemStreams, TruncatedProgramStreamsEndCleanly) {
  for (const char *name : {"mpeg2_program_cut.vob", "mpeg2_dvd_cut.vob"}) {
    SCOPED_TRACE(name);
    const fs::path dir = make_temp_dir("cut");
    const Tool_Run r = run_tool({"-b", kDir + name, "-o0", (dir / "f%d%c").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Found "), std::string::npos);
    EXPECT_FALSE(read_dir(dir).empty());
    fs::remove_all(dir);
  }
}

}  // namespace
