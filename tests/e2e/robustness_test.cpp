// Damaged, truncated and hostile input: whatever the stream holds, the
// program ends by itself, with status 0 or 1 (255 only for command-line
// errors), without a signal and without a sanitizer report. In the
// sanitizer build these runs are what shows that no read or write leaves
// its buffer.
//
// The inputs are the streams under fixtures/damaged (each once made the
// program fail) and deterministic mutations of the committed fixtures:
// bit flips, overwritten byte runs, truncations, spliced start codes and
// header fields set to extreme or reserved values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "damaged_streams.h"
#include "run_tool.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using qtest::Bytes;
using qtest::describe;
using qtest::load;
using qtest::damage_packets;
using qtest::mutated_fixtures;
using qtest::packet_damage_names;
using qtest::transport_fixtures;
using Case = qtest::Damaged_Case;

// A run that takes longer than this is taken for a hang. The slowest cases
// (4095x4095 pictures written as RGB) take about 4 s in the sanitizer build.
constexpr int TIME_LIMIT_SECONDS = 60;

struct Outcome {
  int status = -1;        // exit status, -1 when ended by a signal
  int signal = 0;         // the signal that ended it
  bool timed_out = false;
  std::string err;        // standard error
};

// Runs the program with a watchdog; standard output is discarded.
Outcome run_limited(const std::vector<std::string> &args, const fs::path &dir) {
  const std::string err_path = (dir / "stderr").string();
  std::vector<std::string> all = {QUORVID_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  Outcome r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TIME_LIMIT_SECONDS);
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        r.timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.err = read_file(err_path);
  return r;
}

void save(const fs::path &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}


TEST(Robustness, FixturesAreThere) {
  for (const char *fixture : mutated_fixtures)
    EXPECT_FALSE(load(std::string(QUORVID_FIXTURES) + "/" + fixture).empty()) << fixture;
  for (const char *fixture : transport_fixtures)
    EXPECT_FALSE(load(std::string(QUORVID_FIXTURES) + "/" + fixture).empty()) << fixture;
  EXPECT_TRUE(fs::is_directory(std::string(QUORVID_FIXTURES) + "/damaged"));
}

// Every case must end by itself with status 0 or 1 and no sanitizer report.
TEST(Robustness, DamagedStreamsEndCleanly) {
  const std::vector<Case> cases = qtest::damaged_cases();
  ASSERT_GT(cases.size(), 300u);

  std::vector<Outcome> outcomes(cases.size());
  std::atomic<size_t> next{0};
  const fs::path root = make_temp_dir("robustness");
  // Lower-layer and substitution pictures for frame numbers 0 .. 63, of
  // sizes that fit no picture exactly; every third number is missing.
  const fs::path pictures = root / "pictures";
  fs::create_directories(pictures);
  Bytes samples(20000);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<uint8_t>(i * 7 + (i >> 6));
  for (int n = 0; n < 64; n++)
    for (const char *c : {"f", "a", "b"})
      for (const char *e : {".Y", ".U", ".V"}) {
        const size_t length = 500 + 211 * static_cast<size_t>(n);
        Bytes picture(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(length));
        std::string name = std::to_string(n);
        name.append(c).append(e);
        save(pictures / ("l" + name), picture);
        if (n % 3 != 2) save(pictures / ("s" + name), picture);
      }
  save(pictures / "concatenated", Bytes(samples.begin(), samples.begin() + 15000));

  auto worker = [&](int id) {
    const fs::path dir = root / std::to_string(id);
    for (size_t i; (i = next++) < cases.size();) {
      const Case &c = cases[i];
      fs::remove_all(dir);
      fs::create_directories(dir);
      save(dir / "base", c.base);
      std::vector<std::string> args = {"-b", (dir / "base").string(),
                                       "-o" + std::to_string(c.output_type),
                                       (dir / "f%d%c").string()};
      if (c.use_enhancement) {
        save(dir / "enh", c.enhancement);
        args.push_back("-e");
        args.push_back((dir / "enh").string());
      }
      if (c.lower_layer) {
        args.push_back("-l");
        args.push_back((pictures / "l%d%c").string());
      }
      if (c.substitute) {
        const bool concatenated =
            std::find(c.options.begin(), c.options.end(), "-g") != c.options.end();
        args.push_back("-x");
        args.push_back((pictures / (concatenated ? "concatenated" : "s%d%c")).string());
      }
      args.insert(args.end(), c.options.begin(), c.options.end());
      outcomes[i] = run_limited(args, dir);
    }
    fs::remove_all(dir);
  };
  const int threads = std::max(2, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) pool.emplace_back(worker, t);
  for (auto &t : pool) t.join();
  fs::remove_all(root);

  for (size_t i = 0; i < cases.size(); i++) {
    const Outcome &r = outcomes[i];
    const std::string what = describe(cases[i]);
    EXPECT_FALSE(r.timed_out) << what << ": no end after " << TIME_LIMIT_SECONDS << " s";
    EXPECT_EQ(r.signal, 0) << what << ": ended by signal " << r.signal;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
  }
}

