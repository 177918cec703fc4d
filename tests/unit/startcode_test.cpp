// The start-code search: every kernel version against the reference on
// random and edge-case input, the threaded list (all prefixes, and those
// that begin no slice) against the plain search, from memory and from a
// mapped file, and the reader's start-code search with a list against the
// one without.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "bitstream/startcode_internal.h"
#include "kernels/kernels.h"
#include "layer_bits.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Version {
  const char *name;
  Start_Code_Kernel kernel;
};

std::vector<Version> runnable_versions() {
  std::vector<Version> v;
  for (int l = 0; l < CPU_LEVEL_COUNT; l++) {
    const Cpu_Level level = static_cast<Cpu_Level>(l);
    if (Cpu_Supports(level)) v.push_back({Cpu_Level_Name(level), Kernel_Table_For(level).find_start_codes});
  }
  return v;
}

// The prefixes by definition, a byte at a time.
std::vector<int64_t> by_definition(const Bytes &d, size_t from, size_t n, int64_t base) {
  std::vector<int64_t> out;
  for (size_t x = 2; x < n; ++x)
    if (d[from + x] == 1 && d[from + x - 1] == 0 && d[from + x - 2] == 0) out.push_back(base + static_cast<int64_t>(x));
  return out;
}

// Inputs: random bytes of several densities of 0 and 1 (prefixes, runs of
// zeros, overlapping 00 00 01 00 00 01, 00 00 00 01), and hand-made edges.
std::vector<Bytes> inputs() {
  std::vector<Bytes> v;
  std::mt19937 rng(14);
  for (int density : {0, 2, 4, 16, 256}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{66},
                     size_t{127}, size_t{128}, size_t{130}, size_t{1000}, size_t{5000}}) {
      Bytes d(n);
      for (unsigned char &b : d) {
        const unsigned r = static_cast<unsigned>(rng());
        b = density == 0 ? static_cast<unsigned char>(r % 2)  // only 0 and 1
                         : r % static_cast<unsigned>(density) == 0 ? static_cast<unsigned char>(r >> 8 & 1)
                                                                   : static_cast<unsigned char>(r >> 16);
      }
      v.push_back(d);
    }
  }
  Bytes zeros(300, 0);
  v.push_back(zeros);
  Bytes repeated;
  for (int i = 0; i < 100; ++i) repeated.insert(repeated.end(), {0, 0, 1});
  v.push_back(repeated);
  // A prefix on every position relative to a 64-byte step, also astride it.
  for (int at = 0; at < 70; ++at) {
    Bytes d(200, 0xAA);
    d[at] = 0;
    d[at + 1] = 0;
    d[at + 2] = 1;
    v.push_back(d);
  }
  return v;
}

// The prefixes of `all` that begin no slice: the byte after the 01 is not
// 01 .. AF, or there is none.
std::vector<int64_t> header_codes(const Bytes &d, const std::vector<int64_t> &all) {
  std::vector<int64_t> out;
  for (const int64_t q : all) {
    const size_t next = static_cast<size_t>(q) + 1;
    if (next >= d.size() || d[next] == 0 || d[next] > 0xAF) out.push_back(q);
  }
  return out;
}

int64_t next_of(const std::vector<int64_t> &v, int64_t from) {
  auto it = std::lower_bound(v.begin(), v.end(), from);
  return it == v.end() ? INT64_MAX : *it;
}

