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

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // The end first: a thread that finds the page of zeros finds the end
    // lowered too.
    struct stat st;
    const int64_t page_offset = static_cast<int64_t>(page - reinterpret_cast<uintptr_t>(m.data));
    Lower_Input_End(m, fstat(m.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : page_offset);
    void *zeros = mmap(reinterpret_cast<void *>(page), page_size, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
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
  while (to < now && !m.end.compare_exchange_weak(now, to, std::memory_order_release, std::memory_order_relaxed)) {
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

namespace {

void publish_read(Page_Cache_Reading &r, int64_t at) {
  r.read_to.store(at, std::memory_order_release);
  r.read_to.notify_all();
}

// The file was found shorter than when it was mapped (near `at`): its end
// is where it ends now.
void lower_end(Page_Cache_Reading &r, int64_t at) {
  if (r.mapping == nullptr) return;
  struct stat st;
  Lower_Input_End(*r.mapping, fstat(r.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : at);
}

bool stopped(const Page_Cache_Reading &r) { return r.stop != nullptr && r.stop->load(std::memory_order_relaxed); }

// Reads [at, size) with pread into the buffer (page-aligned: a buffer at
// another offset within its page makes the kernel's copy about half again
// as slow).
void read_by_copy(Page_Cache_Reading &r, int64_t at) {
  while (r.buffer != nullptr && at < r.size && !stopped(r)) {
    const ssize_t n = pread(r.fd, r.buffer, static_cast<size_t>(std::min(PAGE_CACHE_READ_PIECE, r.size - at)),
                            static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) lower_end(r, at);
      return;
    }
    at += n;
    publish_read(r, at);
  }
}

}  // namespace

void Read_Into_Page_Cache(Page_Cache_Reading &r) {
  unsigned char *data = const_cast<unsigned char *>(r.data);
  const size_t length = static_cast<size_t>(r.size);
  posix_fadvise(r.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  madvise(data, length, MADV_SEQUENTIAL);
  int64_t at = 0;
  while (at < r.size && !stopped(r)) {
    const int64_t n = std::min(PAGE_CACHE_READ_PIECE, r.size - at);
#ifdef MADV_POPULATE_READ
    if (r.copy_out) {
      read_by_copy(r, at);
      break;
    }
    if (madvise(data + at, static_cast<size_t>(n), MADV_POPULATE_READ) == 0) {
      at += n;
      publish_read(r, at);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EFAULT) {  // a page past the end of the file (the followers' faults read on)
      lower_end(r, at);
      break;
    }
#endif
    read_by_copy(r, at);  // a kernel without it
    break;
  }
  madvise(data, length, MADV_NORMAL);
  publish_read(r, INT64_MAX);
}

void Wait_Read_To(const Page_Cache_Reading &r, int64_t to) {
  int64_t now = r.read_to.load(std::memory_order_acquire);
  while (now < to) {
    r.read_to.wait(now, std::memory_order_acquire);
    now = r.read_to.load(std::memory_order_acquire);
  }
}
