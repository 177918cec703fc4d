// Picture decoding: frame-store rotation, gated display reordering, the slice
// and macroblock loop, and macroblock reconstruction.
#pragma once

#include "driver/global.h"

// Decodes the picture whose headers were just read, frame number
// bitstream_framenum (sequence_framenum within its sequence), into the frame
// stores, and hands a target frame that is due for display to the writer.
void Decode_Picture(int bitstream_framenum, int sequence_framenum);
// Writes the sequence's last reference frame (frame number framenum - 1)
// when its last frame is complete.
void Output_Last_Frame_of_Sequence(int framenum);
