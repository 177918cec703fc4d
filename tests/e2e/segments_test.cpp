// The segmented decoding pass against the sequential one: for every fixture
// stream, every writer fixture, the damaged streams of the robustness test
// and randomly damaged streams, with planar, PPM and frame output, both
// runs must write the same files (names and bytes), print the same text on
// standard output and standard error and end with the same status. Each run
// is the program's entry in a test driver that sets the library's switch
// for the sequential pass or leaves it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "damaged_streams.h"
#include "driver/global.h"
#include "parallel/segments_internal.h"
#include "run_tool.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Pass_Run {
  int status = -1;  // exit status, -1 after a signal
  std::string out, err;
  std::map<std::string, std::string> files;  // written files by name
  int outcome = -1;                         // Segmented_Decoding_Outcome
  int early = 0;                            // early workers it kept
  int shared = 0;                           // pictures its workers shared with slice helpers
  int standby = 0;                          // standby workers given a share
  int walkers = 0;                          // early walkers among them
};

constexpr const char *OUTCOME_FILE = ".outcome";
constexpr const char *OUT_FILE = ".stdout";
constexpr const char *ERR_FILE = ".stderr";

// What a run finds before it starts and the limits it runs under.
struct Run_Setup {
  std::function<void(const fs::path &)> prepare;  // fills the fresh working folder
  long long file_size_limit = -1;                 // RLIMIT_FSIZE, SIGXFSZ ignored; -1: none
  const char *segmented = "segmented";            // the driver's pass when not the sequential one
};

// Runs the test driver (the program's entry with the choice of pass) in dir.
Pass_Run run_program(const std::vector<std::string> &args, const fs::path &dir, bool sequential,
                     const Run_Setup &setup = {}) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (setup.prepare) setup.prepare(dir);
  std::vector<std::string> all = {QUORVID_SEGMENTS_DRIVER, sequential ? "sequential" : setup.segmented};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (dir / OUT_FILE).string(), err = (dir / ERR_FILE).string();
  const std::string where = dir.string();
  Pass_Run r;
  // Only async-signal-safe calls in the child: other threads may be running.
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        chdir(where.c_str()) != 0)
      _exit(126);
    if (setup.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      // (the driver lifts the soft limit to note the outcome)
      const struct rlimit limit = {(rlim_t)setup.file_size_limit, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // (what a run found in place is listed as it was left)
    if (entry.is_symlink() || entry.is_directory()) {
      r.files[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : "<folder>";
      continue;
    }
    const std::string contents = read_file(entry.path().string());
    if (name == OUT_FILE)
      r.out = contents;
    else if (name == ERR_FILE)
      r.err = contents;
    else if (name == OUTCOME_FILE)
      std::sscanf(contents.c_str(), "%d %d %d %d %d", &r.outcome, &r.early, &r.shared, &r.standby,
                  &r.walkers);
    else
      r.files[name] = contents;
  }
  fs::remove_all(dir);
  return r;
}

// Options a stream is run with, besides -b and the output pattern.
const std::vector<std::vector<std::string>> option_sets = {
    {"-o0", "out%d%c"}, {"-o3", "out%d"}, {"-f", "-o3", "out%d"}};

struct Tally {
  int runs = 0, emitted = 0, discarded = 0;
  int early = 0;    // early workers kept
  int shared = 0;   // pictures shared with slice helpers
  int standby = 0;  // standby workers given a share
  int walkers = 0;  // early walkers among them
};

// Both passes over one stream with every option set; returns through the
// tally how often the segmented pass was used.
// `extra`: options of the stream itself (-p for a transport stream).
void compare_passes(const std::string &stream, const std::string &label, const fs::path &root,
                    Tally *tally, const std::vector<std::string> &extra = {},
                    const Run_Setup &setup = {},
                    const std::vector<std::vector<std::string>> &option_list = option_sets) {
  for (const auto &options : option_list) {
    std::vector<std::string> args = {"-b", stream};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), options.begin(), options.end());
    std::string what = label;
    for (const auto &o : extra) what += " " + o;
    for (const auto &o : options) what += " " + o;
    const Pass_Run sequential = run_program(args, root / "sequential", true, setup);
    const Pass_Run segmented = run_program(args, root / "segmented", false, setup);
    ASSERT_NE(sequential.status, -1) << what;
    EXPECT_EQ(sequential.outcome, SEGMENTS_DECLINED) << what;
    EXPECT_EQ(segmented.status, sequential.status) << what;
    EXPECT_EQ(segmented.out, sequential.out) << what;
    EXPECT_EQ(segmented.err, sequential.err) << what;
    EXPECT_EQ(segmented.files.size(), sequential.files.size()) << what;
    for (const auto &[name, bytes] : sequential.files) {
      auto it = segmented.files.find(name);
      if (it == segmented.files.end()) {
        ADD_FAILURE() << what << ": " << name << " missing";
        continue;
      }
      EXPECT_TRUE(it->second == bytes) << what << ": " << name << " differs";
    }
    tally->runs++;
    if (segmented.outcome == SEGMENTS_EMITTED) tally->emitted++;
    if (segmented.outcome == SEGMENTS_DISCARDED) tally->discarded++;
    tally->early += segmented.early;
    tally->shared += segmented.shared;
    tally->standby += segmented.standby;
    tally->walkers += segmented.walkers;
  }
}

