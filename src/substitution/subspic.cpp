// Picture substitution (-x): before a picture is decoded, the reference frame
// it predicts from can be replaced by a picture read from files, either one
// set of .Y/.U/.V files per picture or one concatenated file (-g).
#include "substitution/subspic_internal.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/quorvid.h"
#include "output/store.h"

#ifndef O_BINARY
// Replaces reference pictures with ones read from files. Substitute_Frame_Buffer works out which
// frame buffer to replace and the number of the picture to load, using what it remembered in
// substitution about the pictures before. Read_Frame loads that picture into substitute_frame,
// through Read_Components or Extract_Components, and Copy_Frame moves all of it or one field into
// the target. The calls must follow decoding order, one for each picture or field, because each
// call updates the remembered state at its end.
#define O_BINARY 0
#endif

namespace {

// Reads up to count bytes; the count read, or -1 when nothing could be read
// because of an error.
long long read_fully(int fd, unsigned char *buffer, size_t count) {
  // read may deliver fewer bytes than asked for, so the loop goes on until count is reached or the
  // file ends. An error after some bytes returns those bytes instead of -1.
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd, buffer + done, count - done);
    if (n < 0) return done ? (long long)done : -1;
    if (n == 0) break;
    done += (size_t)n;
  }
  return (long long)done;
}

// Reads one plane of a concatenated file, reporting a short read.
void extract_plane(FILE *file, const char *filename, unsigned char *plane, int width, int height) {
  const size_t expected = (size_t)width * (size_t)height;
  const size_t got = fread(plane, 1, expected, file);
  if (got != expected)
    printf("was able to read only %lld bytes of %lld of file %s\n", (long long)got,
           (long long)expected, filename);
}

}  // namespace

void Reset_Substitution_State() {
  substitution = Substitution_State{};
}

void Substitute_Frame_Buffer(int bitstream_framenum, int sequence_framenum) {
  Substitution_State &seen = substitution;
  const bool first_of_pair = picture_structure == PS_FRAME || Second_Field == 0;
  // The first picture of a sequence has no earlier picture to replace, but its second field can
  // predict from the first.
  if (sequence_framenum != 0 || Second_Field) {
    if (first_of_pair) {
      if (picture_coding_type == PCT_P) {
        Read_Frame(Substitute_Picture_Filename, forward_reference_frame, bitstream_framenum - 1);
      } else if (picture_coding_type == PCT_B && seen.bgate != 1) {
        // Only the first B picture of a run gets here, as bgate is then still 0; the following
        // ones keep the frame already substituted. With bitstream_framenum 2, previous temporal
        // reference 3 and current 1, picture 3 is loaded.
        Read_Frame(Substitute_Picture_Filename, backward_reference_frame,
                   bitstream_framenum + seen.previous_temporal_reference - temporal_reference - 1);
      }
    } else if (picture_coding_type == PCT_P) {
      const int number =
          seen.previous_picture_coding_type == PCT_I
              ? bitstream_framenum
              : bitstream_framenum + temporal_reference - seen.previous_anchor_temporal_reference - 1;
      Read_Frame(Substitute_Picture_Filename, current_frame, number);
    }
  }

  seen.bgate = picture_coding_type == PCT_B ? 1 : 0;
  if (first_of_pair) seen.previous_temporal_reference = temporal_reference;
  // Updated only once a frame is complete. Otherwise the first field of a P frame would overwrite
  // the anchor value that the second field needs for its number.
  if (picture_coding_type != PCT_B && (picture_structure == PS_FRAME || Second_Field == 1))
    seen.previous_anchor_temporal_reference = temporal_reference;
  seen.previous_picture_coding_type = picture_coding_type;
}

void Read_Frame(const char *filename, unsigned char *frame_buffer[], int framenum) {
  if (framenum < 0) printf("ERROR: framenum (%d) is less than zero\n", framenum);

  bool stores = true;
  for (int cc = 0; cc < 3; cc++)
    if (!substitute_frame[cc] || !frame_buffer[cc]) stores = false;

  // A missing plane on either side counts as a failure, and a failure leaves frame_buffer
  // unchanged.
  const int result = !stores ? -1
                     : Big_Picture_Flag
                         ? Extract_Components(filename, substitute_frame, framenum)
                         : Read_Components(filename, substitute_frame, framenum);
  if (result) {
    printf("was unable to substitute frame\n");
    return;
  }

  // The second field of a P frame takes only its own field.
  int field_mode = 0, parity = 0;
  if (Second_Field && picture_coding_type == PCT_P) {
    field_mode = picture_structure != PS_FRAME;
    parity = picture_structure == PS_TOP_FIELD;
  }

  Copy_Frame(substitute_frame[0], frame_buffer[0], Store_Geometry.Coded_Picture_Width,
             Store_Geometry.Coded_Picture_Height, parity, field_mode);
  Copy_Frame(substitute_frame[1], frame_buffer[1], Store_Geometry.Chroma_Width, Store_Geometry.Chroma_Height,
             parity, field_mode);
  Copy_Frame(substitute_frame[2], frame_buffer[2], Store_Geometry.Chroma_Width, Store_Geometry.Chroma_Height,
             parity, field_mode);

  if (Verbose_Flag > 0) {
    const char *label = !field_mode ? "frame" : (parity ? "top field" : "bottom field");
    printf("substituted %s %d\n", label, framenum);
  }
}