TEST(StartCodeKernel, EveryVersionFindsWhatTheDefinitionFinds) {
  const std::vector<Version> versions = runnable_versions();
  for (const Version &ver : versions) {
    int i = 0;
    for (const Bytes &d : inputs()) {
      // every start offset in the first bytes, so that vector loads meet
      // every alignment, and a copy with no bytes after it (a guard of
      // the heap would catch a read past the end under ASan)
      for (size_t from = 0; from < std::min<size_t>(d.size(), 5) + 1 && from <= d.size(); ++from) {
        const size_t n = d.size() - from;
        Bytes exact(d.begin() + static_cast<std::ptrdiff_t>(from), d.end());
        const std::vector<int64_t> want = by_definition(d, from, n, 1000);
        std::vector<int64_t> got(want.size() + 3, -7);
        const size_t k = ver.kernel(exact.data(), n, 1000, got.data(), got.size());
        ASSERT_EQ(k, want.size()) << ver.name << " input " << i << " from " << from;
        for (size_t j = 0; j < k; ++j) ASSERT_EQ(got[j], want[j]) << ver.name << " input " << i;
        EXPECT_EQ(got[k], -7) << ver.name << ": wrote past the found ones";
        // A full output stops the search: exactly `room` stored, the first ones.
        if (want.size() >= 2) {
          const size_t room = want.size() / 2;
          std::vector<int64_t> part(room + 1, -7);
          ASSERT_EQ(ver.kernel(exact.data(), n, 1000, part.data(), room), room) << ver.name;
          EXPECT_TRUE(std::equal(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(room), want.begin()));
          EXPECT_EQ(part[room], -7) << ver.name << ": wrote past room";
        }
      }
      ++i;
    }
  }
}

// The layer's list, made by 1 .. 9 threads, on inputs whose shares meet a
// prefix at every place relative to a share boundary.
TEST(StartCodeList, ThreadedListIsThePlainOne) {
  std::mt19937 rng(7);
  Bytes d(size_t{9} << 22);  // shares of 4 MB: 9 of them at most
  for (unsigned char &b : d) b = static_cast<unsigned char>(rng() % 8 == 0 ? rng() % 2 : rng());
  for (int s = 1; s < 9; ++s)
    for (int k = -3; k <= 3; ++k) {
      const size_t at = d.size() * static_cast<size_t>(s) / 9 + static_cast<size_t>(k) - 2;
      d[at] = 0;
      d[at + 1] = 0;
      d[at + 2] = 1;
    }
  // a prefix whose code byte lies past the end, and one whose code byte
  // is the first of the next share
  d[d.size() - 3] = 0;
  d[d.size() - 2] = 0;
  d[d.size() - 1] = 1;
  d[(size_t{1} << 22) - 3] = 0;
  d[(size_t{1} << 22) - 2] = 0;
  d[(size_t{1} << 22) - 1] = 1;
  d[size_t{1} << 22] = 0x05;
  const std::vector<int64_t> want = by_definition(d, 0, d.size(), 0);
  const std::vector<int64_t> headers = header_codes(d, want);
  ASSERT_GT(want.size(), 10000u);
  ASSERT_GT(headers.size(), 1000u);
  ASSERT_LT(headers.size(), want.size() / 2);
  // (the positions in the shared store, and where it cannot be had, kept
  // by each share)
  for (const bool store : {true, false})
  for (int threads : {1, 2, 3, 9}) {
    if (!store && threads != 3) continue;
    Start_Code_Store_Enabled = store;
    qtest::reset_layers();
    Use_Memory_Input(&base, d.data(), static_cast<int64_t>(d.size()));
    Build_Start_Code_List(&base, threads);
    std::vector<int64_t> got;
    ASSERT_TRUE(Start_Code_List_Contents(&base, &got)) << threads;
    EXPECT_EQ(got, want) << threads;
    Release_Start_Code_List(&base);
    // Look-ups from every kind of place, also while the workers still run.
    Build_Start_Code_List(&base, threads);
    for (int i = 0; i < 3000; ++i) {
      const int64_t from = i < 100 ? static_cast<int64_t>(d.size()) * i / 100 - 3 + i % 7
                                   : static_cast<int64_t>(rng() % (d.size() + 10));
      auto it = std::lower_bound(want.begin(), want.end(), from);
      ASSERT_EQ(Next_Listed_Start_Code(&base, from), it == want.end() ? INT64_MAX : *it) << threads << " " << from;
      ASSERT_EQ(Next_Listed_Header_Code(&base, from), next_of(headers, from)) << threads << " " << from;
    }
    Release_Start_Code_List(&base);
  }
  Start_Code_Store_Enabled = true;
  // Past the limit shares are left unlisted and searched at each look-up:
  // the same answers.
  const size_t saved = Start_Code_List_Limit;
  Start_Code_List_Limit = want.size() / 3;
  Build_Start_Code_List(&base, 4);
  std::vector<int64_t> partial;
  EXPECT_FALSE(Start_Code_List_Contents(&base, &partial));
  for (int i = 0; i < 3000; ++i) {
    const int64_t from = static_cast<int64_t>(rng() % (d.size() + 10));
    auto it = std::lower_bound(want.begin(), want.end(), from);
    ASSERT_EQ(Next_Listed_Start_Code(&base, from), it == want.end() ? INT64_MAX : *it) << from;
    ASSERT_EQ(Next_Listed_Header_Code(&base, from), next_of(headers, from)) << from;
  }
  Release_Start_Code_List(&base);
  Start_Code_List_Limit = saved;
  qtest::reset_layers();
}