std::vector<std::string> fixture_streams(const std::string &folder) {
  std::vector<std::string> v;
  for (const auto &entry : fs::directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".m1v" || ext == ".m2v" || ext == ".mpg" || ext == ".vob")
      v.push_back(entry.path().string());
  }
  std::sort(v.begin(), v.end());
  return v;
}

// The transport-stream fixtures as their manifest lists them: file and the
// -p option that picks the video.
struct Transport_Fixture {
  std::string name, path, option;
};
std::vector<Transport_Fixture> transport_fixtures() {
  std::vector<Transport_Fixture> v;
  std::ifstream manifest(std::string(QUORVID_FIXTURES) + "/ts/manifest.txt");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    char name[128], ts[128], es[128], option[16];
    if (std::sscanf(line.c_str(), "%127s %127s %127s %15s", name, ts, es, option) != 4) continue;
    v.push_back({name, std::string(QUORVID_FIXTURES) + "/" + ts, option});
  }
  return v;
}

// The options of a damaged case that belong to its stream (-p).
std::vector<std::string> stream_options(const qtest::Damaged_Case &c) {
  std::vector<std::string> v;
  for (const std::string &o : c.options)
    if (o.size() >= 2 && (o[1] == 'p' || o[1] == 'P')) v.push_back(o);
  return v;
}

void write_stream(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

}  // namespace

TEST(Segments, FixtureStreamsDecodeAsInSequence) {
  const fs::path root = make_temp_dir("segments_fixtures");
  Tally tally;
  for (const std::string folder : {"", "/writer", "/opengop", "/system"})
    for (const std::string &stream : fixture_streams(std::string(QUORVID_FIXTURES) + folder))
      compare_passes(stream, fs::path(stream).filename().string(), root, &tally);
  const std::vector<Transport_Fixture> transport = transport_fixtures();
  ASSERT_GE(transport.size(), 9u);
  for (const Transport_Fixture &t : transport) compare_passes(t.path, t.name, root, &tally, {t.option});
  std::printf("fixtures: %d runs, %d in segments, %d tried and discarded\n", tally.runs,
              tally.emitted, tally.discarded);
  ASSERT_GT(tally.runs, 150);
  fs::remove_all(root);
}

// Fixtures long enough for separate chains: each run is cut into segments
// (so the comparisons above do compare two different passes).
TEST(Segments, LongerStreamsAreCut) {
  const fs::path root = make_temp_dir("segments_cut");
  for (const char *name : {"m2_ipb.m2v", "m2_longgop.m2v", "m2_twoseq.m2v", "m2_m1_twoseq.m2v"}) {
    Tally tally;
    compare_passes(std::string(QUORVID_FIXTURES) + "/" + name, name, root, &tally);
    EXPECT_EQ(tally.emitted, tally.runs) << name;
  }
  // The same video in transport streams (audio beside it, a second
  // program, two sequences, 192-byte packets) is cut as well.
  for (const Transport_Fixture &t : transport_fixtures()) {
    if (t.name != "ipb_audio" && t.name != "programs_2" && t.name != "programs_3" && t.name != "twoseq")
      continue;
    Tally tally;
    compare_passes(t.path, t.name, root, &tally, {t.option});
    EXPECT_EQ(tally.emitted, tally.runs) << t.name;
  }
  fs::remove_all(root);
}

