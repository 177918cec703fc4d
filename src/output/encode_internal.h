// Entry points of the PNG, JPEG and YUV4MPEG2 writers for tests and
// benchmarks: the encoders that turn RGB pixels into a file image in memory,
// and the parts of the YUV4MPEG2 stream header taken from the stream.
#pragma once

#include <string>
#include <vector>

// zlib compression of a PNG file: the level (0..9), the row filters libpng
// may choose from (a mask of libpng's PNG_FILTER_* bits, or one PNG_FILTER_VALUE_*
// through PNG_FILTER_*), and zlib's strategy (Z_DEFAULT_STRATEGY, Z_FILTERED,
// Z_RLE, ...).
struct PNG_Settings {
  int level;
  int filters;
  int strategy;
};

// The setting the PNG writer uses.
PNG_Settings PNG_Output_Settings();

// Encodes width x height pixels (r, g, b bytes, rows top to bottom) as an
// 8-bit RGB PNG file image appended to out. Ends the run through Error when
// libpng fails.
void Encode_PNG(const unsigned char *rgb, int width, int height, const PNG_Settings &settings,
                std::vector<unsigned char> &out);

// Encodes the same pixels as a baseline JFIF file with 4:2:0 sampling at the
// given quality (1..100), replacing the contents of out. Ends the run through
// Error when libjpeg fails.
void Encode_JPEG(const unsigned char *rgb, int width, int height, int quality,
                 std::vector<unsigned char> &out);

struct Ratio {
  int num;
  int den;
};

// The frame rate of the current sequence (frame_rate_code with the MPEG-2
// extension's factor), reduced; 0:0 for a reserved code.
Ratio Y4M_Frame_Rate();

// The sample aspect ratio of the current sequence, reduced; 0:0 when the
// stream does not tell it.
Ratio Y4M_Sample_Aspect();

// The stream header line of a YUV4MPEG2 file for the picture being written,
// newline included.
std::string Y4M_Header();
