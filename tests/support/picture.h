// Test support: planar pictures (loading, fields, exact and PSNR comparison),
// running the program, temporary directories, files, and the fixture manifest.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qtest {

// ---------------------------------------------------------------------------
// Pictures
// ---------------------------------------------------------------------------

// Chroma formats as the sequence extension codes them.
constexpr int CHROMA_420 = 1;
constexpr int CHROMA_422 = 2;
constexpr int CHROMA_444 = 3;

// Chroma plane size of a picture of luminance size width x height, as the
// program writes it: halved (rounding down) per the chroma format.
int chroma_width(int width, int chroma_format);
int chroma_height(int height, int chroma_format);

struct Plane {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> samples;  // row by row, width bytes per row

  std::uint8_t at(int x, int y) const { return samples[static_cast<size_t>(y) * width + x]; }
};

struct Picture {
  int chroma_format = CHROMA_420;
  std::array<Plane, 3> planes;  // Y, Cb, Cr
};

// Bytes of one planar picture (Y, then Cb, then Cr).
size_t picture_bytes(int width, int height, int chroma_format);

// Loads one file holding Y, Cb and Cr planes one after the other. Fails (false,
// with a reason in *error) when the file is missing or its size is not exactly
// that of one picture of the given size.
bool load_planar(const std::string &path, int width, int height, int chroma_format,
                 Picture *picture, std::string *error = nullptr);

// Loads the three files base + ".Y", ".U", ".V" that the planar writer makes.
bool load_yuv_files(const std::string &base, int width, int height, int chroma_format,
                    Picture *picture, std::string *error = nullptr);

// The rows of one field (parity 0: even rows, the top field; 1: odd rows) of
// every plane. Luminance and chrominance rows are taken with the same parity.
Plane field_of(const Plane &plane, int parity);
Picture field_of(const Picture &picture, int parity);

// Exact equality of size and samples.
bool same_plane(const Plane &a, const Plane &b);
bool same_picture(const Picture &a, const Picture &b);

// Peak signal-to-noise ratio in dB of b against a (same size required; a
// mismatch gives -1). Identical planes give +infinity.
double psnr(const Plane &a, const Plane &b);
std::array<double, 3> psnr(const Picture &a, const Picture &b);

// ---------------------------------------------------------------------------
// Files and directories
// ---------------------------------------------------------------------------

bool read_file(const std::string &path, std::string *contents);
bool write_file(const std::string &path, const std::string &contents);
long long file_size(const std::string &path);  // -1 when missing

// A fresh, empty directory under $TMPDIR (or /tmp); removed by the destructor.
class Temp_Dir {
 public:
  explicit Temp_Dir(const std::string &tag = "quorvid");
  ~Temp_Dir();
  Temp_Dir(const Temp_Dir &) = delete;
  Temp_Dir &operator=(const Temp_Dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "<prefix><number><c>", the name the pattern prefix%d%c gives a picture.
std::string numbered(const std::string &prefix, int number, char c = '\0');

// Names (not paths) of the regular files in a directory, sorted.
std::vector<std::string> list_files(const std::string &dir);

// Name -> size of the regular files in a directory.
std::map<std::string, long long> files_with_sizes(const std::string &dir);

// " name(size)" for every file, or " (none)", for failure messages.
std::string describe_files(const std::map<std::string, long long> &files);

// ---------------------------------------------------------------------------
// Running a program
// ---------------------------------------------------------------------------

struct Run_Result {
  int status = -1;      // exit status 0..255, or -1 when it did not exit normally
  int signal = 0;       // terminating signal, if any
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
};

// Runs program with the arguments (argv[0] is the program path), standard input
// from /dev/null, in the directory cwd when it is not empty.
Run_Result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd = "");

// Runs the built quorvid (QUORVID_BINARY).
Run_Result run_quorvid(const std::vector<std::string> &args, const std::string &cwd = "");

// What run_quorvid_with arranges for the child beyond run_program's defaults.
struct Run_Setup {
  std::string stdin_path = "/dev/null";
  std::string stdout_path;             // empty: captured into Run_Result::out
  long long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; -1: none
  long long address_space_limit = -1;  // RLIMIT_AS in bytes; -1: none
  std::string cwd;
  // Streams that a writer process of their own feeds while the program
  // runs: an empty path stands for a pipe on standard input (instead of
  // stdin_path), any other path must be a FIFO.
  struct Feed {
    std::string path;
    std::string data;
  };
  std::vector<Feed> feeds;
};

Run_Result run_quorvid_with(const Run_Setup &setup, const std::vector<std::string> &args);

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

std::string fixture_path(const std::string &name);  // QUORVID_FIXTURES + "/" + name

struct Sequence_Info {
  int width = 0, height = 0;
  int frames = 0;
  int first_frame = 0;  // display number of the sequence's first frame
  std::string source;   // source clip: src/<source>.<k>.yuv
};

// One line of tests/fixtures/manifest.txt.
struct Fixture {
  std::string name;
  std::string file;       // stream file name inside the fixture directory
  int chroma_format = CHROMA_420;
  bool interlaced = false;  // progressive_frame 0: written as two fields without -f
  bool intra_only = false;
  int frames = 0;           // N, frames in the whole stream
  std::vector<Sequence_Info> sequences;
  std::vector<int> written; // display numbers of the frames the program writes

  std::string stream_path() const;
  const Sequence_Info &sequence_of(int display) const;
  std::string reference_path(int display) const;  // ffmpeg's decode, one planar file
  std::string source_path(int display) const;     // the encoder's input picture
};

std::vector<Fixture> read_manifest();
const Fixture *find_fixture(const std::vector<Fixture> &all, const std::string &name);

// Picture types in coding order from <name>.types.txt ('I', 'P', 'B', 'D').
std::string read_picture_types(const std::string &name);

// What the counting pass prints for a stream with these picture types.
std::string counting_report(const std::string &types);

}  // namespace qtest
