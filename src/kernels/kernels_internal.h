// Inside the kernel subsystem: each level's file sets the entries it has.
#pragma once

#include "kernels/kernels.h"

// Sets every entry to its reference version.
void Fill_Reference_Kernels(Kernel_Table &t);
// Overwrite the entries that have a version of that level; nothing where
// the build targets another processor family.
void Fill_SSE2_Kernels(Kernel_Table &t);
void Fill_AVX2_Kernels(Kernel_Table &t);