TEST(Segments, DamagedStreamsDecodeAsInSequence) {
  const fs::path root = make_temp_dir("segments_damaged");
  const std::vector<qtest::Damaged_Case> cases = qtest::damaged_cases();
  // Two layers, lower layers and substitution keep the sequential pass;
  // their base streams are damaged streams like any other here.
  const int threads = std::max(2, std::min(6, (int)std::thread::hardware_concurrency()));
  std::vector<Tally> tallies((size_t)threads);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      const fs::path dir = root / std::to_string(t);
      for (size_t i; (i = next++) < cases.size();) {
        fs::create_directories(dir);
        const fs::path stream = dir / "stream";
        write_stream(stream, cases[i].base);
        compare_passes(stream.string(), cases[i].name, dir, &tallies[(size_t)t], stream_options(cases[i]));
      }
    });
  for (auto &t : pool) t.join();
  Tally tally;
  for (const Tally &t : tallies) {
    tally.runs += t.runs;
    tally.emitted += t.emitted;
    tally.discarded += t.discarded;
  }
  std::printf("damaged: %d runs, %d in segments, %d tried and discarded\n", tally.runs,
              tally.emitted, tally.discarded);
  ASSERT_GT(tally.runs, 900);
  EXPECT_GT(tally.emitted, 0);
  fs::remove_all(root);
}

// A fatal error inside a later segment: a sequence scalable extension that
// announces data partitioning, after the header of frame 28 of m2_ipb (an
// anchor the plan decodes for the fourth target, in the segment that starts
// at the intra frame 25). Both passes write the frames before it, print the
// same and end with status 1; the segmented pass does use its segments.
// Output into a folder that does not exist ends both passes at the first
// file.
TEST(Segments, FatalErrorsEndBothPassesAlike) {
  const fs::path root = make_temp_dir("segments_fatal");
  const std::string text = read_file(std::string(QUORVID_FIXTURES) + "/m2_ipb.m2v");
  ASSERT_FALSE(text.empty());
  std::vector<uint8_t> d(text.begin(), text.end());
  std::vector<size_t> pictures;
  for (size_t i = 0; i + 3 < d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0) pictures.push_back(i);
  ASSERT_GT(pictures.size(), 28u);
  size_t next = pictures[28] + 4;
  while (!(d[next] == 0 && d[next + 1] == 0 && d[next + 2] == 1)) next++;
  const uint8_t extension[] = {0x00, 0x00, 0x01, 0xB5, 0x50, 0x00};  // id 5, data partitioning
  d.insert(d.begin() + (std::ptrdiff_t)next, extension, extension + sizeof extension);
  const fs::path stream = root / "late_error.m2v";
  write_stream(stream, d);
  Tally tally;
  compare_passes(stream.string(), "late error", root / "runs", &tally);
  EXPECT_EQ(tally.emitted, tally.runs);
  const Pass_Run r = run_program({"-b", stream.string(), "-o3", "out%d"}, root / "one", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("data partitioning needs the enhancement layer bitstream (-e)"),
            std::string::npos);
  EXPECT_EQ(r.files.size(), 3u);

  const std::string ipb = std::string(QUORVID_FIXTURES) + "/m2_ipb.m2v";
  for (const bool sequential : {true, false}) {
    const Pass_Run missing = run_program({"-b", ipb, "-o3", "no/such/folder/out%d"}, root / "missing",
                                    sequential);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Couldn't create no/such/folder/out0.ppm"), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.outcome, sequential ? SEGMENTS_DECLINED : SEGMENTS_EMITTED);
  }
  fs::remove_all(root);
}

