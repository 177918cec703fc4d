// Program entry.
#include "driver/quorvid.h"

int main(int argc, char *argv[]) { return quorvid_main(argc, argv); }
