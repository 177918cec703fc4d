// Spatial scalability: lower-layer pictures read from files, deinterlaced and
// up-sampled into the prediction of the enhancement picture.
#pragma once

void Spatial_Prediction();

// The lower-layer luminance size for which the sequence set-up allocated
// llframe0/llframe1, and the number of entries it allocated for lltmp. The
// sequence set-up records them (Record_Lower_Layer_Buffers) right after the
// allocation; Spatial_Prediction refuses parameters that do not fit them.
extern int Lower_Layer_Buffer_Width, Lower_Layer_Buffer_Height;
extern long long Lower_Layer_Tmp_Entries;
// Records the current lower_layer_prediction_horizontal_size / _vertical_size
// and the lltmp size derived from them and the vertical factors (0 when a
// factor is 0), as allocated by the sequence set-up.
void Record_Lower_Layer_Buffers();

// Ends the run through Error with "invalid spatial scalability parameters\n"
// when the lower layer announced by the sequence scalable extension is
// larger than the picture it predicts, or its vertical up-sampling would
// make the work plane (lltmp) larger than twice the coded picture. Called
// by the sequence set-up before it allocates anything.
void Check_Lower_Layer_Geometry();

// The steps of the prediction, for tests.
void Read_Lower_Layer_Component_Framewise(int comp, int width, int height);
void Read_Lower_Layer_Component_Fieldwise(int comp, int width, int height);
void Make_Spatial_Prediction_Frame(int frame_progressive, int lower_progressive,
                                   unsigned char *lower_top, unsigned char *lower_bottom,
                                   short *vertical_buffer, unsigned char *dest, int offset_x,
                                   int offset_y, int lower_width, int lower_height, int width,
                                   int height, int vertical_m, int vertical_n, int horizontal_m,
                                   int horizontal_n, int intra_field, int dest_row_width);
void Deinterlace(unsigned char *target, const unsigned char *other, int first_row, int row_width,
                 int rows, int intra_field);
void Subsample_Vertical(const unsigned char *source, short *dest, int row_width, int source_rows,
                        int output_rows, int m, int n, int first_row, int row_step);
void Subsample_Horizontal(const short *source, unsigned char *dest, int first_column, int columns,
                          int source_row_width, int dest_row_width, int rows, int m, int n);
