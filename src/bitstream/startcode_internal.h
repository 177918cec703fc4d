// Test and benchmark entry points of the start-code search.
#pragma once

#include "bitstream/startcode.h"

// The versions of the search kernel are those of find_start_codes in the
// kernel table (kernels/kernels.h).

// Waits for every share of the layer's list and gives all its prefixes;
// false when there is no list or a share was past the limit.
bool Start_Code_List_Contents(Layer_State *l, std::vector<int64_t> *out);

// Where the layer's list keeps its positions; nullptr when it has no list
// or no store of its own (its shares keep them).
const void *Start_Code_List_Store(const Layer_State *l);

// The limit of the list (Start_Code_List_Limit), the size of its shares
// (Start_Code_Share_Shift: small shares put the list's threads to work on
// small inputs) and the switch back to the plain search
// (Start_Code_List_Enabled), and whether the positions lie in shared memory
// (Start_Code_Store_Enabled) are in driver/global.h, settable by tests.
