// Transport streams read with -p: the video of the chosen program is sampled
// exactly like the same video as an elementary stream (the same files, the
// same reports at -v2 with their byte positions, the same messages and exit
// status), for ffmpeg's transport streams (committed under fixtures/ts with
// the script that made them) and for the test muxer's, whose syntax ffmpeg
// does not write. Lost packets show as warnings, once each, and otherwise the
// run equals that of the elementary stream with the same bytes missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "tsmux.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Ends in a slash, so file names are appended directly.
const std::string kFixtures = std::string(QUORVID_FIXTURES) + "/";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// What one run leaves behind: exit status and both output texts in `run`, and the written files by
// name in `files`.
struct Sampled {
  Tool_Run run;
  std::map<std::string, std::string> files;
};

// Runs the program on `input` with `extra` options, -v2 and planar output
// into a fresh folder; the folder's name is taken out of the messages.
Sampled sample(const std::string &input, const std::vector<std::string> &extra) {
  const fs::path dir = make_temp_dir("ts");
  std::vector<std::string> args = {"-b", input, "-v2", "-o0", (dir / "f%d%c").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  Sampled s{run_tool(args), {}};
  // Each run gets its own folder, so messages that quote an output path would otherwise differ
  // between two equal runs.
  s.run.err = replace_all(s.run.err, dir.string(), "DIR");
  // The files have to be read into memory before the folder is removed.
  s.files = read_dir(dir);
  fs::remove_all(dir);
  return s;
}

// Compares two runs, with `es` as the reference. The ASSERTs return from this helper only, so a
// caller's loop goes on with its next case.
void expect_same(const Sampled &ts, const Sampled &es, const std::string &what) {
  EXPECT_EQ(ts.run.status, es.run.status) << what;
  EXPECT_EQ(ts.run.out, es.run.out) << what;
  EXPECT_EQ(ts.run.err, es.run.err) << what;
  // With equal counts, finding each name of `es` in `ts` proves that the sets of names are equal;
  // without this check extra files in `ts` would go unnoticed.
  ASSERT_EQ(ts.files.size(), es.files.size()) << what;
  for (const auto &[name, data] : es.files) {
    ASSERT_TRUE(ts.files.count(name)) << what << ": " << name;
    // Compared as a bool so that a mismatch names the file instead of printing its binary
    // contents.
    EXPECT_TRUE(ts.files.at(name) == data) << what << ": " << name << " differs";
  }
}

// ---------------------------------------------------------------------------
// ffmpeg's transport streams
// ---------------------------------------------------------------------------

struct Manifest_Line {
  // The four words of a manifest line in file order: a label for messages, two paths relative to
  // the fixtures folder, and the option for the transport run.
  std::string name, transport, elementary, option;
};

// Skips empty lines and those starting with #. A manifest that cannot be opened gives an empty
// list, which the caller's minimum of 9 lines turns into a failure.
std::vector<Manifest_Line> manifest() {
  std::vector<Manifest_Line> lines;
  std::ifstream in(kFixtures + "ts/manifest.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Manifest_Line m;
    words >> m.name >> m.transport >> m.elementary >> m.option;
    lines.push_back(m);
  }
  return lines;
}

TEST(TransportStreams, FfmpegStreamsGiveTheRunOfTheirElementaryStream) {
  const std::vector<Manifest_Line> lines = manifest();
  ASSERT_GE(lines.size(), 9u);
  for (const Manifest_Line &m : lines) {
    const Sampled ts = sample(kFixtures + m.transport, {m.option});
    const Sampled es = sample(kFixtures + m.elementary, {});
    ASSERT_EQ(es.run.status, 0) << m.name;
    // At least 4 * 3 = 12 files must exist, since two runs that wrote nothing would also compare
    // as equal.
    EXPECT_GE(es.files.size(), 4u * 3u) << m.name;
    expect_same(ts, es, m.name);
    // Likewise makes sure that the compared output really holds the header report with byte
    // positions.
    EXPECT_NE(ts.run.out.find("picture header (byte"), std::string::npos) << m.name;
  }
}

// Without -p the run must end with status 1, this exact message and nothing on standard output.
TEST(TransportStreams, WithoutTheOptionTheyAreRefusedAsBefore) {
  const Tool_Run r = run_tool({"-b", kFixtures + "ts/ipb_audio.ts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Decoder currently does not parse transport streams\n");
  EXPECT_EQ(r.out, "");
}

TEST(TransportStreams, ClearMessagesForWhatCannotBeRead) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *err;
  };
  // Both the missing program 7 and the existing program 1 without video must give the same
  // wording, with the requested number in it. The last case passes a bare -p.
  const Case cases[] = {
      {"no such program", {"-b", kFixtures + "ts/programs.ts", "-p7"},
       "transport stream: no program 7 with MPEG-1 or MPEG-2 video\n"},
      {"a program with audio only", {"-b", kFixtures + "ts/programs.ts", "-p1"},
       "transport stream: no program 1 with MPEG-1 or MPEG-2 video\n"},
      {"an elementary stream", {"-b", kFixtures + "m2_ipb.m2v", "-p"},
       "transport stream: no packets found (no sync bytes 0x47 188 or 192 bytes apart)\n"},
  };
  for (const Case &c : cases) {
    const Tool_Run r = run_tool(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The test muxer's transport streams
// ---------------------------------------------------------------------------

Bytes load(const std::string &path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// Returns the full path for use as a program argument. The stream is a temporary, destroyed at the
// end of its statement, so the file is flushed and closed before the path is returned.
std::string save(const fs::path &dir, const std::string &name, const Bytes &b) {
  const std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
  return path;
}

// Program 1: MPEG-2 video and audio; program 2: audio and MPEG-1 video.
std::vector<mpvw::TsProgram> programs() {
  // The first number is the PID: the scrambling test looks for 0x100 and expects it in the message
  // as 256.
  mpvw::TsElementary v1{0x100, 0x02, 0xE0, load(kFixtures + "m2_ipb.m2v")};
  // The audio is one repeated byte; the tests compare only what comes of the video.
  mpvw::TsElementary a1{0x101, 0x03, 0xC0, Bytes(9000, 0x55)};
  mpvw::TsElementary a2{0x201, 0x04, 0xC0, Bytes(7000, 0xAA)};
  mpvw::TsElementary v2{0x200, 0x01, 0xE1, load(kFixtures + "m1_ipb.m1v")};
  // The video is stream 0 of the first program but stream 1 of the second; the test of the muxed
  // streams relies on these positions.
  return {mpvw::TsProgram{1, 0x1000, {v1, a1}}, mpvw::TsProgram{2, 0x1100, {a2, v2}}};
}

// `option` and `o.target_program` must select the same program. The first uses the program number,
// the second an index from 0, so -p2 goes with 1.
struct Mux_Case {
  const char *name;
  const char *option;
  mpvw::TsMuxOptions o;
};

std::vector<Mux_Case> mux_cases() {
  std::vector<Mux_Case> v;
  // Each case starts from the default options and changes only what its lambda sets. The `auto`
  // parameter is needed because every lambda has its own type.
  auto add = [&v](const char *name, const char *option, auto change) {
    Mux_Case c{name, option, {}};
    change(c.o);
    v.push_back(c);
  };
  add("192-byte packets, odd adaptation fields", "-p", [](auto &o) {
    o.m2ts = true;
    o.odd_adaptation_every = 2;
    o.adaptation_only_every = 3;
    o.null_every = 5;
  });
  add("PES length 0, small PES packets", "-p", [](auto &o) {
    o.video_length_zero = true;
    o.pes_sizes = {100, 1, 2000, 184};
  });
  add("MPEG-1 PES headers, large PES packets", "-p", [](auto &o) {
    o.mpeg1_pes = true;
    o.pes_sizes = {65000, 90000};
  });
  add("association table and map change", "-p", [](auto &o) { o.change_at_pes = 6; });
  // The run must still equal the elementary one, standard output included, so a gap warning caused
  // by a repeated packet would fail this case.
  add("duplicates and error-indicator packets", "-p", [](auto &o) {
    o.duplicate = {0, 1, 17, 18, 200};
    o.tei_before = {0, 5, 6, 100};
    o.discontinuity = {50};
  });
  add("second program", "-p2", [](auto &o) {
    o.target_program = 1;
    o.m2ts = true;
    o.change_at_pes = 3;
  });
  return v;
}

TEST(TransportStreams, MuxedStreamsGiveTheRunOfTheirElementaryStream) {
  const fs::path dir = make_temp_dir("tsmux");
  const std::vector<mpvw::TsProgram> progs = programs();
  for (const Mux_Case &c : mux_cases()) {
    const mpvw::TsMuxResult m = mpvw::mux_transport(progs, c.o);
    // Index 0 takes stream 0 of program 1, index 1 takes stream 1 of program 2.
    const Bytes &want = progs[static_cast<size_t>(c.o.target_program)].streams[c.o.target_program ? 1 : 0].data;
    ASSERT_TRUE(m.video == want) << c.name;  // the muxer lost nothing
    const Sampled ts = sample(save(dir, "in.ts", m.ts), {c.option});
    const Sampled es = sample(save(dir, "in.es", want), {});
    ASSERT_EQ(es.run.status, 0) << c.name;
    expect_same(ts, es, c.name);
  }
  fs::remove_all(dir);
}

TEST(TransportStreams, LostPacketsAreWarnedAboutOnceAndTheRestIsAsForTheDamagedVideo) {
  const fs::path dir = make_temp_dir("tsgap");
  mpvw::TsMuxOptions o;
  // Six packets in three runs of neighbours (40 to 42, 300 to 301, 700), hence the three gaps
  // expected below.
  o.drop = {40, 41, 42, 300, 301, 700};
  o.m2ts = true;
  const mpvw::TsMuxResult m = mpvw::mux_transport(programs(), o);
  ASSERT_EQ(m.gaps.size(), 3u);
  const Sampled ts = sample(save(dir, "in.m2ts", m.ts), {"-p"});
  // The reference is the video as the muxer returns it after the drops, not the complete fixture.
  const Sampled es = sample(save(dir, "in.es", m.video), {});
  // The warnings, one line per gap in file order, are all that differs.
  std::string out = ts.run.out;
  for (int64_t g : m.gaps) {
    // The text after the number keeps one position from matching the start of a longer one, such
    // as 12 in 123.
    const std::string head =
        "transport stream: continuity counter gap before the video packet at byte " +
        std::to_string(g) + " (video byte ";
    const size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_EQ(out.find(head, at + 1), std::string::npos) << "twice: " << head;
    // Removes the whole line with its line end; what is left after the last gap has to equal the
    // elementary run's output.
    out.erase(at, out.find('\n', at) + 1 - at);
  }
  // Only the standard output is replaced, so status, error text and files are still compared as
  // they came.
  Sampled rest = ts;
  rest.run.out = out;
  expect_same(rest, es, "lost packets");
  // -q silences them.
  const Tool_Run quiet = run_tool({"-b", (dir / "in.m2ts").string(), "-p", "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out.find("transport stream"), std::string::npos);
  fs::remove_all(dir);
}

TEST(TransportStreams, ScrambledVideoIsRefused) {
  const fs::path dir = make_temp_dir("tsscr");
  // Default options give 188-byte packets, which the fixed step of the loop below depends on.
  Bytes ts = mpvw::mux_transport(programs(), {}).ts;
  int64_t first = -1;
  for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
    // The PID has 13 bits: the low five of the second byte, then the third byte. Bytes 0x41 0x00
    // give 0x01 << 8 | 0x00 = 0x100.
    const int pid = ((ts[p + 1] & 0x1F) << 8) | ts[p + 2];
    // Other PIDs and the first 30 packets (5640 bytes) stay unscrambled, so the refusal has to
    // come partway through the file.
    if (pid != 0x100 || p < 30 * 188) continue;
    ts[p + 3] |= 0x40;  // transport_scrambling_control 01
    // Keeps the offset of the first changed packet, which the message must name. Had none been
    // changed, the expected text would say byte -1 and the test would fail.
    if (first < 0) first = static_cast<int64_t>(p);
  }
  const Tool_Run r = run_tool({"-b", save(dir, "in.ts", ts), "-p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "transport stream: the video packet at byte " + std::to_string(first) +
                       " (PID 256) is scrambled; scrambled video cannot be decoded\n");
  fs::remove_all(dir);
}

}  // namespace
