// Start-code search: the kernels and the threaded build of the list.
#include "bitstream/startcode.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define STARTCODE_X86 1
#else
#define STARTCODE_X86 0
#endif

#include "bitstream/startcode_internal.h"
#include "kernels/kernels.h"

namespace {

size_t search_reference(const unsigned char *p, size_t n, int64_t base, int64_t *out, size_t room) {
  size_t found = 0;
  for (size_t x = 2; x < n && found < room; ++x) {
    if (p[x] == 1 && p[x - 1] == 0 && p[x - 2] == 0) out[found++] = base + static_cast<int64_t>(x);
  }
  return found;
}

#if STARTCODE_X86

// The vector versions work on 64 bytes at a time: z has bit i set where
// byte i is 0, o where it is 1; a prefix ends at byte i when o has bit i and
// z bits i - 1 and i - 2, the bits before the block carried in from the
// previous one (carry: z of the block's last two bytes, in bits 62, 63).
// Returns the count stored; stops early with `room` reached.
inline size_t emit_hits(uint64_t hits, const unsigned char *block, const unsigned char *p, int64_t base,
                        int64_t *out, size_t found, size_t room) {
  while (hits != 0 && found < room) {
    const int i = __builtin_ctzll(hits);
    out[found++] = base + static_cast<int64_t>(block - p) + i;
    hits &= hits - 1;
  }
  return found;
}

inline uint64_t prefix_ends(uint64_t z, uint64_t o, uint64_t previous_z) {
  const uint64_t z1 = (z << 1) | (previous_z >> 63);
  const uint64_t z2 = (z << 2) | (previous_z >> 62);
  return o & z1 & z2;
}

size_t search_sse2(const unsigned char *p, size_t n, int64_t base, int64_t *out, size_t room) {
  if (n < 3) return 0;
  size_t found = 0;
  // The first two bytes cannot end a prefix: their z bits start the carry.
  uint64_t previous_z = (static_cast<uint64_t>(p[0] == 0) << 62) | (static_cast<uint64_t>(p[1] == 0) << 63);
  size_t at = 2;
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  while (n - at >= 64 && found < room) {
    const unsigned char *b = p + at;
    uint64_t z = 0, o = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * k));
      z |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * k);
      o |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)))) << (16 * k);
    }
    const uint64_t hits = o != 0 ? prefix_ends(z, o, previous_z) : 0;
    if (hits != 0) found = emit_hits(hits, b, p, base, out, found, room);
    previous_z = z;
    at += 64;
  }
  if (found >= room) return found;
  return found + search_reference(p + at - 2, n - at + 2, base + static_cast<int64_t>(at) - 2, out + found, room - found);
}

__attribute__((target("avx2"))) size_t search_avx2(const unsigned char *p, size_t n, int64_t base,
                                                    int64_t *out, size_t room) {
  if (n < 3) return 0;
  size_t found = 0;
  uint64_t previous_z = (static_cast<uint64_t>(p[0] == 0) << 62) | (static_cast<uint64_t>(p[1] == 0) << 63);
  size_t at = 2;
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  while (n - at >= 64 && found < room) {
    const unsigned char *b = p + at;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32));
    const __m256i o_lo = _mm256_cmpeq_epi8(lo, one), o_hi = _mm256_cmpeq_epi8(hi, one);
    if (_mm256_testz_si256(_mm256_or_si256(o_lo, o_hi), _mm256_or_si256(o_lo, o_hi))) {
      // No 1 byte: only the zero bits of the last two bytes matter next.
      previous_z = (static_cast<uint64_t>(b[62] == 0) << 62) | (static_cast<uint64_t>(b[63] == 0) << 63);
      at += 64;
      continue;
    }
    const uint64_t z = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero))) |
                       (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)))) << 32);
    const uint64_t o = static_cast<uint32_t>(_mm256_movemask_epi8(o_lo)) |
                       (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(o_hi))) << 32);
    const uint64_t hits = prefix_ends(z, o, previous_z);
    if (hits != 0) found = emit_hits(hits, b, p, base, out, found, room);
    previous_z = z;
    at += 64;
  }
  if (found >= room) return found;
  return found + search_reference(p + at - 2, n - at + 2, base + static_cast<int64_t>(at) - 2, out + found, room - found);
}

