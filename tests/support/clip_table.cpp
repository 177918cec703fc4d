/*
 * Points the global Clip at a saturating lookup table that outlives the call.
 */
#include "clip_table.h"

#include "driver/global.h"

namespace qtest {

void install_clip_table() {
  static unsigned char table[1024];
  for (int i = -384; i < 640; i++)
    table[i + 384] = static_cast<unsigned char>(i < 0 ? 0 : (i > 255 ? 255 : i));
  // Clip[-384] lands on table[0], Clip[639] on table[1023].
  Clip = table + 384;
}

}  // namespace qtest