// Shares can be made small (as the fuzz harness does, to run the threads
// on small inputs): the list and every look-up stay the same, with a
// prefix astride each share boundary.
TEST(StartCodeList, SmallSharesGiveTheSameList) {
  std::mt19937 rng(11);
  Bytes d(20000);
  for (unsigned char &b : d) b = static_cast<unsigned char>(rng() % 5 == 0 ? rng() % 2 : rng());
  for (size_t at = 256; at + 3 < d.size(); at += 256) {
    const size_t p = at - 2 + rng() % 3;  // its 01 byte just before, at or after the boundary
    d[p - 2] = 0;
    d[p - 1] = 0;
    d[p] = 1;
  }
  const std::vector<int64_t> want = by_definition(d, 0, d.size(), 0);
  const std::vector<int64_t> headers = header_codes(d, want);
  const int saved = Start_Code_Share_Shift;
  for (int shift : {8, 9, 12}) {
    Start_Code_Share_Shift = shift;
    for (int threads : {1, 3, 9}) {
      qtest::reset_layers();
      Use_Memory_Input(&base, d.data(), static_cast<int64_t>(d.size()));
      Build_Start_Code_List(&base, threads);
      std::vector<int64_t> got;
      ASSERT_TRUE(Start_Code_List_Contents(&base, &got)) << shift << " " << threads;
      EXPECT_EQ(got, want) << shift << " " << threads;
      Release_Start_Code_List(&base);
      Build_Start_Code_List(&base, threads);
      for (int64_t from = -2; from < static_cast<int64_t>(d.size()) + 3; from += 1 + static_cast<int64_t>(rng() % 40)) {
        auto it = std::lower_bound(want.begin(), want.end(), from);
        ASSERT_EQ(Next_Listed_Start_Code(&base, from), it == want.end() ? INT64_MAX : *it) << shift << " " << from;
        ASSERT_EQ(Next_Listed_Header_Code(&base, from), next_of(headers, from)) << shift << " " << from;
      }
      Release_Start_Code_List(&base);
    }
  }
  Start_Code_Share_Shift = saved;
  qtest::reset_layers();
}

// The fields of the mapping of this process that holds address a, from
// /proc/self/smaps ("" when none does).
std::string mapping_of(const void *a) {
  std::FILE *f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr) return "";
  std::string found;
  char line[512];
  bool in = false;
  const auto x = reinterpret_cast<uintptr_t>(a);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo, hi;
    char c;
    if (std::sscanf(line, "%lx-%lx %c", &lo, &hi, &c) == 3 && std::strchr(line, ':') != nullptr &&
        std::strchr(line, '-') < std::strchr(line, ' ')) {
      in = x >= lo && x < hi;
      if (in) found = line;
      continue;
    }
    if (in) found += line;
  }
  std::fclose(f);
  return found;
}