// Files the run cannot create or write, where a later segment writes them:
// both passes stop at the same file with the same message and status; files
// after it (here, older ones left in the folder) stay as they were, files
// before it are written; files that existed are replaced alike. m2_ipb is
// cut into segments; with -o3 it writes out0, out8, out18, out27, out37 and
// out47 (76047 bytes each).
TEST(Segments, FailedFilesEndBothPassesAlike) {
  const fs::path root = make_temp_dir("segments_files");
  const std::string ipb = std::string(QUORVID_FIXTURES) + "/m2_ipb.m2v";
  auto put = [](const fs::path &path, const std::string &text) { std::ofstream(path) << text; };
  struct Case {
    const char *what;
    Run_Setup setup;
  } cases[] = {
      {"a folder where a later file goes",
       {[&](const fs::path &d) {
          fs::create_directory(d / "out27.ppm");
          fs::create_directory(d / "out27f.Y");
          put(d / "out37.ppm", "older");
          put(d / "out37f.Y", "older");
          put(d / "out8.ppm", "older");
        },
        -1}},
      {"a later file that cannot take its bytes",
       {[&](const fs::path &d) {
          fs::create_symlink("/dev/full", d / "out18.ppm");
          fs::create_symlink("/dev/full", d / "out18f.U");
          put(d / "out47.ppm", "older");
        },
        -1}},
      {"a later file on a device that takes everything",
       {[](const fs::path &d) {
          fs::create_symlink("/dev/null", d / "out37.ppm");
          fs::create_symlink("/dev/null", d / "out37f.V");
        },
        -1}},
      {"files cut after 100 bytes", {nullptr, 100}},
      {"files cut inside the pixels", {nullptr, 50000}},
      {"files exactly as long as allowed", {nullptr, 76047}},
  };
  for (const Case &c : cases) {
    Tally tally;
    compare_passes(ipb, c.what, root, &tally, {}, c.setup, {{"-o0", "out%d%c"}, {"-o3", "out%d"}});
    // Under a file-size limit the workers' records could be cut: the
    // sequential pass runs.
    EXPECT_EQ(tally.emitted, c.setup.file_size_limit < 0 ? tally.runs : 0) << c.what;
  }
  // The folder case as a user sees it.
  Pass_Run r = run_program({"-b", ipb, "-o3", "out%d"}, root / "one", false, cases[0].setup);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Couldn't create out27.ppm"), std::string::npos) << r.err;
  EXPECT_EQ(r.files["out37.ppm"], "older");
  EXPECT_EQ(r.files["out18.ppm"].size(), 76047u);
  EXPECT_EQ(r.files["out8.ppm"].size(), 76047u);
  EXPECT_EQ(r.files.count("out47.ppm"), 0u);
  fs::remove_all(root);
}

// Output files the workers write themselves, or must leave to the main
// process: files already in the folder, a pattern that names every frame
// alike (written six times: the last one stays; also with the workers
// writing such names themselves, racing for them), a folder that cannot
// take new files, records discarded after the workers wrote their files
// (the sequential pass then finds the folder as it was: where it stops at
// a folder in the way of out27.ppm, the later files are not left behind).
TEST(Segments, WorkerFilesAsInSequence) {
  const fs::path root = make_temp_dir("segments_worker_files");
  const std::string ipb = std::string(QUORVID_FIXTURES) + "/m2_ipb.m2v";
  auto put = [](const fs::path &path, const std::string &text) { std::ofstream(path) << text; };
  const std::vector<std::vector<std::string>> numbered = {{"-o0", "out%d%c"}, {"-o3", "out%d"}};
  const std::vector<std::vector<std::string>> alike = {{"-o0", "out"}, {"-o3", "out"}};
  const auto older = [&](const fs::path &d) {
    put(d / "out8.ppm", "older");
    put(d / "out47.ppm", "older");
    put(d / "out18f.U", "older");
  };
  const auto folder_in_the_way = [](const fs::path &d) {
    fs::create_directory(d / "out27.ppm");
    fs::create_directory(d / "out27f.Y");
  };
  const auto read_only = [](const fs::path &d) {
    fs::create_directory(d / "ro");
    fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  };
  const auto file_for_folder = [&](const fs::path &d) { put(d / "file", "a file"); };
  const auto nothing = [](const fs::path &) {};
  struct Case {
    const char *what;
    const char *pass;  // the driver's segmented pass
    std::vector<std::vector<std::string>> options;
    int outcome;  // of every segmented run; -1: either
  };
  const std::vector<std::pair<Case, std::function<void(const fs::path &)>>> cases = {
      {{"older files", "segmented", numbered, SEGMENTS_EMITTED}, older},
      {{"a pattern without a frame number", "segmented", alike, SEGMENTS_EMITTED}, older},
      {{"the same, names racing", "anyname", alike, -1}, nothing},
      {{"a read-only folder", "segmented", {{"-o3", "ro/out%d"}, {"-o0", "ro/out%d%c"}}, SEGMENTS_EMITTED},
       read_only},
      {{"a file where the folder goes", "segmented", {{"-o3", "file/out%d"}}, SEGMENTS_EMITTED},
       file_for_folder},
      // The worker's own file takes no more (as on a full disk): what it
      // wrote and the rest go into its record, written by the main process.
      {{"workers' files full at once", "full=0", numbered, SEGMENTS_EMITTED}, nothing},
      {{"workers' files full halfway", "full=40000", numbered, SEGMENTS_EMITTED}, older},
      {{"records discarded", "discarded", numbered, SEGMENTS_DISCARDED}, nothing},
      {{"records discarded, older files", "discarded", numbered, SEGMENTS_DISCARDED}, older},
      {{"records discarded, a folder in the way", "discarded", numbered, SEGMENTS_DISCARDED},
       folder_in_the_way},
  };
  for (const auto &[c, prepare] : cases) {
    Run_Setup setup;
    setup.prepare = prepare;
    setup.segmented = c.pass;
    for (const auto &options : c.options) {
      Tally tally;
      compare_passes(ipb, c.what, root, &tally, {}, setup, {options});
      if (c.outcome == SEGMENTS_EMITTED) {
        EXPECT_EQ(tally.emitted, tally.runs) << c.what;
      } else if (c.outcome == SEGMENTS_DISCARDED) {
        EXPECT_EQ(tally.discarded, tally.runs) << c.what;
      }
    }
  }
  // As a user sees them.
  Run_Setup discarded;
  discarded.prepare = folder_in_the_way;
  discarded.segmented = "discarded";
  Pass_Run r = run_program({"-b", ipb, "-o3", "out%d"}, root / "one", false, discarded);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Couldn't create out27.ppm"), std::string::npos) << r.err;
  EXPECT_EQ(r.files.count("out18.ppm"), 1u);
  EXPECT_EQ(r.files.count("out37.ppm") + r.files.count("out47.ppm"), 0u);
  Run_Setup racing;
  racing.prepare = older;
  racing.segmented = "anyname";
  r = run_program({"-b", ipb, "-o3", "out"}, root / "one", false, racing);
  EXPECT_EQ(r.status, 0);
  const Pass_Run last = run_program({"-b", ipb, "-o3", "out%d"}, root / "one", true);
  EXPECT_EQ(r.files["out.ppm"], last.files.at("out47.ppm"));
  fs::remove_all(root);
}

