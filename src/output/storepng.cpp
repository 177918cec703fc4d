// PNG output: the pixels of the PPM writer, compressed with libpng into
// memory and then written as one file.
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "driver/quorvid.h"
#include "output/encode_internal.h"
#include "output/image_libraries_internal.h"
#include "output/store_internal.h"

namespace {

[[noreturn]] void png_failed(png_structp, png_const_charp message) {
  char text[256];
  snprintf(text, sizeof text, "PNG encoder: %.200s\n", message);
  Error(text);
}

void png_warning_ignored(png_structp, png_const_charp) {}

void append_bytes(png_structp png, png_bytep data, size_t length) {
  auto *out = static_cast<std::vector<unsigned char> *>(Png_Functions().get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

}  // namespace

PNG_Settings PNG_Output_Settings() {
  // Chosen with bench/png_bench on busy and simple 720x576 and 1920x1080
  // frames: the Up filter with zlib's run-length strategy writes files within
  // 1-5 % of libpng's default (level 6, adaptive filters) in a fifth to a
  // seventh of its time, and smaller than level 1 with any filter under the
  // default strategy at the same speed. Under Z_RLE the level hardly matters.
  return PNG_Settings{1, PNG_FILTER_UP, Z_RLE};
}

void Encode_PNG(const unsigned char *rgb, int width, int height, const PNG_Settings &settings,
                std::vector<unsigned char> &out) {
  if (width <= 0 || height <= 0) Error("PNG encoder: a picture without pixels\n");
  const Png_Library &lib = Png_Functions();
  png_structp png =
      lib.create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warning_ignored);
  if (!png) Error("PNG encoder: out of memory\n");
  png_infop info = lib.create_info_struct(png);
  if (!info) Error("PNG encoder: out of memory\n");
  lib.set_write_fn(png, &out, append_bytes, no_flush);
  lib.set_compression_level(png, settings.level);
  lib.set_compression_strategy(png, settings.strategy);
  lib.set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  lib.set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  lib.write_info(png, info);
  const size_t row_bytes = (size_t)3 * (size_t)width;
  for (int i = 0; i < height; i++)
    lib.write_row(png, const_cast<png_bytep>(rgb + (size_t)i * row_bytes));
  lib.write_end(png, nullptr);
  lib.destroy_write_struct(&png, &info);
}

void store_png(char *outname, unsigned char *src[], int offset, int incr, int height) {
  Check_Output_Geometry(offset, incr, height);
  std::vector<unsigned char> rgb((size_t)3 * (size_t)Store_Geometry.horizontal_size *
                                 (size_t)height);
  Convert_To_RGB(src, offset, incr, height, rgb.data());
  std::vector<unsigned char> file;
  file.reserve(rgb.size() / 2 + 1024);
  Encode_PNG(rgb.data(), Store_Geometry.horizontal_size, height, PNG_Output_Settings(), file);
  char name[FILENAME_LENGTH];
  Append_Extension(name, FILENAME_LENGTH, outname, ".png");
  Write_Output_File(name, file.data(), file.size());
}
