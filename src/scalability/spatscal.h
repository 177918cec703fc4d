// Spatial scalability: lower-layer pictures read from files, deinterlaced and
// up-sampled into the prediction of the enhancement picture.
#pragma once

void Spatial_Prediction();

// Records the current lower_layer_prediction_horizontal_size / _vertical_size
// and the lltmp size derived from them and the vertical factors (0 when a
// factor is 0), as allocated by the sequence set-up, in
// Lower_Layer_Buffer_Width / _Height and Lower_Layer_Tmp_Entries. The
// sequence set-up calls it right after the allocation; Spatial_Prediction
// refuses parameters that do not fit them.
void Record_Lower_Layer_Buffers();

// Ends the run through Error with "invalid spatial scalability parameters\n"
// when the lower layer announced by the sequence scalable extension is
// larger than the picture it predicts, or its vertical up-sampling would
// make the work plane (lltmp) larger than twice the coded picture. Called
// by the sequence set-up before it allocates anything.
void Check_Lower_Layer_Geometry();
