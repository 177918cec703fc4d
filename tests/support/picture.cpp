// Test support: see picture.h.
#include "picture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

extern char **environ;

namespace qtest {

int chroma_width(int width, int chroma_format) {
  return chroma_format == CHROMA_444 ? width : width >> 1;
}

int chroma_height(int height, int chroma_format) {
  return chroma_format == CHROMA_420 ? height >> 1 : height;
}

size_t picture_bytes(int width, int height, int chroma_format) {
  // The cast makes the product size_t before it can overflow int. For 352x288 in 4:2:0 this is
  // 101376 + 2 * 176 * 144 = 152064.
  return static_cast<size_t>(width) * height +
         2 * static_cast<size_t>(chroma_width(width, chroma_format)) *
             chroma_height(height, chroma_format);
}

static void set_error(std::string *error, const std::string &text) {
  if (error) *error = text;
}

// Sizes the three planes and zeroes every sample, so a reused Picture keeps nothing of its old
// content. The plane sizes add up to picture_bytes, which load_planar relies on when it copies.
static void shape(Picture *picture, int width, int height, int chroma_format) {
  picture->chroma_format = chroma_format;
  for (int cc = 0; cc < 3; ++cc) {
    Plane &p = picture->planes[cc];
    p.width = cc == 0 ? width : chroma_width(width, chroma_format);
    p.height = cc == 0 ? height : chroma_height(height, chroma_format);
    p.samples.assign(static_cast<size_t>(p.width) * p.height, 0);
  }
}

bool load_planar(const std::string &path, int width, int height, int chroma_format,
                 Picture *picture, std::string *error) {
  std::string data;
  if (!read_file(path, &data)) {
    set_error(error, "cannot read " + path);
    return false;
  }
  size_t want = picture_bytes(width, height, chroma_format);
  // The exact match is what keeps the three copies below within data. Up to this point *picture is
  // untouched, so a failed load leaves the caller's picture as it was.
  if (data.size() != want) {
    set_error(error, path + ": " + std::to_string(data.size()) + " bytes, expected " +
                         std::to_string(want));
    return false;
  }
  shape(picture, width, height, chroma_format);
  size_t pos = 0;
  for (Plane &p : picture->planes) {
    std::memcpy(p.samples.data(), data.data() + pos, p.samples.size());
    pos += p.samples.size();
  }
  return true;
}

bool load_yuv_files(const std::string &base, int width, int height, int chroma_format,
                    Picture *picture, std::string *error) {
  static const char *const ext[3] = {".Y", ".U", ".V"};
  // The picture is reshaped before any file is read, so a failure leaves it changed: with only the
  // .V file missing, Y and U are loaded and V is all zeros.
  shape(picture, width, height, chroma_format);
  for (int cc = 0; cc < 3; ++cc) {
    std::string path = base + ext[cc];
    std::string data;
    if (!read_file(path, &data)) {
      set_error(error, "cannot read " + path);
      return false;
    }
    Plane &p = picture->planes[cc];
    if (data.size() != p.samples.size()) {
      set_error(error, path + ": " + std::to_string(data.size()) + " bytes, expected " +
                           std::to_string(p.samples.size()));
      return false;
    }
    std::memcpy(p.samples.data(), data.data(), data.size());
  }
  return true;
}

Plane field_of(const Plane &plane, int parity) {
  Plane f;
  f.width = plane.width;
  // The top field gets the extra row of an odd height. With 5 rows, parity 0 gives (5 + 1) / 2 = 3
  // rows (0, 2, 4) and parity 1 gives 5 / 2 = 2 rows (1, 3).
  f.height = (plane.height - parity + 1) / 2;
  f.samples.resize(static_cast<size_t>(f.width) * f.height);
  for (int y = 0; y < f.height; ++y)
    std::memcpy(&f.samples[static_cast<size_t>(y) * f.width],
                &plane.samples[static_cast<size_t>(2 * y + parity) * plane.width], f.width);
  return f;
}

Picture field_of(const Picture &picture, int parity) {
  Picture f;
  f.chroma_format = picture.chroma_format;
  for (int cc = 0; cc < 3; ++cc) f.planes[cc] = field_of(picture.planes[cc], parity);
  return f;
}

bool same_plane(const Plane &a, const Plane &b) {
  return a.width == b.width && a.height == b.height && a.samples == b.samples;
}

// Compares the planes only; a different chroma_format counts through the plane sizes it leads to,
// not by itself.
bool same_picture(const Picture &a, const Picture &b) {
  for (int cc = 0; cc < 3; ++cc)
    if (!same_plane(a.planes[cc], b.planes[cc])) return false;
  return true;
}

double psnr(const Plane &a, const Plane &b) {
  // Empty planes are refused along with mismatched ones, because the mean below divides by the
  // number of samples.
  if (a.width != b.width || a.height != b.height || a.samples.empty()) return -1.0;
  double sum = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    double d = static_cast<double>(a.samples[i]) - b.samples[i];
    sum += d * d;
  }
  // Tested before the mean is formed, since a zero error would otherwise end up as a divisor.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  double mse = sum / static_cast<double>(a.samples.size());
  // 255 is the peak of an 8-bit sample. A mean squared error of 1 gives 10 * log10(65025), about
  // 48.13 dB.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::array<double, 3> psnr(const Picture &a, const Picture &b) {
  return {psnr(a.planes[0], b.planes[0]), psnr(a.planes[1], b.planes[1]),
          psnr(a.planes[2], b.planes[2])};
}

