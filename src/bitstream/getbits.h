// Bit reader with a 32-bit look-ahead over 2048-byte blocks, and the
// system-stream demultiplexer that feeds it the payload of video packets.
// Every function works on the layer that `ld` points to.
#pragma once

#include <cstdint>

#include "driver/global.h"

void Initialize_Buffer();
void Fill_Buffer();
unsigned int Get_Byte();
unsigned int Get_Word();
unsigned int Get_Bits(int n);       // 1 <= n <= 31
unsigned int Get_Bits1();
void Flush_Buffer(int n);           // 0 <= n <= 31
void Flush_Buffer32();
unsigned int Get_Bits32();
void next_start_code();

// The next n bits (1 <= n <= 32), right-aligned, without consuming them.
inline unsigned int Show_Bits(int n) { return ld->bit_buffer >> (32 - n); }

// 1 once the layer's reader has consumed all of its real data and stands in
// the padding of sequence end codes that follows it (the end of the layer's
// input as the parsers see it).
int End_Of_Input(const Layer_State *layer);

// systems.cpp
void Next_Packet();
unsigned int Get_Long();
