// Inside the output subsystem: libpng and libjpeg-turbo, the system's
// shared libraries, loaded when the first PNG or JPEG file is encoded, so
// that a run writing other files neither reads them from storage nor
// relocates them. A library that cannot be loaded ends the run with
// "PNG encoder: ..." or "JPEG encoder: ...".
#pragma once

#include <png.h>

#include <cstdio>

#include <jpeglib.h>

// The libpng functions the PNG writer calls.
struct Png_Library {
  decltype(&png_create_write_struct) create_write_struct;
  decltype(&png_create_info_struct) create_info_struct;
  decltype(&png_set_write_fn) set_write_fn;
  decltype(&png_get_io_ptr) get_io_ptr;
  decltype(&png_set_compression_level) set_compression_level;
  decltype(&png_set_compression_strategy) set_compression_strategy;
  decltype(&png_set_filter) set_filter;
  decltype(&png_set_IHDR) set_IHDR;
  decltype(&png_write_info) write_info;
  decltype(&png_write_row) write_row;
  decltype(&png_write_end) write_end;
  decltype(&png_destroy_write_struct) destroy_write_struct;
};

// The libjpeg functions the JPEG writer calls (CreateCompress is what the
// jpeg_create_compress macro calls).
struct Jpeg_Library {
  decltype(&jpeg_std_error) std_error;
  decltype(&jpeg_CreateCompress) CreateCompress;
  decltype(&jpeg_mem_dest) mem_dest;
  decltype(&jpeg_set_defaults) set_defaults;
  decltype(&jpeg_set_quality) set_quality;
  decltype(&jpeg_start_compress) start_compress;
  decltype(&jpeg_write_scanlines) write_scanlines;
  decltype(&jpeg_finish_compress) finish_compress;
  decltype(&jpeg_destroy_compress) destroy_compress;
};

// The library, loaded at the first call (later calls return the same table).
const Png_Library &Png_Functions();
const Jpeg_Library &Jpeg_Functions();
