// Picture substitution: reference frames replaced by pictures from files.
#pragma once

void Substitute_Frame_Buffer(int bitstream_framenum, int sequence_framenum);
