// Transport-stream input: the video elementary stream of one program of an
// MPEG-2 transport stream (188-byte packets, or 192-byte packets with a
// 4-byte time code in front), delivered as a plain run of bytes so that the
// bit reader reads it exactly as it reads an elementary-stream file.
//
// The program is the one asked for by number, or else the first program of
// the program association table whose program map lists an MPEG-1 or MPEG-2
// video stream (stream_type 1 or 2); its first such stream is read. Changes
// of the association table or the program map later in the stream are
// followed. Packets with the transport error indicator set and duplicate
// packets are dropped; a continuity-counter gap or a loss of packet sync is
// reported on standard output (unless -q) with its place in the file, and
// the video data then simply goes on after the hole, as in any damaged
// stream. The video begins at its first sequence header: bytes before it
// (a recording that starts in mid-stream) are passed over, with a warning.
// Scrambled video and a stream without MPEG video are fatal.
#pragma once

#include <cstddef>
#include <cstdio>

#include "driver/global.h"

struct Transport_Stream;

// Takes over reading `file` (positioned anywhere; it is read from its first
// byte) for the video of program `program_number`, 0 for the first program
// with MPEG video. Ends the program through Error when the file holds no
// transport packets or no such program.
// With `mapping` (the file's input mapping) the file is read in the mapping
// and walked once, with the help of `threads` threads (0: one per available
// core): its video is then read and sought from an index (see
// Transport_Seek) and its start codes can be listed by threads. With two
// threads or more the walk runs on a thread of its own and this returns at
// once: reads, seeks and listings wait for the part of the walk they need.
Transport_Stream *Transport_Open(std::FILE *file, int program_number,
                                 const Input_Mapping *mapping = nullptr, int threads = 0);
// True when the stream was opened on a mapping and walked at open.
bool Transport_Indexed(const Transport_Stream *ts);

// Copies the next up to n video bytes to dst. Fewer than n only at the end
// of the file.
size_t Transport_Read(Transport_Stream *ts, unsigned char *dst, size_t n);

// Starts again at the first byte of the file. Warnings already printed for
// a place in the file are not printed again when the same place is read
// once more, so each appears once, in file order.
void Transport_Rewind(Transport_Stream *ts);

// Takes the video up again at video byte `video_offset`, so that what is
// read from there is exactly what the reading from the start delivered
// there. Possible at every video byte (and the end) of an indexed stream,
// else at the places where reads have begun before (the bit reader's
// blocks); 0 then, else -1 and nothing changed.
int Transport_Seek(Transport_Stream *ts, int64_t video_offset);

// Moves an indexed stream on to the later video byte `video_offset` as
// though every byte before it had been read: the warnings (and the fatal
// error) met there are printed as the reads would have printed them. 0, or
// -1 and nothing changed for a place before the last read, past the end, or
// a stream that is not indexed.
int Transport_Skip(Transport_Stream *ts, int64_t video_offset);
// The number of video bytes of an indexed stream; -1 when it is not indexed
// or its file has become shorter since it was walked (reads then find where
// the video ends).
int64_t Transport_Video_End(Transport_Stream *ts);

// Releases the demultiplexer (not the file), the walk given up first.
void Transport_Close(Transport_Stream *ts);

// Makes the layer read its input file as a transport stream (through the
// reader's input hooks, seeking included), or plainly again.
// A mapped input is read in its mapping, its video's start codes listed by
// `threads` threads (0: one per available core).
void Transport_Attach(Layer_State *layer, int program_number, int threads = 0);
void Transport_Detach(Layer_State *layer);
// Once the walk of the layer's indexed stream has ended and its list of
// start codes is complete: gives back what the walk kept only for that list
// (the prefixes and packet tails found at open), so that the processes
// forked from here on do not copy it. A listing after this reads the
// payloads itself.
void Transport_Release_Listing_Aids(Layer_State *layer);