// Early workers, started during the count on a guessed frame count and
// resumed when the real plan holds for what they did: with the right
// guess they take segments (the first target's always), with a guess a few
// frames off or one from the bytes some or none, and the result is the
// sequential pass's whatever the guess, damaged streams included.
TEST(Segments, EarlyWorkersDecodeAsInSequence) {
  const fs::path root = make_temp_dir("segments_early");
  const char *const sources[] = {"m2_ipb.m2v", "m2_longgop.m2v", "m2_twoseq.m2v", "m2_m1_twoseq.m2v",
                                 "system/mpeg2_program.vob", "system/mpeg1_system.mpg",
                                 "writer/m2_program_plain.mpg", "writer/m2_frame_ipb.m2v"};
  std::mt19937 rng(20261224);
  for (const char *source : sources) {
    const std::string path = std::string(QUORVID_FIXTURES) + "/" + source;
    const Pass_Run counted = run_program({"-b", path, "-o0", "out%d"}, root / "count", true);
    unsigned frames = 0;
    const size_t found = counted.out.find("Found ");
    ASSERT_NE(found, std::string::npos) << source;
    ASSERT_EQ(std::sscanf(counted.out.c_str() + found, "Found %u frames", &frames), 1) << source;
    Tally right, helped;
    for (const int off : {0, 1, -2, 5, -1000, 1000}) {
      // (1000: the right guess, the workers sharing their slices with two helpers)
      std::string mode = off == -1000 ? "early" : "early=" + std::to_string((int)frames + off % 1000);
      if (off == 1000) mode += "+h2";
      Run_Setup setup;
      setup.segmented = mode.c_str();
      Tally tally;
      compare_passes(path, std::string(source) + " " + mode, root, &tally, {}, setup);
      if (off == 0) right = tally;
      if (off == 1000) helped = tally;
    }
    std::printf("%s: %d runs, %d in segments, %d early workers kept, %d standby workers given a share; "
                "with helpers %d in segments, %d pictures shared\n",
                source, right.runs, right.emitted, right.early, right.standby, helped.emitted, helped.shared);
    // (the writer fixtures are too short to be cut)
    if (std::strncmp(source, "writer/", 7) != 0) {
      EXPECT_EQ(right.emitted, right.runs) << source;
      EXPECT_GE(right.early, right.runs) << source;
      // Standby workers, forked at the count's start, take the shares that
      // start late.
      EXPECT_GE(right.standby, right.runs) << source;
      EXPECT_EQ(helped.emitted, helped.runs) << source;
    }
    // The same guess over damaged copies.
    const std::string text = read_file(path);
    const std::vector<uint8_t> original(text.begin(), text.end());
    for (int variant = 0; variant < 4; variant++) {
      std::vector<uint8_t> d = original;
      for (int f = 0; f < 2 << variant; f++) d[rng() % d.size()] ^= (uint8_t)(1u << (rng() % 8));
      const fs::path stream = root / "damaged";
      write_stream(stream, d);
      const std::string mode = "early=" + std::to_string(frames);
      Run_Setup setup;
      setup.segmented = mode.c_str();
      Tally tally;
      compare_passes(stream.string(), std::string(source) + " damaged " + std::to_string(variant), root,
                     &tally, {}, setup);
    }
  }
  fs::remove_all(root);
}

