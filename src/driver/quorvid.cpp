// Program entry, start-up, decoder and sequence set-up, the header read that
// keeps two layers in step, and the fatal-error exit.
#include "driver/quorvid.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "headers/gethdr.h"
#include "idct/idct.h"
#include "output/store.h"
#include "parallel/parallel.h"
#include "transport/transport.h"
#include "scalability/spatscal.h"

// Blocks per macroblock for chroma_format 1, 2, 3.
static const int Table_6_20[3] = {6, 8, 12};

void Error(const char *text) {
  fputs(text, stderr);
  // A worker of the segmented decoding ends itself (its record tells the
  // main process); everything else ends the program.
  if (worker.active) End_Segment_Worker(1);
  exit(1);
}

void Initialize_Decoder() {
  if (Reference_IDCT_Flag)
    Initialize_Reference_IDCT();
}

// One plane of a frame store. Planes start mid-grey, so that a picture that
// predicts from a reference the stream never supplied shows grey rather than
// whatever the allocator left there. (A worker that decodes nothing leaves
// them untouched.)
void *Allocate_Plane_Memory(size_t size) {
  constexpr size_t HUGE_PAGE = 2u << 20;
  if (size < (1u << 20)) return malloc(size ? size : 1);
  void *p = nullptr;
  if (posix_memalign(&p, HUGE_PAGE, size) != 0) return nullptr;
  // (a hint: without it the pages are small; a part at the end smaller
  // than a huge page keeps small ones, so that nothing beyond is cleared)
  if (size >= HUGE_PAGE) madvise(p, size / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
  return p;
}

static unsigned char *allocate_plane(size_t size, const char *message) {
  unsigned char *plane = (unsigned char *)Allocate_Plane_Memory(size);
  if (!plane) Error(message);
  if (!worker.stores_unused) memset(plane, 128, size);
  return plane;
}

// A frame store plane the slice helpers a worker forks share with it.
static unsigned char *allocate_shared_plane(size_t size, const char *message) {
  unsigned char *plane = (unsigned char *)Allocate_Shared_Plane(size);
  if (!plane) Error(message);
  if (!worker.stores_unused) memset(plane, 128, size);
  return plane;
}

static int derived_mb_height() {
  if (base.mpeg2_syntax_flag && !progressive_sequence) return 2 * ((vertical_size + 31) / 32);
  return (vertical_size + 15) / 16;
}

void Initialize_Sequence() {
  if (Two_Streams && enhan.scalable_mode != SCALE_SNR && base.scalable_mode != SCALE_DP)
    Error("unsupported scalability mode\n");
  // A data-partitioned base layer carries only part of every macroblock.
  if (!Two_Streams && base.scalable_mode == SCALE_DP)
    Error("data partitioning needs the enhancement layer bitstream (-e)\n");

  if (!base.mpeg2_syntax_flag) {
    progressive_sequence = 1;
    progressive_frame = 1;
    picture_structure = PS_FRAME;
    frame_pred_frame_dct = 1;
    chroma_format = 1;
    matrix_coefficients = 5;
  }

  if (chroma_format < 1 || chroma_format > 3) Error("reserved chroma_format 0 not supported\n");
  if (horizontal_size <= 0 || vertical_size <= 0)
    Error("picture size of 0 samples not supported\n");

  mb_width = (horizontal_size + 15) / 16;
  mb_height = derived_mb_height();
  Store_Geometry_State &g = Store_Geometry;
  g = {};
  g.horizontal_size = horizontal_size;
  g.vertical_size = vertical_size;
  g.chroma_format = chroma_format;
  g.mb_height = mb_height;
  g.Coded_Picture_Width = 16 * mb_width;
  g.Coded_Picture_Height = 16 * mb_height;
  g.Chroma_Width = (chroma_format == 3) ? g.Coded_Picture_Width : (g.Coded_Picture_Width >> 1);
  g.Chroma_Height = (chroma_format != 1) ? g.Coded_Picture_Height : (g.Coded_Picture_Height >> 1);
  block_count = Table_6_20[chroma_format - 1];

  const size_t luma = (size_t)g.Coded_Picture_Width * (size_t)g.Coded_Picture_Height;
  const size_t chroma = (size_t)g.Chroma_Width * (size_t)g.Chroma_Height;
  const int spatial = base.scalable_mode == SCALE_SPATIAL;
  if (spatial) {
    if (vertical_subsampling_factor_m == 0) Error("vertical_subsampling_factor_m 0 not supported\n");
    Check_Lower_Layer_Geometry();
  }
  const size_t lower_luma = spatial ? (size_t)lower_layer_prediction_horizontal_size *
                                          (size_t)lower_layer_prediction_vertical_size
                                    : 0;

  // A worker that shares the slices of its pictures with helpers keeps
  // the three stores where their forks see what it writes, and they its.
  const int shared = worker.active && worker.slice_helpers > 0 && !Ersatz_Flag && !spatial;
  slice_helpers.shared_planes = shared;
  auto *const store_plane = shared ? allocate_shared_plane : allocate_plane;
  Premade_Stores &premade = premade_stores;
  if (premade.luma && (premade.luma != luma || premade.chroma != chroma || Ersatz_Flag || spatial))
    Release_Premade_Stores();
  if (premade.luma) {
    // made ready (grey) by a standby worker
    unsigned char **store[3] = {backward_reference_frame, forward_reference_frame, auxframe};
    for (int k = 0; k < 9; k++) store[k / 3][k % 3] = premade.plane[k];
    premade.luma = premade.chroma = 0;
    slice_helpers.shared_planes = 1;
    g.allocated = 1;
    return;
  }
  for (int cc = 0; cc < 3; cc++) {
    const size_t size = cc == 0 ? luma : chroma;
    backward_reference_frame[cc] = store_plane(size, "backward_reference_frame[] malloc failed\n");
    forward_reference_frame[cc] = store_plane(size, "forward_reference_frame[] malloc failed\n");
    auxframe[cc] = store_plane(size, "auxframe[] malloc failed\n");
    if (Ersatz_Flag) substitute_frame[cc] = allocate_plane(size, "substitute_frame[] malloc failed\n");
    if (spatial) {
      const size_t lsize = cc == 0 ? lower_luma : lower_luma / 4;
      llframe0[cc] = allocate_plane(lsize, "llframe0 malloc failed\n");
      llframe1[cc] = allocate_plane(lsize, "llframe1 malloc failed\n");
    }
  }
  if (spatial) {
    const size_t rows = (size_t)((lower_layer_prediction_vertical_size * vertical_subsampling_factor_n) /
                                 vertical_subsampling_factor_m);
    const size_t count = (size_t)lower_layer_prediction_horizontal_size * rows;
    lltmp = (short *)malloc((count ? count : 1) * sizeof(short));
    if (!lltmp) Error("lltmp malloc failed\n");
    Record_Lower_Layer_Buffers();
  }

  g.allocated = 1;
}

void Make_Premade_Stores() {
  Release_Premade_Stores();
  if (horizontal_size <= 0 || vertical_size <= 0 || chroma_format < 1 || chroma_format > 3) return;
  const int width = 16 * ((horizontal_size + 15) / 16), height = 16 * derived_mb_height();
  const size_t luma = (size_t)width * (size_t)height;
  const size_t chroma = (size_t)(chroma_format == 3 ? width : width / 2) * (size_t)(chroma_format != 1 ? height : height / 2);
  Premade_Stores &p = premade_stores;
  for (int k = 0; k < 9; k++) {
    const size_t size = k % 3 == 0 ? luma : chroma;
    p.plane[k] = (unsigned char *)Allocate_Shared_Plane(size);
    if (!p.plane[k]) {
      for (int j = 0; j < k; j++) Release_Shared_Plane(p.plane[j], j % 3 == 0 ? luma : chroma);
      return;
    }
    memset(p.plane[k], 128, size);
  }
  p.luma = luma;
  p.chroma = chroma;
}

void Release_Premade_Stores() {
  Premade_Stores &p = premade_stores;
  if (!p.luma) return;
  for (int k = 0; k < 9; k++) Release_Shared_Plane(p.plane[k], k % 3 == 0 ? p.luma : p.chroma);
  p.luma = p.chroma = 0;
}

static void release_frame_stores() {
  // (a helper ends here: the stores it shared are gone)
  End_Slice_Helpers();
  const Store_Geometry_State &g = Store_Geometry;
  for (int cc = 0; cc < 3; cc++) {
    if (slice_helpers.shared_planes) {
      const size_t size = cc == 0 ? (size_t)g.Coded_Picture_Width * (size_t)g.Coded_Picture_Height
                                  : (size_t)g.Chroma_Width * (size_t)g.Chroma_Height;
      Release_Shared_Plane(backward_reference_frame[cc], size);
      Release_Shared_Plane(forward_reference_frame[cc], size);
      Release_Shared_Plane(auxframe[cc], size);
    } else {
      free(backward_reference_frame[cc]);
      free(forward_reference_frame[cc]);
      free(auxframe[cc]);
    }
    free(substitute_frame[cc]);
    free(llframe0[cc]);
    free(llframe1[cc]);
    backward_reference_frame[cc] = forward_reference_frame[cc] = auxframe[cc] = nullptr;
    substitute_frame[cc] = llframe0[cc] = llframe1[cc] = current_frame[cc] = nullptr;
  }
  free(lltmp);
  lltmp = nullptr;
  Lower_Layer_Buffer_Width = Lower_Layer_Buffer_Height = 0;
  Lower_Layer_Tmp_Entries = 0;
  Store_Geometry.allocated = 0;
  slice_helpers.shared_planes = 0;
}

void Deinitialize_Sequence() {
  base.mpeg2_syntax_flag = 0;
  release_frame_stores();
}

int Sequence_Geometry_Changed() {
  if (!Store_Geometry.allocated) return 1;
  const int format = base.mpeg2_syntax_flag ? chroma_format : 1;
  return horizontal_size != Store_Geometry.horizontal_size ||
         vertical_size != Store_Geometry.vertical_size || format != Store_Geometry.chroma_format ||
         derived_mb_height() != Store_Geometry.mb_height;
}

void Reinitialize_Sequence() {
  const int mpeg2 = base.mpeg2_syntax_flag;
  release_frame_stores();
  base.mpeg2_syntax_flag = mpeg2;
  Initialize_Sequence();
}

// The two layers code one picture: a sequence header of the enhancement
// layer that declares another size or chroma format is refused.
static void check_layers_match(int width, int height, int format) {
  if (horizontal_size == width && vertical_size == height && chroma_format == format) return;
  snprintf(Error_Text, sizeof Error_Text,
           "enhancement layer picture %dx%d chroma_format %d does not match the base layer's "
           "%dx%d chroma_format %d\n",
           horizontal_size, vertical_size, chroma_format, width, height, format);
  Error(Error_Text);
}

int Headers() {
  ld = &base;
  int ret = Get_Hdr();
  if (Two_Streams) {
    const int width = horizontal_size, height = vertical_size, format = chroma_format;
    ld = &enhan;
    if (Get_Hdr() != ret && !Quiet_Flag) fprintf(stderr, "streams out of sync\n");
    ld = &base;
    check_layers_match(width, height, format);
  }
  if (End_Of_Input(&base)) ret = 0;
  return ret;
}

int Decode_Bitstream() { return Decode_Bitstream_From(0, 0, 0, 0); }

int Decode_Bitstream_From(int n, int sequence_framenum, int anchors_before, int in_sequence) {
  int bitstream_framenum = n;
  if (in_sequence) {
    const int ret = Headers();
    if (End_Of_Input(&base)) return 0;
    if (ret == 1) {
      Initialize_Sequence();
      sequence_pictures(&bitstream_framenum, sequence_framenum, anchors_before);
    }
  }
  for (;;) {
    int ret = Headers();
    if (End_Of_Input(&base)) return 0;
    // A sequence end code followed by more data: the next sequence follows.
    if (ret != 1) continue;
    video_sequence(&bitstream_framenum);
  }
}

[[noreturn]] static void copy_failed(const char *what, const char *name) {
  snprintf(Error_Text, sizeof Error_Text, "%s %s\n", what, name);
  Error(Error_Text);
}

// Input that cannot be rewound (a pipe, a FIFO, a terminal) is copied in
// full to an unnamed temporary file, which is then read instead: both
// passes need the stream from its first byte.
static std::FILE *rewindable(std::FILE *file, const char *name) {
  struct stat st;
  const int fd = fileno(file);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) != (off_t)-1)
    return file;
  std::FILE *copy = std::tmpfile();
  if (!copy) copy_failed("Couldn't create a temporary copy of", name);
  std::vector<unsigned char> chunk(size_t{1} << 16);
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), file)) > 0)
    if (fwrite(chunk.data(), 1, n, copy) != n) copy_failed("Couldn't write a temporary copy of", name);
  if (ferror(file)) copy_failed("Couldn't read", name);
  fclose(file);
  if (fflush(copy) != 0) copy_failed("Couldn't write a temporary copy of", name);
  rewind(copy);
  return copy;
}

