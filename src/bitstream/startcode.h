// Start-code search over a whole input in memory: every 00 00 01 prefix of
// the input, found by several threads with a vectorised search, kept as a
// sorted list that the bit reader's start-code search looks up instead of
// scanning the bytes itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/global.h"

// Searches p[0 .. n) for the prefix 00 00 01 and stores base + x for every
// x (2 <= x < n) with p[x - 2] == 0, p[x - 1] == 0, p[x] == 1, increasing,
// into out until `room` are stored. Returns the number stored.
using Start_Code_Kernel = size_t (*)(const unsigned char *p, size_t n, int64_t base, int64_t *out,
                                     size_t room);

// Builds the list of the layer's memory input (Use_Memory_Input) and hands
// it to the layer's reader; does nothing for other inputs and for inputs
// with more prefixes than a list may hold (the reader then scans as
// before). threads 0: one per available core.
void Build_Start_Code_List(Layer_State *l, int threads = 0);
// Drops the layer's list (its reader scans again).
void Release_Start_Code_List(Layer_State *l);
// Cores this process may run on (the affinity mask, else hardware_concurrency).
int Available_Cores();
