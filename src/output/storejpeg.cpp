// JPEG output: the pixels of the PPM writer as a baseline JFIF file at
// quality 90 with 4:2:0 sampling, compressed with libjpeg into memory and
// then written as one file.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/quorvid.h"
#include "output/encode_internal.h"
#include "output/image_libraries_internal.h"
#include "output/store_internal.h"

namespace {

// Turns one picture into a JPEG file in two stages. store_jpeg converts the frame to packed RGB,
// and Encode_JPEG, which takes its size and quality as arguments, compresses that into a byte
// vector. Failures at either stage end the run through Error, so no status is returned.
constexpr int JPEG_QUALITY = 90;

// libjpeg requires that error_exit never returns; Error ends the run, so no setjmp is needed.
[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  char text[256];
  // At most 14 + 200 + 1 characters, so the newline always fits.
  snprintf(text, sizeof text, "JPEG encoder: %.200s\n", message);
  Error(text);
}

void jpeg_message_ignored(j_common_ptr, int) {}

}  // namespace

// Expects rows of exactly 3 * width bytes, without padding; the previous contents of out are
// replaced.
void Encode_JPEG(const unsigned char *rgb, int width, int height, int quality,
                 std::vector<unsigned char> &out) {
  if (width <= 0 || height <= 0) Error("JPEG encoder: a picture without pixels\n");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    Error("JPEG encoder: picture too large for JPEG\n");
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  const Jpeg_Library &lib = Jpeg_Functions();
  // Set before CreateCompress, which can already report errors; std_error fills in every handler,
  // so the overrides follow it.
  cinfo.err = lib.std_error(&jerr);
  jerr.error_exit = jpeg_failed;
  jerr.emit_message = jpeg_message_ignored;
  lib.CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);

  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  lib.mem_dest(&cinfo, &buffer, &size);

  cinfo.image_width = (JDIMENSION)width;
  cinfo.image_height = (JDIMENSION)height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that comes first and the sampling factors after.
  lib.set_defaults(&cinfo);  // JFIF, Y'CbCr, luminance sampled 2x2: 4:2:0
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
  cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  lib.set_quality(&cinfo, quality, TRUE);  // baseline quantisation tables
  lib.start_compress(&cinfo, TRUE);
  const size_t row_bytes = (size_t)3 * (size_t)width;
  // write_scanlines advances next_scanline, which ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + (size_t)cinfo.next_scanline * row_bytes);
    lib.write_scanlines(&cinfo, &row, 1);
  }
  lib.finish_compress(&cinfo);
  // buffer and size are final only after finish_compress.
  out.assign(buffer, buffer + size);
  lib.destroy_compress(&cinfo);
  // mem_dest's malloc'd buffer belongs to the caller; destroy_compress leaves it allocated.
  free(buffer);
}

void store_jpeg(char *outname, unsigned char *src[], int offset, int incr, int height) {
  Check_Output_Geometry(offset, incr, height);
  std::vector<unsigned char> rgb((size_t)3 * (size_t)Store_Geometry.horizontal_size *
                                 (size_t)height);
  Convert_To_RGB(src, offset, incr, height, rgb.data());
  std::vector<unsigned char> file;
  Encode_JPEG(rgb.data(), Store_Geometry.horizontal_size, height, JPEG_QUALITY, file);
  char name[FILENAME_LENGTH];
  Append_Extension(name, FILENAME_LENGTH, outname, ".jpg");
  // The file is created only now, so a failed encode leaves no partial output.
  Write_Output_File(name, file.data(), file.size());
}