int Read_Components(const char *filename, unsigned char *frame[3], int framenum) {
  char name[FILENAME_LENGTH];
  int err = 0;
  Format_Filename(name, FILENAME_LENGTH, filename, framenum, 'f', ".Y");
  err +=
      Read_Component(name, frame[0], Store_Geometry.Coded_Picture_Width, Store_Geometry.Coded_Picture_Height);
  Format_Filename(name, FILENAME_LENGTH, filename, framenum, 'f', ".U");
  err += Read_Component(name, frame[1], Store_Geometry.Chroma_Width, Store_Geometry.Chroma_Height);
  Format_Filename(name, FILENAME_LENGTH, filename, framenum, 'f', ".V");
  err += Read_Component(name, frame[2], Store_Geometry.Chroma_Width, Store_Geometry.Chroma_Height);
  return err;
}

int Read_Component(const char *filename, unsigned char *frame, int width, int height) {
  const size_t size = (width > 0 && height > 0) ? (size_t)width * (size_t)height : 0;
  // Stays -1 when the file cannot be opened, so the message then reports -1 bytes.
  long long got = -1;
  const int fd = open(filename, O_RDONLY | O_BINARY);
  if (fd != -1) {
    got = read_fully(fd, frame, size);
    close(fd);
  }
  if (got != (long long)size)
    printf("was able to read only %lld bytes of %lld of file %s\n", got, (long long)size,
           filename);
  return 0;
}

int Extract_Components(const char *filename, unsigned char *frame[3], int framenum) {
  FILE *file = fopen(filename, "rb");
  if (!file) return -1;

  const long long luma = (long long)Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height;
  long long size;
  // Bytes per picture in the concatenated file. At 176 by 144, format 1 gives 25344 * 3 / 2 =
  // 38016, so picture 2 starts at byte 76032.
  switch (chroma_format) {
    case 3:
      size = luma * 3;
      break;
    case 2:
      size = luma * 2;
      break;
    case 1:
      size = (luma * 3) >> 1;
      break;
    default:
      printf("ERROR: chroma_format (%d) not recognized\n", chroma_format);
      size = luma;
      break;
  }

  // A picture before the start of the file cannot be read.
  const long long position = (long long)framenum * size;
  // Seeking past the end of the file succeeds; such a picture shows up as short reads in
  // extract_plane.
  if (position < 0 || fseeko(file, (off_t)position, SEEK_SET) != 0) {
    fclose(file);
    return -1;
  }
  // The planes are read one after another from the current file position, so the order Y, U, V
  // must be kept.
  extract_plane(file, filename, frame[0], Store_Geometry.Coded_Picture_Width,
                Store_Geometry.Coded_Picture_Height);
  extract_plane(file, filename, frame[1], Store_Geometry.Chroma_Width, Store_Geometry.Chroma_Height);
  extract_plane(file, filename, frame[2], Store_Geometry.Chroma_Width, Store_Geometry.Chroma_Height);
  fclose(file);
  return 0;
}

void Copy_Frame(const unsigned char *src, unsigned char *dst, int width, int height, int parity,
                int field_mode) {
  if (width <= 0 || height <= 0) return;
  if (!field_mode) {
    std::memcpy(dst, src, (size_t)width * (size_t)height);
    return;
  }
  // Field copy: every other row, from the substitute picture's field of the
  // same parity. For a bottom field dst already points at the frame's second
  // row, so the last row copied must stay inside the plane.
  const int first = parity ? 0 : 1;
  src += (size_t)first * width;
  // j + first is the source row. With height 5 and the bottom field, rows 1 and 3 are copied and
  // the loop stops before row 5.
  for (int j = 0; j + first < height; j += 2) {
    std::memcpy(dst, src, (size_t)width);
    src += 2 * (size_t)width;
    dst += 2 * (size_t)width;
  }
}
