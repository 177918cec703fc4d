// Inverse DCT: fast fixed-point transform and double-precision reference.
// Both transform one 8x8 block of 16-bit values in place (raster order).
#pragma once

void Initialize_Fast_IDCT();
void Fast_IDCT(short *block);
void Initialize_Reference_IDCT();
void Reference_IDCT(short *block);

// The fast transform computed one row and one column at a time, without
// vector instructions; Fast_IDCT gives the same results for every block.
// Needs Initialize_Fast_IDCT.
void Fast_IDCT_Scalar(short *block);

// Chooses the code Fast_IDCT runs: "avx2", "sse2" (x86 only) or "scalar".
// Returns 0, changing nothing, when this build or processor cannot run it.
// Initialize_Fast_IDCT chooses the fastest one available.
int Select_Fast_IDCT(const char *name);
