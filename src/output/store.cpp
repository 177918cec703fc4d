// Frame writer: frame or field files, the buffered byte writer, planar YUV
// and SIF output, and the vertical 4:2:0 -> 4:2:2 chroma interpolation.
#include "output/store.h"
#include "output/store_internal.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/quorvid.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

static_assert(sizeof output_buffer.name == FILENAME_LENGTH);

inline void flush_full_buffer() {
  if (output_sink)
    output_sink->write(output_buffer.bytes, OUTPUT_BUFFER_SIZE);
  else
    Write_All(output_buffer.fd, output_buffer.bytes, OUTPUT_BUFFER_SIZE, output_buffer.name);
  output_buffer.next = output_buffer.bytes;
}

// One output row of a 6-tap vertical filter: d[x] = sat((sum c_k r_k[x] + 128) >> 8).
inline void filter_rows(const short (&c)[6], const unsigned char *r0, const unsigned char *r1,
                        const unsigned char *r2, const unsigned char *r3, const unsigned char *r4,
                        const unsigned char *r5, unsigned char *d, int w) {
  const unsigned char *const rows[6] = {r0, r1, r2, r3, r4, r5};
  Kernels.chroma_filter_rows(rows, c, d, w);
}

// The 4:2:0 to 4:2:2 filters: progressive frames, and for interlaced ones
// the rows next to and between the field's rows.
constexpr short PROGRESSIVE_TAPS[6] = {3, -16, 67, 227, -32, 7};
constexpr short FIELD_NEAR_TAPS[6] = {1, -7, 30, 248, -21, 5};
constexpr short FIELD_FAR_TAPS[6] = {7, -35, 194, 110, -24, 4};

inline int clamp_index(int k, int lo, int hi) { return k < lo ? lo : (k > hi ? hi : k); }

bool plane_region_fits(int64_t plane_size, int64_t offset, int64_t incr, int64_t rows,
                       int64_t row_bytes) {
  if (rows <= 0 || row_bytes <= 0) return true;
  if (offset < 0 || incr < 0) return false;
  return offset + (rows - 1) * incr + row_bytes <= plane_size;
}

[[noreturn]] void geometry_error() { Error("invalid picture geometry for output\n"); }

}  // namespace

void putbyte(int c) {
  *output_buffer.next++ = (unsigned char)c;
  if (output_buffer.next == output_buffer.bytes + OUTPUT_BUFFER_SIZE) flush_full_buffer();
}

void putword(int w) {
  putbyte(w);
  putbyte(w >> 8);
}

void Put_Bytes(const unsigned char *bytes, int count) {
  // Whole buffers' worth with the buffer empty go out at once.
  if (output_buffer.next == output_buffer.bytes && count >= OUTPUT_BUFFER_SIZE) {
    const int n = count - count % OUTPUT_BUFFER_SIZE;
    if (output_sink)
      output_sink->write(bytes, (size_t)n);
    else
      Write_All(output_buffer.fd, bytes, (size_t)n, output_buffer.name);
    bytes += n;
    count -= n;
  }
  while (count > 0) {
    const int room = (int)(output_buffer.bytes + OUTPUT_BUFFER_SIZE - output_buffer.next);
    const int n = count < room ? count : room;
    std::memcpy(output_buffer.next, bytes, (size_t)n);
    output_buffer.next += n;
    bytes += n;
    count -= n;
    if (output_buffer.next == output_buffer.bytes + OUTPUT_BUFFER_SIZE) flush_full_buffer();
  }
}

void Write_Failed(const char *name) {
  // Names are shorter than FILENAME_LENGTH: the whole message fits here,
  // where Error_Text would cut the longest ones short.
  char text[FILENAME_LENGTH + 32];
  snprintf(text, sizeof text, "Couldn't write %s\n", name);
  Error(text);
}