static void open_layer(Layer_State *layer, const char *name) {
  if (Open_Input(layer, name) != 0) {
    layer->input_file = nullptr;
    return;
  }
  Record_Input_File(fileno(layer->input_file));
  std::FILE *file = rewindable(layer->input_file, name);
  if (file != layer->input_file) {
    layer->input_file = file;
    Map_Input(layer);  // the copy is a regular file
  }
}

static void rewind_layer(Layer_State *layer) {
  ld = layer;
  Rewind_Input(layer);
  Initialize_Buffer();
  ld = &base;
}

void Use_Program_Memory_Policy() {
  // Freed memory stays with the program for reuse instead of going back to
  // the system piece by piece: a run ends soon after it frees the most
  // (what a transport stream's walk kept for the list, the decoder's work
  // buffers), and the system takes it all back at the end.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Every thread takes its memory from one arena: what the threads of the
  // count free is then given back before the workers are forked (a fork
  // copies the page tables of all the private memory it finds, free or
  // not), which the top of a thread's own arena never is. The count's
  // threads allocate seldom.
  mallopt(M_ARENA_MAX, 1);
}

int quorvid_main(int argc, char *argv[]) {
  // Reports go to standard output: a failed write there fails the run.
  if (!Standard_Output_Check_Registered) {
    Standard_Output_Check_Registered = 1;
    std::atexit(Finish_Standard_Output);
  }
  Input_File_Count = 0;
  Clear_Options();
  Process_Options(argc, argv);
  // (before any thread or worker starts)
  Load_Output_Library(Output_Type);
  if (Ersatz_Flag && Big_Picture_Flag) {
    // The concatenated substitution file is read again for every picture.
    std::FILE *pictures = std::fopen(Substitute_Picture_Filename, "rb");
    if (pictures) {
      Record_Input_File(fileno(pictures));
      std::fclose(pictures);
    }
  }

  ld = &base;
  open_layer(&base, Main_Bitstream_Filename);
  if (!base.input_file) {
    fprintf(stderr, "Base layer input file %s not found\n", Main_Bitstream_Filename);
    exit(1);
  }
  if (Transport_Flag) Transport_Attach(&base, Transport_Program);
  Initialize_Buffer();

  if (!Transport_Flag && Show_Bits(8) == 0x47) {
    snprintf(Error_Text, sizeof Error_Text, "Decoder currently does not parse transport streams\n");
    Error(Error_Text);
  }

  next_start_code();
  switch (Show_Bits(32)) {
    case PACK_START_CODE:
    case VIDEO_ELEMENTARY_STREAM:
      // The video of a transport stream is an elementary stream.
      if (Transport_Flag) Error("Unable to recognize stream type\n");
      System_Stream_Flag = 1;
      break;
    case SEQUENCE_HEADER_CODE:
      break;
    default:
      snprintf(Error_Text, sizeof Error_Text, "Unable to recognize stream type\n");
      Error(Error_Text);
  }

  rewind_layer(&base);

  if (Two_Streams) {
    ld = &enhan;
    open_layer(&enhan, Enhancement_Layer_Bitstream_Filename);
    if (!enhan.input_file) {
      fprintf(stderr, "enhancment layer bitstream file %s not found\n",
              Enhancement_Layer_Bitstream_Filename);
      exit(1);
    }
    Initialize_Buffer();
    ld = &base;
  }

  count_frames();

  // The decoding pass starts from the state of program start: both layers
  // rewound, the picture numbering of the temporal references from 0, and
  // no sequence extension seen yet.
  rewind_layer(&base);
  if (Two_Streams) rewind_layer(&enhan);
  Reset_Temporal_Reference_Tracking();
  gop_header.closed_gop = 0;
  base.mpeg2_syntax_flag = enhan.mpeg2_syntax_flag = 0;
  base.scalable_mode = enhan.scalable_mode = 0;

  Initialize_Decoder();
  if (!Decode_Segments()) Decode_Bitstream();

  if (Transport_Flag) Transport_Detach(&base);
  Close_Input(&base);
  if (Two_Streams) Close_Input(&enhan);
  return 0;
}
