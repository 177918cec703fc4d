// Choice of the kernel versions by processor level.
#include "kernels/kernels.h"

#include "kernels/kernels_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#define KERNELS_X86 1
#else
#define KERNELS_X86 0
#endif

bool Cpu_Supports(Cpu_Level level) {
  switch (level) {
    case Cpu_Level::Reference:
      return true;
#if KERNELS_X86
    case Cpu_Level::SSE2:
      // needed before main: the table is filled by a static initialiser
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse2");
    case Cpu_Level::AVX2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#endif
    // On other processors the SSE2 and AVX2 cases are compiled out and end here, so Best_Cpu_Level
    // falls back to Reference.
    default:
      return false;
  }
}

Cpu_Level Best_Cpu_Level() {
  // Tries level 2, then 1. Level 0 needs no test because it always runs.
  for (int l = CPU_LEVEL_COUNT - 1; l > 0; l--)
    if (Cpu_Supports(static_cast<Cpu_Level>(l))) return static_cast<Cpu_Level>(l);
  return Cpu_Level::Reference;
}

const char *Cpu_Level_Name(Cpu_Level level) {
  switch (level) {
    case Cpu_Level::Reference:
      return "reference";
    case Cpu_Level::SSE2:
      return "sse2";
    case Cpu_Level::AVX2:
      return "avx2";
  }
  return "?";
}

Kernel_Table Kernel_Table_For(Cpu_Level level) {
  Kernel_Table t{};
  // The order matters: the reference versions fill the table first, then each higher level
  // replaces the members it has its own version of.
  Fill_Reference_Kernels(t);
  if (level >= Cpu_Level::SSE2) Fill_SSE2_Kernels(t);
  if (level >= Cpu_Level::AVX2) Fill_AVX2_Kernels(t);
  return t;
}