// Workers that share the slices of each picture with helper processes
// (the worker the top rows, each helper a band below) decode as in
// sequence: every fixture, and randomly damaged copies of the MPEG-2 ones,
// where a helper that meets anything unusual makes its worker's record
// unsafe (the sequential pass decides then).
TEST(Segments, SliceHelpersDecodeAsInSequence) {
  const fs::path root = make_temp_dir("segments_helpers");
  Tally tally;
  for (const char *mode : {"segmented+h1", "segmented+h3"}) {
    Run_Setup setup;
    setup.segmented = mode;
    for (const std::string folder : {"", "/writer", "/system"})
      for (const std::string &stream : fixture_streams(std::string(QUORVID_FIXTURES) + folder))
        compare_passes(stream, fs::path(stream).filename().string() + " " + mode, root, &tally, {}, setup);
  }
  std::printf("fixtures with helpers: %d runs, %d in segments, %d pictures shared\n", tally.runs,
              tally.emitted, tally.shared);
  EXPECT_GT(tally.shared, 100);
  // The streams that are cut: every record is used.
  for (const char *name : {"m2_ipb.m2v", "m2_longgop.m2v", "m2_twoseq.m2v", "m2_m1_twoseq.m2v",
                           "system/mpeg2_program.vob"}) {
    Tally whole;
    Run_Setup setup;
    setup.segmented = "segmented+h1";
    compare_passes(std::string(QUORVID_FIXTURES) + "/" + name, name, root, &whole, {}, setup);
    EXPECT_EQ(whole.emitted, whole.runs) << name;
    EXPECT_GT(whole.shared, 0) << name;
  }
  std::mt19937 rng(20261225);
  Tally damaged;
  int k = 0;
  for (const char *source : {"m2_ipb.m2v", "m2_longgop.m2v", "m2_il_tff.m2v", "m2_422_ipb.m2v"}) {
    const std::string text = read_file(std::string(QUORVID_FIXTURES) + "/" + source);
    ASSERT_FALSE(text.empty()) << source;
    const std::vector<uint8_t> original(text.begin(), text.end());
    for (int variant = 0; variant < 8; variant++) {
      std::vector<uint8_t> d = original;
      for (int f = 0; f < 1 << (variant % 4); f++) d[rng() % d.size()] ^= (uint8_t)(1u << (rng() % 8));
      if (variant == 7) d.resize(d.size() - rng() % (d.size() / 3));
      const fs::path stream = root / ("helped" + std::to_string(k++));
      write_stream(stream, d);
      Run_Setup setup;
      setup.segmented = variant % 2 ? "segmented+h3" : "segmented+h1";
      compare_passes(stream.string(), std::string(source) + " damaged " + std::to_string(variant), root,
                     &damaged, {}, setup);
      fs::remove(stream);
    }
  }
  std::printf("damaged with helpers: %d runs, %d in segments, %d discarded, %d pictures shared\n",
              damaged.runs, damaged.emitted, damaged.discarded, damaged.shared);
  fs::remove_all(root);
}

