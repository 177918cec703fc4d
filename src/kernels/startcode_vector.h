// The part of the start-code search the SSE2 and AVX2 versions share. Each
// file that includes this gets its own copies (anonymous namespace), compiled
// for its processor level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace {

// The vector versions work on 64 bytes at a time: z has bit i set where
// byte i is 0, o where it is 1; a prefix ends at byte i when o has bit i and
// z bits i - 1 and i - 2, the bits before the block carried in from the
// previous one (carry: z of the block's last two bytes, in bits 62, 63).
// Returns the count stored; stops early with `room` reached.
[[gnu::always_inline]] inline size_t emit_hits(uint64_t hits, const unsigned char *block,
                                               const unsigned char *p, int64_t base, int64_t *out,
                                               size_t found, size_t room) {
  while (hits != 0 && found < room) {
    const int i = __builtin_ctzll(hits);
    out[found++] = base + static_cast<int64_t>(block - p) + i;
    hits &= hits - 1;
  }
  return found;
}

[[gnu::always_inline]] inline uint64_t prefix_ends(uint64_t z, uint64_t o, uint64_t previous_z) {
  const uint64_t z1 = (z << 1) | (previous_z >> 63);
  const uint64_t z2 = (z << 2) | (previous_z >> 62);
  return o & z1 & z2;
}

}  // namespace
