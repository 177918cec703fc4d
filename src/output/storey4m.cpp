// YUV4MPEG2 output: one file per frame, a stream header that carries the
// size, frame rate, field order, sample aspect ratio and chroma siting of the
// stream, then one FRAME with the Y, Cb and Cr planes of the whole frame.
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>

#include "driver/quorvid.h"
#include "output/encode_internal.h"
#include "output/store_internal.h"

namespace {

Ratio reduced(int64_t num, int64_t den) {
  if (num <= 0 || den <= 0) return Ratio{0, 0};
  const int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // Every ratio made here is far below this; the guard keeps the header sane.
  if (num > INT32_MAX || den > INT32_MAX) return Ratio{0, 0};
  return Ratio{(int)num, (int)den};
}

// frame_rate_code 1..8 as exact ratios.
const Ratio frame_rates[9] = {{0, 0},     {24000, 1001}, {24, 1}, {25, 1},      {30000, 1001},
                              {30, 1},    {50, 1},       {60000, 1001}, {60, 1}};

// The pel aspect ratios (height / width of a sample) that MPEG-1 codes 1..14
// stand for, in ten-thousandths.
const int mpeg1_pel_aspect[15] = {0,     10000, 6735,  7031,  7615,  8055,  8437, 8935,
                                  9157,  9815,  10255, 10695, 10950, 11575, 12015};

// The display aspect ratios of MPEG-2 codes 2..4.
const Ratio mpeg2_display_aspect[5] = {{0, 0}, {0, 0}, {4, 3}, {16, 9}, {221, 100}};

// The chroma planes as a YUV4MPEG2 reader expects them: half sizes round up.
int y4m_chroma_width() {
  return Store_Geometry.chroma_format == 3 ? Store_Geometry.horizontal_size
                                           : (Store_Geometry.horizontal_size + 1) >> 1;
}
int y4m_chroma_height() {
  return Store_Geometry.chroma_format == 1 ? (Store_Geometry.vertical_size + 1) >> 1
                                           : Store_Geometry.vertical_size;
}

void put_plane(const unsigned char *plane, int stride, int width, int height) {
  for (int i = 0; i < height; i++) Put_Bytes(plane + (size_t)i * (size_t)stride, width);
}

}  // namespace

Ratio Y4M_Frame_Rate() {
  if (frame_rate_code < 1 || frame_rate_code > 8) return Ratio{0, 0};
  const Ratio r = frame_rates[frame_rate_code];
  if (!base.mpeg2_syntax_flag) return r;
  return reduced((int64_t)r.num * (frame_rate_extension_n + 1),
                 (int64_t)r.den * (frame_rate_extension_d + 1));
}

Ratio Y4M_Sample_Aspect() {
  const int code = aspect_ratio_information;
  if (!base.mpeg2_syntax_flag) {
    if (code < 1 || code > 14) return Ratio{0, 0};
    // The two 16:9 codes are the exact ratios 45/64 and 27/32.
    if (code == 3) return Ratio{64, 45};
    if (code == 6) return Ratio{32, 27};
    return reduced(10000, mpeg1_pel_aspect[code]);
  }
  if (code == 1) return Ratio{1, 1};
  if (code < 2 || code > 4) return Ratio{0, 0};
  // The display aspect ratio is that of the display rectangle: the
  // sequence display extension's size when it gave one, else the picture.
  int64_t width = Store_Geometry.horizontal_size, height = Store_Geometry.vertical_size;
  if (display_horizontal_size > 0 && display_vertical_size > 0) {
    width = display_horizontal_size;
    height = display_vertical_size;
  }
  const Ratio dar = mpeg2_display_aspect[code];
  return reduced(dar.num * height, dar.den * width);
}

std::string Y4M_Header() {
  const Ratio rate = Y4M_Frame_Rate();
  const Ratio aspect = Y4M_Sample_Aspect();
  const char interlacing = (output_frame.progressive_sequence || output_frame.progressive_frame)
                               ? 'p'
                               : (output_frame.top_field_first ? 't' : 'b');
  const char *chroma = Store_Geometry.chroma_format == 3   ? "444"
                       : Store_Geometry.chroma_format == 2 ? "422"
                       : base.mpeg2_syntax_flag            ? "420mpeg2"
                                                           : "420jpeg";
  char header[160];
  snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C%s\n",
           Store_Geometry.horizontal_size, Store_Geometry.vertical_size, rate.num, rate.den,
           interlacing, aspect.num, aspect.den, chroma);
  return header;
}

void store_y4m(char *outname, unsigned char *src[]) {
  Check_Output_Geometry(0, Store_Geometry.Coded_Picture_Width, Store_Geometry.vertical_size);
  const int cw = y4m_chroma_width(), ch = y4m_chroma_height();
  // The coded picture is whole macroblocks, so the rounded-up chroma halves
  // lie inside the chroma planes.
  if (cw > Store_Geometry.Chroma_Width || ch > Store_Geometry.Chroma_Height)
    Error("invalid picture geometry for output\n");

  char name[FILENAME_LENGTH];
  Append_Extension(name, FILENAME_LENGTH, outname, ".y4m");
  Open_Output_File(name);
  const std::string header = Y4M_Header() + "FRAME\n";
  Put_Bytes((const unsigned char *)header.data(), (int)header.size());
  put_plane(src[0], Store_Geometry.Coded_Picture_Width, Store_Geometry.horizontal_size,
            Store_Geometry.vertical_size);
  put_plane(src[1], Store_Geometry.Chroma_Width, cw, ch);
  put_plane(src[2], Store_Geometry.Chroma_Width, cw, ch);
  Close_Output_File();
}