// Long streams (copies of a stream joined into one sequence), whose
// skipped stretches between the targets early walkers walk while the count
// goes on: under a right and under wrong guesses of the frame count, and
// damaged.
TEST(Segments, EarlyWalkersWalkAsInSequence) {
  const fs::path root = make_temp_dir("segments_walkers");
  std::mt19937 rng(20261225);
  for (const char *source : {"m2_ipb.m2v", "m2_longgop.m2v"}) {
    std::string text = read_file(std::string(QUORVID_FIXTURES) + "/" + source);
    ASSERT_GT(text.size(), 4u) << source;
    const std::string end_code("\0\0\1\xb7", 4);
    if (text.compare(text.size() - 4, 4, end_code) == 0) text.resize(text.size() - 4);
    std::string joined;
    for (int copy = 0; copy < 10; copy++) joined += text;
    joined += end_code;
    const fs::path stream = root / "joined.m2v";
    write_stream(stream, std::vector<uint8_t>(joined.begin(), joined.end()));
    const Pass_Run counted = run_program({"-b", stream.string(), "-o0", "out%d"}, root / "count", true);
    unsigned frames = 0;
    const size_t found = counted.out.find("Found ");
    ASSERT_NE(found, std::string::npos) << source;
    ASSERT_EQ(std::sscanf(counted.out.c_str() + found, "Found %u frames", &frames), 1) << source;
    for (const int off : {0, 2, -3, -1000}) {
      const std::string mode = off == -1000 ? "early" : "early=" + std::to_string((int)frames + off);
      Run_Setup setup;
      setup.segmented = mode.c_str();
      Tally tally;
      compare_passes(stream.string(), std::string(source) + " joined " + mode, root, &tally, {}, setup);
      std::printf("%s joined, %s: %d runs, %d in segments, %d early workers kept, %d walkers\n", source,
                  mode.c_str(), tally.runs, tally.emitted, tally.early, tally.walkers);
      if (off == 0) {
        EXPECT_EQ(tally.emitted, tally.runs) << source;
        EXPECT_GE(tally.walkers, 4 * tally.runs) << source;
      }
    }
    for (int variant = 0; variant < 3; variant++) {
      std::vector<uint8_t> d(joined.begin(), joined.end());
      for (int f = 0; f < 4 << variant; f++) d[rng() % d.size()] ^= (uint8_t)(1u << (rng() % 8));
      write_stream(stream, d);
      const std::string mode = "early=" + std::to_string(frames);
      Run_Setup setup;
      setup.segmented = mode.c_str();
      Tally tally;
      compare_passes(stream.string(), std::string(source) + " joined damaged " + std::to_string(variant),
                     root, &tally, {}, setup);
    }
  }
  fs::remove_all(root);
}

// Random damage spread over whole streams that the segmented pass cuts.
TEST(Segments, RandomlyDamagedStreamsDecodeAsInSequence) {
  const fs::path root = make_temp_dir("segments_random");
  const char *const sources[] = {"m2_ipb.m2v", "m2_longgop.m2v", "m2_il_tff.m2v", "m1_ipb.m1v",
                                 "writer/m2_program_plain.mpg", "writer/m2_frame_ipb.m2v"};
  std::mt19937 rng(20261223);
  Tally tally;
  int k = 0;
  for (const char *source : sources) {
    const std::string text = read_file(std::string(QUORVID_FIXTURES) + "/" + source);
    ASSERT_FALSE(text.empty()) << source;
    const std::vector<uint8_t> original(text.begin(), text.end());
    for (int variant = 0; variant < 12; variant++) {
      std::vector<uint8_t> d = original;
      const int flips = 1 << (variant % 6);
      for (int f = 0; f < flips; f++) {
        const size_t at = rng() % d.size();
        d[at] ^= (uint8_t)(1u << (rng() % 8));
      }
      if (variant % 4 == 3) d.resize(d.size() - rng() % (d.size() / 3));
      const fs::path stream = root / ("random" + std::to_string(k++));
      write_stream(stream, d);
      compare_passes(stream.string(), std::string(source) + " random " + std::to_string(variant),
                     root, &tally);
      fs::remove(stream);
    }
  }
  // Transport streams with packets lost, overwritten, flagged or cut
  // (continuity warnings among the output), then bits flipped.
  for (const Transport_Fixture &t : transport_fixtures()) {
    if (t.name != "ipb_audio" && t.name != "programs_2" && t.name != "twoseq") continue;
    const std::string text = read_file(t.path);
    ASSERT_FALSE(text.empty()) << t.path;
    const std::vector<uint8_t> original(text.begin(), text.end());
    for (int variant = 0; variant < 8; variant++) {
      std::vector<uint8_t> d = qtest::damage_packets(original, rng, variant % 4, 40 + 20 * (variant / 4));
      for (int f = 0; f < variant; f++) {
        const size_t at = rng() % d.size();
        d[at] ^= (uint8_t)(1u << (rng() % 8));
      }
      const fs::path stream = root / ("random" + std::to_string(k++));
      write_stream(stream, d);
      compare_passes(stream.string(), t.name + " packets " + std::to_string(variant), root, &tally, {t.option});
      fs::remove(stream);
    }
  }
  std::printf("random: %d runs, %d in segments, %d tried and discarded\n", tally.runs,
              tally.emitted, tally.discarded);
  fs::remove_all(root);
}

