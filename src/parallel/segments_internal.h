// Segmented decoding: entry points for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/global.h"

// Frame numbers at which the decoding pass is cut into segments, increasing,
// the first 0: every frame that begins a sequence, and every decoded intra
// frame inside a sequence after frames the plan skips, unless a decoded
// picture from there on needs a picture before it (a B-picture before the
// next reference frame, or the frame itself written as a target).
std::vector<int> Segment_Starts(const Picture_Record *records, int n, const unsigned char *decode,
                                const int targets[6]);

// At most `count` of the starts (the first always among them), spread evenly.
std::vector<int> Thin_Segment_Starts(const std::vector<int> &starts, int count);

// Adds starts inside runs of skipped frames, up to `count` starts in all, so
// that the walks over them are shared out. A split goes among frames after
// which nothing is decoded before the next start and that lie in the next
// start's sequence (the stores are not needed there, and no sequence ends):
// first at each of `walkers` (the first frames of walks begun already: the
// parts from them are split no further); then, in each part that decodes
// and then walks `shortest` frames or more, right after its last decoded
// frame; then each into the longest part (by position[], the byte position
// of each frame) with as many such frames, at the frame nearest its middle.
std::vector<int> Split_Long_Segments(const std::vector<int> &starts, const Picture_Record *records,
                                     int n, const unsigned char *decode,
                                     const std::vector<int64_t> &position, int count,
                                     const std::vector<int> &walkers, int shortest);

// The decoder state that carries over from one frame to the next, as bytes:
// two walks that stand at the start of frame n with equal state continue
// alike. sequence_framenum 0 means the state before the sequence is set up.
std::string Decoder_State(int n, int sequence_framenum, int leading_anchors);

// The header fields the decoding pass carries over from picture to picture
// (those of Decoder_State but the reader's place and the derived sizes), as
// bytes; and putting them back (false, nothing changed, when the bytes do
// not fit): a worker forked earlier takes on those of the process that
// gives it its share.
std::string Carried_Headers();
bool Restore_Carried_Headers(const std::string &s);

// Makes Decode_Segments always decline (1), or decide as usual (0).
void Use_Sequential_Decoding_Only(int on);
// Makes Decode_Segments use up to `count` workers whatever the machine has
// (0: as the machine allows).
void Use_Segment_Workers(int count);
// Makes Decode_Segments discard the workers' records whatever they hold,
// as when they do not agree (1; the sequential pass runs then), or use
// them as usual (0).
void Discard_Segment_Records(int on);
// Lets the workers write new files themselves whatever the output pattern
// (1), also one that names every frame alike; 0: only for patterns with a
// frame number.
void Let_Workers_Write_Any_Name(int on);
// Makes the counting pass start early workers always when the options
// allow segments (mode 1), never (-1), or on inputs the page cache does
// not hold (0, as users run it); guess > 0: the frame count they guess,
// else a guess from the bytes counted so far.
void Use_Early_Segments(int mode, int guess);
// Early workers the last decoding pass used.
int Early_Segments_Kept();
// Of those, the early walkers.
int Early_Walkers_Kept();
// The fewest skipped frames a split gives a walk of its own (tests: 1, so
// that short streams are cut as often as they can be).
void Use_Shortest_Split_Walk(int frames);
// Makes the unnamed files the workers write new files into take no more
// than `bytes` (as a full disk would; -1: as the disk allows).
void Limit_Worker_File_Room(long long bytes);
// Ends the early workers still waiting (for a run of the program that its
// tests end before its decoding pass, without the process ending).
void End_Early_Workers();
// Makes each decoding worker share the slices of its pictures with
// `count` helper processes (0: none; -1: as the cores allow).
void Use_Slice_Helpers(int count);
// Pictures the workers of the last decoding pass shared with helpers.
int Pictures_Shared_With_Helpers();
// Standby workers the last count started that were given a share.
int Standby_Workers_Given();
