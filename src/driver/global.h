// The decoder's global state: every item that more than one subsystem
// reads or writes is declared here, grouped by what sets it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kernels/kernels.h"

// ---------------------------------------------------------------------------
// Coded values
// ---------------------------------------------------------------------------

// picture_coding_type
constexpr int PCT_I = 1;
constexpr int PCT_P = 2;
constexpr int PCT_B = 3;
constexpr int PCT_D = 4;

// picture_structure
constexpr int PS_TOP_FIELD = 1;
constexpr int PS_BOTTOM_FIELD = 2;
constexpr int PS_FRAME = 3;

// scalable_mode (the 2-bit code of the sequence scalable extension plus one)
constexpr int SCALE_DP = 1;
constexpr int SCALE_SPATIAL = 2;
constexpr int SCALE_SNR = 3;
constexpr int SCALE_TEMPORAL = 4;

// macroblock_type flag bits
constexpr int MBTYPE_INTRA = 1;
constexpr int MBTYPE_PATTERN = 2;
constexpr int MBTYPE_MOTION_BACKWARD = 4;
constexpr int MBTYPE_MOTION_FORWARD = 8;
constexpr int MBTYPE_QUANT = 16;
constexpr int MBTYPE_STWC_FLAG = 32;
constexpr int MBTYPE_COMPATIBLE = 64;

// motion_type (MOTION_FRAME in frame pictures, MOTION_16X8 in field pictures)
constexpr int MOTION_FIELD = 1;
constexpr int MOTION_FRAME = 2;
constexpr int MOTION_16X8 = 2;
constexpr int MOTION_DUAL_PRIME = 3;

// motion vector formats
constexpr int MVFMT_FIELD = 0;
constexpr int MVFMT_FRAME = 1;

constexpr int READ_BUFFER_SIZE = 2048;

// ---------------------------------------------------------------------------
// One coded layer
// ---------------------------------------------------------------------------

// A place in a layer's input as its reader stood there, on a byte boundary
// (see Tell_Reader / Seek_Reader in bitstream/getbits.h): the reader's
// position in the file and in the video data, the look-ahead, and the state
// of the block and packet it was in.
struct Reader_Position {
  int64_t bit_count;        // bits consumed before this place (video bytes * 8)
  int64_t block_pos;        // file offset of the block the reader held
  int64_t video_base;       // video bytes delivered at the block's first byte
  int64_t payload_end;      // system stream: file offset just after the packet's payload
  int64_t real_end_bits;    // -1 while the end of the data was not yet met
  uint32_t bit_buffer;
  int16_t read_offset;      // read_pointer - read_buffer
  int16_t packet_end_offset;
  int16_t valid;            // bytes of the block that hold file data (system stream)
  int8_t bits_available;
  uint8_t flags;            // end of file seen, only padding left
};

// Headers whose start the reader notes (Note_Header_Start).
constexpr int HEADER_SEQUENCE = 0;
constexpr int HEADER_GROUP = 1;
constexpr int HEADER_PICTURE = 2;

// The bit reader's own bookkeeping of a layer (bitstream/getbits.cpp).
struct Reader_Extra {
  int64_t block_pos;    // file offset of read_buffer[0]
  int64_t video_base;   // video bytes delivered = video_base + (read_pointer - read_buffer)
  int64_t payload_end;  // system stream: file offset just after the current video payload
  int64_t search_start; // system stream: video bytes delivered when Next_Packet began
  int valid;            // system stream: bytes of read_buffer that hold file data
  bool eof_seen;        // a short read happened: the file has nothing more
  bool exhausted;       // system stream: only padding from here on
  bool in_search;       // inside Next_Packet (header bytes are not video)
};

