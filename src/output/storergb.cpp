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

void conv422to444_row(const unsigned char *s, unsigned char *d, unsigned char *pad) {
  const int w = Store_Geometry.Coded_Picture_Width >> 1;
  unsigned char *p = pad + 3;
  // the row with its edge samples repeated three times on either side
  std::memcpy(p, s, (size_t)w);
  p[-3] = p[-2] = p[-1] = s[0];
  p[w] = p[w + 1] = p[w + 2] = s[w - 1];
  if (base.mpeg2_syntax_flag)
    Kernels.chroma_row_mpeg2(p, d, w);
  else
    Kernels.chroma_row_mpeg1(p, d, w);
}

void conv422to444(const unsigned char *src, unsigned char *dst) {
  const int w = Store_Geometry.Coded_Picture_Width >> 1;
  if (w <= 0) return;
  std::vector<unsigned char> padded((size_t)w + 6);
  for (int row = 0; row < Store_Geometry.Coded_Picture_Height; row++)
    conv422to444_row(src + (size_t)row * w, dst + (size_t)row * Store_Geometry.Coded_Picture_Width,
                     padded.data());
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

// The full-resolution chroma of one luminance row at a time, as the planes
// full_resolution_chroma makes have it, without making the planes: the
// frame store's own rows for 4:4:4, else rows brought up from the stored
// ones (4:2:0 rows through 4:2:2 first).
class Chroma_Rows {
  static constexpr size_t ROW_SLACK = 64;

 public:
  explicit Chroma_Rows(unsigned char *src[]) : src_(src) {
    // Each row with room after it: the kernels may store whole vectors
    // past a row's end (inside the planes that is the next row).
    const size_t w = (size_t)(Store_Geometry.Coded_Picture_Width >> 1) + ROW_SLACK;
    rgb_chroma_rows.resize(7 * w + 6);
    u422_ = rgb_chroma_rows.data();
    v422_ = u422_ + w;
    pad_ = v422_ + w;
    u444_ = pad_ + w + 6;
    v444_ = u444_ + 2 * w;
  }
  // Luminance row r; u() and v() then hold its chroma.
  void at(int r) {
    const size_t width = (size_t)Store_Geometry.Coded_Picture_Width;
    if (Store_Geometry.chroma_format == 3) {
      u_ = src_[1] + (size_t)r * width;
      v_ = src_[2] + (size_t)r * width;
      return;
    }
    const unsigned char *su = src_[1] + (size_t)r * (width >> 1);
    const unsigned char *sv = src_[2] + (size_t)r * (width >> 1);
    if (Store_Geometry.chroma_format == 1) {
      conv420to422_row(src_[1], r, u422_, output_frame.progressive_frame);
      conv420to422_row(src_[2], r, v422_, output_frame.progressive_frame);
      su = u422_;
      sv = v422_;
    }
    conv422to444_row(su, u444_, pad_);
    conv422to444_row(sv, v444_, pad_);
    u_ = u444_;
    v_ = v444_;
  }
  const unsigned char *u() const { return u_; }
  const unsigned char *v() const { return v_; }
  // Whether rows [offset, offset + incr * height) of the writers' planes
  // are whole luminance rows (else the planes are made).
  static bool whole_rows(int offset, int incr) {
    const int width = Store_Geometry.Coded_Picture_Width;
    return width > 1 && offset % width == 0 && incr % width == 0;
  }

 private:
  unsigned char **src_;
  unsigned char *u422_, *v422_, *pad_, *u444_, *v444_;
  const unsigned char *u_ = nullptr, *v_ = nullptr;
};

// The conversion constants for the stream's matrix_coefficients.
Rgb_Coefficients stream_coefficients() {
  // Reserved and out-of-range matrix_coefficients take the "unspecified" row.
  const int index =
      (matrix_coefficients >= 0 && matrix_coefficients <= 7) ? matrix_coefficients : 2;
  return Rgb_Coefficients{Inverse_Table_6_9[index][0], Inverse_Table_6_9[index][1],
                          Inverse_Table_6_9[index][2], Inverse_Table_6_9[index][3]};
}

}  // namespace

namespace {

// Converts rows i = 0 .. height - 1 (luminance at offset + i * incr) to RGB,
// each handed to `put` (r, g, b or, for Targa, b, g, r per pixel).
template <typename Put>
void rgb_rows(unsigned char *src[], int offset, int incr, int height, bool bgr, unsigned char *row,
              Put put) {
  const Rgb_Coefficients coefficients = stream_coefficients();
  if (Chroma_Rows::whole_rows(offset, incr)) {
    Chroma_Rows chroma(src);
    for (int i = 0; i < height; i++) {
      const size_t k = (size_t)offset + (size_t)i * (size_t)incr;
      chroma.at((int)(k / (size_t)Store_Geometry.Coded_Picture_Width));
      Kernels.rgb_row(src[0] + k, chroma.u(), chroma.v(), row, Store_Geometry.horizontal_size,
                      coefficients, bgr);
      put(i, row);
    }
    return;
  }
  const unsigned char *uplane, *vplane;
  full_resolution_chroma(src, &uplane, &vplane);
  for (int i = 0; i < height; i++) {
    const size_t k = (size_t)offset + (size_t)i * (size_t)incr;
    Kernels.rgb_row(src[0] + k, uplane + k, vplane + k, row, Store_Geometry.horizontal_size,
                    coefficients, bgr);
    put(i, row);
  }
}

}  // namespace

void Convert_To_RGB(unsigned char *src[], int offset, int incr, int height, unsigned char *rgb) {
  Check_Output_Geometry(offset, incr, height);
  const size_t row_bytes =
      (size_t)3 * (size_t)(Store_Geometry.horizontal_size > 0 ? Store_Geometry.horizontal_size : 0);
  rgb_row_buffer.resize(row_bytes > 0 ? row_bytes : 3);
  rgb_rows(src, offset, incr, height, false, rgb_row_buffer.data(),
           [&](int i, const unsigned char *row) { std::memcpy(rgb + (size_t)i * row_bytes, row, row_bytes); });
}

void store_ppm_tga(char *outname, unsigned char *src[], int offset, int incr, int height,
                   int tgaflag) {
  Check_Output_Geometry(offset, incr, height);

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

  rgb_row_buffer.resize((size_t)3 * (size_t)(Store_Geometry.horizontal_size > 0
                                                 ? Store_Geometry.horizontal_size
                                                 : 1));
  rgb_rows(src, offset, incr, height, tgaflag != 0, rgb_row_buffer.data(),
           [](int, const unsigned char *row) { Put_Bytes(row, 3 * Store_Geometry.horizontal_size); });
  Close_Output_File();
}
