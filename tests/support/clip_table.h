// Test support: the clipping table the reconstruction and output use, for
// tests that call them without initialising the whole decoder.
#pragma once

namespace qtest {

// Fills a table of Clip[-384 .. 639] (each value limited to 0 .. 255) and
// points Clip at its entry for 0.
void install_clip_table();

}  // namespace qtest