struct Layer_State {
  // bit reader
  std::FILE *input_file;         // the input when neither input_data nor read_input is set
  // Memory input (a mapped file, see Use_Memory_Input): the reader takes
  // its blocks straight from input_data[0 .. input_size), input_pos the next.
  const unsigned char *input_data;
  int64_t input_size;
  int64_t input_pos;
  // The 00 00 01 prefixes of a memory input, listed by threads (see
  // bitstream/startcode.h): the start-code search looks them up instead of
  // scanning; share and cursor are where the last look-up ended.
  struct Start_Code_List *start_code_list;
  int start_code_share;
  size_t start_code_cursor;
  // Another source of the input's bytes: read_input(input_source, dst, n)
  // stores up to n next bytes at dst and returns how many (fewer only at the
  // end); rewind_input(input_source) starts the input again from its first byte.
  size_t (*read_input)(void *input_source, unsigned char *dst, size_t n);
  void (*rewind_input)(void *input_source);
  // seek_input(input_source, offset) makes offset the next byte to read;
  // 0 on success. Not set: the input cannot be positioned.
  int (*seek_input)(void *input_source, int64_t offset);
  // A source whose start codes are listed may also let the start-code search
  // jump: skip_input(input_source, offset, wanted) moves on to a later offset
  // as though every byte before it had been read (what the source reports
  // about those bytes is reported), and of the next read the bytes before
  // `wanted` are not looked at (the source may leave them out); 0 on success. input_end(input_source, at_least)
  // is the end of its data when that lies before at_least, else at_least
  // or any later place the data is certain to reach (a source still being
  // indexed); -1 while nothing is certain (then nothing is skipped).
  int (*skip_input)(void *input_source, int64_t offset, int64_t wanted);
  int64_t (*input_end)(void *input_source, int64_t at_least);
  void *input_source;
  // where the last sequence header, group of pictures header and picture
  // header read by Get_Hdr began (HEADER_*); bit_count -1 while none
  Reader_Position header_start[3];
  unsigned char *read_buffer;    // the block being read: own_buffer or a block of input_data
  unsigned char own_buffer[READ_BUFFER_SIZE];
  unsigned char *read_pointer;   // next unread byte of read_buffer
  uint32_t bit_buffer;           // look-ahead, first bit in bit 31
  unsigned char *packet_end;     // end of the current video packet's payload (system streams)
  int bits_available;            // valid bits in bit_buffer
  int64_t bit_count;             // bits consumed since the reader was initialised
  // end-of-input bookkeeping of the reader (see getbits.cpp)
  int64_t real_end_bits;         // bit_count value at which the real data ends, -1 while unknown
  Reader_Extra extra;

  // quantiser matrices, natural (row by row) order
  int intra_quantizer_matrix[64];
  int non_intra_quantizer_matrix[64];
  int chroma_intra_quantizer_matrix[64];
  int chroma_non_intra_quantizer_matrix[64];
  int load_intra_quantizer_matrix;
  int load_non_intra_quantizer_matrix;
  int load_chroma_intra_quantizer_matrix;
  int load_chroma_non_intra_quantizer_matrix;

  int mpeg2_syntax_flag;         // 1 once a sequence extension of this layer was read
  int scalable_mode;             // 0 or SCALE_*
  int q_scale_type;
  int alternate_scan;
  int spatial_extension_present; // current picture carries a spatial scalable extension
  int priority_breakpoint;
  int quantizer_scale;           // already mapped from quantiser_scale_code
  int intra_slice;

  // the blocks of the macroblock being decoded
  alignas(16) short coefficient_blocks[12][64];
};

// ---------------------------------------------------------------------------
// Stream and layers
// ---------------------------------------------------------------------------

extern Layer_State base, enhan;
extern Layer_State *ld;          // the layer being read
extern int System_Stream_Flag;   // base layer is a system stream (both layers read that way)

