// Fast fixed-point 8x8 inverse DCT (Chen-Wang butterflies, 11-bit cosine
// multipliers), in place on a block of 16-bit values in raster order.
//
// All arithmetic is done on 32-bit unsigned values so that the wrap-around of
// extreme blocks is well defined; for every block the decoder can produce the
// results are those of plain 32-bit signed arithmetic. Right shifts go
// through the signed type and are arithmetic.
#include <cstdint>

#include "idct/idct.h"

namespace {

constexpr uint32_t W1 = 2841;  // 2048 * sqrt(2) * cos(1 * pi / 16)
constexpr uint32_t W2 = 2676;  // 2048 * sqrt(2) * cos(2 * pi / 16)
constexpr uint32_t W3 = 2408;  // 2048 * sqrt(2) * cos(3 * pi / 16)
constexpr uint32_t W5 = 1609;  // 2048 * sqrt(2) * cos(5 * pi / 16)
constexpr uint32_t W6 = 1108;  // 2048 * sqrt(2) * cos(6 * pi / 16)
constexpr uint32_t W7 = 565;   // 2048 * sqrt(2) * cos(7 * pi / 16)

// Saturation table: iclp[i] is i limited to -256..255 for i in -512..511.
short iclip[1024];
short *const iclp = iclip + 512;

// Arithmetic shift right of a wrapped 32-bit value.
inline uint32_t sra(uint32_t v, int n) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> n); }

// Low 16 bits as a signed sample.
inline short low16(uint32_t v) { return static_cast<short>(static_cast<uint16_t>(v)); }

// Table look-up of a column result; indices beyond the table saturate like
// its edges (only extreme blocks get there).
inline short clip_index(uint32_t v, int n) {
  int32_t i = static_cast<int32_t>(v) >> n;
  i = i < -512 ? -512 : i;
  i = i > 511 ? 511 : i;
  return iclp[i];
}

inline uint32_t u(short v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// One row: result is 16*sqrt(2) times the 1-D inverse DCT (8 * DC for a
// row holding only its DC term).
inline void idctrow(short *blk) {
  uint32_t x0, x1, x2, x3, x4, x5, x6, x7, x8;

  x1 = u(blk[4]) << 11;
  x2 = u(blk[6]);
  x3 = u(blk[2]);
  x4 = u(blk[1]);
  x5 = u(blk[7]);
  x6 = u(blk[5]);
  x7 = u(blk[3]);
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    short dc = low16(u(blk[0]) << 3);
    for (int i = 0; i < 8; i++) blk[i] = dc;
    return;
  }
  x0 = (u(blk[0]) << 11) + 128;

  // first stage
  x8 = W7 * (x4 + x5);
  x4 = x8 + (W1 - W7) * x4;
  x5 = x8 - (W1 + W7) * x5;
  x8 = W3 * (x6 + x7);
  x6 = x8 - (W3 - W5) * x6;
  x7 = x8 - (W3 + W5) * x7;

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2);
  x2 = x1 - (W2 + W6) * x2;
  x3 = x1 + (W2 - W6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = sra(181 * (x4 + x5) + 128, 8);
  x4 = sra(181 * (x4 - x5) + 128, 8);

  // fourth stage
  blk[0] = low16(sra(x7 + x1, 8));
  blk[1] = low16(sra(x3 + x2, 8));
  blk[2] = low16(sra(x0 + x4, 8));
  blk[3] = low16(sra(x8 + x6, 8));
  blk[4] = low16(sra(x8 - x6, 8));
  blk[5] = low16(sra(x0 - x4, 8));
  blk[6] = low16(sra(x3 - x2, 8));
  blk[7] = low16(sra(x7 - x1, 8));
}

// One column (elements 8 apart): removes the row pass's scale, rounds and
// saturates to -256..255.
inline void idctcol(short *blk) {
  uint32_t x0, x1, x2, x3, x4, x5, x6, x7, x8;

  x1 = u(blk[8 * 4]) << 8;
  x2 = u(blk[8 * 6]);
  x3 = u(blk[8 * 2]);
  x4 = u(blk[8 * 1]);
  x5 = u(blk[8 * 7]);
  x6 = u(blk[8 * 5]);
  x7 = u(blk[8 * 3]);
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    short v = clip_index(u(blk[0]) + 32, 6);
    for (int i = 0; i < 8; i++) blk[8 * i] = v;
    return;
  }
  x0 = (u(blk[0]) << 8) + 8192;

  // first stage
  x8 = W7 * (x4 + x5) + 4;
  x4 = sra(x8 + (W1 - W7) * x4, 3);
  x5 = sra(x8 - (W1 + W7) * x5, 3);
  x8 = W3 * (x6 + x7) + 4;
  x6 = sra(x8 - (W3 - W5) * x6, 3);
  x7 = sra(x8 - (W3 + W5) * x7, 3);

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2) + 4;
  x2 = sra(x1 - (W2 + W6) * x2, 3);
  x3 = sra(x1 + (W2 - W6) * x3, 3);
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = sra(181 * (x4 + x5) + 128, 8);
  x4 = sra(181 * (x4 - x5) + 128, 8);

  // fourth stage
  blk[8 * 0] = clip_index(x7 + x1, 14);
  blk[8 * 1] = clip_index(x3 + x2, 14);
  blk[8 * 2] = clip_index(x0 + x4, 14);
  blk[8 * 3] = clip_index(x8 + x6, 14);
  blk[8 * 4] = clip_index(x8 - x6, 14);
  blk[8 * 5] = clip_index(x0 - x4, 14);
  blk[8 * 6] = clip_index(x3 - x2, 14);
  blk[8 * 7] = clip_index(x7 - x1, 14);
}

}  // namespace

void Fast_IDCT(short *block) {
  for (int i = 0; i < 8; i++) idctrow(block + 8 * i);
  for (int i = 0; i < 8; i++) idctcol(block + i);
}

void Initialize_Fast_IDCT() {
  for (int i = -512; i < 512; i++) iclp[i] = static_cast<short>(i < -256 ? -256 : (i > 255 ? 255 : i));
}
