// Inside the frame output: the writers of each format, the shared output
// buffer and checks, the chroma conversions, and the entry points the tests
// call directly.
#pragma once

#include <cstddef>
#include <cstdio>

#include "output/store.h"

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
// Vertical 4:2:0 -> 4:2:2 interpolation of a chroma plane, of a progressive
// frame or of each field of an interlaced one.
void conv420to422(const unsigned char *src, unsigned char *dst, int progressive);
// Row r of the plane conv420to422 makes, alone (w bytes at d).
void conv420to422_row(const unsigned char *src, int r, unsigned char *d, int progressive);
void conv422to444(const unsigned char *src, unsigned char *dst);
// One row of conv422to444: w = Coded_Picture_Width / 2 samples at s into
// 2w at d; pad holds w + 6 bytes of work space.
void conv422to444_row(const unsigned char *s, unsigned char *d, unsigned char *pad);

extern const int Inverse_Table_6_9[8][4];

// The pixels the PPM writer writes for a picture given as to the writers:
// r, g, b per pixel, rows top to bottom, 3 * horizontal_size * height bytes.
void Convert_To_RGB(unsigned char *src[], int offset, int incr, int height, unsigned char *rgb);

// Copies name with extension appended into a buffer of `size` bytes (buffer
// may be name itself). Ends the run through Error when it does not fit.
void Append_Extension(char *buffer, int size, const char *name, const char *extension);

// The output buffer shared by every writer: creates the file (announcing it
// unless -q), appends bytes through the 4096-byte buffer, flushes and closes.
// Every write and the close are checked as Write_All and Close_Checked do.
void Open_Output_File(const char *name);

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

// Ends the run through Error when a picture of `height` luminance rows at
// `offset`, `incr` apart, or the chroma planes for the current chroma_format,
// would lie outside the frame store of the current picture size.
void Check_Output_Geometry(int offset, int incr, int height);

// Makes p hold two planes of `size` bytes for a picture of width x height,
// keeping them when they were made for that size already.
void Allocate_Chroma_Work_Planes(Chroma_Work_Planes &p, int width, int height, size_t size);
