// Reader positions and the picture index: a reader put back at a position
// taken earlier delivers exactly what the sequential reader delivered from
// there, for every fixture stream (elementary, system and program streams,
// odd packetisations with start codes split across packets, damaged ones).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"
#include "layer_bits.h"
#include "transport/transport.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> fixture_streams() {
  std::vector<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(QUORVID_FIXTURES)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".m1v" || ext == ".m2v" || ext == ".mpg" || ext == ".vob" ||
                                ext == ".ts" || ext == ".m2ts"))
      out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_transport(const std::string &path) {
  const std::string ext = fs::path(path).extension().string();
  return ext == ".ts" || ext == ".m2ts";
}

// Opens path as the base layer the way the program does (transport streams
// as with -p), through stdio or mapped with its start-code list; false for
// a file the program would not read as MPEG video.
bool open_stream(const std::string &path, bool mapped) {
  qtest::reset_layers();
  System_Stream_Flag = 0;
  const bool transport = is_transport(path);
  if (mapped && !transport) {
    if (Open_Input(&base, path.c_str()) != 0 || base.start_code_list == nullptr) return false;
  } else {
    base.input_file = std::fopen(path.c_str(), "rb");
  }
  if (base.input_file == nullptr) return false;
  ld = &base;
  if (transport) Transport_Attach(&base, 0);
  Initialize_Buffer();
  if (!transport && Show_Bits(8) == 0x47) return false;
  next_start_code();
  const unsigned int code = Show_Bits(32);
  System_Stream_Flag = code == PACK_START_CODE || code == VIDEO_ELEMENTARY_STREAM;
  Rewind_Input(&base);
  Initialize_Buffer();
  return true;
}

struct Byte_Trace {
  std::vector<unsigned char> video;  // every video byte the reader delivers
  int64_t end_bytes = 0;             // where End_Of_Input turned 1
};

// Reads from the reader's current place a byte at a time to the end of the
// input (at most `limit` bytes): what it delivers and where it ends.
Byte_Trace read_bytes(int64_t limit) {
  Byte_Trace t;
  while (!End_Of_Input(ld) && static_cast<int64_t>(t.video.size()) < limit) {
    t.video.push_back(static_cast<unsigned char>(Get_Bits(8)));
  }
  t.end_bytes = End_Of_Input(ld) ? ld->bit_count / 8 : -1;
  return t;
}

// The checks of one stream; returns a description of the first mismatch,
// or "" when everything agrees.
std::string check_stream(const std::string &path, bool mapped) {
  if (!open_stream(path, mapped)) return "not read as MPEG video";
  const Byte_Trace all = read_bytes(INT64_MAX);
  const int64_t n = static_cast<int64_t>(all.video.size());

  // Positions taken at odd places in a sequential read (unaligned ones,
  // block and packet ends) and put back on the same layer.
  std::mt19937 rng(1234);
  Rewind_Input(ld);
  Initialize_Buffer();
  std::vector<Reader_Position> taken;
  std::vector<int64_t> at_bit;
  for (int64_t bit = 0; !End_Of_Input(ld);) {
    if (rng() % 8 == 0) {
      taken.push_back(Tell_Reader(ld));
      at_bit.push_back(bit);
    }
    const int w = 1 + static_cast<int>(rng() % 31);
    Flush_Buffer(w);
    bit += w;
  }
  for (size_t i = 0; i < taken.size(); i += 1 + taken.size() / 64) {
    if (Seek_Reader(ld, taken[i]) != 0) return "seek refused";
    if (ld->bit_count != at_bit[i]) return "bit_count after seek";
    // The next bits are the stream's from at_bit onwards, and the input
    // ends where it ended.
    for (int64_t bit = at_bit[i]; bit < at_bit[i] + 4000 * 8; bit += 8) {
      if (End_Of_Input(ld) != (bit >= 8 * n)) return "end of input after seek at bit " + std::to_string(bit);
      if (bit + 8 > 8 * n) break;  // the rest runs into the padding
      uint32_t want = 0;
      for (int b = 0; b < 8; ++b) {
        const int64_t q = bit + b;
        want = (want << 1) | static_cast<uint32_t>((all.video[q / 8] >> (7 - q % 8)) & 1);
      }
      if (Get_Bits(8) != want) return "bits after seek at bit " + std::to_string(at_bit[i]);
    }
  }

  // The picture index of the counting pass: every indexed header is where
  // its start code is, and reading on from it is the sequential reading.
  Rewind_Input(ld);
  Initialize_Buffer();
  Quiet_Flag = 1;
  count_frames();
  Quiet_Flag = 0;
  auto check_at = [&](const Reader_Position &p, unsigned int code, const char *what) -> std::string {
    if (Seek_Reader(ld, p) != 0) return std::string("seek refused at ") + what;
    const int64_t at = Video_Offset(p);
    if (Show_Bits(32) != code) return std::string("no start code at ") + what;
    const Byte_Trace from = read_bytes(3000);
    const int64_t m = static_cast<int64_t>(from.video.size());
    if (at + m > n || !std::equal(from.video.begin(), from.video.end(), all.video.begin() + at))
      return std::string("bytes after ") + what + " at byte " + std::to_string(at);
    if ((from.end_bytes >= 0 || at + m == n) && from.end_bytes != all.end_bytes)
      return std::string("end after ") + what;
    return "";
  };
  for (int i = 0; i < nframes; ++i) {
    const Picture_Position &pp = picture_positions[i];
    std::string e = check_at(pp.picture, PICTURE_START_CODE, "picture");
    if (e.empty() && pp.sequence_header >= 0)
      e = check_at(header_positions[pp.sequence_header], SEQUENCE_HEADER_CODE, "sequence header");
    if (e.empty() && pp.group_header >= 0)
      e = check_at(header_positions[pp.group_header], GROUP_START_CODE, "group header");
    if (e.empty() && pp.sequence_header >= 0 && pp.group_header >= 0 &&
        header_positions[pp.sequence_header].bit_count > pp.picture.bit_count)
      e = "sequence header after its picture";
    if (!e.empty()) return e + " (frame " + std::to_string(i) + ")";
  }
  // The index is complete: positions increase, one per counted frame.
  for (int i = 1; i < nframes; ++i)
    if (picture_positions[i].picture.bit_count <= picture_positions[i - 1].picture.bit_count)
      return "pictures out of order";
  for (int i = 1; i < nheader_positions; ++i)
    if (header_positions[i].bit_count <= header_positions[i - 1].bit_count) return "headers out of order";
  return "";
}

