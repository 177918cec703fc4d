// Test and benchmark entry points of the start-code search.
#pragma once

#include "bitstream/startcode.h"

// The versions of the search kernel: plain reference, SSE2, AVX2 (run only
// where the processor has it). nullptr where the build has none.
Start_Code_Kernel Start_Code_Kernel_Reference();
Start_Code_Kernel Start_Code_Kernel_SSE2();
Start_Code_Kernel Start_Code_Kernel_AVX2();
// The version the search uses on this processor.
Start_Code_Kernel Start_Code_Kernel_Best();

// Waits for every share of the layer's list and gives all its prefixes;
// false when there is no list or a share was past the limit.
bool Start_Code_List_Contents(Layer_State *l, std::vector<int64_t> *out);

// The limit of the list (Start_Code_List_Limit) and the switch back to the
// plain search (Start_Code_List_Enabled) are in driver/global.h, settable by
// tests.
