// Test hook of the input: the plain reading, for comparisons with it.
#pragma once

#include "bitstream/input.h"

// plain: files opened from now on are read through stdio and searched for
// start codes byte by byte, as before inputs were mapped and their start
// codes listed. Results are the same either way; only the speed differs.
void Use_Plain_Input(bool plain);
