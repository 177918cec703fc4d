// Program driver: entry, decoder and sequence set-up, the two passes, the
// key-frame selection, the command line and the bit trace printer.
#pragma once

#include "driver/global.h"

// quorvid.cpp
int quorvid_main(int argc, char *argv[]);
// The program's way with the memory allocator, set by main before anything
// is allocated (and by the benchmarks, which measure as the program runs).
void Use_Program_Memory_Policy();
[[noreturn]] void Error(const char *text);
// Memory for a picture plane or another large work buffer, freed with free:
// from a megabyte on in huge pages where the system lends them on request,
// so that touching it first takes one page fault per 2 MB rather than 512
// (a forked worker touches all of its planes anew). nullptr when it fails.
void *Allocate_Plane_Memory(size_t size);
void Initialize_Decoder();
// Frame stores for the geometry of the headers read so far, made ready
// (grey) ahead of the sequence a worker will set up: Initialize_Sequence
// takes them when its geometry is theirs, else releases them.
void Make_Premade_Stores();
void Release_Premade_Stores();
void Initialize_Sequence();
void Deinitialize_Sequence();
int Headers();
int Decode_Bitstream();
// The decoding pass from where the base reader stands (at a sequence header)
// with frame number n next: inside a sequence (whose frame sequence_framenum
// is next, after anchors_before anchor frames) when in_sequence, else before
// one.
int Decode_Bitstream_From(int n, int sequence_framenum, int anchors_before, int in_sequence);
// 1 when the headers read since the frame stores were allocated describe
// another picture size or chroma format than the stores have.
int Sequence_Geometry_Changed();
// Releases and allocates the frame stores again for the current headers.
void Reinitialize_Sequence();

// options.cpp
extern const char Version[];
extern const char Author[];
void Clear_Options();
void Process_Options(int argc, char *argv[]);
void Print_Bits(int code, int bits, int len);

// selection.cpp
void count_frames();
int video_sequence(int *bitstream_framenum);
// The picture loop of video_sequence and the sequence's end, from the
// picture whose headers were just read, frame number *bitstream_framenum,
// the sequence's frame first_sequence_framenum after anchors_before anchor
// frames of the sequence, the stores set up.
int sequence_pictures(int *bitstream_framenum, int first_sequence_framenum, int anchors_before);

// The six frame numbers written for a stream of n frames (targetframe).
void Frame_Targets(int n, int targets[6]);

// Marks in decode[0 .. n-1] the frames the decoding pass must decode so that
// every frame written at a target, and each sequence's last reference frame,
// is reconstructed from decoded references only. records[i] describes frame
// number i; targets are the six targetframe entries.
void Plan_Decoding(const Picture_Record *records, int n, const int targets[6],
                   unsigned char *decode);
