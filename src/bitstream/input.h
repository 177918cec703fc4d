// Opening a layer's input: a regular file is mapped into memory and read in
// place, its start codes listed by several threads; other files (pipes,
// FIFOs, devices) are read through stdio.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "driver/global.h"

// Opens `name` as the layer's input (input_file), mapped when it is a
// regular file. 0 on success, -1 when the file cannot be opened.
int Open_Input(Layer_State *l, const char *name);
// Maps the layer's open input_file when it is a regular, non-empty file
// (for instance a temporary copy of a pipe) and lists its start codes; the
// layer then reads the mapping. The size at this moment is the input's end
// even when the file grows or shrinks later (a shrunk file ends where it
// was found to end; its vanished bytes are never read from the file).
// Returns 1 when mapped, 0 when the layer stays on stdio.
int Map_Input(Layer_State *l);
// Empties the page tables of the layer's mapping: its bytes stay in the
// page cache and are mapped again where they are read next. Unmapping (at
// the end) then has next to nothing to undo: a process whose forked
// workers do the reading calls this while they run. Only the part
// [from, from + length) of the input when given (whole pages inside the
// mapping); returns where the part ends (0 when nothing is mapped).
int64_t Drop_Input_Pages(Layer_State *l, int64_t from = 0, int64_t length = INT64_MAX);
// The mapped file was found to end at `to` (it was cut after it was
// mapped): the mapping's end is lowered there, never raised.
void Lower_Input_End(Input_Mapping &m, int64_t to);
// Whether bytes [from, to) of the open file `fd` are in the page cache,
// judged by four pieces of 64 KB (cachestat; where the kernel has none,
// taken as in).
bool File_Range_Cached(int fd, int64_t from, int64_t to);
// The reading of a mapped file that is not in the page cache by one thread
// in file order, as `cat` reads it (the kernel reads ahead in long runs;
// faster than several threads reading their parts, or page faults all over
// the file, would read it), while other threads follow it piece by piece.
constexpr int64_t PAGE_CACHE_READ_PIECE = 1024 * 1024;  // bytes brought in at a time
struct Page_Cache_Reading {
  int fd = -1;
  const unsigned char *data = nullptr;   // the file's mapping, filled in place
  int64_t size = 0;                      // bytes [0, size) are read in
  Input_Mapping *mapping = nullptr;      // lowered to the file's end when it is found shorter (or nullptr)
  bool copy_out = false;                 // copied out by pread instead of filling the mapping
  // For pread (where the mapping cannot be filled in advance): page-aligned,
  // PAGE_CACHE_READ_PIECE bytes; nullptr leaves the bytes to the followers'
  // page faults.
  unsigned char *buffer = nullptr;
  const std::atomic<bool> *stop = nullptr;  // set: the reading ends early
  // Bytes before it are in; INT64_MAX once the reading has ended (all in,
  // stopped, or the file found shorter), and when there is no reading.
  std::atomic<int64_t> read_to{INT64_MAX};
};
// The reading thread: fills r.data piece by piece (MADV_POPULATE_READ,
// file and mapping marked sequential meanwhile), raising r.read_to after
// each piece (waiters notified).
void Read_Into_Page_Cache(Page_Cache_Reading &r);
// Waits until r.read_to is `to` or more.
void Wait_Read_To(const Page_Cache_Reading &r, int64_t to);
// Releases the mapping and the list and closes input_file.
void Close_Input(Layer_State *l);
