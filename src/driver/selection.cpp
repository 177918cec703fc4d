// Key-frame selection: the counting pass, the six targets, and the choice of
// the pictures to decode so that every written frame is reconstructed from
// decoded references only.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/getbits.h"
#include "bitstream/startcode.h"
#include "driver/quorvid.h"
#include "parallel/parallel.h"
#include "picture/getpic.h"

static void *grow(void *block, int *capacity, int needed, size_t item, const char *message) {
  if (needed <= *capacity) return block;
  if (needed > (1 << 29)) Error(message);  // beyond any stream: keeps the counts in int
  int wanted = *capacity ? *capacity : 64;
  while (wanted < needed) wanted *= 2;
  void *grown = realloc(block, (size_t)wanted * item);
  if (!grown) Error(message);
  *capacity = wanted;
  return grown;
}

void Frame_Targets(int n, int targets[6]) {
  const long long N = n;
  targets[0] = 1;
  targets[1] = (int)(N / 5);
  targets[2] = (int)(2 * N / 5);
  targets[3] = N >= 1 ? (int)((3 * N - 1) / 5) : 0;
  targets[4] = (int)(4 * N / 5);
  targets[5] = n;
}

static void set_targets(int n) { Frame_Targets(n, targetframe); }

// B-pictures that come, in decoding order, before the second anchor of
// their sequence in a group of pictures that is not closed predict from an
// anchor the sequence does not hold (the stream was cut there): they are
// not frames. Each pass keeps one tracker per sequence and asks it about
// every picture it reads, the partner field of a skipped field included.
namespace {
struct Leading_B_Tracker {
  int anchors = 0;            // anchor frames of the sequence so far
  int partner_skipped = 0;    // the picture before was a skipped first field

  // 1 when the picture just read is skipped. `second` is 1 for the second
  // field of a frame the pass keeps.
  int skip(int structure, int second) {
    if (partner_skipped) {
      partner_skipped = 0;
      if (structure != PS_FRAME) return 1;
    }
    if (second) return 0;
    if (picture_coding_type != PCT_B) {
      anchors++;
      return 0;
    }
    if (anchors >= 2 || gop_header.closed_gop) return 0;
    partner_skipped = structure != PS_FRAME;
    return 1;
  }
};
}  // namespace

// Frame or field structure as the pictures of the current sequence have it:
// MPEG-1 pictures are always frames, whatever an earlier MPEG-2 sequence left.
static int current_structure() { return base.mpeg2_syntax_flag ? picture_structure : PS_FRAME; }

// Index in header_positions of the header that base.header_start[which]
// notes, appending it when the counting pass has not met it before; -1 when
// no such header was read yet. last[] holds each kind's newest index.
static int header_index(int which, int last[2]) {
  const Reader_Position &h = base.header_start[which];
  if (h.bit_count < 0) return -1;
  if (last[which] >= 0 && header_positions[last[which]].bit_count == h.bit_count) return last[which];
  header_positions = (Reader_Position *)grow(header_positions, &headers_capacity, nheader_positions + 1,
                                             sizeof(Reader_Position), "header_positions[] realloc failed\n");
  header_positions[nheader_positions] = h;
  return last[which] = nheader_positions++;
}

