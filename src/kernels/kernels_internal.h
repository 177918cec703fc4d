// Inside the kernel subsystem: each level's file sets the entries it has.
#pragma once

#include "kernels/kernels.h"

// Sets every entry to its reference version.
void Fill_Reference_Kernels(Kernel_Table &t);
// Overwrite the entries that have a version of that level; nothing where
// the build targets another processor family.
void Fill_SSE2_Kernels(Kernel_Table &t);
void Fill_AVX2_Kernels(Kernel_Table &t);

// Reference versions that the vector versions call for the ends of rows
// shorter than a vector (same arguments as the table entries).
void Reference_Chroma_Filter_Rows(const unsigned char *const r[6], const short c[6], unsigned char *d,
                                  int w);
void Reference_Chroma_Row_MPEG2(const unsigned char *p, unsigned char *d, int w);
void Reference_Chroma_Row_MPEG1(const unsigned char *p, unsigned char *d, int w);
void Reference_RGB_Row(const unsigned char *y, const unsigned char *u, const unsigned char *v,
                       unsigned char *out, int n, const Rgb_Coefficients &c, bool bgr);
size_t Reference_Find_Start_Codes(const unsigned char *p, size_t n, int64_t base, int64_t *out,
                                  size_t room);

// Sets the eight prediction kernels of width W to P<W, xh, yh, average>::run.
template <template <int, int, int, bool> class P, int W>
void Fill_Predict(Predict_Kernel *k) {
  k[Predict_Index(0, 0, 0)] = P<W, 0, 0, false>::run;
  k[Predict_Index(1, 0, 0)] = P<W, 1, 0, false>::run;
  k[Predict_Index(0, 1, 0)] = P<W, 0, 1, false>::run;
  k[Predict_Index(1, 1, 0)] = P<W, 1, 1, false>::run;
  k[Predict_Index(0, 0, 1)] = P<W, 0, 0, true>::run;
  k[Predict_Index(1, 0, 1)] = P<W, 1, 0, true>::run;
  k[Predict_Index(0, 1, 1)] = P<W, 0, 1, true>::run;
  k[Predict_Index(1, 1, 1)] = P<W, 1, 1, true>::run;
}

// Sets the eight two-plane prediction kernels to P<xh, yh, average>::run.
template <template <int, int, bool> class P>
void Fill_Predict_Pair(Predict_Pair_Kernel *k) {
  k[Predict_Index(0, 0, 0)] = P<0, 0, false>::run;
  k[Predict_Index(1, 0, 0)] = P<1, 0, false>::run;
  k[Predict_Index(0, 1, 0)] = P<0, 1, false>::run;
  k[Predict_Index(1, 1, 0)] = P<1, 1, false>::run;
  k[Predict_Index(0, 0, 1)] = P<0, 0, true>::run;
  k[Predict_Index(1, 0, 1)] = P<1, 0, true>::run;
  k[Predict_Index(0, 1, 1)] = P<0, 1, true>::run;
  k[Predict_Index(1, 1, 1)] = P<1, 1, true>::run;
}

// A block's reconstruction as its separate steps one after the other:
// Steps<saturate, idct, add, put>::R<mismatch, add> for Fill_Reconstruct.
template <void (*Saturate)(short *), void (*Idct)(short *),
          void (*Add)(const short *, unsigned char *, std::ptrdiff_t),
          void (*Put)(const short *, unsigned char *, std::ptrdiff_t)>
struct Reconstruct_Steps {
  template <bool Mismatch, bool Adding>
  struct R {
    static void run(short *block, unsigned char *dst, std::ptrdiff_t stride) {
      if constexpr (Mismatch) Saturate(block);
      Idct(block);
      if constexpr (Adding)
        Add(block, dst, stride);
      else
        Put(block, dst, stride);
    }
  };
};

// Sets reconstruct[mismatch][add] to R<mismatch, add>::run.
template <template <bool, bool> class R>
void Fill_Reconstruct(void (*k[2][2])(short *, unsigned char *, std::ptrdiff_t)) {
  k[0][0] = R<false, false>::run;
  k[0][1] = R<false, true>::run;
  k[1][0] = R<true, false>::run;
  k[1][1] = R<true, true>::run;
}
