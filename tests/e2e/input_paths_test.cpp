// The mapped input with its start-code list against the plain reading
// (stdio, byte-by-byte search): for every fixture stream, the damaged ones
// and randomly damaged variants, the program prints the same lines on both
// outputs, writes the same files and ends with the same status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bitstream/input_internal.h"
#include "damaged_streams.h"
#include "driver/quorvid.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct Outcome {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files;  // name -> bytes
};

// Runs the program in a child process (it ends with exit on fatal errors)
// on `input` with `options`, the reading plain or mapped (its list made
// from the bytes as `source` says).
Outcome run_program(const std::string &input, const std::vector<std::string> &options, bool plain,
                    Scan_Source source = SCAN_BY_CACHE) {
  // the same place for both readings: the names appear in the reports
  const fs::path dir = fs::temp_directory_path() / ("quorvid_input_paths_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  const std::string out_path = (dir / "stdout").string(), err_path = (dir / "stderr").string();
  const fs::path pictures = dir / "pictures";
  fs::create_directory(pictures);
  std::vector<std::string> args = {"quorvid", "-b", input};
  for (const std::string &o : options) args.push_back(o == "PATTERN" ? (pictures / "f%d").string() : o);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) _exit(99);
    Use_Plain_Input(plain);
    Start_Code_Scan_Source = source;
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = quorvid_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(r);
  }
  Outcome o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = read_file(out_path);
  o.err = read_file(err_path);
  for (const auto &e : fs::directory_iterator(pictures)) o.files[e.path().filename().string()] = read_file(e.path().string());
  fs::remove_all(dir);
  return o;
}

void expect_same(const std::string &input, const std::vector<std::string> &options, const std::string &what,
                 Scan_Source source = SCAN_BY_CACHE) {
  const Outcome plain = run_program(input, options, true), mapped = run_program(input, options, false, source);
  ASSERT_NE(plain.status, -1) << what << ": killed (plain reading)";
  EXPECT_EQ(mapped.status, plain.status) << what;
  EXPECT_EQ(mapped.out, plain.out) << what;
  EXPECT_EQ(mapped.err, plain.err) << what;
  EXPECT_EQ(mapped.files.size(), plain.files.size()) << what;
  for (const auto &[name, bytes] : plain.files) {
    auto it = mapped.files.find(name);
    ASSERT_NE(it, mapped.files.end()) << what << ": " << name << " not written";
    EXPECT_TRUE(it->second == bytes) << what << ": " << name << " differs";
  }
}

std::vector<std::string> fixture_streams() {
  std::vector<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(QUORVID_FIXTURES)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".m1v" || ext == ".m2v" || ext == ".mpg" || ext == ".vob"))
      out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Option sets taken in turn: sampling to files (-o0, -o3 with frames of
// fields), header reports and the trace, quiet.
const std::vector<std::vector<std::string>> option_sets = {
    {"-o0", "PATTERN"}, {"-o3", "-f", "PATTERN"}, {"-q", "-o3", "PATTERN"}, {"-v2", "-o0", "PATTERN"},
    {"-t", "-v1", "-o3", "PATTERN"}};

Bytes load(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string save(const Bytes &d, const std::string &name) {
  const std::string path = (fs::temp_directory_path() / ("input_paths_" + std::to_string(getpid()) + "_" + name)).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(d.data()), static_cast<std::streamsize>(d.size()));
  return path;
}

TEST(InputPaths, EveryFixtureGivesTheSameResult) {
  int n = 0;
  for (const std::string &path : fixture_streams()) {
    expect_same(path, option_sets[static_cast<size_t>(n) % option_sets.size()], path);
    ++n;
  }
  EXPECT_GT(n, 70);
}

// Random damage of kinds that move start codes: bit flips, start codes and
// zero runs written in, bytes cut out, the end cut off.
TEST(InputPaths, RandomlyDamagedStreamsGiveTheSameResult) {
  const char *const streams[] = {"writer/m2_frame_ipb.m2v", "writer/m2_field_tff.m2v", "writer/m1_fullpel.m1v",
                                 "writer/m1_system_odd.mpg", "writer/m2_program_odd.mpg", "system/mpeg2_program.vob"};
  std::mt19937 rng(11);
  int k = 0;
  for (const char *name : streams) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + name);
    ASSERT_FALSE(original.empty()) << name;
    for (int variant = 0; variant < 8; ++variant) {
      Bytes d = original;
      for (int i = 0, edits = 1 + static_cast<int>(rng() % 6); i < edits; ++i) {
        const size_t at = rng() % d.size();
        switch (rng() % 4) {
          case 0:
            d[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
            break;
          case 1: {
            const unsigned char code[] = {0, 0, 1, static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng())};
            for (size_t j = 0; j < 4 && at + j < d.size(); ++j) d[at + j] = code[j];
            break;
          }
          case 2:
            for (size_t j = at; j < std::min(d.size(), at + 1 + rng() % 40); ++j) d[j] = 0;
            break;
          default:
            d.erase(d.begin() + static_cast<std::ptrdiff_t>(at),
                    d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), at + 1 + rng() % 300)));
        }
        if (d.size() < 8) d = original;
      }
      if (variant == 7) d.resize(d.size() * (1 + rng() % 9) / 10);
      const std::string path = save(d, std::to_string(k));
      expect_same(path, option_sets[static_cast<size_t>(k) % option_sets.size()],
                  std::string(name) + " variant " + std::to_string(variant));
      fs::remove(path);
      ++k;
    }
  }
}