void count_frames() {
  niframes = 0;
  nframes = 0;
  nheader_positions = 0;
  int last_header[2] = {-1, -1};
  int sequence = 0;
  int sequence_has_pictures = 0;
  int pending_first_field = 0;
  Leading_B_Tracker leading;
  int leading_skipped = 0;  // frames, a field pair counting once
  gop_header.closed_gop = 0;

  while (!End_Of_Input(&base)) {
    if (Headers() != 1) {
      if (End_Of_Input(&base)) break;
      // Sequence end code: the pictures after it form the next sequence.
      if (sequence_has_pictures) sequence++;
      sequence_has_pictures = 0;
      pending_first_field = 0;
      leading = Leading_B_Tracker();
      base.mpeg2_syntax_flag = 0;
      continue;
    }
    const int structure = current_structure();
    const int partner = leading.partner_skipped && structure != PS_FRAME;
    if (leading.skip(structure, structure != PS_FRAME && pending_first_field)) {
      if (!partner) leading_skipped++;
      continue;
    }
    if (structure != PS_FRAME && pending_first_field) {
      picture_records[nframes - 1].second_field_type = picture_coding_type;
      pending_first_field = 0;
      continue;
    }
    pending_first_field = structure != PS_FRAME;
    sequence_has_pictures = 1;

    picture_records = (Picture_Record *)grow(picture_records, &records_capacity, nframes + 1,
                                             sizeof(Picture_Record),
                                             "picture_records[] realloc failed\n");
    picture_records[nframes] = {picture_coding_type, 0, structure, sequence};
    picture_positions = (Picture_Position *)grow(picture_positions, &positions_capacity, nframes + 1,
                                                 sizeof(Picture_Position),
                                                 "picture_positions[] realloc failed\n");
    // appended in stream order
    const bool seq_first =
        base.header_start[HEADER_SEQUENCE].bit_count <= base.header_start[HEADER_GROUP].bit_count;
    int seq = seq_first ? header_index(HEADER_SEQUENCE, last_header) : -1;
    const int gop = header_index(HEADER_GROUP, last_header);
    if (!seq_first) seq = header_index(HEADER_SEQUENCE, last_header);
    picture_positions[nframes] = {base.header_start[HEADER_PICTURE], seq, gop};
    if (picture_coding_type == PCT_I) {
      iframes = (int *)grow(iframes, &iframes_capacity, niframes + 1, sizeof(int),
                            "iframes[] realloc failed\n");
      iframes[niframes++] = nframes;
    }
    nframes++;
    Segment_Counted(nframes);
  }

  // Nothing of the start-code search runs on from here (the decoding pass
  // may fork workers).
  Complete_Start_Code_List(&base);
  Complete_Start_Code_List(&enhan);

  if (!Quiet_Flag) {
    printf("Found %u frames\n", (unsigned)nframes);
    if (niframes)
      printf("First I frame %u, last I frame %u (%u total)\n", (unsigned)iframes[0],
             (unsigned)iframes[niframes - 1], (unsigned)niframes);
    else
      printf("No I frame found\n");
    if (leading_skipped)
      printf("skipped %d leading B-pictures of an open GOP (no forward reference)\n",
             leading_skipped);
  }

  set_targets(nframes);
  free(decode_plan);
  decode_plan = (unsigned char *)malloc(nframes ? (size_t)nframes : 1);
  if (!decode_plan) Error("decode plan malloc failed\n");
  Plan_Decoding(picture_records, nframes, targetframe, decode_plan);
}

// ---------------------------------------------------------------------------
// The plan
// ---------------------------------------------------------------------------

static bool is_anchor(const Picture_Record &r) { return r.picture_coding_type != PCT_B; }

// A frame that can start a reference chain: intra-coded in every field.
static bool is_intra_frame(const Picture_Record &r) {
  return r.picture_coding_type == PCT_I && (r.second_field_type == 0 || r.second_field_type == PCT_I);
}

static int sequence_start(const Picture_Record *records, int i) {
  while (i > 0 && records[i - 1].sequence == records[i].sequence) i--;
  return i;
}

// Last anchor in [from, to], or -1.
static int last_anchor(const Picture_Record *records, int from, int to) {
  for (int i = to; i >= from; i--)
    if (is_anchor(records[i])) return i;
  return -1;
}

// Marks the anchors from the last intra frame at or before `earliest` up to
// `latest`, all within the sequence that starts at `start`.
static void mark_chain(const Picture_Record *records, int start, int earliest, int latest,
                       unsigned char *decode) {
  int from = start;
  for (int i = earliest; i >= start; i--)
    if (is_intra_frame(records[i])) {
      from = i;
      break;
    }
  for (int i = from; i <= latest; i++)
    if (is_anchor(records[i])) decode[i] = 1;
}