// Input mappings of base (0) and enhan (1): the mapped bytes and the end of
// the file's data in them, lowered (from a SIGBUS) when the file is found
// shorter than at open; the reader never reads at or past it.
struct Input_Mapping {
  unsigned char *data;
  int64_t length;                // mapped bytes: the file size at open
  int fd;
  std::atomic<int64_t> end;
};
extern Input_Mapping input_mappings[2];
// Mapped inputs (bitstream/input.h) and start-code lists
// (bitstream/startcode.h); both off only where tests compare with the plain
// reading (bitstream/input_internal.h). A list holds at most
// Start_Code_List_Limit prefixes.
extern bool Input_Mapping_Enabled;
extern bool Start_Code_List_Enabled;
extern size_t Start_Code_List_Limit;
extern int Start_Code_Share_Shift;  // a list's shares hold 2^this bytes (22); tests lower it
// The lists' positions lie in a store of their own, in huge pages (cheap to
// fill, fork and give back); off, each share keeps its own (tests reach
// that way, taken when the store cannot be had).
extern bool Start_Code_Store_Enabled;
extern bool Start_Code_Threads_End_At_Exit;  // the exit handler that ends the lists' threads is registered
// Packets per share of the threads that sort out the packets of a transport
// stream when it is opened (transport/demux.cpp); tests make it small.
extern size_t Transport_Share_Packets;
// The walk takes over a share whose helper has sorted out no more of it
// for this long while the walk waits for it (the helper was pre-empted);
// and, for tests only, a call at every piece that a share's sorting begins
// (copy 1: the walk's own), where a test holds a thread up.
extern int64_t Transport_Take_Over_Nanoseconds;
extern void (*Transport_Sorting_Piece_Hook)(size_t share, int copy);
// While such a stream is walked at open on a thread of its own, the walk
// hands its runs over to the reading at least this many video bytes at a
// time, and a reading that has caught up waits until the walk is this many
// bytes ahead of what it needs (transport/demux.cpp); tests make both small.
extern int64_t Transport_Hand_Over_Bytes;
extern int64_t Transport_Wait_Ahead_Bytes;
// Transport streams whose walk at open runs on a thread of its own (not
// yet joined), at most one per layer (transport/demux.cpp): a fork joins
// those walks first, so that a child finds its streams whole and no
// thread half ended (one past its work but not yet through its exit may
// hold a lock of the allocator, on which the child would wait forever);
// the exit stops and joins them; a stream's close joins its own. The
// joins are registered once (pthread_atfork, atexit).
struct Transport_Stream;
extern Transport_Stream *Transport_Walks[2];
extern int Transport_Walk_Count;
extern bool Transport_Fork_Wait_Registered;
// How the list's threads take a mapped file's bytes: SCAN_BY_CACHE has a
// file that is not in the page cache read in first (a thread of the list
// fills the mapping in file order, the others scan behind it) and scans
// any other in place at once; tests fix one way (SCAN_READ: read in first,
// SCAN_READ_COPY: read in first by copying it out, as on kernels that
// cannot fill a mapping in advance, SCAN_MAPPING: in place).
enum Scan_Source { SCAN_BY_CACHE, SCAN_READ, SCAN_MAPPING, SCAN_READ_COPY };
extern Scan_Source Start_Code_Scan_Source;
extern char Error_Text[256];
// the hot kernels for this processor, filled before main and read-only
// afterwards (shared by every thread)
extern Kernel_Table Kernels;
// Device and inode of each file that is read as a whole (base layer,
// enhancement layer, the concatenated substitution file of -x with -g), so
// that no output file can replace one of them.
struct File_Identity {
  unsigned long long device, inode;
};
extern File_Identity Input_Files[3];
extern int Input_File_Count;

// ---------------------------------------------------------------------------
// Shared constant tables
// ---------------------------------------------------------------------------

extern const unsigned char scan[2][64];   // zigzag and alternate scan
extern const unsigned char default_intra_quantizer_matrix[64];
extern const unsigned char Non_Linear_quantizer_scale[32];
extern const unsigned char *const Clip;  // saturation table, valid for -384 .. 639
// basis values of the double-precision inverse DCT (-r), set by
// Initialize_Reference_IDCT: c[u][x] = s(u) * cos((2x + 1) * u * pi / 16)
extern double Reference_IDCT_Basis[8][8];

// ---------------------------------------------------------------------------
// Sequence parameters
// ---------------------------------------------------------------------------

// sequence header
extern int horizontal_size, vertical_size, aspect_ratio_information, frame_rate_code;
extern int bit_rate_value, vbv_buffer_size, constrained_parameters_flag;
// sequence extension; profile_and_level_indication also split into its parts
extern int profile_and_level_indication, progressive_sequence;
struct Profile_And_Level {
  int profile, level;
};
extern Profile_And_Level profile_and_level;
extern int chroma_format;        // 1 = 4:2:0, 2 = 4:2:2, 3 = 4:4:4
extern int low_delay, frame_rate_extension_n, frame_rate_extension_d;
// sequence display extension
extern int video_format, color_description, color_primaries, transfer_characteristics;
extern int matrix_coefficients, display_horizontal_size, display_vertical_size;
// sequence scalable extension
extern int layer_id;
extern int lower_layer_prediction_horizontal_size, lower_layer_prediction_vertical_size;
extern int horizontal_subsampling_factor_m, horizontal_subsampling_factor_n;
extern int vertical_subsampling_factor_m, vertical_subsampling_factor_n;
// group of pictures header (hour .. frame: its time_code)
struct Group_Of_Pictures_Header {
  int drop_flag, hour, minute, sec, frame, closed_gop, broken_link;
};
extern Group_Of_Pictures_Header gop_header;

