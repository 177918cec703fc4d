// Spatial scalability: the lower layer's reconstructed pictures are read from
// planar files, deinterlaced where needed, up-sampled vertically and then
// horizontally by the factors of the sequence scalable extension, and placed
// at the lower-layer offsets in the frame being decoded.
#include "scalability/spatscal_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/quorvid.h"
#include "output/store.h"

namespace {

// Builds the prediction picture one component at a time. Spatial_Prediction first validates the
// parameters, then loads all three components into llframe0 and llframe1, and then runs
// Make_Spatial_Prediction_Frame on each. That step fills the missing field rows in place, writes
// the vertical pass into lltmp as samples scaled by 16, and lets the horizontal pass scale them
// back to 8 bits in current_frame. The three components share lltmp, so one must be finished
// before the next begins. The validation compares against the sizes that
// Record_Lower_Layer_Buffers stored at allocation.
const char *const component_extension[3] = {".Y", ".U", ".V"};

inline unsigned char saturate(int v) { return (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }

// Callers use the result without a null test, because a failed open ends the process here.
FILE *open_lower_layer_file(const char *name) {
  if (Verbose_Flag >= 2) printf("reading %s\n", name);
  FILE *file = fopen(name, "rb");
  if (!file) exit(-1);  // status 255, no message
  return file;
}

// One row of samples; what the file does not hold reads as 255.
void read_row(FILE *file, unsigned char *row, int width) {
  const size_t got = fread(row, 1, (size_t)width, file);
  if (got < (size_t)width) std::memset(row + got, 255, (size_t)width - got);
}

// Truncates to whole rows: 100 rows with n = 4 and m = 3 give 133. The product is formed in 64
// bits. m must not be zero, which each caller tests before calling.
long long vertical_rows(int lower_height) {
  return (long long)lower_height * vertical_subsampling_factor_n / vertical_subsampling_factor_m;
}

[[noreturn]] void invalid_parameters() { Error("invalid spatial scalability parameters\n"); }

// Everything the prediction will index is checked before any file is read.
void check_parameters() {
  const int lw = lower_layer_prediction_horizontal_size;
  const int lh = lower_layer_prediction_vertical_size;
  // Comes before the lltmp test because vertical_rows divides by the vertical m.
  // invalid_parameters does not return, so later tests can rely on earlier ones.
  if (horizontal_subsampling_factor_m <= 0 || horizontal_subsampling_factor_n <= 0 ||
      vertical_subsampling_factor_m <= 0 || vertical_subsampling_factor_n <= 0)
    invalid_parameters();
  if (lw <= 0 || lh <= 0 || lw != Lower_Layer_Buffer_Width || lh != Lower_Layer_Buffer_Height)
    invalid_parameters();
  if (!lltmp) invalid_parameters();
  for (int cc = 0; cc < 3; cc++)
    if (!llframe0[cc] || !llframe1[cc] || !current_frame[cc]) invalid_parameters();
  // The vertical pass writes lower width times up-sampled rows into lltmp. Luma and chroma are
  // tested separately because each rounds its own row count.
  if ((long long)lw * vertical_rows(lh) > Lower_Layer_Tmp_Entries ||
      (long long)(lw >> 1) * vertical_rows(lh >> 1) > Lower_Layer_Tmp_Entries)
    invalid_parameters();
  // A zero size passes: the placement then yields no rows or columns and nothing is written.
  if (horizontal_size < 0 || vertical_size < 0 || horizontal_size > Store_Geometry.Coded_Picture_Width ||
      vertical_size > Store_Geometry.Coded_Picture_Height ||
      (horizontal_size >> 1) > Store_Geometry.Chroma_Width ||
      (vertical_size >> 1) > Store_Geometry.Chroma_Height)
    invalid_parameters();
}

}  // namespace

void Check_Lower_Layer_Geometry() {
  const int lw = lower_layer_prediction_horizontal_size;
  const int lh = lower_layer_prediction_vertical_size;
  if (lw > horizontal_size || lh > vertical_size) invalid_parameters();
  if (vertical_subsampling_factor_m <= 0) return;  // refused by the set-up itself
  // A 352 by 288 lower layer with n = 2 and m = 1 needs 352 * 576 = 202752 entries.
  const long long entries = (long long)lw * vertical_rows(lh);
  if (entries > 2LL * Store_Geometry.Coded_Picture_Width * Store_Geometry.Coded_Picture_Height)
    invalid_parameters();
}

void Record_Lower_Layer_Buffers() {
  Lower_Layer_Buffer_Width = lower_layer_prediction_horizontal_size;
  Lower_Layer_Buffer_Height = lower_layer_prediction_vertical_size;
  Lower_Layer_Tmp_Entries =
      vertical_subsampling_factor_m > 0
          ? (long long)lower_layer_prediction_horizontal_size *
                vertical_rows(lower_layer_prediction_vertical_size)
          : 0;
}

// Both buffers keep full-frame row spacing. For interlaced input the even file rows go to llframe0
// and the odd ones to llframe1, each at its own frame row; the rows between are left for
// Deinterlace to fill.
void Read_Lower_Layer_Component_Framewise(int comp, int width, int height) {
  char name[FILENAME_LENGTH];
  Format_Filename(name, FILENAME_LENGTH, Lower_Layer_Picture_Filename, True_Framenum, 'f',
                  component_extension[comp]);
  FILE *file = open_lower_layer_file(name);
  unsigned char *top = llframe0[comp];
  unsigned char *bottom = llframe1[comp];
  for (int j = 0; j < height; j++) {
    read_row(file, top + (size_t)j * width, width);
    if (!lower_layer_progressive_frame) {
      // Steps to the odd row of the pair. The test after it matters for an odd height: with 5
      // rows, llframe0 takes 0, 2 and 4, llframe1 takes 1 and 3, and row 5 is not touched.
      j++;
      if (j < height) read_row(file, bottom + (size_t)j * width, width);
    }
  }
  fclose(file);
}

// Leaves the same buffer layout as the framewise reader, but takes each field from a file of its
// own, whose consecutive rows are spread over every second frame row.
void Read_Lower_Layer_Component_Fieldwise(int comp, int width, int height) {
  char name[FILENAME_LENGTH];
  const int step = lower_layer_progressive_frame ? 1 : 2;
  Format_Filename(name, FILENAME_LENGTH, Lower_Layer_Picture_Filename, True_Framenum,
                  lower_layer_progressive_frame ? 'f' : 'a', component_extension[comp]);
  FILE *file = open_lower_layer_file(name);
  for (int j = 0; j < height; j += step) read_row(file, llframe0[comp] + (size_t)j * width, width);
  fclose(file);

  if (!lower_layer_progressive_frame) {
    Format_Filename(name, FILENAME_LENGTH, Lower_Layer_Picture_Filename, True_Framenum, 'b',
                    component_extension[comp]);
    file = open_lower_layer_file(name);
    for (int j = 1; j < height; j += 2) read_row(file, llframe1[comp] + (size_t)j * width, width);
    fclose(file);
  }
}

// Fills every second row of target, starting at first_row, from the rows directly above and below
// it. At the top or bottom edge the one existing neighbour serves as both.
void Deinterlace(unsigned char *target, const unsigned char *other, int first_row, int row_width,
                 int rows, int intra_field) {
  if (rows < 2) return;  // no neighbouring row to interpolate from
  for (int j = first_row; j < rows; j += 2) {
    const unsigned char *a = target + (size_t)(j == 0 ? j + 1 : j - 1) * row_width;
    const unsigned char *b = target + (size_t)(j == rows - 1 ? j - 1 : j + 1) * row_width;
    unsigned char *t = target + (size_t)j * row_width;
    if (intra_field) {
      for (int x = 0; x < row_width; x++) t[x] = (unsigned char)((a[x] + b[x] + 1) >> 1);
    } else {
      const unsigned char *q = other + (size_t)j * row_width;
      const unsigned char *qa = other + (size_t)(j < 2 ? j : j - 2) * row_width;
      const unsigned char *qb = other + (size_t)(j >= rows - 2 ? j : j + 2) * row_width;
      for (int x = 0; x < row_width; x++) {
        // The weights sum to 16, so flat areas keep their value. With a = b = 100, q = 120 and qa
        // = qb = 100, v is 1640 and the result 103. Sharp detail can leave the 8-bit range, hence
        // the clamp; halves round away from zero.
        const int v = 8 * (a[x] + b[x]) + 2 * q[x] - qa[x] - qb[x];
        t[x] = saturate(v >= 0 ? (v + 8) >> 4 : (v + 7) >> 4);
      }
    }
  }
}

// The output is not divided by 16, so it ranges from 0 to 4080 and fits a short. A row_step of 2
// writes one field and leaves the other rows of dest untouched.
void Subsample_Vertical(const unsigned char *source, short *dest, int row_width, int source_rows,
                        int output_rows, int m, int n, int first_row, int row_step) {
  if (m <= 0 || n <= 0 || row_step <= 0) return;
  for (int j = first_row; j < output_rows; j += row_step) {
    const int jj = (int)((long long)j * m / n);
    if (jj >= source_rows) break;
    // c is the distance to the next source row in sixteenths, rounded. With m = 1 and n = 2,
    // output row 3 gives jj = 1 and c = 8, the average of rows 1 and 2.
    const int c = (int)((((long long)j * m % n) * 16 + n / 2) / n);
    const unsigned char *s1 = source + (size_t)jj * row_width;
    // The last source row is repeated, since there is none below it.
    const unsigned char *s2 = jj >= source_rows - 1 ? s1 : s1 + row_width;
    short *d = dest + (size_t)j * row_width;
    for (int i = 0; i < row_width; i++) d[i] = (short)((16 - c) * s1[i] + c * s2[i]);
  }
}

void Subsample_Horizontal(const short *source, unsigned char *dest, int first_column, int columns,
                          int source_row_width, int dest_row_width, int rows, int m, int n) {
  if (m <= 0 || n <= 0 || columns <= 0 || rows <= 0) return;
  // Source columns and phases of every output column, shared by all rows.
  std::vector<int> x1((size_t)columns), x2((size_t)columns), phase((size_t)columns);
  int count = 0;
  for (; count < columns; count++) {
    // first_column is counted in up-sampled columns, so a clipped picture keeps its phase. With m
    // = 2 and n = 3, column 4 gives position 8, source column 2 and phase 11.
    const long long position = (long long)(first_column + count) * m;
    const int xs = (int)(position / n);
    // xs never decreases as count grows, so every later column would be outside the source too.
    if (xs >= source_row_width) break;
    x1[count] = xs;
    x2[count] = xs >= source_row_width - 1 ? xs : xs + 1;
    phase[count] = (int)(((position % n) * 16 + n / 2) / n);
  }
  for (int r = 0; r < rows; r++) {
    const short *s = source + (size_t)r * source_row_width;
    unsigned char *d = dest + (size_t)r * dest_row_width;
    for (int i = 0; i < count; i++) {
      const int c = phase[i];
      const int v = (16 - c) * s[x1[i]] + c * s[x2[i]];
      // Removes both factors of 16 at once. The largest input, 4080, gives 65280 and then 255, so
      // samples from the vertical pass need no clamp.
      d[i] = (unsigned char)(v >= 0 ? (v + 128) >> 8 : (v + 127) >> 8);
    }
  }
}

// One dimension of the placement of an up-sampled picture of `size` samples
// at `offset` in a destination of `limit` samples: the up-sampled samples
// skipped, the first destination sample, and how many are written.
static void place(int offset, int size, int limit, int *skip, int *start, int *count) {
  // An offset of -16 with size 720 and limit 704 skips 16 and writes 704 from position 0. An
  // offset of 100 with size 352 and limit 400 writes 300. An offset beyond the limit gives a
  // negative count, which the caller must test before using the other results.
  if (offset < 0) {
    *skip = -offset;
    *start = 0;
    *count = imin(imax(offset + size, 0), limit);
  } else {
    *skip = 0;
    *start = offset;
    *count = imin(limit - offset, size);
  }
}

void Make_Spatial_Prediction_Frame(int frame_progressive, int lower_progressive,
                                   unsigned char *lower_top, unsigned char *lower_bottom,
                                   short *vertical_buffer, unsigned char *dest, int offset_x,
                                   int offset_y, int lower_width, int lower_height, int width,
                                   int height, int vertical_m, int vertical_n, int horizontal_m,
                                   int horizontal_n, int intra_field, int dest_row_width) {
  if (vertical_m <= 0 || vertical_n <= 0 || horizontal_m <= 0 || horizontal_n <= 0) return;
  // Up-sampled size before clipping. vertical_buffer must hold lower_width * H entries, because
  // the vertical pass runs over the full height even when rows are clipped later.
  const int W = (int)((long long)lower_width * horizontal_n / horizontal_m);
  const int H = (int)((long long)lower_height * vertical_n / vertical_m);

  // Deinterlace where needed, then up-sample vertically.
  if (lower_progressive) {
    Subsample_Vertical(lower_top, vertical_buffer, lower_width, lower_height, H, vertical_m,
                       vertical_n, 0, 1);
  } else if (frame_progressive) {
    // A progressive frame is built from one field only; the flag chooses which field keeps its
    // real rows and has the others interpolated.
    if (lower_layer_deinterlaced_field_select) {
      Deinterlace(lower_bottom, lower_top, 0, lower_width, lower_height, intra_field);
      Subsample_Vertical(lower_bottom, vertical_buffer, lower_width, lower_height, H, vertical_m,
                         vertical_n, 0, 1);
    } else {
      Deinterlace(lower_top, lower_bottom, 1, lower_width, lower_height, intra_field);
      Subsample_Vertical(lower_top, vertical_buffer, lower_width, lower_height, H, vertical_m,
                         vertical_n, 0, 1);
    }
  } else {
    // The second call is not affected by the first: it reads the even rows of lower_top, while the
    // first wrote only the odd ones.
    Deinterlace(lower_top, lower_bottom, 1, lower_width, lower_height, intra_field);
    Deinterlace(lower_bottom, lower_top, 0, lower_width, lower_height, intra_field);
    // Even output rows come from the top field and odd ones from the bottom field, so together the
    // two calls fill the whole buffer.
    Subsample_Vertical(lower_top, vertical_buffer, lower_width, lower_height, H, vertical_m,
                       vertical_n, 0, 2);
    Subsample_Vertical(lower_bottom, vertical_buffer, lower_width, lower_height, H, vertical_m,
                       vertical_n, 1, 2);
  }

  // Placement, clipped to the displayed picture.
  int skip_rows, start_row, rows;
  place(offset_y, H, height, &skip_rows, &start_row, &rows);
  int first_column, start_column, columns;
  place(offset_x, W, width, &first_column, &start_column, &columns);
  // dest keeps its contents wherever the up-sampled picture does not reach.
  if (rows <= 0 || columns <= 0) return;

  // Skipped rows are passed over by moving the source pointer, but skipped columns are not: one
  // up-sampled column need not be a whole number of source columns.
  Subsample_Horizontal(vertical_buffer + (size_t)skip_rows * lower_width,
                       dest + (size_t)start_row * dest_row_width + start_column, first_column,
                       columns, lower_width, dest_row_width, rows, horizontal_m, horizontal_n);
}

void Spatial_Prediction() {
  check_parameters();
  const int lw = lower_layer_prediction_horizontal_size;
  const int lh = lower_layer_prediction_vertical_size;

  // Selects between one file with interleaved rows and one file per field for interlaced input.
  if (Frame_Store_Flag) {
    Read_Lower_Layer_Component_Framewise(0, lw, lh);
    Read_Lower_Layer_Component_Framewise(1, lw >> 1, lh >> 1);
    Read_Lower_Layer_Component_Framewise(2, lw >> 1, lh >> 1);
  } else {
    Read_Lower_Layer_Component_Fieldwise(0, lw, lh);
    Read_Lower_Layer_Component_Fieldwise(1, lw >> 1, lh >> 1);
    Read_Lower_Layer_Component_Fieldwise(2, lw >> 1, lh >> 1);
  }

  // The prediction covers the whole frame. A bottom first field has
  // current_frame one row into the store, so step back to the first row.
  const bool bottom = picture_structure == PS_BOTTOM_FIELD;
  unsigned char *luma = current_frame[0] - (bottom ? Store_Geometry.Coded_Picture_Width : 0);
  // Luma of a frame picture also uses the opposite field when deinterlacing; field pictures use
  // only the neighbouring rows.
  Make_Spatial_Prediction_Frame(progressive_frame, lower_layer_progressive_frame, llframe0[0], llframe1[0],
                                lltmp, luma, lower_layer_horizontal_offset, lower_layer_vertical_offset, lw,
                                lh, horizontal_size, vertical_size, vertical_subsampling_factor_m,
                                vertical_subsampling_factor_n, horizontal_subsampling_factor_m,
                                horizontal_subsampling_factor_n, picture_structure != PS_FRAME ? 1 : 0,
                                Store_Geometry.Coded_Picture_Width);
  for (int cc = 1; cc < 3; cc++) {
    unsigned char *chroma = current_frame[cc] - (bottom ? Store_Geometry.Chroma_Width : 0);
    // Chroma is interpolated from neighbouring rows in either case. Halving the offsets rounds
    // towards zero, so -3 becomes -1.
    Make_Spatial_Prediction_Frame(progressive_frame, lower_layer_progressive_frame, llframe0[cc],
                                  llframe1[cc], lltmp, chroma, lower_layer_horizontal_offset / 2,
                                  lower_layer_vertical_offset / 2, lw >> 1, lh >> 1, horizontal_size >> 1,
                                  vertical_size >> 1, vertical_subsampling_factor_m,
                                  vertical_subsampling_factor_n, horizontal_subsampling_factor_m,
                                  horizontal_subsampling_factor_n, 1, Store_Geometry.Chroma_Width);
  }
}
