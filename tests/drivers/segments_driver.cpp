// The program's entry for the segmented-decoding test: the first argument
// chooses the pass ("sequential" or "segmented", with six workers whatever
// the machine; "discarded": segmented, its records then discarded;
// "anyname": segmented, the workers writing files whatever the pattern;
// "full=N": segmented, the unnamed files the workers write new files into
// taking no more than N bytes, as on a full disk;
// "early": segmented, with early workers started during the count whatever
// the page cache holds, the frame count guessed from the bytes counted;
// "early=N": the same with N frames guessed; the start codes are then
// listed in small shares, so that the list's threads run while early
// workers are forked; standby workers start too), the rest are the
// program's arguments. Any of them followed by "+hN": each decoding worker
// shares the slices of its pictures with N helpers (else with none). At
// exit the file .outcome in the working directory receives what the
// segmented decoding did (Segmented_Decoding_Outcome), the early workers it
// kept, the pictures shared with helpers, the standby workers given a
// share and the early walkers among the early workers. Short streams are
// cut wherever they can be (the fewest frames a walk of its own takes is 1).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/quorvid.h"
#include "parallel/segments_internal.h"

namespace {

pid_t owner;  // not the workers, which are forked copies

void note_outcome() {
  if (getpid() != owner) return;
  // A run under a file-size limit (soft) still tells its outcome.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (std::FILE *f = std::fopen(".outcome", "w")) {
    std::fprintf(f, "%d %d %d %d %d", Segmented_Decoding_Outcome, Early_Segments_Kept(),
                 Pictures_Shared_With_Helpers(), Standby_Workers_Given(), Early_Walkers_Kept());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 2) return 125;
  owner = getpid();
  std::atexit(note_outcome);
  // "+hN": slice helpers
  if (char *h = std::strstr(argv[1], "+h")) {
    Use_Slice_Helpers(std::atoi(h + 2));
    *h = 0;
  } else {
    Use_Slice_Helpers(0);
  }
  Use_Sequential_Decoding_Only(std::strcmp(argv[1], "sequential") == 0);
  Discard_Segment_Records(std::strcmp(argv[1], "discarded") == 0);
  Let_Workers_Write_Any_Name(std::strcmp(argv[1], "anyname") == 0);
  // "full=N": segmented, the workers' own files taking no more than N bytes
  if (std::strncmp(argv[1], "full=", 5) == 0) Limit_Worker_File_Room(std::atoll(argv[1] + 5));
  if (std::strncmp(argv[1], "early", 5) == 0) {
    Use_Early_Segments(1, argv[1][5] == '=' ? std::atoi(argv[1] + 6) : 0);
    Start_Code_Share_Shift = 12;
  } else {
    Use_Early_Segments(-1, 0);
  }
  Use_Shortest_Split_Walk(1);
  // As on a machine with six cores, whatever this one has (twelve with
  // early workers, to leave room for early walkers).
  Use_Segment_Workers(std::strncmp(argv[1], "early", 5) == 0 ? 12 : 6);
  argv[1] = argv[0];
  return quorvid_main(argc - 1, argv + 1);
}
