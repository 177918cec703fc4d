// libFuzzer target for the whole program: runs quorvid_main in-process on
// one input, with exit() intercepted (linked with -Wl,--wrap=exit) and the
// global state reset before every run. Not part of the CMake build: see
// build.sh next to it.
//
// Input layout: byte 0 holds option bits
//   bits 0-1  output type -o0 .. -o3 (into a directory under /dev/shm)
//   bits 2-3  01: -v2, 11: -v4 -t
//   bit 4 -r, bit 5 -f, bit 6 -q
//   bit 7     two inputs: bytes 1-2 give the length of the base layer (big
//             endian, top bit clear); the rest is the enhancement layer (-e).
//             With the top bit of byte 1 set, the rest is ignored and the
//             lower layer of spatial scalability is read from picture files
//             (-l) that the target writes once at start-up.
// Everything after the header is the base layer's stream. A base layer that
// begins like a transport stream (a sync byte 0x47 first, or fifth as after
// the time code of a 192-byte packet) is read with -p.
//
// The input's length modulo 4 picks the size of the start-code list's
// shares: 256 bytes, 1 KB, 4 KB, or the usual 4 MB. Small shares put the
// list's threads to work on these small inputs (a list of one share has no
// thread). The next bit of the length makes the threads read the file
// (pread) as they do where it is not in the page cache, rather than scan
// the mapping of these files in memory. Bit 4 of the length makes the walk
// of a transport stream (on a thread of its own) hand its runs over to the
// reading a byte at a time, as it does every 256 KB of a large file, and
// the reading wait for no more than it needs. The decoding pass may use up to 8 segment workers whatever the
// machine's cores (the standalone binary decides by the cores, as users get).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "bitstream/input.h"
#include "parallel/segments_internal.h"
#include "driver/quorvid.h"
#include "transport/transport.h"
#include "driver/global.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The coverage counters that the fuzzer's instrumentation adds are bumped
// by every thread without synchronisation, by design; they have no symbol of
// their own, and the sanitizer names them after the one before them. A race
// reported anywhere else ends the run (so that the fuzzer keeps the input).
extern "C" __attribute__((disable_sanitizer_instrumentation)) const char *__tsan_default_suppressions() { return "race:__TMC_END__\n"; }
extern "C" __attribute__((disable_sanitizer_instrumentation)) const char *__tsan_default_options() { return "halt_on_error=1"; }
#endif
#endif

static jmp_buf Exit_Jump;
static bool In_Run;
extern "C" void __real_exit(int);
extern "C" void __wrap_exit(int status) {
  if (In_Run) longjmp(Exit_Jump, status == 0 ? 1000 : status);
  __real_exit(status);
}

static void reset_globals() {
  std::memset(&base, 0, sizeof base);
  std::memset(&enhan, 0, sizeof enhan);
  ld = &base;
  System_Stream_Flag = 0;
  horizontal_size = vertical_size = aspect_ratio_information = frame_rate_code = 0;
  bit_rate_value = vbv_buffer_size = constrained_parameters_flag = 0;
  profile_and_level_indication = progressive_sequence = 0;
  profile_and_level = {};
  chroma_format = low_delay = frame_rate_extension_n = frame_rate_extension_d = 0;
  video_format = color_description = color_primaries = transfer_characteristics = 0;
  matrix_coefficients = display_horizontal_size = display_vertical_size = 0;
  layer_id = lower_layer_prediction_horizontal_size = lower_layer_prediction_vertical_size = 0;
  horizontal_subsampling_factor_m = horizontal_subsampling_factor_n = 0;
  vertical_subsampling_factor_m = vertical_subsampling_factor_n = 0;
  temporal_reference = picture_coding_type = vbv_delay = 0;
  full_pel_forward_vector = forward_f_code = full_pel_backward_vector = backward_f_code = 0;
  std::memset(f_code, 0, sizeof f_code);
  intra_dc_precision = picture_structure = top_field_first = frame_pred_frame_dct = 0;
  concealment_motion_vectors = intra_vlc_format = repeat_first_field = chroma_420_type = 0;
  progressive_frame = composite_display_flag = v_axis = field_sequence = sub_carrier = 0;
  lower_layer_temporal_reference = lower_layer_horizontal_offset = 0;
  lower_layer_vertical_offset = spatial_temporal_weight_code_table_index = 0;
  lower_layer_progressive_frame = lower_layer_deinterlaced_field_select = 0;
  True_Framenum = 0;
  mb_width = mb_height = Store_Geometry.Coded_Picture_Width = Store_Geometry.Coded_Picture_Height = 0;
  Store_Geometry.Chroma_Width = Store_Geometry.Chroma_Height = block_count = 0;
  Second_Field = Fault_Flag = global_MBA = global_pic = 0;
}

static std::string Dir;

static void write_file(const std::string &p, const uint8_t *d, size_t n) {
  FILE *f = fopen(p.c_str(), "wb");
  if (n) fwrite(d, 1, n, f);
  fclose(f);
}