// The positions of a list lie in a store of their own, in huge pages where
// the system gives them: a fork copies a few page-table entries for all of
// it. A process forked while the list is made (a worker started during the
// count, which leaves the list alone) does not get it; one forked once the
// list is complete reads it.
TEST(StartCodeList, StoreInHugePagesTakenAlongOnlyByForksAfterTheList) {
  std::mt19937 rng(21);
  Bytes d(size_t{24} << 20, 0x80);
  for (size_t at = 0; at + 4 < d.size(); at += 8 + rng() % 16) {
    d[at] = 0;
    d[at + 1] = 0;
    d[at + 2] = 1;
    d[at + 3] = static_cast<unsigned char>(rng() % 2 ? 0x05 : 0xB3);
  }
  const std::vector<int64_t> want = by_definition(d, 0, d.size(), 0);
  const std::vector<int64_t> headers = header_codes(d, want);
  const int saved = Start_Code_Share_Shift;
  Start_Code_Share_Shift = 16;
  qtest::reset_layers();
  Use_Memory_Input(&base, d.data(), static_cast<int64_t>(d.size()));
  Build_Start_Code_List(&base, 4);
  const void *store = Start_Code_List_Store(&base);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(mapping_of(store), "");
  Hold_Start_Code_List(&base);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(mapping_of(store).empty() ? 0 : 3);
  Resume_Start_Code_List(&base);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the store went along with a fork during the list";
  Complete_Start_Code_List(&base);
  std::string thp = "never";
  if (std::FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
    char line[128] = "";
    if (std::fgets(line, sizeof line, f) != nullptr) thp = line;
    std::fclose(f);
  }
  if (thp.find("[never]") == std::string::npos) {
    const std::string m = mapping_of(store);
    const size_t at = m.find("THPeligible:");
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_EQ(std::atoi(m.c_str() + at + 12), 1) << m;
  }
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    int wrong = 0;
    for (int64_t from = 0; from < static_cast<int64_t>(d.size()); from += 1 + static_cast<int64_t>(rng() % 4000)) {
      wrong += Next_Listed_Start_Code(&base, from) != next_of(want, from);
      wrong += Next_Listed_Header_Code(&base, from) != next_of(headers, from);
    }
    Release_Start_Code_List(&base);
    _exit(wrong == 0 ? 0 : 3);
  }
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // the parent's list is whole after the child released its own
  std::vector<int64_t> got;
  ASSERT_TRUE(Start_Code_List_Contents(&base, &got));
  EXPECT_EQ(got, want);
  Release_Start_Code_List(&base);
  Start_Code_Share_Shift = saved;
  qtest::reset_layers();
}

// A mapped file's list is the same whichever way its threads take the
// bytes: read in first by the list's reading thread (filling the mapping,
// or copying the file out) and scanned behind it, scanned in the mapping,
// or chosen by what the page cache holds (the file dropped from it first).
TEST(StartCodeList, MappedFileListIsTheSameFromEverySource) {
  std::mt19937 rng(21);
  Bytes d((size_t{3} << 22) + 12345);
  for (unsigned char &b : d) b = static_cast<unsigned char>(rng() % 6 == 0 ? rng() % 2 : rng());
  for (const size_t edge : {size_t{128} << 10, size_t{1} << 20, size_t{3} << 20, size_t{1} << 22, size_t{2} << 22})
    for (int k = -3; k <= 1; ++k) {  // prefixes and code bytes astride windows and shares
      const size_t at = edge + static_cast<size_t>(k) - 2;
      d[at] = 0;
      d[at + 1] = 0;
      d[at + 2] = 1;
      d[at + 3] = static_cast<unsigned char>(k + 4);
    }
  const std::vector<int64_t> want = by_definition(d, 0, d.size(), 0);
  const std::vector<int64_t> headers = header_codes(d, want);
  const std::string path = testing::TempDir() + "startcode_test_" + std::to_string(getpid());
  {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(d.data(), 1, d.size(), f), d.size());
    std::fclose(f);
  }
  for (const Scan_Source source : {SCAN_READ, SCAN_READ_COPY, SCAN_MAPPING, SCAN_BY_CACHE}) {
    if (source == SCAN_BY_CACHE) {
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      fdatasync(fd);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
    Start_Code_Scan_Source = source;
    qtest::reset_layers();
    ASSERT_EQ(Open_Input(&base, path.c_str()), 0);
    ASSERT_NE(base.start_code_list, nullptr);
    std::vector<int64_t> got;
    ASSERT_TRUE(Start_Code_List_Contents(&base, &got)) << source;
    EXPECT_EQ(got, want) << source;
    for (int i = 0; i < 2000; ++i) {
      const int64_t from = static_cast<int64_t>(rng() % (d.size() + 10));
      ASSERT_EQ(Next_Listed_Header_Code(&base, from), next_of(headers, from)) << source << " " << from;
    }
    Close_Input(&base);
  }
  Start_Code_Scan_Source = SCAN_BY_CACHE;
  std::remove(path.c_str());
  qtest::reset_layers();
}

