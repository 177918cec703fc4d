// Start-code search: the threaded build of the list (the search kernel is
// Kernels.find_start_codes) and the look-ups.
#include "bitstream/startcode.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "bitstream/input.h"
#include "bitstream/startcode_internal.h"
#include "kernels/kernels.h"

namespace {

// The list is made share by share: shares of 4 MB (2^Start_Code_Share_Shift
// bytes) in file order, each scanned by whichever thread takes it first, a
// worker running ahead or the reader that needs it. A share's state goes
// from WAITING to SCANNING to LISTED (its prefixes in `codes`) or UNLISTED
// (more than the list may hold: its look-ups scan the bytes themselves); a
// share once done never changes.
// Threads that list by default at most: on 15 cores eight list both the
// elementary and the program stream faster than fifteen (bench/count_bench),
// which compete with the walk for memory and page-table locks.
constexpr int LIST_THREADS = 8;
// A file that is not in the page cache is read into it by one more thread,
// in file order, ahead of the listing threads, which scan it in place
// behind that thread; three of them keep up with the disk.
constexpr int COLD_LIST_THREADS = 3;
constexpr int WAITING = 0, SCANNING = 1, LISTED = 2, UNLISTED = 3;

}  // namespace

// A listed share's prefixes lie in the list's store (or, where that had no
// room, in `kept`).
struct Start_Code_Share {
  std::span<const int64_t> codes;
  std::span<const int64_t> headers;  // the codes that do not begin a slice
  std::vector<int64_t> kept;
  std::atomic<int> state{WAITING};
};

