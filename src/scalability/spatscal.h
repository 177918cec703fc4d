// Spatial scalability: lower-layer pictures read from files, deinterlaced and
// up-sampled into the prediction of the enhancement picture.
#pragma once

void Spatial_Prediction();