// Where the pass is cut: at each sequence's first frame, and at intra frames
// after skipped frames from which nothing before is needed.
TEST(Segments, CutsOnlyWhereNothingBeforeIsNeeded) {
  auto rec = [](int type, int sequence) { return Picture_Record{type, 0, PS_FRAME, sequence}; };
  // Coded order I0 P1 B2 B3 I4 B5 B6 P7 B8 B9 I10 P11, one sequence, then a
  // second sequence from frame 12.
  const std::vector<Picture_Record> records = {
      rec(PCT_I, 0), rec(PCT_P, 0), rec(PCT_B, 0), rec(PCT_B, 0), rec(PCT_I, 0), rec(PCT_B, 0),
      rec(PCT_B, 0), rec(PCT_P, 0), rec(PCT_B, 0), rec(PCT_B, 0), rec(PCT_I, 0), rec(PCT_P, 0),
      rec(PCT_I, 1), rec(PCT_P, 1)};
  const int none[6] = {-1, -1, -1, -1, -1, -1};
  struct Case {
    const char *what;
    std::vector<unsigned char> decode;
    std::vector<int> targets;
    std::vector<int> starts;
  } cases[] = {
      {"every frame decoded: only sequences", std::vector<unsigned char>(14, 1), {}, {0, 12}},
      {"gaps before two intra frames", {1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0}, {}, {0, 4, 10, 12}},
      {"a B-picture after the intra frame needs the frame before",
       {1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0}, {}, {0, 10, 12}},
      {"an intra frame written as a target needs the frame before",
       {1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0}, {4}, {0, 10, 12}},
      {"no gap: touching segments merge", {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0}, {}, {0, 10, 12}},
  };
  for (const Case &c : cases) {
    int targets[6];
    std::copy(none, none + 6, targets);
    std::copy(c.targets.begin(), c.targets.end(), targets);
    EXPECT_EQ(Segment_Starts(records.data(), (int)records.size(), c.decode.data(), targets), c.starts)
        << c.what;
  }
  // Splits go into the skipped frames before a cut inside a sequence.
  std::vector<int64_t> position;
  for (int i = 0; i < 14; i++) position.push_back(1000 * i);
  const std::vector<unsigned char> decode = {1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0};
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, decode.data(), position, 4, {}, 1),
            (std::vector<int>{0, 8, 10, 12}));
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, decode.data(), position, 8, {}, 1),
            (std::vector<int>{0, 8, 9, 10, 12}));
  // A part that decodes is cut right after its decoding first, then the
  // longest walk in its middle.
  const std::vector<unsigned char> early = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0};
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, early.data(), position, 4, {}, 1),
            (std::vector<int>{0, 2, 10, 12}));
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, early.data(), position, 5, {}, 1),
            (std::vector<int>{0, 2, 6, 10, 12}));
  // Walks shorter than the fewest frames a walk of its own takes stay with
  // the part before them.
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, early.data(), position, 5, {}, 9),
            (std::vector<int>{0, 10, 12}));
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, early.data(), position, 5, {}, 8),
            (std::vector<int>{0, 2, 10, 12}));
  // A walk under way begins a part of its own that is split no further;
  // one where something is decoded after it, or outside the range, is not
  // taken.
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, early.data(), position, 5, {4}, 1),
            (std::vector<int>{0, 2, 4, 10, 12}));
  EXPECT_EQ(Split_Long_Segments({0, 10, 12}, records.data(), 14, early.data(), position, 5, {1, 11, 13}, 1),
            (std::vector<int>{0, 2, 6, 10, 12}));
  EXPECT_EQ(Thin_Segment_Starts({0, 4, 10, 12}, 2), (std::vector<int>{0, 10}));
  EXPECT_EQ(Thin_Segment_Starts({0, 4, 10, 12}, 8), (std::vector<int>{0, 4, 10, 12}));
  EXPECT_EQ(Thin_Segment_Starts({0, 4, 10, 12}, 1), (std::vector<int>{0}));
}