// The store of a list's prefixes: memory of its own, in huge pages where
// the system gives them, so that filling it takes few page faults, a fork
// copies a few page-table entries for all of it, and giving it back is
// quick. Nothing is written into it but what a share's scan puts there
// once. Until the list is complete a fork leaves it out (a process forked
// while it is being filled leaves the list alone: Start_Code_List_After_Fork),
// so that the scans' writes never copy pages shared with a child.
struct Prefix_Store {
  static constexpr size_t HUGE_PAGE = size_t{2} << 20;
  int64_t *data = nullptr;
  size_t slots = 0;
  void *mapping = nullptr;
  size_t mapped = 0;
  std::atomic<size_t> used{0};
  Prefix_Store() = default;
  Prefix_Store(const Prefix_Store &) = delete;
  Prefix_Store &operator=(const Prefix_Store &) = delete;
  ~Prefix_Store() {
    if (mapping != nullptr) munmap(mapping, mapped);
  }
  void reserve(size_t n) {
    const size_t bytes = (n * sizeof *data + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void *p = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return;  // the shares keep their prefixes themselves
    mapping = p;
    mapped = bytes + HUGE_PAGE;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~static_cast<uintptr_t>(HUGE_PAGE - 1);
    data = reinterpret_cast<int64_t *>(at);
    slots = n;
#ifdef MADV_HUGEPAGE
    madvise(data, bytes, MADV_HUGEPAGE);
#endif
    madvise(mapping, mapped, MADV_DONTFORK);
  }
  // The list is complete: forks take the store along from now on.
  void share() {
    if (mapping != nullptr) madvise(mapping, mapped, MADV_DOFORK);
  }
  // Room for n more prefixes, or nullptr.
  int64_t *take(size_t n) {
    if (data == nullptr) return nullptr;
    const size_t at = used.fetch_add(n, std::memory_order_relaxed);
    return at <= slots && slots - at >= n ? data + at : nullptr;
  }
};

struct Start_Code_List {
  const unsigned char *data;
  int64_t size;
  int fd;                                      // the mapped file, read by the scans; -1: scan data
  Input_Mapping *mapping;                      // its mapping, whose end a short read lowers
  int shift;                                   // log2 of a share's bytes
  int count;                                   // shares
  std::unique_ptr<Start_Code_Share[]> shares;
  Prefix_Store store;
  Start_Code_Kernel kernel;
  Start_Code_Lister lister;                    // lists for an input that is not at data (else nullptr)
  void *source;                                // its argument
  size_t limit;                                // prefixes all shares may hold together
  std::atomic<size_t> held{0};                 // prefixes the listed shares hold
  std::atomic<int> next{0};                    // the next share a worker takes
  std::atomic<bool> stop{false};               // workers leave
  std::vector<std::thread> workers;
  // A fork while the threads run (see Hold_Start_Code_List): they touch the
  // memory allocator only inside busy sections, which wait while `hold`
  // is set; a thread that has done its work waits for `leave` rather than
  // ending on its own. `started` threads were made, `entered` of them run.
  std::atomic<int> hold{0}, busy{0}, entered{0}, leave{0};
  int started = 0;
  // A file not in the page cache: the reading thread reads it in file order
  // into the page cache, the scans follow it (reading.read_to).
  std::thread reader;
  Page_Cache_Reading reading;
  // Where the reader's last header look-up ended (share, index): the next
  // one usually lies a few entries on.
  int header_share = 0;
  size_t header_cursor = 0;
};

namespace {

int64_t share_from(const Start_Code_List &L, int s) { return static_cast<int64_t>(s) << L.shift; }
int64_t share_to(const Start_Code_List &L, int s) { return std::min(L.size, share_from(L, s + 1)); }

// A prefix whose 01 byte is at q begins a slice when the byte after it, c,
// is 01 .. AF; a prefix whose next byte lies past the data never does.
inline bool is_slice_code(unsigned char c) { return c >= 0x01 && c <= 0xAF; }

// The pieces in which the reading thread brings a file not in the page
// cache in, which the scans follow.
constexpr int64_t READ_PIECE = PAGE_CACHE_READ_PIECE;

// Waits until the reading thread has brought bytes [0, to) in (or has
// stopped).
void wait_read(Start_Code_List &L, int64_t to) { Wait_Read_To(L.reading, to); }

// A section of a list thread that may allocate or free memory.
void enter_busy(Start_Code_List &L) {
  for (;;) {
    L.busy.fetch_add(1);
    if (!L.hold.load()) return;
    L.busy.fetch_sub(1);
    L.hold.wait(1);
  }
}
void leave_busy(Start_Code_List &L) { L.busy.fetch_sub(1); }

// The end of a list thread's work: it waits to be let go.
void wait_to_leave(Start_Code_List &L) {
  while (!L.leave.load()) L.leave.wait(0);
}

// The reading thread: fills the mapping piece by piece in file order
// (the kernel reads ahead of it, and nothing is copied), the scans behind
// it find their pages in place. Its buffer for pread, where the mapping
// cannot be filled in advance, is taken and given back in busy sections.
void read_in(Start_Code_List *L) {
  L->entered.fetch_add(1);
  struct Free {
    Start_Code_List *L;
    void operator()(unsigned char *p) const {
      enter_busy(*L);
      std::free(p);
      leave_busy(*L);
    }
  };
  enter_busy(*L);
  std::unique_ptr<unsigned char, Free> buffer(
      static_cast<unsigned char *>(std::aligned_alloc(4096, static_cast<size_t>(READ_PIECE))), Free{L});
  leave_busy(*L);
  L->reading.buffer = buffer.get();
  Read_Into_Page_Cache(L->reading);
  buffer.reset();
  wait_to_leave(*L);
}

// The prefixes whose 01 byte lies in [from, to), into `codes`, those that
// begin no slice also into `headers` (both cleared first); false when
// there are more than `limit` or the list is being dropped.
bool search_range(Start_Code_List &L, int64_t from, int64_t to, size_t limit, std::vector<int64_t> &codes,
                  std::vector<int64_t> &headers) {
  codes.clear();
  headers.clear();
  int64_t chunk[1024];
  for (int64_t c = from; c < to; c += READ_PIECE) {
    const int64_t ce = std::min(c + READ_PIECE, to);
    const int64_t lo = std::max<int64_t>(0, c - 2);       // a prefix may begin before c
    const int64_t hi = std::min(L.size, ce + 1);          // and its code byte lie after ce
    wait_read(L, hi);
    if (L.stop.load(std::memory_order_relaxed)) return false;  // the list is being dropped
    const unsigned char *w = L.data + lo;
    int64_t at = lo;
    while (at < ce) {
      const size_t k = L.kernel(w + (at - lo), static_cast<size_t>(ce - at), at, chunk, 1024);
      enter_busy(L);
      for (size_t i = 0; i < k; ++i) {
        const int64_t q = chunk[i];
        if (q < c) continue;
        codes.push_back(q);
        if (q + 1 >= L.size || !is_slice_code(w[q + 1 - lo])) headers.push_back(q);
      }
      leave_busy(L);
      if (codes.size() > limit) return false;
      if (k < 1024) break;
      at = chunk[k - 1] - 1;  // the next prefix ends after the last one found
    }
  }
  return true;
}

inline bool begins_slice(const unsigned char *data, int64_t size, int64_t q) {
  return q + 1 < size && is_slice_code(data[q + 1]);
}

// A share's prefixes into the store (or kept by the share).
void keep(Start_Code_List &L, Start_Code_Share &sh, const std::vector<int64_t> &codes,
          const std::vector<int64_t> &headers) {
  int64_t *p = L.store.take(codes.size() + headers.size());
  if (p == nullptr) {
    enter_busy(L);
    sh.kept.reserve(codes.size() + headers.size());
    sh.kept.assign(codes.begin(), codes.end());
    sh.kept.insert(sh.kept.end(), headers.begin(), headers.end());
    leave_busy(L);
    p = sh.kept.data();
  } else {
    std::copy(codes.begin(), codes.end(), p);
    std::copy(headers.begin(), headers.end(), p + codes.size());
  }
  sh.codes = std::span<const int64_t>(p, codes.size());
  sh.headers = std::span<const int64_t>(p + codes.size(), headers.size());
}

void scan_share(Start_Code_List &L, int s) {
  Start_Code_Share &sh = L.shares[s];
  const size_t left = L.limit - std::min(L.limit, L.held.load(std::memory_order_relaxed));
  // The scan's own lists, kept by the thread from share to share.
  thread_local std::vector<int64_t> codes, headers;
  bool listed;
  if (L.lister != nullptr) {
    enter_busy(L);
    listed = L.lister(L.source, share_from(L, s), share_to(L, s), left, codes, &headers);
    leave_busy(L);
  } else {
    listed = search_range(L, share_from(L, s), share_to(L, s), left, codes, headers);
  }
  if (listed && L.held.fetch_add(codes.size(), std::memory_order_relaxed) + codes.size() > L.limit) listed = false;
  if (listed) keep(L, sh, codes, headers);
  sh.state.store(listed ? LISTED : UNLISTED, std::memory_order_release);
  sh.state.notify_all();
}

// Takes the share if nobody has: true when this thread must scan it.
bool claim(Start_Code_Share &sh) {
  int expected = WAITING;
  return sh.state.compare_exchange_strong(expected, SCANNING, std::memory_order_acq_rel);
}

// The share, done: scanned here when nobody has started it, else waited for.
const Start_Code_Share &ready(Start_Code_List &L, int s) {
  Start_Code_Share &sh = L.shares[s];
  int st = sh.state.load(std::memory_order_acquire);
  if (st >= LISTED) return sh;
  if (st == WAITING && claim(sh)) {
    scan_share(L, s);
    return sh;
  }
  while ((st = sh.state.load(std::memory_order_acquire)) == SCANNING) sh.state.wait(SCANNING, std::memory_order_acquire);
  return sh;
}

void work(Start_Code_List *L) {
  L->entered.fetch_add(1);
  for (;;) {
    if (L->stop.load(std::memory_order_relaxed)) break;
    const int s = L->next.fetch_add(1, std::memory_order_relaxed);
    if (s >= L->count) break;
    if (claim(L->shares[s])) scan_share(*L, s);
  }
  wait_to_leave(*L);
}

// Lets the list's threads end and waits for them.
void join_threads(Start_Code_List *L) {
  L->leave.store(1);
  L->leave.notify_all();
  L->hold.store(0);
  L->hold.notify_all();
  if (L->reader.joinable()) L->reader.join();
  for (std::thread &t : L->workers) t.join();
  L->workers.clear();
}

}  // namespace

int Available_Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

namespace {

// Stops the list's threads and waits for them (a worker ends with its share).
void end_threads(Start_Code_List *L) {
  L->stop.store(true, std::memory_order_relaxed);
  join_threads(L);
}

// A run that ends while its lists are being made (a fatal error in the
// counting pass) ends their threads first.
void end_threads_at_exit() {
  for (Layer_State *l : {&base, &enhan})
    if (l->start_code_list != nullptr) end_threads(l->start_code_list);
}

}  // namespace

void Release_Start_Code_List(Layer_State *l) {
  Start_Code_List *L = l->start_code_list;
  l->start_code_list = nullptr;
  l->start_code_share = 0;
  l->start_code_cursor = 0;
  if (L == nullptr) return;
  end_threads(L);
  delete L;
}

namespace {

void start_list(Layer_State *l, const unsigned char *data, int64_t size, Start_Code_Lister lister, void *source,
                int threads) {
  Release_Start_Code_List(l);
  if (!Start_Code_List_Enabled || size <= 0) return;
  auto *L = new Start_Code_List;
  L->data = data;
  L->size = size;
  Input_Mapping &m = input_mappings[l == &base ? 0 : 1];
  L->fd = data != nullptr && m.data != nullptr && m.data == data ? m.fd : -1;
  L->mapping = &m;
  L->shift = std::clamp(Start_Code_Share_Shift, 8, 40);
  L->count = static_cast<int>((L->size + (int64_t{1} << L->shift) - 1) >> L->shift);
  L->shares = std::make_unique<Start_Code_Share[]>(static_cast<size_t>(L->count));
  L->kernel = Kernels.find_start_codes;
  L->lister = lister;
  L->source = source;
  L->limit = Start_Code_List_Limit;
  // Every prefix takes three bytes, and a share's scan may find one that
  // begins in the share before.
  const size_t most = static_cast<size_t>(size / 3) + 2 * static_cast<size_t>(L->count);
  if (Start_Code_Store_Enabled) L->store.reserve(2 * std::min(L->limit, most));
  l->start_code_list = L;
  l->start_code_share = 0;
  l->start_code_cursor = 0;
  // The reading thread scans the shares it reaches first itself; the others
  // run ahead of it. One share: nothing to run ahead.
  const bool cold = L->fd >= 0 && Start_Code_Scan_Source != SCAN_MAPPING &&
                    (Start_Code_Scan_Source == SCAN_READ || Start_Code_Scan_Source == SCAN_READ_COPY ||
                     !File_Range_Cached(L->fd, 0, L->size));
  L->reading.fd = L->fd;
  L->reading.data = data;
  L->reading.size = size;
  L->reading.mapping = &m;
  L->reading.copy_out = Start_Code_Scan_Source == SCAN_READ_COPY;
  L->reading.stop = &L->stop;
  if (!Start_Code_Threads_End_At_Exit) {
    Start_Code_Threads_End_At_Exit = true;
    std::atexit(end_threads_at_exit);
  }
  if (cold) {
    L->reading.read_to.store(0, std::memory_order_relaxed);
    try {
      L->reader = std::thread(read_in, L);
      L->started++;
    } catch (...) {
      L->reading.read_to.store(INT64_MAX, std::memory_order_relaxed);  // the scans' faults read it
    }
  }
  if (threads <= 0) threads = std::min(Available_Cores(), cold ? COLD_LIST_THREADS : LIST_THREADS);
  const int workers = std::min({threads - 1, L->count - 1, 63});
  for (int i = 0; i < workers; ++i) {
    try {
      L->workers.emplace_back(work, L);
      L->started++;
    } catch (...) {
      break;  // fewer helpers: the reader scans the rest
    }
  }
}

}  // namespace

void Build_Start_Code_List(Layer_State *l, int threads) {
  if (l->input_data == nullptr) {
    Release_Start_Code_List(l);
    return;
  }
  start_list(l, l->input_data, l->input_size, nullptr, nullptr, threads);
}

void Build_Start_Code_List_Of(Layer_State *l, int64_t size, Start_Code_Lister lister, void *source, int threads) {
  start_list(l, nullptr, size, lister, source, threads);
}

int64_t Next_Listed_Start_Code(Layer_State *l, int64_t from) {
  Start_Code_List &L = *l->start_code_list;
  if (from < 0) from = 0;
  for (int s = static_cast<int>(from >> L.shift); s < L.count; ++s) {
    const Start_Code_Share &sh = ready(L, s);
    if (sh.state.load(std::memory_order_relaxed) == UNLISTED) {
      int64_t hit;
      const int64_t to = share_to(L, s);
      if (L.lister != nullptr) {
        std::vector<int64_t> first;
        L.lister(L.source, std::max(from, share_from(L, s)), to, 0, first, nullptr);
        if (!first.empty()) return first[0];
        continue;
      }
      const int64_t at = std::max<int64_t>(std::max<int64_t>(from, share_from(L, s)) - 2, 0);
      // every prefix found from `at` has its 01 byte at `from` or later
      if (L.kernel(L.data + at, static_cast<size_t>(to - at), at, &hit, 1) == 1) return hit;
      continue;
    }
    const std::span<const int64_t> v = sh.codes;
    const size_t n = v.size();
    size_t c = s == l->start_code_share ? std::min(l->start_code_cursor, n) : 0;
    if (c > 0 && v[c - 1] >= from) {
      c = static_cast<size_t>(std::lower_bound(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(c), from) - v.begin());
    } else {
      for (int step = 0; c < n && v[c] < from; ++step, ++c) {
        if (step == 8) {
          c = static_cast<size_t>(std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(c), v.end(), from) - v.begin());
          break;
        }
      }
    }
    l->start_code_share = s;
    l->start_code_cursor = c;
    if (c < n) {
      // the bytes a few start codes ahead are wanted soon: fetch them early
      if (L.data != nullptr && c + 8 < n) __builtin_prefetch(L.data + v[c + 8]);
      return v[c];
    }
  }
  return INT64_MAX;
}

