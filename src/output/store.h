// Frame output: file naming, frame or field files, planar YUV, SIF, Targa
// and PPM.
#pragma once

#include "driver/global.h"

void Write_Frame(unsigned char *src[], int frame);
void store_one(char *outname, unsigned char *src[], int offset, int incr, int height);
void store_yuv(char *outname, unsigned char *src[], int offset, int incr, int height);
void store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width, int height);
void store_sif(char *outname, unsigned char *src[], int offset, int incr, int height);
void store_ppm_tga(char *outname, unsigned char *src[], int offset, int incr, int height,
                   int tgaflag);
void putbyte(int c);
void putword(int w);
void conv420to422(const unsigned char *src, unsigned char *dst);
void conv422to444(const unsigned char *src, unsigned char *dst);

extern const int Inverse_Table_6_9[8][4];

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
void Open_Output_File(const char *name);
void Put_Bytes(const unsigned char *bytes, int count);
void Close_Output_File();

// Ends the run through Error when a picture of `height` luminance rows at
// `offset`, `incr` apart, or the chroma planes for the current chroma_format,
// would lie outside the frame store of the current picture size.
void Check_Output_Geometry(int offset, int incr, int height);
