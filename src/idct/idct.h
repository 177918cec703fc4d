// Inverse DCT: fast fixed-point transform and double-precision reference.
// Both transform one 8x8 block of 16-bit values in place (raster order).
#pragma once

// The fixed-point transform of the kernel table (every version gives the
// same result); needs no initialisation.
void Fast_IDCT(short *block);
void Initialize_Reference_IDCT();
void Reference_IDCT(short *block);
