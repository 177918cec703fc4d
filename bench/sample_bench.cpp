// Six-frame sampling against ffmpeg, side by side: for each stream the
// program writes its six frames with -o3 (PPM), and ffmpeg (default
// threads) writes the same six display frames with -vf select; the runs
// alternate, the medians of the repeats are printed with the ratio. Also
// the sequential decoding pass on two cores against the segmented one on
// the same two cores, the peak anonymous memory of the program (its workers
// included, each shared page counted once; sampled in separate runs, never
// in a timed one), and, where the page cache may be dropped, a cold-cache run
// against `cat file > /dev/null`. Every run of the program writes into an
// empty folder.
//
//   sample_bench [-r repeats] stream...
//
// The program is this benchmark itself, re-run as `sample_bench --run
// [segmented|sequential] args...` (the library's entry), so both passes are
// timed from one build.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "driver/quorvid.h"
#include "parallel/segments_internal.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "sample_bench";
  buf[n] = 0;
  return buf;
}

// Anonymous resident memory of a process, in kB (0 when it is gone): its
// proportional share, so that pages a forked worker still shares with the
// main process count once over the two; with the shared memory of the
// workers and their helpers (anonymous too, though the kernel counts it
// apart).
long rss_anon_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long kb = 0;
  while (std::getline(f, line))
    if (line.rfind("Pss_Anon:", 0) == 0 || line.rfind("Pss_Shmem:", 0) == 0) kb += std::atol(line.c_str() + line.find(':') + 1);
  return kb;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> v;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (f >> c) v.push_back(c);
  return v;
}

struct Result {
  double seconds = 0;
  long peak_anon_kb = 0;
  int status = -1;
};

