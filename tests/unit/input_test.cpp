// Input files: mapped regular files read like stdio ones, pipes left to
// stdio, and a file cut while it is mapped and read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "driver/quorvid.h"
#include "layer_bits.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string write_temp(const Bytes &d, const char *tag) {
  const std::string path = testing::TempDir() + "input_test_" + std::to_string(getpid()) + "_" + tag;
  std::FILE *f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f != nullptr) {
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  }
  return path;
}

Bytes random_stream(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes d(n);
  for (unsigned char &b : d) b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() % 2 : rng());
  return d;
}

// Every video byte the reader delivers, to the end of the input.
Bytes read_all() {
  Bytes v;
  while (!End_Of_Input(ld)) v.push_back(static_cast<unsigned char>(Get_Bits(8)));
  return v;
}

TEST(Input, RegularFileIsMappedAndReadsAsTheFile) {
  const Bytes d = random_stream(100000, 1);
  const std::string path = write_temp(d, "regular");
  qtest::reset_layers();
  ASSERT_EQ(Open_Input(&base, path.c_str()), 0);
  EXPECT_NE(base.input_data, nullptr);
  EXPECT_NE(base.start_code_list, nullptr);
  ld = &base;
  Initialize_Buffer();
  EXPECT_EQ(read_all(), d);
  Rewind_Input(&base);
  Initialize_Buffer();
  EXPECT_EQ(read_all(), d);
  Close_Input(&base);
  EXPECT_EQ(base.input_file, nullptr);
  EXPECT_EQ(base.input_data, nullptr);
  EXPECT_EQ(Open_Input(&base, (path + ".absent").c_str()), -1);
  std::remove(path.c_str());
  qtest::reset_layers();
}

// Dropping the page tables of the mapping, whole or a piece at a time
// from any offset, leaves what the reader delivers as it was; each piece
// ends inside the mapping, the last at its end.
TEST(Input, DroppedPagesReadAsBefore) {
  const Bytes d = random_stream(300001, 7);
  const std::string path = write_temp(d, "dropped");
  qtest::reset_layers();
  EXPECT_EQ(Drop_Input_Pages(&base), 0);  // nothing mapped
  ASSERT_EQ(Open_Input(&base, path.c_str()), 0);
  ASSERT_NE(base.input_data, nullptr);
  ld = &base;
  Initialize_Buffer();
  EXPECT_EQ(read_all(), d);
  const int64_t size = (int64_t)d.size();
  int64_t at = 5000;  // not on a page boundary
  int pieces = 0;
  while (at < size) {
    const int64_t end = Drop_Input_Pages(&base, at, 65536);
    ASSERT_GT(end, at);
    ASSERT_LE(end, size);
    at = end;
    pieces++;
  }
  EXPECT_EQ(at, size);
  EXPECT_GT(pieces, 3);
  EXPECT_EQ(Drop_Input_Pages(&base, size, 4096), size);
  EXPECT_EQ(Drop_Input_Pages(&base, -1, 4096), 0);
  Rewind_Input(&base);
  Initialize_Buffer();
  EXPECT_EQ(read_all(), d);
  EXPECT_EQ(Drop_Input_Pages(&base), size);
  Rewind_Input(&base);
  Initialize_Buffer();
  EXPECT_EQ(read_all(), d);
  Close_Input(&base);
  std::remove(path.c_str());
  qtest::reset_layers();
}

TEST(Input, PipeStaysOnStdio) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Bytes d = random_stream(3000, 2);
  ASSERT_EQ(write(fds[1], d.data(), d.size()), static_cast<ssize_t>(d.size()));
  close(fds[1]);
  qtest::reset_layers();
  base.input_file = fdopen(fds[0], "rb");
  ASSERT_NE(base.input_file, nullptr);
  EXPECT_EQ(Map_Input(&base), 0);
  EXPECT_EQ(base.input_data, nullptr);
  ld = &base;
  Initialize_Buffer();
  EXPECT_EQ(read_all(), d);
  Close_Input(&base);
  qtest::reset_layers();
}

