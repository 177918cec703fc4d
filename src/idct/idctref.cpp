// Double-precision reference 8x8 inverse DCT: a direct separable transform
// from a table of basis values, rounded to nearest and saturated to
// -256..255.
#include <cmath>

#include "driver/global.h"
#include "idct/idct.h"

// Reference_IDCT_Basis[u][x] = s(u) * cos((2x + 1) * u * pi / 16), s(0) = sqrt(1/8), s(u) = 1/2.
void Initialize_Reference_IDCT() {
  auto &c = Reference_IDCT_Basis;
  for (int freq = 0; freq < 8; freq++) {
    double scale = (freq == 0) ? std::sqrt(0.125) : 0.5;
    double t = freq * 3.14159265358979323846 / 8.0;
    for (int x = 0; x < 8; x++) c[freq][x] = scale * std::cos((x + 0.5) * t);
  }
}

void Reference_IDCT(short *block) {
  const auto &c = Reference_IDCT_Basis;
  double tmp[64];

  // horizontal pass
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      double partial = 0.0;
      for (int k = 0; k < 8; k++) partial += block[8 * y + k] * c[k][x];
      tmp[8 * y + x] = partial;
    }

  // vertical pass, rounding and saturation (tmp is complete, so the block
  // can be overwritten now)
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++) {
      double partial = 0.0;
      for (int k = 0; k < 8; k++) partial += c[k][y] * tmp[8 * k + x];
      double v = std::floor(partial + 0.5);
      block[8 * y + x] =
          static_cast<short>(v < -256.0 ? -256 : (v > 255.0 ? 255 : static_cast<int>(v)));
    }
}