// Runs argv with its output discarded, optionally on the given cores, and
// samples the anonymous memory of it and its children while it runs.
Result run(const std::vector<std::string> &args, const std::vector<int> &cores = {},
           bool sample_memory = false) {
  std::vector<char *> argv;
  std::vector<std::string> a = args;
  for (auto &s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  if (!cores.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);  // inherited by the child
  }
  Result r;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  if (!cores.empty()) sched_setaffinity(0, sizeof saved, &saved);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  std::atomic<bool> done{false};
  std::thread sampler;
  if (sample_memory)
    sampler = std::thread([&] {
      while (!done) {
        long sum = rss_anon_kb(pid);
        for (pid_t c : children_of(pid)) sum += rss_anon_kb(c);
        r.peak_anon_kb = std::max(r.peak_anon_kb, sum);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  if (sampler.joinable()) sampler.join();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

using bench::median;

// Frames counted by the program (its "Found N frames" line).
// A transport stream (sync byte first, or fifth after a time code) is read with -p.
bool is_transport(const std::string &stream) {
  std::ifstream f(stream, std::ios::binary);
  char head[5] = {};
  f.read(head, sizeof head);
  return head[0] == 0x47 || head[4] == 0x47;
}

long count_frames_of(const std::string &stream, const fs::path &dir) {
  const std::string out = (dir / "count.txt").string();
  std::ostringstream cmd;
  cmd << "'" << self_path() << "' --run segmented " << (is_transport(stream) ? "-p " : "") << "-b '" << stream << "' -o3 '"
      << (dir / "c%d").string() << "' > '" << out << "' 2>/dev/null";
  if (std::system(cmd.str().c_str()) != 0) return -1;
  std::ifstream f(out);
  std::string word;
  long n = -1;
  while (f >> word)
    if (word == "Found") f >> n;
  return n;
}

bool drop_caches() {
  sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return (bool)f;
}

void clear_dir(const fs::path &dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) {
    Use_Sequential_Decoding_Only(std::strcmp(argv[2], "sequential") == 0);
    argv[2] = argv[0];
    return quorvid_main(argc - 2, argv + 2);
  }
  int repeats = 3;
  std::vector<std::string> streams;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc)
      repeats = std::atoi(argv[++i]);
    else
      streams.push_back(argv[i]);
  }
  if (streams.empty()) {
    std::fprintf(stderr, "usage: sample_bench [-r repeats] stream...\n");
    return 2;
  }
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  const std::vector<int> two(cores.begin(), cores.begin() + std::min<size_t>(2, cores.size()));
  const fs::path dir = fs::temp_directory_path() / ("sample_bench_" + std::to_string(getpid()));
  clear_dir(dir);
  const std::string self = self_path();

  std::printf("cores available: %zu; medians of %d; ffmpeg with its default threads\n",
              cores.size(), repeats);
  std::printf("| stream | quorvid | ffmpeg | ratio | sequential, 2 cores | segmented, 2 cores | peak anon |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const std::string &stream : streams) {
    const long n = count_frames_of(stream, dir);
    if (n < 1) {
      std::printf("| %s | cannot count frames |\n", stream.c_str());
      continue;
    }
    // The six display frames the program writes.
    const long frames[6] = {0, n / 5 - 1, 2 * n / 5 - 1, (3 * n - 1) / 5 - 1, 4 * n / 5 - 1, n - 1};
    std::ostringstream expression;
    expression << "select='";
    const char *join = "";
    for (int k = 0; k < 6; k++) {
      if (frames[k] < 0) continue;
      expression << join << "eq(n\\," << frames[k] << ")";
      join = "+";
    }
    expression << "'";
    const std::string select = expression.str();
    std::vector<std::string> ours = {self, "--run", "segmented", "-b", stream, "-o3",
                                     (dir / "q%d").string()};
    std::vector<std::string> sequential = {self, "--run", "sequential", "-b", stream, "-o3",
                                           (dir / "s%d").string()};
    if (is_transport(stream)) {
      ours.insert(ours.begin() + 3, "-p");
      sequential.insert(sequential.begin() + 3, "-p");
    }
    const std::vector<std::string> ffmpeg = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                             "-i", stream, "-vf", select, "-vsync", "0",
                                             (dir / "f%d.ppm").string()};
    std::vector<double> tq, tf, ts2, tq2;
    long peak = 0;
    for (int r = 0; r < repeats; r++) {
      clear_dir(dir);
      tq.push_back(run(ours).seconds);
      tf.push_back(run(ffmpeg).seconds);
      ts2.push_back(run(sequential, two).seconds);
      // (each run of the program into a folder without its files: files
      // already there are written as the sequential pass writes them)
      clear_dir(dir);
      tq2.push_back(run(ours, two).seconds);
    }
    // Memory apart from the timed runs: reading smaps_rollup of a process
    // with a large mapping every half millisecond slows that process down.
    for (int r = 0; r < repeats; r++) peak = std::max(peak, run(ours, {}, true).peak_anon_kb);
    const double q = median(tq), f = median(tf);
    std::printf("| %s | %.3f s | %.3f s | %.1fx | %.3f s | %.3f s | %.1f MB |\n",
                fs::path(stream).filename().c_str(), q, f, f / q, median(ts2), median(tq2),
                peak / 1024.0);
    std::fflush(stdout);

    // Cold cache: reading the file once against a sampling run.
    if (drop_caches()) {
      std::ostringstream cat_command;
      cat_command << "cat '" << stream << "' > /dev/null";
      std::vector<double> tcat, tcold;
      for (int r = 0; r < repeats; r++) {
        if (r > 0) drop_caches();
        tcat.push_back(run({"sh", "-c", cat_command.str()}).seconds);
        clear_dir(dir);
        drop_caches();
        tcold.push_back(run(ours).seconds);
      }
      const double cat = median(tcat), cold = median(tcold);
      std::printf("|   cold cache | %.3f s | cat %.3f s | %.2fx cat | | | |\n", cold, cat, cold / cat);
    } else {
      std::printf("|   cold cache | not measured: /proc/sys/vm/drop_caches not writable | | | | | |\n");
    }
  }
  fs::remove_all(dir);
  return 0;
}