// The file read in first: the list's threads wait for the reading thread
// wherever they are (shares smaller and larger than its reads, one thread
// or several, look-ups while it reads), and a list released while the file
// is being read stops at once.
TEST(StartCodeList, FileReadInFirstIsListedBehindTheReadingThread) {
  std::mt19937 rng(21);
  Bytes d((size_t{5} << 20) + 777);
  for (unsigned char &b : d) b = static_cast<unsigned char>(rng() % 6 == 0 ? rng() % 2 : rng());
  for (size_t at = size_t{1} << 20; at < d.size(); at += size_t{1} << 20) {  // astride the reads
    d[at - 1] = 0;
    d[at] = 0;
    d[at + 1] = 1;
    d[at + 2] = 0xB3;
  }
  const std::vector<int64_t> want = by_definition(d, 0, d.size(), 0);
  const std::vector<int64_t> headers = header_codes(d, want);
  const std::string path = testing::TempDir() + "startcode_read_" + std::to_string(getpid());
  {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(d.data(), 1, d.size(), f), d.size());
    std::fclose(f);
  }
  const int saved = Start_Code_Share_Shift;
  for (const Scan_Source source : {SCAN_READ, SCAN_READ_COPY})
  for (const int shift : {16, 20, 22}) {
    Start_Code_Scan_Source = source;
    Start_Code_Share_Shift = shift;
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::string(source == SCAN_READ ? "filled" : "copied") + ", shares of 2^" + std::to_string(shift) +
                   ", " + std::to_string(threads) + " threads");
      qtest::reset_layers();
      Start_Code_List_Enabled = false;
      ASSERT_EQ(Open_Input(&base, path.c_str()), 0);
      Start_Code_List_Enabled = true;
      Build_Start_Code_List(&base, threads);
      int64_t from = 0;  // look-ups in file order while the file is read
      for (int i = 0; i < 300; ++i) {
        from += static_cast<int64_t>(rng() % (d.size() / 150));
        ASSERT_EQ(Next_Listed_Header_Code(&base, from), next_of(headers, from)) << from;
      }
      std::vector<int64_t> got;
      ASSERT_TRUE(Start_Code_List_Contents(&base, &got));
      EXPECT_EQ(got, want);
      Complete_Start_Code_List(&base);
      Release_Start_Code_List(&base);
      Build_Start_Code_List(&base, threads);
      Release_Start_Code_List(&base);  // at once, while it reads
      Build_Start_Code_List(&base, threads);
      ASSERT_EQ(Next_Listed_Start_Code(&base, static_cast<int64_t>(d.size()) - 100), next_of(want, static_cast<int64_t>(d.size()) - 100));
      Close_Input(&base);  // with the reading thread at its end or still reading
    }
  }
  Start_Code_Share_Shift = saved;
  Start_Code_Scan_Source = SCAN_BY_CACHE;
  std::remove(path.c_str());
  qtest::reset_layers();
}

