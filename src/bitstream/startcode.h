// Start-code search over a whole input in memory: every 00 00 01 prefix of
// the input, found by several threads with a vectorised search, kept as a
// sorted list that the bit reader's start-code search looks up instead of
// scanning the bytes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/global.h"

// Searches p[0 .. n) for the prefix 00 00 01 and stores base + x for every
// x (2 <= x < n) with p[x - 2] == 0, p[x - 1] == 0, p[x] == 1, increasing,
// into out until `room` are stored. Returns the number stored.
using Start_Code_Kernel = size_t (*)(const unsigned char *p, size_t n, int64_t base, int64_t *out,
                                     size_t room);

// Starts the list of the layer's memory input (Use_Memory_Input) for the
// layer's reader: worker threads (threads - 1 of them; threads 0: one per
// available core, eight at most, three for a mapped file not in the page
// cache, which one more thread reads in first, in file order, ahead of
// them) list the prefixes of 4 MB shares of the input in file order
// while the reader goes on; the reader lists a share itself when it
// gets there first, and waits for one a worker is listing. Past
// Start_Code_List_Limit prefixes in all, the shares found beyond it are
// searched directly at each look-up. Nothing for other inputs.
void Build_Start_Code_List(Layer_State *l, int threads = 0);
// The same list over an input of `size` bytes that lies elsewhere (the
// video payload of a transport stream): lister(source, from, to, limit, out,
// headers) stores into out (cleared first), increasing, every x in [from, to)
// where the input's bytes x - 2, x - 1, x are 00 00 01, and returns false as
// soon as it has stored more than `limit`; when it returns true and headers
// is not nullptr, it has stored there (cleared first) those x of out that
// begin no slice (byte x + 1 is not 01 .. AF, or lies past the input). The
// source must stay valid until the list is released.
using Start_Code_Lister = bool (*)(void *source, int64_t from, int64_t to, size_t limit,
                                   std::vector<int64_t> &out, std::vector<int64_t> *headers);
void Build_Start_Code_List_Of(Layer_State *l, int64_t size, Start_Code_Lister lister, void *source,
                              int threads = 0);
// Lists what is left and ends the workers: afterwards the list is only
// read, and no thread of it runs (so that the process may fork).
void Complete_Start_Code_List(Layer_State *l);
// Around a fork while the list's threads run: Hold returns once none of
// them is inside the memory allocator (a forked copy would find its locks
// taken) and keeps them out of it, Resume lets them go on.
void Hold_Start_Code_List(Layer_State *l);
void Resume_Start_Code_List(Layer_State *l);
// In a process forked while the list's threads ran (they are not copied):
// the layer's reader leaves the list alone from now on and searches the
// bytes itself.
void Start_Code_List_After_Fork(Layer_State *l);
// Stops the workers and drops the layer's list (its reader scans again).
void Release_Start_Code_List(Layer_State *l);
// The file offset of the 01 byte of the first prefix 00 00 01 of the
// layer's input whose 01 byte is at `from` or later; INT64_MAX when none.
// Needs the layer's list.
int64_t Next_Listed_Start_Code(Layer_State *l, int64_t from);
// As Next_Listed_Start_Code, for the prefixes that do not begin a slice:
// those whose next byte is not 01 .. AF, or lies past the input's end.
int64_t Next_Listed_Header_Code(Layer_State *l, int64_t from);
// Cores this process may run on (the affinity mask, else hardware_concurrency).
int Available_Cores();
