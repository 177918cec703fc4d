// Input files: the mapping, its guard against a file that shrinks while it
// is read, and the start-code list made at once.
//
// A page of a mapping that lies wholly beyond the end of a file that was
// cut after it was mapped gives SIGBUS when touched. The handler puts a page
// of zeros in its place (so the access completes), and lowers the mapping's
// end to the file's present size: the reader, which checks that end before
// it takes each block, stops there. Bytes of a block the reader already held
// when the cut happened read as zeros.
#include "bitstream/input.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "bitstream/getbits.h"
#include "bitstream/input_internal.h"
#include "bitstream/startcode.h"

namespace {

Input_Mapping &mapping_of(const Layer_State *l) { return input_mappings[l == &base ? 0 : 1]; }

void on_sigbus(int, siginfo_t *info, void *) {
  unsigned char *a = static_cast<unsigned char *>(info->si_addr);
  for (Input_Mapping &m : input_mappings) {
    if (m.data == nullptr || a < m.data || a >= m.data + m.length) continue;
    const uintptr_t page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t page = reinterpret_cast<uintptr_t>(a) & ~(page_size - 1);
    void *zeros = mmap(reinterpret_cast<void *>(page), page_size, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    struct stat st;
    const int64_t page_offset = static_cast<int64_t>(page - reinterpret_cast<uintptr_t>(m.data));
    Lower_Input_End(m, fstat(m.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : page_offset);
    if (zeros != MAP_FAILED) return;
    break;
  }
  // Not a page of an input: the default action.
  signal(SIGBUS, SIG_DFL);
}

void guard_mappings() {
  struct sigaction sa = {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
}

void unmap(Layer_State *l) {
  Input_Mapping &m = mapping_of(l);
  Release_Start_Code_List(l);
  if (m.data != nullptr && l->input_data == m.data) Use_Memory_Input(l, nullptr, 0);
  if (m.data != nullptr) munmap(m.data, static_cast<size_t>(m.length));
  m.data = nullptr;
  m.length = 0;
  m.fd = -1;
  m.end.store(0, std::memory_order_relaxed);
}

}  // namespace

void Lower_Input_End(Input_Mapping &m, int64_t to) {
  int64_t now = m.end.load(std::memory_order_relaxed);
  while (to < now && !m.end.compare_exchange_weak(now, to, std::memory_order_relaxed)) {
  }
}

int Map_Input(Layer_State *l) {
  unmap(l);
  if (l->input_file == nullptr || !Input_Mapping_Enabled) return 0;
  const int fd = fileno(l->input_file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  const off_t start = ftello(l->input_file);
  if (start != 0) return 0;  // the reader takes the file from its first byte
  void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return 0;
  guard_mappings();
  Input_Mapping &m = mapping_of(l);
  m.data = static_cast<unsigned char *>(p);
  m.length = static_cast<int64_t>(st.st_size);
  m.fd = fd;
  m.end.store(m.length, std::memory_order_relaxed);
  Use_Memory_Input(l, m.data, m.length);
  Build_Start_Code_List(l);
  return 1;
}

int Open_Input(Layer_State *l, const char *name) {
  unmap(l);
  l->input_file = std::fopen(name, "rb");
  if (l->input_file == nullptr) return -1;
  Map_Input(l);
  return 0;
}

int64_t Drop_Input_Pages(Layer_State *l, int64_t from, int64_t length) {
  const Input_Mapping &m = mapping_of(l);
  if (m.data == nullptr || from < 0 || length <= 0) return 0;
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t size = static_cast<int64_t>(m.length);
  const int64_t start = from / page * page;
  if (start >= size) return size;
  const int64_t end = length >= size - start ? size : start + length;
  madvise(static_cast<unsigned char *>(m.data) + start, static_cast<size_t>(end - start), MADV_DONTNEED);
  return end;
}

void Close_Input(Layer_State *l) {
  unmap(l);
  if (l->input_file != nullptr) std::fclose(l->input_file);
  l->input_file = nullptr;
}

void Use_Plain_Input(bool plain) {
  Input_Mapping_Enabled = !plain;
  Start_Code_List_Enabled = !plain;
}

// Whether bytes [from, to) of the file are in the page cache, judged by
// four pieces of 64 KB (cachestat; where the kernel has none, taken as in).
bool File_Range_Cached(int fd, int64_t from, int64_t to) {
#if defined(__linux__) && !defined(__NR_cachestat)
#define __NR_cachestat 451  // the same on every architecture
#endif
#ifdef __NR_cachestat
  struct Range { uint64_t off, len; };
  struct Stat { uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted; };
  const int64_t step = std::max<int64_t>((to - from) / 4, 1);
  for (int64_t at = from; at < to; at += step) {
    const Range r{static_cast<uint64_t>(at), static_cast<uint64_t>(std::min<int64_t>(64 * 1024, to - at))};
    Stat st{};
    if (syscall(__NR_cachestat, fd, &r, &st, 0) != 0) return true;
    if (st.nr_cache < r.len / static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) return false;
  }
#endif
  return true;
}
