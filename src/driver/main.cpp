// Program entry.
#include "driver/quorvid.h"

int main(int argc, char *argv[]) {
  // Runs first so that what quorvid_main allocates already follows the policy.
  Use_Program_Memory_Policy();
  return quorvid_main(argc, argv);
}
