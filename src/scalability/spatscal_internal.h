// Inside the spatial scalability: the steps of the prediction, which the
// tests call one by one.
#pragma once

#include "scalability/spatscal.h"

// The two readers fill the lower-layer planes. Make_Spatial_Prediction_Frame then drives the other
// three steps, in the order deinterlace, vertical, horizontal.
void Read_Lower_Layer_Component_Framewise(int comp, int width, int height);
void Read_Lower_Layer_Component_Fieldwise(int comp, int width, int height);
void Make_Spatial_Prediction_Frame(int frame_progressive, int lower_progressive,
                                   unsigned char *lower_top, unsigned char *lower_bottom,
                                   short *vertical_buffer, unsigned char *dest, int offset_x,
                                   int offset_y, int lower_width, int lower_height, int width,
                                   int height, int vertical_m, int vertical_n, int horizontal_m,
                                   int horizontal_n, int intra_field, int dest_row_width);
// target is changed in place and other is only read; both are planes of rows by row_width samples.
void Deinterlace(unsigned char *target, const unsigned char *other, int first_row, int row_width,
                 int rows, int intra_field);
void Subsample_Vertical(const unsigned char *source, short *dest, int row_width, int source_rows,
                        int output_rows, int m, int n, int first_row, int row_step);
// source must carry the scale of 16 that Subsample_Vertical leaves in its output, since the final
// shift divides by 256.
void Subsample_Horizontal(const short *source, unsigned char *dest, int first_column, int columns,
                          int source_row_width, int dest_row_width, int rows, int m, int n);
