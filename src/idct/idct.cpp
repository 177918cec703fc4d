// Fast inverse DCT: the kernel table's transform (kernels/), the version for
// this processor.
#include "idct/idct.h"

#include "driver/global.h"

void Fast_IDCT(short *block) { Kernels.idct(block); }