int64_t Next_Listed_Header_Code(Layer_State *l, int64_t from) {
  Start_Code_List &L = *l->start_code_list;
  if (from < 0) from = 0;
  for (int s = static_cast<int>(from >> L.shift); s < L.count; ++s) {
    const Start_Code_Share &sh = ready(L, s);
    if (sh.state.load(std::memory_order_relaxed) == UNLISTED) {
      const int64_t to = share_to(L, s);
      if (L.lister != nullptr) {
        // Listed again piece by piece, few prefixes at a time.
        constexpr int64_t PIECE = 64 * 1024;
        std::vector<int64_t> codes, headers;
        for (int64_t at = std::max(from, share_from(L, s)); at < to; at += PIECE) {
          L.lister(L.source, at, std::min(to, at + PIECE), SIZE_MAX, codes, &headers);
          if (!headers.empty()) return headers[0];
        }
        continue;
      }
      int64_t at = std::max<int64_t>(std::max<int64_t>(from, share_from(L, s)) - 2, 0), hit;
      while (at < to && L.kernel(L.data + at, static_cast<size_t>(to - at), at, &hit, 1) == 1) {
        if (!begins_slice(L.data, L.size, hit)) return hit;
        at = hit - 1;
      }
      continue;
    }
    const std::span<const int64_t> v = sh.headers;
    const size_t n = v.size();
    size_t c = s == L.header_share ? std::min(L.header_cursor, n) : 0;
    if (c > 0 && v[c - 1] >= from)
      c = static_cast<size_t>(std::lower_bound(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(c), from) - v.begin());
    for (int step = 0; c < n && v[c] < from; ++step, ++c) {
      if (step == 8) {
        c = static_cast<size_t>(std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(c), v.end(), from) - v.begin());
        break;
      }
    }
    L.header_share = s;
    L.header_cursor = c;
    if (c < n) {
      // In a system stream these are the pack and packet headers of the
      // walk, each found from the one before: fetched a few packets early,
      // they do not wait for the memory one after another.
      if (L.data != nullptr && c + 8 < n) __builtin_prefetch(L.data + v[c + 8]);
      return v[c];
    }
  }
  return INT64_MAX;
}