// Each stream runs in a child process: the counting pass ends the process
// with the program's own fatal errors on some damaged streams, which the
// sequential walk meets just the same.
TEST(ReaderPosition, SeekingGivesTheSequentialReadingOnEveryFixture) {
  int checked = 0, system_streams = 0, transport_streams = 0, frames = 0, mapped_streams = 0;
  std::vector<std::string> fatal;
  // Every stream through stdio; all but transport streams also mapped, with
  // the start-code list.
  std::vector<std::pair<std::string, bool>> runs;
  for (const std::string &path : fixture_streams()) {
    runs.push_back({path, false});
    if (!is_transport(path)) runs.push_back({path, true});
  }
  for (const auto &[path, mapped] : runs) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::FILE *null_out = std::freopen("/dev/null", "w", stderr);
      (void)null_out;
      std::string e = check_stream(path, mapped);
      const int code = e.empty() ? 0 : 3;
      if (e.empty()) e = "frames " + std::to_string(nframes);
      if (write(fds[1], e.data(), e.size()) < 0) _exit(4);
      _exit(code);
    }
    close(fds[1]);
    std::string message;
    char buf[256];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(k));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << path << " crashed";
    if (WEXITSTATUS(status) == 1) {  // the program's fatal error
      fatal.push_back(path);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << path << (mapped ? " (mapped)" : "") << ": " << message;
    if (WEXITSTATUS(status) != 0) continue;
    frames += std::stoi(message.substr(7));
    checked++;
    mapped_streams += mapped;
    if (mapped) continue;
    const std::string ext = fs::path(path).extension().string();
    system_streams += ext == ".mpg" || ext == ".vob";
    transport_streams += ext == ".ts" || ext == ".m2ts";
  }
  EXPECT_GT(checked, 120);
  EXPECT_GT(mapped_streams, 60);
  EXPECT_GE(system_streams, 8);
  EXPECT_GE(transport_streams, 7);
  EXPECT_GT(frames, 1600);
  for (const std::string &f : fatal) std::printf("fatal in the counting pass: %s\n", f.c_str());
}

// A stream cut at every length near the block size: positions in the last,
// short block and in the padding after it.
TEST(ReaderPosition, SeekIntoTheLastBlockAndThePadding) {
  std::vector<unsigned char> data;
  std::mt19937 rng(5);
  for (int i = 0; i < 2 * READ_BUFFER_SIZE + 40; ++i) data.push_back(static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng()));
  for (size_t cut : {size_t{0}, size_t{3}, size_t{READ_BUFFER_SIZE - 1}, size_t{READ_BUFFER_SIZE},
                     size_t{READ_BUFFER_SIZE + 1}, size_t{2 * READ_BUFFER_SIZE}, data.size()}) {
    std::vector<unsigned char> d(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
    qtest::reset_layers();
    System_Stream_Flag = 0;
    qtest::open_layer_bytes(base, d);
    ld = &base;
    std::vector<Reader_Position> taken;
    std::vector<uint32_t> next;
    for (int i = 0; i < 2 * READ_BUFFER_SIZE + 100; ++i) {
      taken.push_back(Tell_Reader(ld));
      next.push_back(Show_Bits(32));
      Flush_Buffer(8);
    }
    for (size_t i = 0; i < taken.size(); i += 7) {
      ASSERT_EQ(Seek_Reader(ld, taken[i]), 0);
      for (size_t j = i; j < taken.size() && j < i + 40; ++j) {
        ASSERT_EQ(Show_Bits(32), next[j]) << "cut " << cut << " from " << i << " at " << j;
        ASSERT_EQ(End_Of_Input(ld), static_cast<int64_t>(j) >= static_cast<int64_t>(cut)) << cut << " " << j;
        Flush_Buffer(8);
      }
    }
  }
  qtest::reset_layers();
}

}  // namespace
