// Segmented decoding pass: the pictures the plan needs fall into segments,
// each starting at a picture that owes nothing to earlier ones; worker
// processes decode the segments at the same time, each with its own copy of
// the whole decoder state, and the main process emits what they printed and
// wrote in stream order. The result is that of the sequential pass, or the
// sequential pass is run instead.
#pragma once

#include "driver/global.h"

// Runs the decoding pass in segments when the options and the stream allow
// it. 0 when it did not (nothing emitted, the caller runs the sequential
// pass); 1 when it has emitted the whole pass. When the sequential pass would
// end the program with an error, it ends it the same way after emitting the
// same output.
int Decode_Segments();

// Hook of the counting pass, after it counted frame m - 1: on a long count
// (an input the page cache does not hold) workers may start on the
// segments of the targets a guess of the frame count puts well before
// frame m, each to wait at a frame before its target until
// Decode_Segments knows the real plan (or to end, unused).
void Segment_Counted(int m);

// Hooks of the decoding pass (video_sequence). At the start of frame n (after
// its headers were read; at a sequence's first frame once before the
// sequence is set up and again in the picture loop): a worker begins to
// decode and emit at its first frame and ends at its last. No effect outside
// a worker.
// leading_anchors: the anchor frames of the sequence so far (the leading
// B-pictures of an open GOP are no frames before the second).
void Segment_At_Frame(int n, int sequence_framenum, int leading_anchors);
// After each decoded picture of frame n: a worker of a later segment checks
// that the picture is whole, so that it cannot differ from the sequential one.
void Segment_Picture_Decoded(int n);

// Ends a worker process with the given status, its record complete.
[[noreturn]] void End_Segment_Worker(int status);

// Marks the worker's record unsafe (its result may differ from the
// sequential one) and ends the worker. Only in a worker.
[[noreturn]] void Segment_Worker_Unsafe();

// Slice helpers (helpers.cpp). The slice loop of the picture about to be
// decoded, shared with the worker's helpers (forked at its first such
// picture): false when the picture is not shared (the caller decodes its
// slices itself). A picture the helpers do not decode as the slice loop
// would makes the worker's record unsafe.
bool Decode_Slices_Shared(int framenum, int MBAmax);
// Ends the helpers (in the worker), or the helper itself.
void End_Slice_Helpers();
// This process is a slice helper: it emits nothing.
bool Is_Slice_Helper();
// Frame store planes in memory a fork shares.
void *Allocate_Shared_Plane(size_t size);
void Release_Shared_Plane(void *plane, size_t size);
