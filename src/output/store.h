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

// Loads the image library output type `type` encodes with (libpng for PNG,
// libjpeg-turbo for JPEG; nothing for the others), ending the run through
// Error when it cannot. Called before the program starts threads or forks,
// so that every process after has it loaded.
void Load_Output_Library(int type);

// Writes the frame in src (frame stores of Store_Geometry), coded as
// `coding` says, as frame number `frame` in the format of -o.
void Write_Frame(unsigned char *src[], int frame, const Frame_Coding &coding);

// File-name patterns (-o, -x, -l) are printf formats given an int and,
// optionally, a char. Returns 1 when the pattern is text, "%%", at most one
// integer conversion and after it at most one "%c"; 0 otherwise.
int Check_Filename_Pattern(const char *pattern);

// Formats pattern with (number, field) into a buffer of `size` bytes and
// appends `extension`. Ends the run through Error when the name does not fit.
void Format_Filename(char *buffer, int size, const char *pattern, int number, int field,
                     const char *extension);

// Length of the file-name buffers.
constexpr int FILENAME_LENGTH = 256;

// Creates the file (the writers' Open_Output_File, without its
// announcement). Ends the run through Error when it cannot.
void Create_Output_File(const char *name);
// Appends bytes to the file Create_Output_File (or Open_Output_File) began;
// Close_Output_File flushes and closes it, every write and the close checked.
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
                           bool *created, bool replace);
// (`replace`: an existing regular file may be replaced; when false only a
// new file is written, one that no other process creates meanwhile.)

// Writes the parts of `fd` into a new unnamed regular file in the folder of
// `name`: its descriptor, or -1 when the folder cannot have one or a write
// fails (nothing is left behind then). Name_Output_File gives it the name
// `name`, when nothing has that name, and closes it: false when it did not
// (then nothing is left behind either).
int Write_Unnamed_Output_File(const char *name, int fd, const File_Part *parts, size_t count);
bool Name_Output_File(int out, const char *name);
void Close_Output_File();

// Records the file behind `fd` as an input that no output may replace.
void Record_Input_File(int fd);

// Flushes standard output; when that or any earlier write to it failed,
// prints "Couldn't write standard output\n" on standard error and ends
// with status 1. Registered once to run at exit.
void Finish_Standard_Output();