// ---------------------------------------------------------------------------
// Picture parameters
// ---------------------------------------------------------------------------

// picture header
extern int temporal_reference, picture_coding_type, vbv_delay;
extern int full_pel_forward_vector, forward_f_code, full_pel_backward_vector, backward_f_code;
// picture coding extension
extern int f_code[2][2];         // [forward/backward][horizontal/vertical]
extern int intra_dc_precision, picture_structure, top_field_first, frame_pred_frame_dct;
extern int concealment_motion_vectors, intra_vlc_format, repeat_first_field, chroma_420_type;
extern int progressive_frame, composite_display_flag, v_axis, field_sequence, sub_carrier;
extern int burst_amplitude, sub_carrier_phase;
// picture display extension
extern int frame_center_horizontal_offset[3], frame_center_vertical_offset[3];
// picture spatial scalable extension
extern int lower_layer_temporal_reference, lower_layer_horizontal_offset;
extern int lower_layer_vertical_offset, spatial_temporal_weight_code_table_index;
extern int lower_layer_progressive_frame, lower_layer_deinterlaced_field_select;
// copyright extension
extern int copyright_flag, copyright_identifier, original_or_copy;
extern int copyright_number_1, copyright_number_2, copyright_number_3;
// stream-wide picture number from the temporal references
extern int True_Framenum;
// Temporal-reference tracking behind True_Framenum (the header parser's;
// the group-of-pictures header starts a new base with it).
extern int Temporal_Reference_Base;      // multiple-of-1024 offset plus the group base
extern int True_Framenum_max;            // largest True_Framenum so far (-1 at start)
extern int Temporal_Reference_GOP_Reset; // 1 from a base-layer GOP until the next anchor
extern int temporal_reference_wrap;      // a wrap of the 10-bit counter awaits folding
extern int temporal_reference_old;       // temporal_reference of the last anchor

// ---------------------------------------------------------------------------
// Derived sizes (per sequence)
// ---------------------------------------------------------------------------

extern int mb_width, mb_height;  // the plane sizes are in Store_Geometry below
extern int block_count;          // blocks per macroblock: 6, 8 or 12

// ---------------------------------------------------------------------------
// Frame stores: three plane pointers, 0 = Y, 1 = Cb, 2 = Cr
// ---------------------------------------------------------------------------

extern unsigned char *backward_reference_frame[3];
extern unsigned char *forward_reference_frame[3];
extern unsigned char *auxframe[3];
extern unsigned char *current_frame[3];   // view of the store being written
extern unsigned char *substitute_frame[3];
extern unsigned char *llframe0[3], *llframe1[3];
extern short *lltmp;             // vertically up-sampled lower layer, 1/16 sample units
// The lower-layer luminance size for which the sequence set-up allocated
// llframe0/llframe1, and the entries it allocated for lltmp (see
// Record_Lower_Layer_Buffers in scalability/spatscal.h).
extern int Lower_Layer_Buffer_Width, Lower_Layer_Buffer_Height;
extern long long Lower_Layer_Tmp_Entries;

// ---------------------------------------------------------------------------
// Frame stores: what they were made for
// ---------------------------------------------------------------------------

// Every reader of a store (the prediction, the reconstruction, the writers)
// takes its size and chroma format from here, not from the headers: a
// sequence header read after the last decoded picture may announce others.
struct Store_Geometry_State {
  int allocated;                 // the stores of the current sequence exist
  // the sequence values they were made for
  int horizontal_size, vertical_size, chroma_format, mb_height;
  // the derived plane sizes: luminance (16 x mb_width by 16 x mb_height) and chrominance
  int Coded_Picture_Width, Coded_Picture_Height;
  int Chroma_Width, Chroma_Height;
};
extern Store_Geometry_State Store_Geometry;

// How a frame handed to the writer was coded: the choice of frame or field
// files, the 4:2:0 chroma interpolation and the YUV4MPEG2 interlacing
// follow it.
struct Frame_Coding {
  int progressive_sequence, progressive_frame;
  int top_field_first;           // field order: 1 top field first
};

// ---------------------------------------------------------------------------
// Picture-decoding state
// ---------------------------------------------------------------------------