// Transport streams: read through the file window packet by packet
// (plain) against the mapping walked at open and read from its index, with
// its start codes listed by threads: every fixture with its program, and
// streams with packets lost, overwritten, flagged or cut, and bits flipped
// (warnings among the reports).
TEST(InputPaths, TransportStreamsGiveTheSameResult) {
  std::ifstream manifest(std::string(QUORVID_FIXTURES) + "/ts/manifest.txt");
  std::string line;
  int n = 0;
  while (std::getline(manifest, line)) {
    char name[128], ts[128], es[128], program[16];
    if (line.empty() || line[0] == '#' ||
        std::sscanf(line.c_str(), "%127s %127s %127s %15s", name, ts, es, program) != 4)
      continue;
    const std::string path = std::string(QUORVID_FIXTURES) + "/" + ts;
    for (size_t k = 0; k < option_sets.size(); k += 2) {
      std::vector<std::string> options = option_sets[(k + static_cast<size_t>(n)) % option_sets.size()];
      options.insert(options.begin(), program);
      expect_same(path, options, std::string(name) + " " + options[1]);
    }
    ++n;
  }
  EXPECT_GE(n, 9);
  std::mt19937 rng(15);
  int k = 0;
  for (const char *fixture : qtest::transport_fixtures) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + fixture);
    ASSERT_FALSE(original.empty()) << fixture;
    for (int variant = 0; variant < 6; ++variant) {
      Bytes d = qtest::damage_packets(original, rng, variant % 4, 30 + 40 * (variant / 4));
      for (int f = 0; f < variant; ++f) d[rng() % d.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
      const std::string path = save(d, "ts" + std::to_string(k));
      std::vector<std::string> options = option_sets[static_cast<size_t>(k) % option_sets.size()];
      options.insert(options.begin(), "-p");
      expect_same(path, options, std::string(fixture) + " damage " + std::to_string(variant));
      fs::remove(path);
      ++k;
    }
  }
}

// A stream long enough for the list to be made by several threads.
TEST(InputPaths, LongStreamListedByThreadsGivesTheSameResult) {
  const Bytes one = load(std::string(QUORVID_FIXTURES) + "/writer/m2_frame_ipb.m2v");
  ASSERT_FALSE(one.empty());
  Bytes d;
  while (d.size() < (size_t{9} << 20)) d.insert(d.end(), one.begin(), one.end());
  const std::string path = save(d, "long");
  expect_same(path, {"-o0", "PATTERN"}, "long stream");
  fs::remove(path);
}

// The file read in first by the list's reading thread, as a file that is
// not in the page cache is, and listed behind it: the system-stream
// fixtures, damaged ones among them, and program and transport streams
// long enough for several shares and reads (the walk waiting for the
// reading thread).
TEST(InputPaths, FileReadInFirstGivesTheSameResult) {
  int n = 0;
  for (const std::string &path : fixture_streams()) {
    const std::string ext = fs::path(path).extension().string();
    if (ext != ".mpg" && ext != ".vob") continue;
    expect_same(path, option_sets[static_cast<size_t>(n) % option_sets.size()], path + " read in first", SCAN_READ);
    ++n;
  }
  EXPECT_GE(n, 9);
  for (const char *name : {"writer/m2_program_odd.mpg", "system/mpeg2_program.vob"}) {
    const Bytes one = load(std::string(QUORVID_FIXTURES) + "/" + name);
    ASSERT_FALSE(one.empty()) << name;
    Bytes d;
    while (d.size() < (size_t{9} << 20)) d.insert(d.end(), one.begin(), one.end());
    const std::string path = save(d, "long_system");
    expect_same(path, {"-o3", "PATTERN"}, std::string("long ") + name + " read in first", SCAN_READ);
    expect_same(path, {"-o3", "PATTERN"}, std::string("long ") + name + " copied in first", SCAN_READ_COPY);
    expect_same(path, {"-o3", "PATTERN"}, std::string("long ") + name);
    fs::remove(path);
  }  // A transport stream of several pieces read in, sorted out behind the
  // reading thread (its packets in whole 188-byte steps of the pieces' ends
  // nowhere).
  const Bytes ts = load(std::string(QUORVID_FIXTURES) + "/ts/ipb_audio.ts");
  ASSERT_FALSE(ts.empty());
  Bytes d;
  while (d.size() < (size_t{5} << 20)) d.insert(d.end(), ts.begin(), ts.end());
  const std::string path = save(d, "long_transport");
  for (const Scan_Source source : {SCAN_READ, SCAN_READ_COPY})
    for (const std::vector<std::string> &options : {std::vector<std::string>{"-p", "-o3", "PATTERN"},
                                                    std::vector<std::string>{"-p", "-q", "-o0", "PATTERN"}})
      expect_same(path, options, std::string("long transport stream ") + (source == SCAN_READ ? "read" : "copied") +
                                     " in first, " + options[1], source);
  fs::remove(path);
}

}  // namespace