#endif

// One thread's share: the prefixes ending in [from, to) of data.
struct Share {
  int64_t from, to;
  std::vector<int64_t> found;
  bool overflow = false;
};

void search_share(Start_Code_Kernel kernel, const unsigned char *data, Share &s, size_t limit) {
  const int64_t start = std::max<int64_t>(0, s.from - 2);  // a prefix may begin before `from`
  int64_t at = start;
  std::vector<int64_t> chunk(4096);
  while (at < s.to) {
    const size_t n = static_cast<size_t>(s.to - at);
    const size_t k = kernel(data + at, n, at, chunk.data(), chunk.size());
    for (size_t i = 0; i < k; ++i)
      if (chunk[i] >= s.from) s.found.push_back(chunk[i]);
    if (s.found.size() > limit) {
      s.overflow = true;
      return;
    }
    if (k < chunk.size()) break;
    at = chunk[k - 1] - 1;  // the next prefix ends after the last one found
  }
}

}  // namespace

Start_Code_Kernel Start_Code_Kernel_Reference() { return search_reference; }
#if STARTCODE_X86
Start_Code_Kernel Start_Code_Kernel_SSE2() { return search_sse2; }
Start_Code_Kernel Start_Code_Kernel_AVX2() { return search_avx2; }
#else
Start_Code_Kernel Start_Code_Kernel_SSE2() { return nullptr; }
Start_Code_Kernel Start_Code_Kernel_AVX2() { return nullptr; }
#endif

Start_Code_Kernel Start_Code_Kernel_Best() {
  if (Start_Code_Kernel_AVX2() != nullptr && Cpu_Supports(Cpu_Level::AVX2)) return Start_Code_Kernel_AVX2();
  if (Start_Code_Kernel_SSE2() != nullptr && Cpu_Supports(Cpu_Level::SSE2)) return Start_Code_Kernel_SSE2();
  return Start_Code_Kernel_Reference();
}

int Available_Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

void Release_Start_Code_List(Layer_State *l) {
  std::free(l->start_codes);
  l->start_codes = nullptr;
  l->start_code_count = 0;
  l->start_code_cursor = 0;
}

void Build_Start_Code_List(Layer_State *l, int threads) {
  Release_Start_Code_List(l);
  if (!Start_Code_List_Enabled || l->input_data == nullptr) return;
  const int64_t size = l->input_size;
  if (threads <= 0) threads = Available_Cores();
  // Shares of at least 4 MB: smaller ones cost more to start than they save.
  threads = static_cast<int>(std::min<int64_t>(threads, std::max<int64_t>(1, size >> 22)));
  threads = std::min(threads, 64);
  std::vector<Share> shares(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    shares[i].from = size * i / threads;
    shares[i].to = size * (i + 1) / threads;
  }
  const Start_Code_Kernel kernel = Start_Code_Kernel_Best();
  const unsigned char *data = l->input_data;
  const size_t limit = Start_Code_List_Limit;
  if (threads == 1) {
    search_share(kernel, data, shares[0], limit);
  } else {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (Share &s : shares) workers.emplace_back(search_share, kernel, data, std::ref(s), limit);
    for (std::thread &t : workers) t.join();
  }
  size_t total = 0;
  for (const Share &s : shares) {
    if (s.overflow) return;
    total += s.found.size();
  }
  if (total > limit) return;
  int64_t *list = static_cast<int64_t *>(std::malloc((total ? total : 1) * sizeof(int64_t)));
  if (list == nullptr) return;  // the reader scans as before
  size_t at = 0;
  for (const Share &s : shares) {
    if (!s.found.empty()) std::memcpy(list + at, s.found.data(), s.found.size() * sizeof(int64_t));
    at += s.found.size();
  }
  l->start_codes = list;
  l->start_code_count = total;
  l->start_code_cursor = 0;
}