// A run that ends (a fatal error) while its file is still being read in
// and listed ends with its status at once: the list's threads are stopped
// and joined on the way out (no thread is left behind, also for the
// thread sanitizer).
TEST(StartCodeList, ExitWhileTheFileIsReadInEndsTheRun) {
  std::mt19937 rng(5);
  Bytes d(size_t{24} << 20);
  for (unsigned char &b : d) b = static_cast<unsigned char>(rng());
  const std::string path = testing::TempDir() + "startcode_exit_" + std::to_string(getpid());
  {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(d.data(), 1, d.size(), f), d.size());
    std::fclose(f);
  }
  for (const Scan_Source source : {SCAN_READ, SCAN_READ_COPY})
  for (const int wait_ms : {0, 2, 20}) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Start_Code_Scan_Source = source;
      Start_Code_Share_Shift = 20;
      if (Open_Input(&base, path.c_str()) != 0) _exit(9);
      usleep(static_cast<useconds_t>(wait_ms) * 1000);
      std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << wait_ms;
    EXPECT_EQ(WEXITSTATUS(status), 3) << wait_ms;
  }
  std::remove(path.c_str());
}

// A list of an input that is not in memory as a whole (the video of a
// transport stream), made through its lister: the same list and look-ups,
// listed and past the limit, the header look-up passing over slices.
TEST(StartCodeList, ListOfAnInputElsewhereIsThePlainOne) {
  std::mt19937 rng(11);
  Bytes d((size_t{5} << 22) + 1234);
  for (unsigned char &b : d) b = static_cast<unsigned char>(rng() % 8 == 0 ? rng() % 2 : rng());
  d.end()[-2] = 0;  // a prefix whose next byte lies past the end
  d.end()[-3] = 0;
  d.end()[-1] = 1;
  const std::vector<int64_t> want = by_definition(d, 0, d.size(), 0);
  std::vector<int64_t> headers;
  for (int64_t x : want)
    if (x + 1 >= static_cast<int64_t>(d.size()) || d[x + 1] == 0 || d[x + 1] > 0xAF) headers.push_back(x);
  ASSERT_LT(headers.size(), want.size() / 2);
  const Start_Code_Lister lister = [](void *source, int64_t from, int64_t to, size_t limit,
                                      std::vector<int64_t> &out, std::vector<int64_t> *heads) {
    const Bytes &b = *static_cast<const Bytes *>(source);
    out.clear();
    for (int64_t x = std::max<int64_t>(from, 2); x < to; ++x) {
      if (b[x] == 1 && b[x - 1] == 0 && b[x - 2] == 0) out.push_back(x);
      if (out.size() > limit) return false;
    }
    if (heads != nullptr) {
      heads->clear();
      for (int64_t x : out)
        if (x + 1 >= static_cast<int64_t>(b.size()) || b[x + 1] == 0 || b[x + 1] > 0xAF) heads->push_back(x);
    }
    return true;
  };
  const size_t saved = Start_Code_List_Limit;
  for (size_t limit : {saved, want.size() / 3}) {
    Start_Code_List_Limit = limit;
    for (int threads : {1, 4}) {
      qtest::reset_layers();
      Build_Start_Code_List_Of(&base, static_cast<int64_t>(d.size()), lister, &d, threads);
      ASSERT_NE(base.start_code_list, nullptr);
      std::vector<int64_t> got;
      EXPECT_EQ(Start_Code_List_Contents(&base, &got), limit == saved);
      if (limit == saved) {
        EXPECT_EQ(got, want);
      }
      for (int i = 0; i < 2000; ++i) {
        const int64_t from = static_cast<int64_t>(rng() % (d.size() + 10));
        auto it = std::lower_bound(want.begin(), want.end(), from);
        ASSERT_EQ(Next_Listed_Start_Code(&base, from), it == want.end() ? INT64_MAX : *it) << threads << " " << from;
        ASSERT_EQ(Next_Listed_Header_Code(&base, from), next_of(headers, from)) << threads << " " << from;
      }
      Release_Start_Code_List(&base);
    }
  }
  Start_Code_List_Limit = saved;
  qtest::reset_layers();
}

