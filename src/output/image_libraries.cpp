// Loading libpng and libjpeg-turbo on first use (see
// image_libraries_internal.h). The file names are the libraries' sonames
// as their headers give them, so that the library loaded is the one the
// program was built against.
#include "output/image_libraries_internal.h"

#include <dlfcn.h>

#include <cstdio>

#include "driver/quorvid.h"
#include "output/store.h"

namespace {

#define NAME_OF(x) #x
#define NUMBER_TEXT(x) NAME_OF(x)

constexpr const char *PNG_SONAME = "libpng" NUMBER_TEXT(PNG_LIBPNG_VER_DLLNUM) ".so." NUMBER_TEXT(PNG_LIBPNG_VER_SONUM);
constexpr const char *JPEG_SONAME = "libjpeg.so." NUMBER_TEXT(JPEG_LIB_VERSION);

[[noreturn]] void cannot_load(const char *encoder, const char *library) {
  const char *why = dlerror();
  char text[400];
  snprintf(text, sizeof text, "%s encoder: cannot load %s (%.200s)\n", encoder, library, why ? why : "no reason given");
  Error(text);
}

// One library, opened by soname: its functions taken by name.
class Opened_Library {
 public:
  Opened_Library(const char *encoder, const char *soname) : encoder_(encoder), soname_(soname) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) cannot_load(encoder_, soname_);
  }
  template <typename F>
  void operator()(const char *symbol, F &f) const {
    void *p = dlsym(handle_, symbol);
    if (!p) cannot_load(encoder_, soname_);
    f = reinterpret_cast<F>(p);
  }

 private:
  const char *encoder_, *soname_;
  void *handle_;
};

Png_Library load_png() {
  const Opened_Library get("PNG", PNG_SONAME);
  Png_Library l;
  get("png_create_write_struct", l.create_write_struct);
  get("png_create_info_struct", l.create_info_struct);
  get("png_set_write_fn", l.set_write_fn);
  get("png_get_io_ptr", l.get_io_ptr);
  get("png_set_compression_level", l.set_compression_level);
  get("png_set_compression_strategy", l.set_compression_strategy);
  get("png_set_filter", l.set_filter);
  get("png_set_IHDR", l.set_IHDR);
  get("png_write_info", l.write_info);
  get("png_write_row", l.write_row);
  get("png_write_end", l.write_end);
  get("png_destroy_write_struct", l.destroy_write_struct);
  return l;
}

Jpeg_Library load_jpeg() {
  const Opened_Library get("JPEG", JPEG_SONAME);
  Jpeg_Library l;
  get("jpeg_std_error", l.std_error);
  get("jpeg_CreateCompress", l.CreateCompress);
  get("jpeg_mem_dest", l.mem_dest);
  get("jpeg_set_defaults", l.set_defaults);
  get("jpeg_set_quality", l.set_quality);
  get("jpeg_start_compress", l.start_compress);
  get("jpeg_write_scanlines", l.write_scanlines);
  get("jpeg_finish_compress", l.finish_compress);
  get("jpeg_destroy_compress", l.destroy_compress);
  return l;
}

}  // namespace

// (each table is made once, by the first caller, and only read after)
const Png_Library &Png_Functions() {
  static const Png_Library library = load_png();
  return library;
}

const Jpeg_Library &Jpeg_Functions() {
  static const Jpeg_Library library = load_jpeg();
  return library;
}

void Load_Output_Library(int type) {
  if (type == 6) Png_Functions();
  if (type == 8) Jpeg_Functions();
}