// One packet in a hundred lost or damaged: the run goes through and writes
// its frames.
TEST(Robustness, TransportStreamsWithDamagedPacketsStillGiveFrames) {
  const fs::path root = make_temp_dir("robustness_ts");
  std::mt19937 rng(15);
  for (const char *fixture : transport_fixtures) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + fixture);
    ASSERT_FALSE(original.empty()) << fixture;
    for (int kind = 0; kind < 4; kind++) {
      for (int seed = 0; seed < 3; seed++) {
        const std::string what = std::string(fixture) + ", 1% " + packet_damage_names[kind];
        const fs::path dir = root / "run";
        fs::remove_all(dir);
        fs::create_directories(dir);
        save(dir / "in", damage_packets(original, rng, kind, 100));
        const Outcome r =
            run_limited({"-b", (dir / "in").string(), "-p", "-q", "-o0", (dir / "f%d%c").string()}, dir);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
        int written = 0;
        for (const auto &entry : fs::directory_iterator(dir))
          if (entry.path().extension() == ".Y" && fs::file_size(entry.path()) > 0) written++;
        EXPECT_GE(written, 4) << what;
      }
    }
  }
  fs::remove_all(root);
}

// Output that cannot be written is a fatal error with a message.
TEST(Robustness, UnwritableOutputIsReported) {
  const std::string fixture = std::string(QUORVID_FIXTURES) + "/writer/m2_frame_ipb.m2v";
  const fs::path dir = make_temp_dir("robustness_out");
  const std::string missing = (dir / "no such directory").string();
  Tool_Run r = run_tool({"-b", fixture, "-o0", missing + "/f%d", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Couldn't create " + missing + "/f", 0), 0u) << r.err;

  // A name past the name buffer ends the run before anything is created.
  const std::string long_name = (dir / std::string(300, 'n')).string() + "%d";
  r = run_tool({"-b", fixture, "-o0", long_name, "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file name too long"), std::string::npos) << r.err;
  // A width that makes the name too long does so too.
  r = run_tool({"-b", fixture, "-o2", (dir / "%250d").string(), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file name too long"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "")) << "files were created";
  fs::remove_all(dir);
}

}  // namespace

// A sequence header of another size after the last decoded picture: the
// sequence still ends by writing its last frame, at the size it was decoded.
TEST(Robustness, SizeChangeAfterTheLastPictureKeepsTheLastFrame) {
  const std::filesystem::path dir = make_temp_dir("trailing");
  const Tool_Run r = run_tool({"-b", std::string(QUORVID_FIXTURES) + "/damaged/trailing_size_change.m2v",
                               "-q", "-o0", (dir / "f%d%c").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(read_file((dir / "f2f.Y").string()).empty());
  std::filesystem::remove_all(dir);
}