// The process's folder goes when it ends (fork-mode jobs are many short
// processes, each with its own).
static void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(Dir, ec);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Dir = "/dev/shm/qfuzz" + std::to_string(getpid());
  std::atexit(remove_dir);
  std::filesystem::create_directories(Dir + "/out");
  std::filesystem::create_directories(Dir + "/ll");
  {
    std::vector<uint8_t> pic(6000);
    for (size_t i = 0; i < pic.size(); i++) pic[i] = (uint8_t)(i * 7 + (i >> 5));
    for (int n = 0; n < 40; n++)
      for (const char *c : {"f", "a", "b"})
        for (const char *e : {".Y", ".U", ".V"})
          write_file(Dir + "/ll/l" + std::to_string(n) + c + e, pic.data(), 600 + 130 * n);
  }
  if (!getenv("QFUZZ_STDOUT")) freopen("/dev/null", "w", stdout);
  // Room for two early walkers, and short inputs cut wherever they can be.
  Use_Segment_Workers(8);
  Use_Shortest_Split_Walk(1);
  // Small inputs too are sorted out by several threads.
  Transport_Share_Packets = 4;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const int share_shifts[4] = {8, 10, 12, 22};
  Start_Code_Share_Shift = share_shifts[size % 4];
  Start_Code_Scan_Source = (size >> 2) & 1 ? SCAN_READ : SCAN_BY_CACHE;
  // Every other size: workers start during the count, on a frame count
  // guessed from the bytes.
  Use_Early_Segments((size >> 3) & 1 ? 1 : -1, 0);
  // Every other size again: the decoding workers share the slices of
  // their pictures with helpers (one or three).
  Use_Slice_Helpers((size >> 5) & 1 ? ((size >> 6) & 1 ? 3 : 1) : 0);
  static const int64_t hand_over = Transport_Hand_Over_Bytes, wait_ahead = Transport_Wait_Ahead_Bytes;
  Transport_Hand_Over_Bytes = (size >> 4) & 1 ? 1 : hand_over;
  Transport_Wait_Ahead_Bytes = (size >> 4) & 1 ? 0 : wait_ahead;
  // Every other size: the walk of a transport stream takes over every
  // share whose sorting helper has not ended when it gets there.
  static const int64_t take_over = Transport_Take_Over_Nanoseconds;
  Transport_Take_Over_Nanoseconds = (size >> 7) & 1 ? 0 : take_over;
  const uint8_t opt = data[0];
  data++; size--;
  size_t base_len = size;
  const uint8_t *enh = nullptr;
  size_t enh_len = 0;
  bool spatial = false;
  if (opt & 0x80) {
    if (size < 2) return 0;
    spatial = data[0] & 0x80;  // lower layer from picture files instead of -e
    base_len = (size_t(data[0] & 0x7f) << 8) | data[1];
    data += 2; size -= 2;
    if (base_len > size) base_len = size;
    enh = data + base_len;
    enh_len = size - base_len;
  }
  const std::string bfile = Dir + "/base", efile = Dir + "/enh";
  write_file(bfile, data, base_len);
  if (spatial) enh = nullptr;
  if (enh) write_file(efile, enh, enh_len);

  std::vector<std::string> args = {"quorvid", "-b", bfile};
  static const char *types[4] = {"-o0", "-o1", "-o2", "-o3"};
  args.push_back(types[opt & 3]);
  args.push_back(Dir + "/out/f%d%c");
  if ((opt & 0x0C) == 0x0C) { args.push_back("-v4"); args.push_back("-t"); }
  else if (opt & 0x04) args.push_back("-v2");
  if (opt & 0x10) args.push_back("-r");
  if (opt & 0x20) args.push_back("-f");
  if (opt & 0x40) args.push_back("-q");
  if ((base_len > 0 && data[0] == 0x47) || (base_len > 4 && data[4] == 0x47)) args.push_back("-p");
  if (enh) { args.push_back("-e"); args.push_back(efile); }
  if (spatial) { args.push_back("-l"); args.push_back(Dir + "/ll/l%d%c"); }

  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  reset_globals();
  Segmented_Decoding_Outcome = SEGMENTS_DECLINED;
  In_Run = true;
  if (setjmp(Exit_Jump) == 0) {
    quorvid_main((int)args.size(), argv.data());
    base.input_file = enhan.input_file = nullptr;  // closed by quorvid_main
  }
  In_Run = false;
  // A run ended by an error before its decoding pass leaves early workers
  // waiting.
  End_Early_Workers();
  // QFUZZ_PATHS=1: which ways the run took, on standard error, to check that
  // a corpus reaches them.
  if (getenv("QFUZZ_PATHS"))
    fprintf(stderr, "QFUZZ_PATHS share_shift=%d read=%d segments=%d early=%d shared=%d standby=%d walkers=%d\n",
            Start_Code_Share_Shift, Start_Code_Scan_Source == SCAN_READ, Segmented_Decoding_Outcome,
            Early_Segments_Kept(), Pictures_Shared_With_Helpers(), Standby_Workers_Given(), Early_Walkers_Kept());
  // A run ended by an error leaves its inputs open, mapped and listed.
  Transport_Detach(&base);
  Close_Input(&base);
  Close_Input(&enhan);
  Deinitialize_Sequence();
  fflush(stdout);
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(Dir + "/out", ec)) std::filesystem::remove(e.path(), ec);
  return 0;
}