extern int Second_Field;         // the next field picture is a frame's second field
extern int Fault_Flag;           // an invalid code or other slice-level error was met
extern int global_MBA, global_pic;  // position reported by the motion-code warning

// How the macroblocks of the picture being decoded were reconstructed: a
// picture is whole when its macroblocks came in address order from 0 up to
// its last one, none missing (then it owes nothing to what its store held).
struct Macroblock_Coverage {
  int next_address;              // address the next macroblock must have
  int in_order;                  // 0 once a macroblock came out of order
  int all_intra;                 // 0 once a macroblock was predicted or skipped
  int count;                     // macroblocks in the picture
};
extern Macroblock_Coverage coverage;

// Which blocks of the macroblock handed to motion_compensation hold
// coefficients: bit (block_count - 1 - comp) for block comp, as in
// coded_block_pattern. decode_macroblock and skipped_macroblock set it;
// motion_compensation skips the inverse DCT and the addition of the uncoded
// (all-zero) blocks of a non-intra macroblock and then sets it back to all
// ones, so that any other caller gets every block reconstructed.
extern unsigned int Coded_Block_Mask;

// Display reordering: how the reference frame whose display is still
// pending was coded (it sits in backward_reference_frame until the next
// reference arrives).
extern Frame_Coding Oldref_coding;

// Picture substitution (-x): what was seen of the pictures decoded so far.
struct Substitution_State {
  int previous_temporal_reference;         // of the last frame or first field
  int previous_anchor_temporal_reference;  // of the last complete I- or P-frame
  int previous_picture_coding_type;
  int bgate;                               // the last picture was a B-picture
};
extern Substitution_State substitution;

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

extern int Verbose_Flag, Trace_Flag, Quiet_Flag, Output_Type, Frame_Store_Flag;
extern int Reference_IDCT_Flag, Ersatz_Flag, Big_Picture_Flag, Two_Streams;
extern int Main_Bitstream_Flag;
extern int Decode_All_Pictures;   // set by benchmarks: decode every picture
extern int Transport_Flag;        // -p: the base layer is a transport stream
extern int Transport_Program;     // -pN: its program number N, 0 for the first with video
extern const char *Main_Bitstream_Filename;
extern const char *Enhancement_Layer_Bitstream_Filename;
extern const char *Output_Picture_Filename;
extern const char *Substitute_Picture_Filename;
extern const char *Lower_Layer_Picture_Filename;

// ---------------------------------------------------------------------------
// Key-frame selection
// ---------------------------------------------------------------------------

// One picture header met by the counting pass. Field pairs are folded into
// one entry so that entry n is the picture the decoding pass numbers n.
struct Picture_Record {
  int picture_coding_type;  // of the frame picture, or of the first field of a pair
  int second_field_type;    // picture_coding_type of the second field, 0 when none
  int picture_structure;    // PS_FRAME, or the structure of the first field
  int sequence;             // 0-based index of the sequence the frame belongs to
};

extern int nframes;              // frames counted by the counting pass
extern int niframes;             // I-pictures among them
extern int *iframes;             // frame numbers of those I-pictures, increasing
extern Picture_Record *picture_records;  // one entry per counted frame
extern int targetframe[6];       // frame numbers whose display frames are written
extern unsigned char *decode_plan;  // per counted frame: 1 when the decoding pass decodes it

// Where the counting pass met a frame (the picture index), for readers that
// seek: Seek_Reader to `picture` and the next Get_Hdr reads its picture
// header (the first field's, for a field pair).
struct Picture_Position {
  Reader_Position picture;
  int sequence_header;  // index in header_positions of the last sequence header before it, -1 none
  int group_header;     // the same for the last group of pictures header, -1 none
};
extern Picture_Position *picture_positions;  // one entry per counted frame
extern Reader_Position *header_positions;    // the sequence and GOP headers that govern a counted frame, in stream order
extern int nheader_positions;       // entries in header_positions
// Allocated entries of picture_records, picture_positions, header_positions
// and iframes (the counting pass grows them).
extern int records_capacity, positions_capacity, headers_capacity, iframes_capacity;

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

// Where written files go instead of the file system (a worker of the
// segmented decoding keeps them for the main process): open starts a file,
// write appends to it, close ends it.
struct Output_Sink {
  void (*open)(const char *name);
  void (*write)(const unsigned char *bytes, size_t count);
  void (*close)();
};
extern const Output_Sink *output_sink;   // nullptr: the files themselves

