// Inside the picture substitution: the steps, which the tests call one by
// one, and the reset of what was seen of the pictures.
#pragma once

#include "substitution/subspic.h"

void Read_Frame(const char *filename, unsigned char *frame_buffer[], int framenum);
int Read_Components(const char *filename, unsigned char *frame[3], int framenum);
int Read_Component(const char *filename, unsigned char *frame, int width, int height);
int Extract_Components(const char *filename, unsigned char *frame[3], int framenum);
void Copy_Frame(const unsigned char *src, unsigned char *dst, int width, int height,
                int parity, int field_mode);
// Forgets the pictures seen so far (the state at program start).
void Reset_Substitution_State();