// The file is cut after it was mapped (and its start codes listed or
// being listed): the reader delivers the bytes that remain, then at most a few blocks of zeros
// where it already held the vanished bytes, then ends; a search ends at the
// latest at the size seen at open; nothing crashes.
TEST(Input, FileCutWhileMappedEndsTheInput) {
  const Bytes d = random_stream(size_t{6} << 20, 3);
  // the list's threads read the file or scan the mapping (the cut may come
  // before they get there)
  for (const Scan_Source source : {SCAN_BY_CACHE, SCAN_READ, SCAN_READ_COPY, SCAN_MAPPING})
  for (const int search : {0, 1, 2}) {
    for (const size_t cut : {size_t{0}, size_t{4096}, (size_t{3} << 20) + 123}) {
      if (source != SCAN_BY_CACHE && search == 0) continue;  // no list read
      const std::string path = write_temp(d, "cut");
      Start_Code_Scan_Source = source;
      qtest::reset_layers();
      ASSERT_EQ(Open_Input(&base, path.c_str()), 0);
      ASSERT_NE(base.input_data, nullptr);
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      ld = &base;
      Initialize_Buffer();
      Bytes got;
      if (search) {
        // start-code search over the list, which was made before the cut
        for (int i = 0; i < 10000000 && !End_Of_Input(ld); ++i) {
          if (search == 2)
            next_start_code_past_slices();
          else
            next_start_code();
          got.push_back(static_cast<unsigned char>(Show_Bits(8)));
          Flush_Buffer(8);
        }
        // A search that jumps over the listed codes without touching the
        // pages they lay in may not learn of the cut before the size seen
        // at open, which is then the end; it never goes past it.
        EXPECT_LE(ld->bit_count / 8, static_cast<int64_t>(d.size()) + 4) << cut << " source " << source << " search " << search;
      } else {
        got = read_all();
        ASSERT_GE(got.size(), cut);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(cut), d.begin())) << cut;
        for (size_t i = cut; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << cut << " at " << i;
        EXPECT_LE(got.size(), cut + 3 * 4096) << cut;
      }
      EXPECT_EQ(End_Of_Input(ld), 1) << search << " " << cut << " " << ld->bit_count << " " << got.size();
      Close_Input(&base);
      std::remove(path.c_str());
    }
  }
  Start_Code_Scan_Source = SCAN_BY_CACHE;
  qtest::reset_layers();
}

// After the counting pass no thread of the start-code list runs: a forked
// child reads the list and releases it without waiting for anybody.
TEST(Input, ListIsCompleteAfterTheCountingPassAndForkSafe) {
  Bytes one;
  {
    std::FILE *f = std::fopen(QUORVID_FIXTURES "/writer/m2_frame_ipb.m2v", "rb");
    ASSERT_NE(f, nullptr);
    for (int c; (c = std::fgetc(f)) != EOF;) one.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
  }
  Bytes d;
  while (d.size() < (size_t{13} << 20)) d.insert(d.end(), one.begin(), one.end());
  const std::string path = write_temp(d, "fork");
  qtest::reset_layers();
  System_Stream_Flag = 0;
  ASSERT_EQ(Open_Input(&base, path.c_str()), 0);
  ld = &base;
  Initialize_Buffer();
  Quiet_Flag = 1;
  count_frames();
  Quiet_Flag = 0;
  ASSERT_GT(nframes, 1000);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a wait for a thread of the parent would hang here
    Rewind_Input(&base);
    Initialize_Buffer();
    int codes = 0;
    while (!End_Of_Input(ld)) {
      next_start_code();
      codes += Show_Bits(32) == 0x100;
      Flush_Buffer(8);
    }
    Close_Input(&base);
    _exit(codes == nframes ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Close_Input(&base);
  std::remove(path.c_str());
  qtest::reset_layers();
}

}  // namespace