// ---------------------------------------------------------------------------

bool read_file(const std::string &path, std::string *contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // Copying no characters sets the fail bit on s, not on in, so an empty file still counts as read
  // and yields an empty string.
  s << in.rdbuf();
  *contents = s.str();
  return !in.bad();
}

bool write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

long long file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

Temp_Dir::Temp_Dir(const std::string &tag) {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one; otherwise the directory would be created in the
  // root.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

Temp_Dir::~Temp_Dir() {
  // With an error code, a failed removal is ignored instead of being thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string numbered(const std::string &prefix, int number, char c) {
  char buf[32];
  // A zero c means no suffix: prefix "a" and number 7 give "a7", and with c = 'f' they give "a7f".
  if (c)
    std::snprintf(buf, sizeof buf, "%d%c", number, c);
  else
    std::snprintf(buf, sizeof buf, "%d", number);
  return prefix + buf;
}

std::vector<std::string> list_files(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened sets ec and yields an end iterator, so the result is an
  // empty list rather than an exception.
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the lists comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, long long> files_with_sizes(const std::string &dir) {
  std::map<std::string, long long> files;
  for (const std::string &n : list_files(dir)) files[n] = file_size(dir + "/" + n);
  return files;
}

std::string describe_files(const std::map<std::string, long long> &files) {
  std::string s;
  for (const auto &[name, size] : files) s += " " + name + "(" + std::to_string(size) + ")";
  return s.empty() ? " (none)" : s;
}

// ---------------------------------------------------------------------------

// Waits for the child and records how it ended.
static void wait_for(pid_t pid, Run_Result *result) {
  int wstatus = 0;
  // A signal handled by this process can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two fields is set: a child ended by a signal leaves status at -1, and a normal
  // exit leaves signal at 0.
  if (WIFEXITED(wstatus))
    result->status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result->signal = WTERMSIG(wstatus);
}

Run_Result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd) {
  Run_Result result;
  Temp_Dir io("quorvid-run");
  // Both outputs go to files, not pipes, so the child cannot block on a full pipe while this
  // process waits for it. The directory vanishes on return, so the files are read before that.
  std::string out_path = io / "stdout", err_path = io / "stderr";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the output files are opened before the
  // directory changes.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // Pointers are taken only once storage is complete, because a growing vector would move its
  // strings and leave argv dangling.
  for (std::string &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno. The result then keeps
  // status -1 and carries the reason in err.
  if (rc != 0) {
    result.err = std::string("posix_spawn failed: ") + std::strerror(rc);
    return result;
  }
  wait_for(pid, &result);
  read_file(out_path, &result.out);
  read_file(err_path, &result.err);
  return result;
}

Run_Result run_quorvid(const std::vector<std::string> &args, const std::string &cwd) {
  return run_program(QUORVID_BINARY, args, cwd);
}

// Forks by hand instead of using posix_spawn, because resource limits and the ignored signal have
// to be set inside the child before exec. Feeders start first, then the program; its standard
// error is drained to the end, and only then are the program and the feeders reaped.
Run_Result run_quorvid_with(const Run_Setup &setup, const std::vector<std::string> &args) {
  Run_Result result;
  Temp_Dir io("quorvid-run");
  const std::string out_path = setup.stdout_path.empty() ? io / "stdout" : setup.stdout_path;
  // Standard error comes through a pipe, which no file-size limit cuts.
  int err_pipe[2];
  if (pipe(err_pipe) != 0) {
    result.err = std::string("pipe failed: ") + std::strerror(errno);
    return result;
  }

  std::vector<std::string> storage{QUORVID_BINARY};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  // The feeders start first; each ends when its data is taken (or refused).
  std::vector<pid_t> feeders;
  int stdin_pipe[2] = {-1, -1};
  for (const Run_Setup::Feed &feed : setup.feeds) {
    int fds[2] = {-1, -1};
    if (feed.path.empty() && pipe(fds) != 0) continue;
    const pid_t feeder = fork();
    if (feeder == 0) {
      // Without this, a program that stops reading early would kill the feeder by signal; now
      // write fails and the loop ends.
      signal(SIGPIPE, SIG_IGN);
      close(err_pipe[0]);
      // A write end left open in a feeder would keep the parent's read loop from seeing end of
      // file for as long as that feeder lives.
      close(err_pipe[1]);
      // Opening a FIFO for writing blocks until some process opens it for reading, which is why it
      // happens here and not in the parent.
      const int fd = feed.path.empty() ? fds[1] : open(feed.path.c_str(), O_WRONLY);
      // If the feeder kept its own read end, the pipe would still have a reader after the program
      // quit, and write could block instead of failing.
      if (feed.path.empty()) close(fds[0]);
      const char *p = feed.data.data();
      size_t left = feed.data.size();
      while (fd >= 0 && left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) break;
        // write may take only part of the data, so the position moves by what was accepted.
        p += n;
        left -= (size_t)n;
      }
      _exit(0);
    }
    if (feeder > 0) feeders.push_back(feeder);
    if (feed.path.empty()) {
      // The parent must drop its write end, or the program would never reach the end of its
      // standard input. The read end is kept for the program's child to inherit.
      close(fds[1]);
      stdin_pipe[0] = fds[0];
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.err = std::string("fork failed: ") + std::strerror(errno);
    close(err_pipe[0]);
    close(err_pipe[1]);
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int in = stdin_pipe[0] >= 0 ? stdin_pipe[0] : open(setup.stdin_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit status 126 marks a failed setup and 127 a failed exec. _exit is used so that the copied
    // process runs none of the parent's exit handlers.
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
    if (setup.file_size_limit >= 0) {
      // An ignored signal stays ignored across exec, so a write beyond the limit fails with an
      // error in the program instead of ending it.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{(rlim_t)setup.file_size_limit, (rlim_t)setup.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (setup.address_space_limit >= 0) {
      const rlimit limit{(rlim_t)setup.address_space_limit, (rlim_t)setup.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // End of file arrives on the pipe only when every write end is closed, including this one.
  close(err_pipe[1]);
  // Once the program has gone, a feeder can notice that nobody reads only if this copy is closed
  // too.
  if (stdin_pipe[0] >= 0) close(stdin_pipe[0]);
  char chunk[4096];
  // Reading comes before waiting: a program that fills the pipe would block, and waiting for it
  // first would never end.
  for (;;) {
    const ssize_t n = read(err_pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.err.append(chunk, (size_t)n);
  }
  close(err_pipe[0]);
  wait_for(pid, &result);
  // A feeder that has already finished is still unreaped here, so its process number cannot have
  // been reused and the kill cannot hit another process.
  for (pid_t feeder : feeders) {
    kill(feeder, SIGKILL);  // one whose data was never taken would wait forever
    while (waitpid(feeder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // When the caller named a path for standard output, out stays empty and the file is left to the
  // caller.
  if (setup.stdout_path.empty()) read_file(out_path, &result.out);
  return result;
}

// ---------------------------------------------------------------------------

std::string fixture_path(const std::string &name) {
  return std::string(QUORVID_FIXTURES) + "/" + name;
}

std::string Fixture::stream_path() const { return fixture_path(file); }

const Sequence_Info &Fixture::sequence_of(int display) const {
  // Each sequence covers a half-open range. With sequences of 10 and 5 frames, display 12 falls
  // into the second, 10 to 14. Numbers outside every range get the last sequence, so the list must
  // not be empty; read_manifest drops fixtures without one.
  for (const Sequence_Info &s : sequences)
    if (display >= s.first_frame && display < s.first_frame + s.frames) return s;
  return sequences.back();
}

std::string Fixture::reference_path(int display) const {
  return fixture_path("ref/" + name + ".ref" + std::to_string(display) + ".yuv");
}

std::string Fixture::source_path(int display) const {
  const Sequence_Info &s = sequence_of(display);
  // Source pictures are numbered from 0 within their sequence: display 12 in a sequence starting
  // at 10 is picture 2.
  return fixture_path("src/" + s.source + "." + std::to_string(display - s.first_frame) +
                      ".yuv");
}

// Empty parts in the middle are kept, but a trailing separator adds none: "a,,b," gives "a", ""
// and "b". Empty text gives no parts.
static std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

std::vector<Fixture> read_manifest() {
  std::vector<Fixture> all;
  std::string text;
  if (!read_file(fixture_path("manifest.txt"), &text)) return all;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    Fixture fx;
    std::string chroma, scan, kind, seqs, written;
    // All eight whitespace-separated fields are required; a shorter line is skipped without a
    // message.
    if (!(f >> fx.name >> fx.file >> chroma >> scan >> kind >> fx.frames >> seqs >> written))
      continue;
    fx.chroma_format = chroma == "444" ? CHROMA_444 : chroma == "422" ? CHROMA_422 : CHROMA_420;
    fx.interlaced = scan == "interlaced";
    fx.intra_only = kind == "intra";
    int first = 0;
    for (const std::string &s : split(seqs, ',')) {
      // WxH:FRAMES:SOURCE
      std::vector<std::string> p = split(s, ':');
      if (p.size() != 3) continue;
      Sequence_Info si;
      if (std::sscanf(p[0].c_str(), "%dx%d", &si.width, &si.height) != 2) continue;
      si.frames = std::atoi(p[1].c_str());
      si.first_frame = first;
      si.source = p[2];
      // Display numbers run on across sequences, so entries of 10 and 5 frames start at 0 and 10.
      // A malformed entry is skipped before this and does not shift the later ones.
      first += si.frames;
      fx.sequences.push_back(si);
    }
    for (const std::string &w : split(written, ',')) fx.written.push_back(std::atoi(w.c_str()));
    if (!fx.sequences.empty()) all.push_back(fx);
  }
  return all;
}

// The result points into all, so it is valid only while that vector lives and is not modified.
const Fixture *find_fixture(const std::vector<Fixture> &all, const std::string &name) {
  for (const Fixture &f : all)
    if (f.name == name) return &f;
  return nullptr;
}

std::string read_picture_types(const std::string &name) {
  std::string text, types;
  if (!read_file(fixture_path(name + ".types.txt"), &text)) return types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    int number;
    std::string type;
    // Only the first letter of the type is kept, in file order; the number must parse but is
    // otherwise unused.
    if (f >> number >> type && !type.empty()) types += type[0];
  }
  return types;
}

std::string counting_report(const std::string &types) {
  std::vector<unsigned> iframes;
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == 'I') iframes.push_back(static_cast<unsigned>(i));
  char buf[200];
  std::string report;
  std::snprintf(buf, sizeof buf, "Found %u frames\n", static_cast<unsigned>(types.size()));
  report += buf;
  if (!iframes.empty()) {
    std::snprintf(buf, sizeof buf, "First I frame %u, last I frame %u (%u total)\n",
                  iframes.front(), iframes.back(), static_cast<unsigned>(iframes.size()));
    report += buf;
  }
  return report;
}

}  // namespace qtest
