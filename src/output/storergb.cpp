// RGB output: Targa and binary PPM files, with chroma brought to full
// resolution and Y'CbCr converted to RGB in 16.16 fixed point (the
// kernels' chroma_row_* and rgb_row).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/quorvid.h"
#include "output/store_internal.h"

// {crv, cbu, cgu, cgv} by matrix_coefficients.
const int Inverse_Table_6_9[8][4] = {
    {117504, 138453, 13954, 34903},  // 0: forbidden, as 1
    {117504, 138453, 13954, 34903},  // 1: ITU-R BT.709
    {104597, 132201, 25675, 53279},  // 2: unspecified
    {104597, 132201, 25675, 53279},  // 3: reserved
    {104448, 132798, 24759, 53109},  // 4: FCC
    {104597, 132201, 25675, 53279},  // 5: ITU-R BT.470-2 System B, G
    {104597, 132201, 25675, 53279},  // 6: SMPTE 170M
    {117579, 136230, 16907, 35559},  // 7: SMPTE 240M
};

namespace {

const unsigned char tga24[14] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 32};

}  // namespace

void conv422to444(const unsigned char *src, unsigned char *dst) {
  const int w = Store_Geometry.Coded_Picture_Width >> 1;
  if (w <= 0) return;
  std::vector<unsigned char> padded((size_t)w + 6);
  unsigned char *p = padded.data() + 3;
  for (int row = 0; row < Store_Geometry.Coded_Picture_Height; row++) {
    const unsigned char *s = src + (size_t)row * w;
    // the row with its edge samples repeated three times on either side
    std::memcpy(p, s, (size_t)w);
    p[-3] = p[-2] = p[-1] = s[0];
    p[w] = p[w + 1] = p[w + 2] = s[w - 1];
    unsigned char *d = dst + (size_t)row * Store_Geometry.Coded_Picture_Width;
    if (base.mpeg2_syntax_flag)
      Kernels.chroma_row_mpeg2(p, d, w);
    else
      Kernels.chroma_row_mpeg1(p, d, w);
  }
}

namespace {

// Brings the chroma of the picture in src to full resolution (the frame
// store's own planes for 4:4:4) and returns the two planes, which share the
// luminance geometry.
void full_resolution_chroma(unsigned char *src[], const unsigned char **uplane,
                            const unsigned char **vplane) {
  if (Store_Geometry.chroma_format == 3) {
    *uplane = src[1];
    *vplane = src[2];
    return;
  }
  const size_t luma =
      (size_t)Store_Geometry.Coded_Picture_Width * (size_t)Store_Geometry.Coded_Picture_Height;
  if (Store_Geometry.chroma_format == 1)
    Allocate_Chroma_Work_Planes(rgb_chroma_422, Store_Geometry.Coded_Picture_Width,
                                Store_Geometry.Coded_Picture_Height, luma >> 1);
  Allocate_Chroma_Work_Planes(rgb_chroma_444, Store_Geometry.Coded_Picture_Width,
                              Store_Geometry.Coded_Picture_Height, luma);
  unsigned char *u422 = rgb_chroma_422.u, *v422 = rgb_chroma_422.v;
  unsigned char *u444 = rgb_chroma_444.u, *v444 = rgb_chroma_444.v;
  if (Store_Geometry.chroma_format == 1) {
    conv420to422(src[1], u422, output_frame.progressive_frame);
    conv420to422(src[2], v422, output_frame.progressive_frame);
    conv422to444(u422, u444);
    conv422to444(v422, v444);
  } else {
    conv422to444(src[1], u444);
    conv422to444(src[2], v444);
  }
  *uplane = u444;
  *vplane = v444;
}

// The conversion constants for the stream's matrix_coefficients.
Rgb_Coefficients stream_coefficients() {
  // Reserved and out-of-range matrix_coefficients take the "unspecified" row.
  const int index =
      (matrix_coefficients >= 0 && matrix_coefficients <= 7) ? matrix_coefficients : 2;
  return Rgb_Coefficients{Inverse_Table_6_9[index][0], Inverse_Table_6_9[index][1],
                          Inverse_Table_6_9[index][2], Inverse_Table_6_9[index][3]};
}

}  // namespace

void Convert_To_RGB(unsigned char *src[], int offset, int incr, int height, unsigned char *rgb) {
  Check_Output_Geometry(offset, incr, height);
  const unsigned char *uplane, *vplane;
  full_resolution_chroma(src, &uplane, &vplane);
  const Rgb_Coefficients coefficients = stream_coefficients();
  const size_t row_bytes =
      (size_t)3 * (size_t)(Store_Geometry.horizontal_size > 0 ? Store_Geometry.horizontal_size : 0);
  for (int i = 0; i < height; i++) {
    const size_t k = (size_t)offset + (size_t)i * (size_t)incr;
    Kernels.rgb_row(src[0] + k, uplane + k, vplane + k, rgb + (size_t)i * row_bytes,
                    Store_Geometry.horizontal_size, coefficients, false);
  }
}

void store_ppm_tga(char *outname, unsigned char *src[], int offset, int incr, int height,
                   int tgaflag) {
  Check_Output_Geometry(offset, incr, height);

  const unsigned char *uplane, *vplane;
  full_resolution_chroma(src, &uplane, &vplane);

  char name[FILENAME_LENGTH];
  Append_Extension(name, FILENAME_LENGTH, outname, tgaflag ? ".tga" : ".ppm");
  Open_Output_File(name);

  if (tgaflag) {
    Put_Bytes(tga24, 12);
    putword(Store_Geometry.horizontal_size);
    putword(height);
    putbyte(tga24[12]);
    putbyte(tga24[13]);
  } else {
    char header[256];
    const int n =
        snprintf(header, sizeof header, "P6\n%d %d\n255\n", Store_Geometry.horizontal_size, height);
    Put_Bytes((const unsigned char *)header, n);
  }

  const Rgb_Coefficients coefficients = stream_coefficients();

  rgb_row_buffer.resize((size_t)3 * (size_t)(Store_Geometry.horizontal_size > 0
                                                 ? Store_Geometry.horizontal_size
                                                 : 1));
  for (int i = 0; i < height; i++) {
    const size_t k = (size_t)offset + (size_t)i * (size_t)incr;
    Kernels.rgb_row(src[0] + k, uplane + k, vplane + k, rgb_row_buffer.data(),
                    Store_Geometry.horizontal_size, coefficients, tgaflag != 0);
    Put_Bytes(rgb_row_buffer.data(), 3 * Store_Geometry.horizontal_size);
  }
  Close_Output_File();
}
