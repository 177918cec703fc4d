// Frame output: file naming, frame or field files, planar YUV, SIF, Targa,
// PPM, PNG, YUV4MPEG2 and JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "driver/global.h"

// Output types that write picture files: 0 planar YUV, 1 SIF, 2 Targa,
// 3 PPM, 6 PNG, 7 YUV4MPEG2, 8 JPEG.
inline bool Is_Picture_Output_Type(int type) { return (type >= 0 && type <= 3) || (type >= 6 && type <= 8); }

void Write_Frame(unsigned char *src[], int frame);
void store_one(char *outname, unsigned char *src[], int offset, int incr, int height);
void store_yuv(char *outname, unsigned char *src[], int offset, int incr, int height);
void store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width, int height);
void store_sif(char *outname, unsigned char *src[], int offset, int incr, int height);
void store_ppm_tga(char *outname, unsigned char *src[], int offset, int incr, int height,
                   int tgaflag);
void store_png(char *outname, unsigned char *src[], int offset, int incr, int height);
void store_jpeg(char *outname, unsigned char *src[], int offset, int incr, int height);
// Always the whole frame, both fields interleaved.
void store_y4m(char *outname, unsigned char *src[]);
void putbyte(int c);
void putword(int w);
void conv420to422(const unsigned char *src, unsigned char *dst);
void conv422to444(const unsigned char *src, unsigned char *dst);

extern const int Inverse_Table_6_9[8][4];

// The pixels the PPM writer writes for a picture given as to the writers:
// r, g, b per pixel, rows top to bottom, 3 * horizontal_size * height bytes.
void Convert_To_RGB(unsigned char *src[], int offset, int incr, int height, unsigned char *rgb);

// File-name patterns (-o, -x, -l) are printf formats given an int and,
// optionally, a char. Returns 1 when the pattern is text, "%%", at most one
// integer conversion and after it at most one "%c"; 0 otherwise.
int Check_Filename_Pattern(const char *pattern);

// Formats pattern with (number, field) into a buffer of `size` bytes and
// appends `extension`. Ends the run through Error when the name does not fit.
void Format_Filename(char *buffer, int size, const char *pattern, int number, int field,
                     const char *extension);

// Copies name with extension appended into a buffer of `size` bytes (buffer
// may be name itself). Ends the run through Error when it does not fit.
void Append_Extension(char *buffer, int size, const char *name, const char *extension);

// Length of the file-name buffers.
constexpr int FILENAME_LENGTH = 256;

// The output buffer shared by every writer: creates the file (announcing it
// unless -q), appends bytes through the 4096-byte buffer, flushes and closes.
// Every write and the close are checked as Write_All and Close_Checked do.
void Open_Output_File(const char *name);
// The file-system part of Open_Output_File: creates the file, without the
// announcement.
void Create_Output_File(const char *name);
void Put_Bytes(const unsigned char *bytes, int count);
// Appends `count` bytes of the file `fd` from `offset` on, as Put_Bytes
// would append them (a regular output file receives them straight from the
// kernel, without a copy through this process).
void Put_File_Bytes(int fd, int64_t offset, uint64_t count);

// Writes the file `name` at once, as Create_Output_File, Put_File_Bytes for
// each part of `fd` and Close_Output_File would, without announcing it and
// without ending the run. False when it was not written so (the name is not
// a regular file, or creating, writing or closing it failed): then the file
// is to be written the ordinary way, which reports the failure. `created`
// tells whether the file is new (it did not exist before).
struct File_Part {
  int64_t offset;
  uint64_t count;
};
bool Try_Write_Output_File(const char *name, int fd, const File_Part *parts, size_t count,
                           bool *created);
void Close_Output_File();

// Creates the file name, announcing it unless -q, and writes size bytes to it
// through the output buffer.
void Write_Output_File(const char *name, const unsigned char *data, size_t size);

// Checked output for every writer. Each ends the run through Error with
// "Couldn't write <name>\n" when the system refuses the bytes: Write_All
// when a write fails or cannot write all `count` bytes, Close_Checked when
// the close fails, Close_Checked_Stream when a stdio stream has an error,
// cannot be flushed or cannot be closed.
void Write_All(int fd, const void *bytes, size_t count, const char *name);
void Close_Checked(int fd, const char *name);
void Close_Checked_Stream(std::FILE *file, const char *name);
[[noreturn]] void Write_Failed(const char *name);

// Ends the run through Error when `name` is (by device and inode) one of the
// bitstream files being read: every writer calls this before it creates or
// truncates a file.
void Refuse_Input_File(const char *name);

// Records the file behind `fd` as an input that no output may replace.
void Record_Input_File(int fd);

// Flushes standard output; when that or any earlier write to it failed,
// prints "Couldn't write standard output\n" on standard error and ends
// with status 1. Registered once to run at exit.
void Finish_Standard_Output();

// Ends the run through Error when a picture of `height` luminance rows at
// `offset`, `incr` apart, or the chroma planes for the current chroma_format,
// would lie outside the frame store of the current picture size.
void Check_Output_Geometry(int offset, int incr, int height);