// The output buffer every writer fills (output/store.cpp).
constexpr int OUTPUT_BUFFER_SIZE = 4096;
struct Output_Buffer {
  unsigned char bytes[OUTPUT_BUFFER_SIZE];
  unsigned char *next;           // first free byte of bytes
  int fd;                        // the file being written, -1 none
  char name[256];                // its name, for the failure message
};
extern Output_Buffer output_buffer;
extern Frame_Coding output_frame;   // how the frame Write_Frame is writing was coded

// Chroma work planes of a writer and the picture size they were allocated for.
struct Chroma_Work_Planes {
  unsigned char *u, *v;
  int width, height;
};
extern Chroma_Work_Planes sif_chroma_422;  // the SIF writer's 4:2:2 planes for 4:2:0 streams
extern Chroma_Work_Planes rgb_chroma_422, rgb_chroma_444;  // the RGB writers' planes
extern std::vector<unsigned char> rgb_row_buffer;  // one row of RGB output
// The RGB writers' full-resolution chroma of one row and its steps (4:2:2
// rows, work space)
extern std::vector<unsigned char> rgb_chroma_rows;
extern int Standard_Output_Check_Registered;  // Finish_Standard_Output runs at exit

// ---------------------------------------------------------------------------
// Segmented decoding (src/parallel)
// ---------------------------------------------------------------------------