// next_start_code with the list stops where the byte scan stops, in an
// elementary stream and in a system stream, for every start place; the
// inputs are dense in prefixes, partial prefixes and zero runs, and cut at
// block ends and inside them.
TEST(StartCodeList, ReaderSearchWithTheListIsTheScan) {
  std::mt19937 rng(99);
  for (int round = 0; round < 12; ++round) {
    Bytes d(static_cast<size_t>(3 * READ_BUFFER_SIZE + (round % 3 == 0 ? 0 : rng() % READ_BUFFER_SIZE)));
    for (unsigned char &b : d) b = static_cast<unsigned char>(rng() % 2 == 0 ? rng() % 2 : rng() % 4 == 0 ? 0xB7 : rng());
    const int system = round % 2;
    if (round % 4 >= 2) {
      // mostly slices: long runs of them with no other start code (in a
      // system stream whole packets of them, and runs astride packets)
      for (size_t i = 2; i + 1 < d.size(); ++i)
        if (d[i] == 1 && d[i - 1] == 0 && d[i - 2] == 0 && rng() % 4 != 0) d[i + 1] = static_cast<unsigned char>(1 + rng() % 0xAF);
    }
    if (system) {
      // video packets of random length with their start codes in between
      Bytes s;
      size_t at = 0;
      while (at < d.size()) {
        size_t len = std::min(d.size() - at, static_cast<size_t>(1 + rng() % 700));
        if (round % 4 >= 2 && rng() % 2 == 0) {
          // a cut inside the next start code: its bytes in two packets
          for (size_t i = at + 8; i + 3 < d.size() && i < at + 700; ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
              len = i + 1 + rng() % 3 - at;
              break;
            }
        }
        s.insert(s.end(), {0, 0, 1, 0xE0, static_cast<unsigned char>((len + 1) >> 8), static_cast<unsigned char>(len + 1), 0x0F});
        s.insert(s.end(), d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
      }
      d = s;
    }
    auto stops = [&](bool list, bool past_slices) {
      qtest::reset_layers();
      System_Stream_Flag = system;
      Use_Memory_Input(&base, d.data(), static_cast<int64_t>(d.size()));
      if (list) Build_Start_Code_List(&base, 2);
      EXPECT_EQ(base.start_code_list != nullptr, list);
      ld = &base;
      Initialize_Buffer();
      std::vector<int64_t> out;
      for (int i = 0; i < 200000 && !End_Of_Input(ld); ++i) {
        if (past_slices && i % 3 != 2)
          next_start_code_past_slices();
        else
          next_start_code();
        out.push_back(ld->bit_count);
        out.push_back(Show_Bits(32));
        out.push_back(End_Of_Input(ld));
        Flush_Buffer(1 + static_cast<int>(out.size() % 23));
      }
      Release_Start_Code_List(&base);
      return out;
    };
    const std::vector<int64_t> plain = stops(false, false), listed = stops(true, false);
    EXPECT_GT(plain.size(), 150u);
    ASSERT_EQ(plain, listed) << "round " << round << (system ? " (system stream)" : "");
    // Passing over slices: with the list in one jump, without it code by code.
    const std::vector<int64_t> plain_past = stops(false, true), listed_past = stops(true, true);
    EXPECT_GT(plain_past.size(), round % 4 >= 2 ? 6u : 90u);
    EXPECT_NE(plain_past, plain);
    ASSERT_EQ(plain_past, listed_past) << "round " << round << (system ? " (system stream)" : "");
  }
  qtest::reset_layers();
  System_Stream_Flag = 0;
}

}  // namespace