namespace {

// Moves `count` bytes of `from` at `offset` to the regular file `to` in the
// kernel. 1 when done, 0 when the file system cannot (nothing moved), -1 on a
// failed write.
int send_bytes(int to, int from, int64_t offset, uint64_t count) {
  off_t at = (off_t)offset;
  bool moved = false;
  while (count > 0) {
    const ssize_t n = sendfile(to, from, &at, (size_t)std::min<uint64_t>(count, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !moved && (errno == EINVAL || errno == ENOSYS)) return 0;
    // As with write: a short transfer is followed by one more, which
    // reports why the rest does not fit or moves it.
    if (n <= 0) return -1;
    moved = true;
    count -= (uint64_t)n;
  }
  return 1;
}

bool is_regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void Put_File_Bytes(int fd, int64_t offset, uint64_t count) {
  if (!output_sink && is_regular(output_buffer.fd)) {
    if (output_buffer.next != output_buffer.bytes) Write_All(output_buffer.fd, output_buffer.bytes, (size_t)(output_buffer.next - output_buffer.bytes), output_buffer.name);
    output_buffer.next = output_buffer.bytes;
    const int sent = send_bytes(output_buffer.fd, fd, offset, count);
    if (sent < 0) Write_Failed(output_buffer.name);
    // (a file system that cannot take them so gets them written below)
    if (sent > 0) return;
  }
  // Devices, pipes and sinks take the bytes as written by the process.
  unsigned char chunk[1 << 16];
  while (count > 0) {
    const size_t want = (size_t)std::min<uint64_t>(count, sizeof chunk);
    const ssize_t n = pread(fd, chunk, want, (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Write_Failed(output_buffer.name);
    Put_Bytes(chunk, (int)n);
    offset += n;
    count -= (uint64_t)n;
  }
}

namespace {

bool send_parts(int out, int fd, const File_Part *parts, size_t count) {
  bool written = is_regular(out);
  for (size_t i = 0; i < count && written; i++) written = send_bytes(out, fd, parts[i].offset, parts[i].count) > 0;
  return written;
}

}  // namespace

bool Try_Write_Output_File(const char *name, int fd, const File_Part *parts, size_t count,
                           bool *created, bool replace) {
  struct stat st;
  const bool existed = lstat(name, &st) == 0;
  *created = false;
  if (existed && (!S_ISREG(st.st_mode) || !replace)) return false;
  const int out = open(name, O_WRONLY | O_CREAT | (existed ? O_TRUNC : O_EXCL) | O_BINARY, 0666);
  if (out == -1) return false;
  *created = !existed;
  bool written = send_parts(out, fd, parts, count);
  if (close(out) != 0 && errno != EINTR) written = false;
  return written;
}

int Write_Unnamed_Output_File(const char *name, int fd, const File_Part *parts, size_t count) {
  const char *slash = std::strrchr(name, '/');
  char folder[FILENAME_LENGTH] = ".";
  if (slash) {
    const size_t length = slash == name ? 1 : (size_t)(slash - name);
    if (length >= sizeof folder) return -1;
    std::memcpy(folder, name, length);
    folder[length] = '\0';
  }
  // (read and write: a worker may read back what it wrote)
  const int out = open(folder, O_TMPFILE | O_RDWR | O_BINARY, 0666);
  if (out == -1) return -1;
  if (!send_parts(out, fd, parts, count)) {
    close(out);
    return -1;
  }
  return out;
}

bool Name_Output_File(int out, const char *name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", out);
  // (linkat refuses a name that exists, whatever it is)
  const bool named = linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
  if (close(out) != 0 && errno != EINTR && named) {
    unlink(name);
    return false;
  }
  return named;
}

void Write_All(int fd, const void *bytes, size_t count, const char *name) {
  const unsigned char *p = (const unsigned char *)bytes;
  while (count > 0) {
    const ssize_t n = write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    // A short write is followed by one more attempt, which reports why the
    // rest does not fit (full disk, file-size limit) or writes it.
    if (n <= 0) Write_Failed(name);
    p += n;
    count -= (size_t)n;
  }
}

void Close_Checked(int fd, const char *name) {
  if (close(fd) != 0 && errno != EINTR) Write_Failed(name);
}

void Close_Checked_Stream(std::FILE *file, const char *name) {
  const bool failed = fflush(file) != 0 || ferror(file);
  if (fclose(file) != 0 || failed) Write_Failed(name);
}

void Record_Input_File(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return;
  if (Input_File_Count >= (int)(sizeof Input_Files / sizeof Input_Files[0])) return;
  Input_Files[Input_File_Count++] = File_Identity{(unsigned long long)st.st_dev,
                                                  (unsigned long long)st.st_ino};
}

[[noreturn]] static void refuse_as_input(const char *name) {
  char text[FILENAME_LENGTH + 64];
  snprintf(text, sizeof text, "Couldn't create %s: it is an input file\n", name);
  Error(text);
}

static const char *const plane_extensions[3] = {".Y", ".U", ".V"};

// Base name: what follows the last '/'.
static const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// 1 when the per-picture input pattern, for some frame number and one of the
// field letters, names the existing file `name` (status `st`). The number of
// such a name is written in it, so the candidates are the numbers read off
// the name at every position, in each base a pattern may use, with either
// sign; a candidate is the file when its name is the same, or when it has
// the same base name and is the same file.
static int names_picture_input(const char *name, const struct stat &st, const char *pattern,
                               const char *fields) {
  const size_t length = std::strlen(name);
  const char *const name_base = base_name(name);
  for (size_t i = 0; i < length; i++) {
    for (int radix : {10, 8, 16}) {
      if (!std::isxdigit((unsigned char)name[i])) continue;
      errno = 0;
      char *end = nullptr;
      const unsigned long long value = std::strtoull(name + i, &end, radix);
      if (end == name + i || errno != 0 || value > (unsigned long long)INT32_MAX) continue;
      for (int sign : {1, -1}) {
        const int number = sign * (int)value;
        for (const char *field = fields; *field; field++) {
          for (const char *extension : plane_extensions) {
            char candidate[FILENAME_LENGTH];
            const int n = snprintf(candidate, sizeof candidate, pattern, number, *field);
            if (n < 0 || (size_t)n + std::strlen(extension) >= sizeof candidate) continue;
            std::strcat(candidate, extension);
            if (std::strcmp(candidate, name) == 0) return 1;
            if (std::strcmp(base_name(candidate), name_base) != 0) continue;
            struct stat other;
            if (stat(candidate, &other) == 0 && other.st_dev == st.st_dev &&
                other.st_ino == st.st_ino)
              return 1;
          }
        }
      }
    }
  }
  return 0;
}

void Refuse_Input_File(const char *name) {
  struct stat st;
  if (stat(name, &st) != 0) return;  // not there yet: cannot be an input
  for (int i = 0; i < Input_File_Count; i++) {
    if (Input_Files[i].device == (unsigned long long)st.st_dev &&
        Input_Files[i].inode == (unsigned long long)st.st_ino)
      refuse_as_input(name);
  }
  // Pictures read frame by frame: substitutes, and the spatial lower layer.
  if (Ersatz_Flag && !Big_Picture_Flag &&
      names_picture_input(name, st, Substitute_Picture_Filename, "f"))
    refuse_as_input(name);
  if (base.scalable_mode == SCALE_SPATIAL &&
      names_picture_input(name, st, Lower_Layer_Picture_Filename, "fab"))
    refuse_as_input(name);
}

void Finish_Standard_Output() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return;
  fputs("Couldn't write standard output\n", stderr);
  _exit(1);
}

void Open_Output_File(const char *name) {
  Refuse_Input_File(name);
  if (!Quiet_Flag) fprintf(stderr, "saving %s\n", name);
  if (output_sink) {
    output_sink->open(name);
    output_buffer.next = output_buffer.bytes;
    return;
  }
  Create_Output_File(name);
}

void Create_Output_File(const char *name) {
  output_buffer.fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0666);
  if (output_buffer.fd == -1) {
    char text[FILENAME_LENGTH + 32];
    snprintf(text, sizeof text, "Couldn't create %s\n", name);
    Error(text);
  }
  snprintf(output_buffer.name, sizeof output_buffer.name, "%s", name);
  output_buffer.next = output_buffer.bytes;
}

void Close_Output_File() {
  if (output_sink) {
    if (output_buffer.next != output_buffer.bytes) output_sink->write(output_buffer.bytes, (size_t)(output_buffer.next - output_buffer.bytes));
    output_sink->close();
    output_buffer.next = output_buffer.bytes;
    return;
  }
  if (output_buffer.next != output_buffer.bytes) Write_All(output_buffer.fd, output_buffer.bytes, (size_t)(output_buffer.next - output_buffer.bytes), output_buffer.name);
  const int fd = output_buffer.fd;
  output_buffer.fd = -1;
  output_buffer.next = output_buffer.bytes;
  Close_Checked(fd, output_buffer.name);
}

void Write_Output_File(const char *name, const unsigned char *data, size_t size) {
  Open_Output_File(name);
  while (size > 0) {
    const int n = size < (size_t)(1 << 30) ? (int)size : (1 << 30);
    Put_Bytes(data, n);
    data += n;
    size -= (size_t)n;
  }
  Close_Output_File();
}

void Allocate_Chroma_Work_Planes(Chroma_Work_Planes &p, int width, int height, size_t size) {
  if (p.u && p.width == width && p.height == height) return;
  free(p.u);
  free(p.v);
  p.u = p.v = nullptr;
  p.u = (unsigned char *)Allocate_Plane_Memory(size);
  if (!p.u) Error("malloc failed");
  p.v = (unsigned char *)Allocate_Plane_Memory(size);
  if (!p.v) Error("malloc failed");
  p.width = width;
  p.height = height;
}

void Check_Output_Geometry(int offset, int incr, int height) {
  if (Store_Geometry.chroma_format < 1 || Store_Geometry.chroma_format > 3) geometry_error();
  if (Store_Geometry.Coded_Picture_Width <= 0 || Store_Geometry.Coded_Picture_Height <= 0 ||
      (Store_Geometry.Coded_Picture_Width & 1) || (Store_Geometry.Coded_Picture_Height & 3))
    geometry_error();
  const int expected_chroma_width = Store_Geometry.chroma_format == 3
                                        ? Store_Geometry.Coded_Picture_Width
                                        : (Store_Geometry.Coded_Picture_Width >> 1);
  const int expected_chroma_height = Store_Geometry.chroma_format == 1
                                         ? (Store_Geometry.Coded_Picture_Height >> 1)
                                         : Store_Geometry.Coded_Picture_Height;
  if (Store_Geometry.Chroma_Width != expected_chroma_width ||
      Store_Geometry.Chroma_Height != expected_chroma_height)
    geometry_error();
  if (Store_Geometry.horizontal_size < 0 ||
      Store_Geometry.horizontal_size > Store_Geometry.Coded_Picture_Width || height < 0)
    geometry_error();
  // Every luminance row read lies inside the plane; the chroma rows follow
  // from the same geometry at the chroma sampling.
  const int64_t luma_size = (int64_t)Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height;
  if (!plane_region_fits(luma_size, offset, incr, height, Store_Geometry.Coded_Picture_Width))
    geometry_error();
  if (Store_Geometry.chroma_format != 3) {
    if ((offset & 1) || (incr & 1)) geometry_error();
    const int64_t chroma_size = (int64_t)Store_Geometry.Chroma_Width * Store_Geometry.Chroma_Height;
    const int rows = Store_Geometry.chroma_format == 1 ? (height >> 1) : height;
    if (!plane_region_fits(chroma_size, offset >> 1, incr >> 1, rows, Store_Geometry.Chroma_Width))
      geometry_error();
  }
}

void Write_Frame(unsigned char *src[], int frame, const Frame_Coding &coding) {
  output_frame = coding;
  if (!Is_Picture_Output_Type(Output_Type)) return;  // no picture files for this type
  char outname[FILENAME_LENGTH];
  if (Output_Type == 7) {
    // YUV4MPEG2 carries the field order in its header: always whole frames.
    Format_Filename(outname, FILENAME_LENGTH, Output_Picture_Filename, frame, 'f', "");
    store_y4m(outname, src);
    return;
  }
  bool whole_frame = coding.progressive_sequence || coding.progressive_frame || Frame_Store_Flag;
  char bottom[FILENAME_LENGTH];
  if (!whole_frame) {
    Format_Filename(outname, FILENAME_LENGTH, Output_Picture_Filename, frame, 'a', "");
    Format_Filename(bottom, FILENAME_LENGTH, Output_Picture_Filename, frame, 'b', "");
    // A pattern without %c names both fields alike: the second would replace
    // the first, so the frame is written whole instead.
    whole_frame = std::strcmp(outname, bottom) == 0;
  }
  if (whole_frame) {
    Format_Filename(outname, FILENAME_LENGTH, Output_Picture_Filename, frame, 'f', "");
    store_one(outname, src, 0, Store_Geometry.Coded_Picture_Width, Store_Geometry.vertical_size);
  } else {
    store_one(outname, src, 0, Store_Geometry.Coded_Picture_Width << 1, Store_Geometry.vertical_size >> 1);
    store_one(bottom, src, Store_Geometry.Coded_Picture_Width, Store_Geometry.Coded_Picture_Width << 1,
              Store_Geometry.vertical_size >> 1);
  }
}

void store_one(char *outname, unsigned char *src[], int offset, int incr, int height) {
  switch (Output_Type) {
    case 0:
      store_yuv(outname, src, offset, incr, height);
      break;
    case 1:
      store_sif(outname, src, offset, incr, height);
      break;
    case 2:
      store_ppm_tga(outname, src, offset, incr, height, 1);
      break;
    case 3:
      store_ppm_tga(outname, src, offset, incr, height, 0);
      break;
    case 6:
      store_png(outname, src, offset, incr, height);
      break;
    case 8:
      store_jpeg(outname, src, offset, incr, height);
      break;
    default:
      break;
  }
}

void store_yuv(char *outname, unsigned char *src[], int offset, int incr, int height) {
  Check_Output_Geometry(offset, incr, height);
  char name[FILENAME_LENGTH];
  int width = Store_Geometry.horizontal_size;

  Append_Extension(name, FILENAME_LENGTH, outname, ".Y");
  store_yuv1(name, src[0], offset, incr, width, height);

  if (Store_Geometry.chroma_format != 3) {
    offset >>= 1;
    incr >>= 1;
    width >>= 1;
  }
  if (Store_Geometry.chroma_format == 1) height >>= 1;

  Append_Extension(name, FILENAME_LENGTH, outname, ".U");
  store_yuv1(name, src[1], offset, incr, width, height);
  Append_Extension(name, FILENAME_LENGTH, outname, ".V");
  store_yuv1(name, src[2], offset, incr, width, height);
}

void store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width,
                int height) {
  Open_Output_File(name);
  const unsigned char *row = src + offset;
  for (int i = 0; i < height; i++, row += incr) Put_Bytes(row, width);
  Close_Output_File();
}

void store_sif(char *outname, unsigned char *src[], int offset, int incr, int height) {
  Check_Output_Geometry(offset, incr, height);
  if (Store_Geometry.chroma_format == 3) Error("4:4:4 not supported for SIF format");

  const unsigned char *uplane, *vplane;
  if (Store_Geometry.chroma_format == 2) {
    uplane = src[1];
    vplane = src[2];
  } else {
    // Work planes follow the picture size of the current sequence.
    Chroma_Work_Planes &p = sif_chroma_422;
    Allocate_Chroma_Work_Planes(
        p, Store_Geometry.Coded_Picture_Width, Store_Geometry.Coded_Picture_Height,
        (size_t)(Store_Geometry.Coded_Picture_Width >> 1) * (size_t)Store_Geometry.Coded_Picture_Height);
    conv420to422(src[1], p.u, output_frame.progressive_frame);
    conv420to422(src[2], p.v, output_frame.progressive_frame);
    uplane = p.u;
    vplane = p.v;
  }

  char name[FILENAME_LENGTH];
  Append_Extension(name, FILENAME_LENGTH, outname, ".SIF");
  Open_Output_File(name);

  // A row is a whole number of 4-byte groups and the buffer holds 1024 of
  // them, so a group never straddles a buffer flush.
  const int groups = (Store_Geometry.horizontal_size + 1) >> 1;
  for (int i = 0; i < height; i++) {
    const unsigned char *py = src[0] + offset + (size_t)i * incr;
    const unsigned char *pu = uplane + (offset >> 1) + (size_t)i * (incr >> 1);
    const unsigned char *pv = vplane + (offset >> 1) + (size_t)i * (incr >> 1);
    int left = groups;
    while (left > 0) {
      const int room = (int)(output_buffer.bytes + OUTPUT_BUFFER_SIZE - output_buffer.next) >> 2;
      const int n = left < room ? left : room;
      unsigned char *o = output_buffer.next;
      for (int k = 0; k < n; k++) {
        o[0] = pu[k];
        o[1] = py[2 * k];
        o[2] = pv[k];
        o[3] = py[2 * k + 1];
        o += 4;
      }
      output_buffer.next = o;
      py += 2 * n;
      pu += n;
      pv += n;
      left -= n;
      if (output_buffer.next == output_buffer.bytes + OUTPUT_BUFFER_SIZE) flush_full_buffer();
    }
  }
  Close_Output_File();
}

void conv420to422_row(const unsigned char *src, int r, unsigned char *d, int progressive) {
  const int w = Store_Geometry.Coded_Picture_Width >> 1;
  const int h = Store_Geometry.Coded_Picture_Height >> 1;
  if (w <= 0 || h <= 0) return;
  auto row = [&](int k) { return src + (size_t)k * w; };
  if (progressive) {
    const int j = r >> 1;
    auto s = [&](int k) { return row(clamp_index(k, 0, h - 1)); };
    if (!(r & 1))
      filter_rows(PROGRESSIVE_TAPS, s(j - 3), s(j - 2), s(j - 1), s(j), s(j + 1), s(j + 2), d, w);
    else
      filter_rows(PROGRESSIVE_TAPS, s(j + 3), s(j + 2), s(j + 1), s(j), s(j - 1), s(j - 2), d, w);
    return;
  }
  // Each field is interpolated from its own rows: top-field rows are the
  // even input rows, bottom-field rows the odd ones. Output rows come in
  // fours from input rows j, j + 1 (j even).
  const int j = 2 * (r >> 2);
  if (j + 1 >= h) return;
  auto t = [&](int k) { return row(clamp_index(k, 0, h - 2)); };
  auto b = [&](int k) { return row(clamp_index(k, 1, h - 1)); };
  switch (r & 3) {
    case 0:
      filter_rows(FIELD_NEAR_TAPS, t(j - 6), t(j - 4), t(j - 2), t(j), t(j + 2), t(j + 4), d, w);
      break;
    case 2:
      filter_rows(FIELD_FAR_TAPS, t(j - 4), t(j - 2), t(j), t(j + 2), t(j + 4), t(j + 6), d, w);
      break;
    case 1:
      filter_rows(FIELD_FAR_TAPS, b(j + 5), b(j + 3), b(j + 1), b(j - 1), b(j - 3), b(j - 5), d, w);
      break;
    default:
      filter_rows(FIELD_NEAR_TAPS, b(j + 7), b(j + 5), b(j + 3), b(j + 1), b(j - 1), b(j - 3), d, w);
      break;
  }
}

void conv420to422(const unsigned char *src, unsigned char *dst, int progressive) {
  const int w = Store_Geometry.Coded_Picture_Width >> 1;
  const int h = Store_Geometry.Coded_Picture_Height >> 1;
  if (w <= 0 || h <= 0) return;
  for (int r = 0; r < 2 * h; r++) conv420to422_row(src, r, dst + (size_t)r * w, progressive);
}
