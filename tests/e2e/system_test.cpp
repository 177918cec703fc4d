// System streams: the video inside an MPEG-1 system stream or an MPEG-2
// program stream is sampled exactly like the elementary stream extracted
// from it, header reports and byte positions included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mux.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kDir = std::string(QUORVID_FIXTURES) + "/system/";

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

// ---------------------------------------------------------------------------
// Joined streams (cat a.mpg b.mpg)
// ---------------------------------------------------------------------------

const std::string END_CODE("\x00\x00\x01\xb9", 4);

std::string file_bytes(const std::string &path) {
  std::string s = read_file(path);
  EXPECT_FALSE(s.empty()) << path;
  return s;
}

// The program run on the system stream writes exactly what it writes for
// the elementary stream: the counting report and every file.
void expect_same_run(const std::string &system, const std::string &elementary) {
  const fs::path dir = make_temp_dir("joined");
  const std::string s = (dir / "s.mpg").string(), e = (dir / "e.m2v").string();
  {
    std::ofstream(s, std::ios::binary) << system;
    std::ofstream(e, std::ios::binary) << elementary;
  }
  fs::create_directories(dir / "s");
  fs::create_directories(dir / "e");
  const Tool_Run rs = run_tool({"-b", s, "-q", "-o0", (dir / "s" / "f%d%c").string()});
  const Tool_Run re = run_tool({"-b", e, "-q", "-o0", (dir / "e" / "f%d%c").string()});
  ASSERT_EQ(rs.status, 0) << rs.err;
  ASSERT_EQ(re.status, 0) << re.err;
  EXPECT_EQ(run_tool({"-b", s}).out, run_tool({"-b", e}).out);  // counting report
  const auto fs_ = read_dir(dir / "s"), fe = read_dir(dir / "e");
  EXPECT_FALSE(fe.empty());
  ASSERT_EQ(fs_.size(), fe.size());
  for (const auto &[name, data] : fe) {
    ASSERT_TRUE(fs_.count(name)) << name;
    EXPECT_TRUE(fs_.at(name) == data) << name << " differs";
  }
  fs::remove_all(dir);
}

// ffmpeg's streams (audio, padding) end without an end code: with one put
// after each part, as other multiplexers write it, the parts are read on.
TEST(Joined_System_Streams, FfmpegStreamsWithEndCodesGiveTheJoinedElementaryStreams) {
  const std::pair<const char *, const char *> parts[][2] = {
      {{"mpeg1_system.mpg", "mpeg1_system.es.m1v"}, {"mpeg1_system.mpg", "mpeg1_system.es.m1v"}},
      {{"mpeg2_program.vob", "mpeg2_program.es.m2v"}, {"mpeg2_dvd.vob", "mpeg2_dvd.es.m2v"}},
      {{"mpeg2_dvd.vob", "mpeg2_dvd.es.m2v"}, {"mpeg2_program.vob", "mpeg2_program.es.m2v"}}};
  for (const auto &pair : parts) {
    SCOPED_TRACE(std::string(pair[0].first) + " + " + pair[1].first);
    std::string system, elementary;
    for (const auto &[ps, es] : pair) {
      system += file_bytes(kDir + ps) + END_CODE;
      elementary += file_bytes(kDir + es);
    }
    expect_same_run(system, elementary);
  }
}

std::vector<uint8_t> fixture_video(const char *name) {
  const std::string s = file_bytes(std::string(QUORVID_FIXTURES) + "/" + name);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string muxed(const std::vector<uint8_t> &video, bool mpeg2, bool audio) {
  mpvw::MuxOptions o;
  o.mpeg2 = mpeg2;
  o.payload_sizes = {700, 1500};
  o.audio_every = audio ? 2 : 0;
  o.padding_every = audio ? 3 : 0;
  o.pack_stuffing = mpeg2 ? 3 : 0;
  const std::vector<uint8_t> m = mpvw::mux_video(video, o);
  EXPECT_EQ(std::string(m.end() - 4, m.end()), END_CODE);
  return std::string(m.begin(), m.end());
}

struct Joined_Case {
  const char *label;
  bool mpeg2, audio;
  const char *first, *second;  // elementary stream fixtures
};

class Joined_Muxed_Streams : public testing::TestWithParam<Joined_Case> {};

TEST_P(Joined_Muxed_Streams, GiveTheJoinedElementaryStreams) {
  const Joined_Case &c = GetParam();
  const std::vector<uint8_t> a = fixture_video(c.first), b = fixture_video(c.second);
  const std::string ea(a.begin(), a.end()), eb(b.begin(), b.end());
  expect_same_run(muxed(a, c.mpeg2, c.audio) + muxed(b, c.mpeg2, c.audio), ea + eb);
  // three parts
  expect_same_run(muxed(a, c.mpeg2, c.audio) + muxed(b, c.mpeg2, c.audio) +
                      muxed(a, c.mpeg2, c.audio),
                  ea + eb + ea);
}

// An end code followed by nothing, or by anything but a pack header, is
// the end of the input: what follows is not read.
TEST_P(Joined_Muxed_Streams, EndAtAnEndCodeThatNoPackFollows) {
  const Joined_Case &c = GetParam();
  const std::vector<uint8_t> a = fixture_video(c.first), b = fixture_video(c.second);
  const std::string ea(a.begin(), a.end());
  const std::string first = muxed(a, c.mpeg2, c.audio);
  const std::string second = muxed(b, c.mpeg2, c.audio);
  expect_same_run(first, ea);
  const std::string pack_after_junk = "junk" + second;
  expect_same_run(first + pack_after_junk, ea);
  // a video packet straight after the end code
  const std::string packet = second.substr(second.find(std::string("\x00\x00\x01\xe0", 4)));
  expect_same_run(first + packet, ea);
  // a pack start code cut short by the end of the file
  expect_same_run(first + std::string("\x00\x00\x01", 3), ea);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, Joined_Muxed_Streams,
    testing::Values(Joined_Case{"mpeg1", false, false, "m1_ipb.m1v", "m1_intra.m1v"},
                    Joined_Case{"mpeg1_audio", false, true, "m1_ipb.m1v", "m1_qmatrix.m1v"},
                    Joined_Case{"mpeg2", true, false, "m2_ipb.m2v", "m2_twoseq.m2v"},
                    Joined_Case{"mpeg2_audio", true, true, "m2_il_tff.m2v", "m2_ipb.m2v"}),
    [](const testing::TestParamInfo<Joined_Case> &param_info) { return std::string(param_info.param.label); });

}  // namespace