// This process's share of the decoding pass when it is a worker: the walk
// passes over the frames before live_from without decoding or output, and
// ends at the start of frame stop_at.
struct Segment_Worker {
  int active;                    // this process is a worker
  int live;                      // the walk has reached live_from
  int live_from;
  int stop_at;                   // INT_MAX: the end of the stream
  int check_pictures;            // decoded pictures must be whole (a later segment)
  int first_intra;               // its first frame lies inside a sequence: it must be intra-coded
  int unsafe;                    // one was not: its result may differ from the sequential one
  std::FILE *log;                // what the worker emits, in order, for the main process
  int stores_unused;             // the share decodes no picture: the frame stores are never read
  int data_open;                 // a data entry of the log is growing: file bytes go on at its end
  long long data_head;           // the log offset of that entry's head (its size is written at the end)
  int write_files;               // new output files are written by the worker itself
  int file_parts;                // data entries of the file being written
  long long file_offset;         // where in the log the bytes of its (first) data entry begin
  long long file_count;          // and how many there are
  char file_name[256];           // the file being written
  // A new file the worker writes itself goes straight into an unnamed file
  // (direct_fd, -1: into the record) through a buffer of its own.
  int direct_fd;
  long long direct_bytes;        // bytes of it in the unnamed file
  unsigned char *direct_buffer;  // bytes on their way there
  size_t direct_fill;
  int pause_at;                  // an early worker waits here for the real plan (INT_MAX: none)
  int channel;                   // and reads it from this socket
  int slice_helpers;             // helper processes to share the slices of each picture with
  int spoke;                     // texts it has printed (a helper: any at all)
};
extern Segment_Worker worker;
// Helper processes of a worker: forked copies of it that decode, in frame
// stores all of them share, the lower rows of each picture, while the
// worker decodes the top ones and emits everything; each helper waits for
// every picture of the worker's in turn, silent.
constexpr int MAX_SLICE_HELPERS = 7;
struct Slice_Helper_State {
  int count;                           // helpers running (in the worker)
  int index;                           // 0: the worker itself; i > 0: this process is helper i
  int channel[MAX_SLICE_HELPERS + 1];  // the worker's socket to each helper, a helper's to the worker
  int pid[MAX_SLICE_HELPERS + 1];      // (in the worker)
  unsigned serial;                     // pictures shared since the helpers were forked
  int shared_planes;                   // frame stores are allocated in memory a fork shares
};
extern Slice_Helper_State slice_helpers;
// Pictures whose slices were shared with helpers in the last decoding pass,
// counted in memory every worker shares with the main process (tests).
extern unsigned *Shared_Picture_Count;
// Workers forked early in a long count that have made their frame stores
// and buffers ready and wait for the share they are given (standby
// workers): the stores of a fresh process take about a millisecond per
// megabyte to set up, too long for the shares that can only start late.
struct Standby_Worker {
  int pid;          // 0: none
  int channel;      // socket to it: its share comes this way; closing it ends the worker
  std::FILE *log;   // its record
};
constexpr int STANDBY_WORKERS = 3;
extern Standby_Worker Standby_Workers[STANDBY_WORKERS];
extern int Standby_Workers_Used;  // of the last count's, those given a share
// Frame store planes a standby worker made ready (grey, in memory its
// slice helpers share) for the geometry the count had then.
struct Premade_Stores {
  unsigned char *plane[9];  // backward, forward, aux; each Y, Cb, Cr
  size_t luma, chroma;      // their sizes (0: none)
};
extern Premade_Stores premade_stores;
extern int Slice_Helpers_Override;    // tests: helpers per decoding worker (-1: as the cores allow)
// Workers started during the counting pass (early segments): each walks to
// the start of a segment that a guess of the frame count puts well before
// the count's end, decodes it up to a frame before the guessed target, and
// waits there for the real plan, which Decode_Segments sends when the plan
// it guessed holds for what it has done; otherwise it is ended unused.
// Early walkers do the same over the frames between the targets' chains,
// which the plan skips: each follows the count from a frame it has passed
// to one it has not reached yet.
struct Early_Segment {
  int pid;                          // 0: none
  int channel;                      // socket to it; closing it ends the worker
  std::FILE *log;                   // its record
  int from, pause;                  // its first frame; the frame it waits at
  std::vector<unsigned char> plan;  // the plan of frames [from, pause) it decodes by
  int targets[6];                   // the frames it writes in [from, pause) as targets (-1: none)
  int tried;                        // the count has reached the point where it is started
  int walks;                        // an early walker
  int extended;                     // the walker has been sent on to a later pause
};
constexpr int EARLY_DECODERS = 5;  // the first target's and the four inner ones'
constexpr int EARLY_WALKERS = 5;   // one after each of those targets, up to the next chain
constexpr int EARLY_SEGMENTS = EARLY_DECODERS + EARLY_WALKERS;  // decoders first
extern Early_Segment Early_Segments[EARLY_SEGMENTS];
extern int Early_Segments_Decided;  // for this count: 1 tried, -1 not, 0 not decided yet
extern int Early_Segments_Mode;     // tests: 1 always tried, -1 never, 0 on inputs the page cache lacks
extern int Early_Frame_Guess;       // tests: the guessed frame count (0: from the bytes counted so far)
extern int Early_Segments_Used;     // early workers the last Decode_Segments kept
extern int Early_Walkers_Used;      // the early walkers among them
// Fewest skipped frames a split gives a walk of its own (a worker costs more
// than a shorter walk).
constexpr int SHORTEST_SPLIT_WALK = 16;
extern int Shortest_Split_Walk;  // tests may lower it
// The counting pass of a file read from storage undoes this process's page
// tables of the input behind it as it goes (the workers map what they read
// themselves): the input's pages before this offset are undone.
extern int64_t Input_Pages_Undone_To;
// Names of the files the workers write themselves, hashed (0: a free slot),
// in memory all of them and the main process share: a name is written by
// the first worker that claims it.
constexpr int OUTPUT_CLAIM_SLOTS = 4096;
extern unsigned long long *Output_Claims;  // nullptr: workers write no file themselves
// A file a worker wrote itself, known by its name, device and inode.
struct Worker_File {
  std::string name;
  unsigned long long device, inode;
};
// Files written by workers that the replay has not reached yet: removed
// when the program ends before it reaches them.
extern std::vector<Worker_File> Unreached_Worker_Files;
extern int Unreached_Removal_Registered;  // their removal runs at exit
extern int Sequential_Decoding_Only;  // tests: never decode in segments
extern int Segment_Workers_Override;  // tests: this many workers whatever the cores (0: off)
extern int Segment_Records_Discarded;  // tests: the workers' records are never used
extern int Worker_Files_Any_Name;     // tests: workers write files whatever the pattern
extern long long Worker_File_Room;    // tests: a worker's unnamed file takes no more bytes than this (-1: no limit)
// What the last Decode_Segments did: SEGMENTS_DECLINED, SEGMENTS_EMITTED or
// SEGMENTS_DISCARDED (tried, then left to the sequential pass).
extern int Segmented_Decoding_Outcome;
constexpr int SEGMENTS_DECLINED = 0;
constexpr int SEGMENTS_EMITTED = 1;
constexpr int SEGMENTS_DISCARDED = 2;