void Complete_Start_Code_List(Layer_State *l) {
  Start_Code_List *L = l->start_code_list;
  if (L == nullptr) return;
  for (int s = 0; s < L->count; ++s) ready(*L, s);
  join_threads(L);
  L->store.share();
}

void Hold_Start_Code_List(Layer_State *l) {
  Start_Code_List *L = l->start_code_list;
  if (L == nullptr) return;
  L->hold.store(1);
  while (L->entered.load() < L->started || L->busy.load() != 0) sched_yield();
}

void Resume_Start_Code_List(Layer_State *l) {
  Start_Code_List *L = l->start_code_list;
  if (L == nullptr) return;
  L->hold.store(0);
  L->hold.notify_all();
}

void Start_Code_List_After_Fork(Layer_State *l) {
  // The list is left as the fork found it, never touched again (shares
  // that threads were filling are half made; the thread objects stand for
  // threads of the parent, never to be joined): the reader scans the bytes
  // itself, which gives the same start codes.
  l->start_code_list = nullptr;
  l->start_code_share = 0;
  l->start_code_cursor = 0;
}

const void *Start_Code_List_Store(const Layer_State *l) {
  return l->start_code_list != nullptr ? l->start_code_list->store.data : nullptr;
}

bool Start_Code_List_Contents(Layer_State *l, std::vector<int64_t> *out) {
  out->clear();
  Start_Code_List *L = l->start_code_list;
  if (L == nullptr) return false;
  for (int s = 0; s < L->count; ++s) {
    const Start_Code_Share &sh = ready(*L, s);
    if (sh.state.load(std::memory_order_relaxed) != LISTED) return false;
    out->insert(out->end(), sh.codes.begin(), sh.codes.end());
  }
  return true;
}