void Plan_Decoding(const Picture_Record *records, int n, const int targets[6],
                   unsigned char *decode) {
  if (n <= 0) return;
  int any_intra = 0;
  for (int i = 0; i < n && !any_intra; i++) any_intra = records[i].picture_coding_type == PCT_I;
  if (!any_intra) {
    memset(decode, 1, (size_t)n);
    return;
  }
  memset(decode, 0, (size_t)n);

  // The first picture of every sequence starts its display bookkeeping.
  for (int i = 0; i < n; i++)
    if (i == 0 || records[i].sequence != records[i - 1].sequence) decode[i] = 1;

  // A decoded target writes the frame due for display: a B-picture itself
  // (predicted from the two newest anchors), an anchor the anchor before it.
  for (int k = 0; k < 6; k++) {
    const int t = targets[k];
    if (t < 1 || t >= n) continue;
    decode[t] = 1;
    const int start = sequence_start(records, t);
    const int newest = last_anchor(records, start, t - 1);
    if (newest < 0) continue;
    int earliest = newest;
    if (!is_anchor(records[t])) {
      const int older = last_anchor(records, start, newest - 1);
      if (older >= 0) earliest = older;
    }
    mark_chain(records, start, earliest, newest, decode);
  }

  // Each sequence ends by writing its newest anchor.
  for (int i = 0; i < n; i++) {
    if (i + 1 < n && records[i + 1].sequence == records[i].sequence) continue;
    const int start = sequence_start(records, i);
    const int newest = last_anchor(records, start, i);
    if (newest >= 0) mark_chain(records, start, newest, newest, decode);
  }
}

// ---------------------------------------------------------------------------
// The decoding pass, one sequence
// ---------------------------------------------------------------------------

// A worker of the segmented decoding walks over the frames before its share
// without decoding them or writing anything.
static int walk_is_live() { return !worker.active || worker.live; }

int video_sequence(int *bitstream_framenum) {
  // A segment may begin or end at the first frame of a sequence.
  Segment_At_Frame(*bitstream_framenum, 0, 0);
  Initialize_Sequence();
  return sequence_pictures(bitstream_framenum, 0, 0);
}

int sequence_pictures(int *bitstream_framenum, int first_sequence_framenum, int anchors_before) {
  // (An early worker before its pause has only the targets it was given.)
  if (!worker.active || worker.pause_at == INT_MAX) set_targets(nframes);

  int n = *bitstream_framenum;
  int sequence_framenum = first_sequence_framenum;
  int pending_first_field = 0;
  int ret = 1;
  Leading_B_Tracker leading;
  leading.anchors = anchors_before;

  for (;;) {
    const int structure = current_structure();
    const int second = structure != PS_FRAME && pending_first_field;
    if (!second && pending_first_field) {
      // The field before this picture had no partner: it keeps its number.
      n++;
      sequence_framenum++;
      pending_first_field = 0;
    }
    if (leading.skip(structure, second)) {
      // Not a frame: neither decoded nor numbered.
      ret = Headers();
      if (!ret || End_Of_Input(&base)) break;
      continue;
    }

    if (!second) Segment_At_Frame(n, sequence_framenum, leading.anchors);

    const int wanted = walk_is_live() && (sequence_framenum == 0 || Decode_All_Pictures ||
                                          n >= nframes || !decode_plan || decode_plan[n]);
    if (wanted) {
      if (!second && structure != PS_FRAME && Second_Field) {
        // A first field where a second was due: start a new frame.
        printf("odd number of field pictures\n");
        Second_Field = 0;
      }
      if (!second && Sequence_Geometry_Changed()) Reinitialize_Sequence();
      Decode_Picture(n, sequence_framenum);
      Segment_Picture_Decoded(n);
    }

    if (structure != PS_FRAME && !second) {
      pending_first_field = 1;
    } else {
      pending_first_field = 0;
      n++;
      sequence_framenum++;
    }

    ret = Headers();
    if (!ret || End_Of_Input(&base)) break;
  }

  if (sequence_framenum != 0 && walk_is_live()) Output_Last_Frame_of_Sequence(n);
  if (pending_first_field) n++;
  Deinitialize_Sequence();
  *bitstream_framenum = n;
  return ret;
}
