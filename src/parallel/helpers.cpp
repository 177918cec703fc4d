// Slice helpers of a segment worker: the macroblock rows of each picture
// the worker decodes are shared out among the worker and a few forked
// copies of it, which decode them at the same time into frame stores
// they all map (the pictures of MPEG-2 slices depend on each other only
// through the reference pictures, which are whole before the next picture
// begins).
//
// The worker takes the top rows and goes on as before with everything
// else: headers, the frames it writes, what it prints. A helper follows
// the same walk silently and decodes only its rows; every process passes
// over the slices of the others by their start codes. For each picture
// every helper reports whether its rows came out whole, in order, and
// without a word, and the places of all the start codes it met; the
// worker accepts the picture only when every report agrees with its own,
// which is exactly when decoding the slices one after another gives the
// same picture and the same texts. Otherwise its record is marked unsafe
// and the sequential pass decides.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"
#include "parallel/parallel.h"
#include "parallel/workers_internal.h"
#include "picture/getpic_internal.h"

namespace {

// What a helper reports for each picture.
struct Share_Report {
  uint32_t serial;     // the picture's number since the helpers were forked
  uint32_t sound;      // 1: its rows were decoded whole, in order, silently
  uint32_t all_intra;  // every macroblock of its rows was intra-coded
  uint32_t parts;      // the shares the picture was cut into
  uint64_t chain;      // hash of the places of the start codes met in the picture
};

// What lets a helper begin its rows of the next picture.
struct Go_Message {
  uint32_t serial;
};

[[noreturn]] void end_helper() {
  syscall(SYS_exit_group, 0);
  _exit(0);
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

// Pictures whose slices can be shared: MPEG-2 slices never leave their
// row, and the row is the start code's last byte (below 2800 lines); frame
// pictures (field pictures are decoded by the worker alone).
bool picture_shareable() {
  return base.mpeg2_syntax_flag && picture_structure == PS_FRAME && !Two_Streams && !Trace_Flag &&
         !Ersatz_Flag && vertical_size <= 2800 &&
         base.scalable_mode == 0 && !base.spatial_extension_present &&
         (picture_coding_type == PCT_I || picture_coding_type == PCT_P || picture_coding_type == PCT_B);
}

// First row of share i of `rows` among `parts`.
int share_start(int i, int rows, int parts) { return (int)((long long)rows * i / parts); }

// Decodes the slices of rows [first, end) of the picture and passes over
// the others, up to the first start code that begins no slice.
Share_Report decode_rows(int framenum, int MBAmax, int first, int end) {
  Share_Report r = {};
  r.sound = 1;
  const int spoke = worker.spoke;
  coverage = {first * mb_width, 1, 1, MBAmax};
  uint64_t chain = 0;
  int last_row = -1;
  for (;;) {
    ld = &base;
    next_start_code();
    const unsigned int code = Show_Bits(32);
    chain = mix(chain, (uint64_t)base.bit_count);
    if (End_Of_Input(&base) || code < SLICE_START_CODE_MIN || code > SLICE_START_CODE_MAX) {
      chain = mix(chain, code);
      break;
    }
    const int row = (int)(code & 255) - 1;
    if (row < last_row) r.sound = 0;
    last_row = row;
    if (row >= first && row < end)
      slice(framenum, MBAmax);
    else
      Flush_Buffer32();
  }
  Fault_Flag = 0;
  ld = &base;
  if (!coverage.in_order || coverage.next_address != end * mb_width || worker.spoke != spoke) r.sound = 0;
  r.all_intra = (uint32_t)coverage.all_intra;
  r.chain = chain;
  return r;
}

void unsafe_picture() {
  End_Slice_Helpers();
  Segment_Worker_Unsafe();
}

// Forks the helpers at a picture. In a helper it returns its index, in
// the worker 0 (with no helpers when a fork fails).
int fork_helpers(int count) {
  Slice_Helper_State &h = slice_helpers;
  h.count = 0;
  h.serial = 0;
  std::fflush(worker.log);
  const pid_t parent = getpid();
  for (int i = 1; i <= count; i++) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(pair[0]);
      for (int j = 1; j < i; j++) close(h.channel[j]);
      // Nothing outlives the worker.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) end_helper();
      h.index = i;
      h.count = count;
      h.channel[0] = pair[1];
      worker.spoke = 0;
      return i;
    }
    close(pair[1]);
    if (pid < 0) {
      close(pair[0]);
      break;
    }
    h.channel[i] = pair[0];
    h.pid[i] = pid;
    h.count = i;
  }
  // The helpers share the rows out by their number: all of them or none.
  if (h.count != count) End_Slice_Helpers();
  return 0;
}

}  // namespace

bool Decode_Slices_Shared(int framenum, int MBAmax) {
  Slice_Helper_State &h = slice_helpers;
  if (h.index > 0) {
    // A helper: the worker's next picture must be this one.
    Go_Message go;
    if (!Receive_All(h.channel[0], &go, sizeof go) || go.serial != h.serial || !picture_shareable())
      end_helper();
  } else {
    if (!worker.active || !worker.live || worker.slice_helpers <= 0 || !h.shared_planes) return false;
    const int rows = MBAmax / (mb_width > 0 ? mb_width : 1);
    if (!picture_shareable() || rows < 2 * (worker.slice_helpers + 1) || rows * mb_width != MBAmax) {
      // (the helpers would not follow it)
      if (h.count > 0) End_Slice_Helpers();
      return false;
    }
    if (h.count == 0) {
      if (fork_helpers(worker.slice_helpers) == 0 && h.count == 0) return false;
    } else {
      const Go_Message go = {h.serial};
      for (int i = 1; i <= h.count; i++)
        if (!Send_All(h.channel[i], &go, sizeof go)) unsafe_picture();
    }
  }
  const int parts = h.count + 1;
  const int rows = MBAmax / mb_width;
  const int me = h.index;
  Share_Report mine = decode_rows(framenum, MBAmax, share_start(me, rows, parts),
                                  share_start(me + 1, rows, parts));
  mine.serial = h.serial++;
  mine.parts = (uint32_t)parts;
  if (me > 0) {
    if (worker.spoke) mine.sound = 0;
    if (!Send_All(h.channel[0], &mine, sizeof mine)) end_helper();
    return true;
  }
  bool sound = mine.sound;
  bool all_intra = mine.all_intra;
  for (int i = 1; i <= h.count; i++) {
    Share_Report r;
    if (!Receive_All(h.channel[i], &r, sizeof r) || r.serial != mine.serial || r.parts != mine.parts ||
        !r.sound || r.chain != mine.chain)
      sound = false;
    else
      all_intra = all_intra && r.all_intra;
  }
  if (!sound) unsafe_picture();
  coverage = {MBAmax, 1, all_intra ? 1 : 0, MBAmax};
  if (Shared_Picture_Count) __atomic_fetch_add(Shared_Picture_Count, 1u, __ATOMIC_RELAXED);
  return true;
}

void End_Slice_Helpers() {
  Slice_Helper_State &h = slice_helpers;
  if (h.index > 0) end_helper();
  for (int i = 1; i <= h.count; i++) close(h.channel[i]);
  for (int i = 1; i <= h.count; i++) {
    kill(h.pid[i], SIGKILL);
    int status;
    while (waitpid(h.pid[i], &status, 0) < 0 && errno == EINTR) {
    }
  }
  h.count = 0;
}

bool Is_Slice_Helper() { return slice_helpers.index > 0; }

void *Allocate_Shared_Plane(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void Release_Shared_Plane(void *plane, size_t size) {
  if (plane) munmap(plane, size);
}
