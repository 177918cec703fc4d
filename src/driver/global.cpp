// Definitions of the global state declared in global.h.
#include "driver/global.h"

// Storage for the state that the decoder's subsystems share, together with its starting values and
// constant tables. Objects with static storage and no initialiser start as zero, null or empty, so
// explicit values appear mainly where zero would mean something else, such as descriptor 0 or
// frame 0. Almost everything here is plain data without a lock; the end of an input mapping is
// atomic. A forked worker gets its own copy of these variables, so a later change in one process
// reaches another only through memory set up as shared or through a socket.
Layer_State base, enhan;
Layer_State *ld = &base;
int System_Stream_Flag;
char Error_Text[256];
// The descriptor starts at -1 because 0 is a valid one. The last member is an atomic, which cannot
// be copied, so it is initialised in place by its own braces.
Input_Mapping input_mappings[2] = {{nullptr, 0, -1, {0}}, {nullptr, 0, -1, {0}}};
bool Input_Mapping_Enabled = true;
bool Start_Code_List_Enabled = true;
size_t Start_Code_List_Limit = size_t{4} << 20;  // 32 MB of positions
// A share covers 2^22 bytes, so byte offset 10,000,000 falls in share 2 (10,000,000 >> 22).
int Start_Code_Share_Shift = 22;
bool Start_Code_Store_Enabled = true;
bool Start_Code_Threads_End_At_Exit;
size_t Transport_Share_Packets = size_t{1} << 13;  // about 1.5 MB
// 200,000 ns is 0.2 ms.
int64_t Transport_Take_Over_Nanoseconds = 200000;
void (*Transport_Sorting_Piece_Hook)(size_t, int) = nullptr;
int64_t Transport_Hand_Over_Bytes = 256 << 10;
// Four times the hand-over size above, so a reading that has caught up waits for several
// hand-overs rather than one.
int64_t Transport_Wait_Ahead_Bytes = 1 << 20;
Transport_Stream *Transport_Walks[2];
int Transport_Walk_Count;
bool Transport_Fork_Wait_Registered = false;
Scan_Source Start_Code_Scan_Source = SCAN_BY_CACHE;
// This initialiser calls functions, and the language does not fix the order of such initialisers
// between source files. A static initialiser elsewhere must therefore not rely on the table; code
// reached from main may.
Kernel_Table Kernels = Kernel_Table_For(Best_Cpu_Level());
File_Identity Input_Files[3];
int Input_File_Count;

// Maps a coefficient's place in coded order to its row-by-row index, 8 * row + column. Place 2
// gives 8 (row 1, column 0) in the zigzag and 16 (row 2, column 0) in the alternate scan. Each
// half must stay a permutation of 0 to 63, or two coefficients would land on one position.
const unsigned char scan[2][64] = {
    {// zigzag
     0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {// alternate
     0, 8, 16, 24, 1, 9, 2, 10, 17, 25, 32, 40, 48, 56, 57, 49,
     41, 33, 26, 18, 3, 11, 4, 12, 19, 27, 34, 42, 50, 58, 35, 43,
     51, 59, 20, 28, 5, 13, 6, 14, 21, 29, 36, 44, 52, 60, 37, 45,
     53, 61, 22, 30, 7, 15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63}};

// Stored row by row, not in zigzag order. It is not symmetric: row 1, column 3 holds 24 but row 3,
// column 1 holds 22, so swapping rows and columns changes the result.
const unsigned char default_intra_quantizer_matrix[64] = {
    8, 16, 19, 22, 26, 27, 29, 34,
    16, 16, 22, 24, 27, 29, 34, 37,
    19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40,
    22, 26, 27, 29, 32, 35, 40, 48,
    26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69,
    27, 29, 35, 38, 46, 56, 69, 83};

namespace {
// The array is wrapped in a struct because a function cannot return a bare array.
struct Clip_Table {
  unsigned char v[1024];
};
// Value i is stored at index i + 384, which fills all 1024 entries: -5 goes to v[379] as 0, and
// 300 to v[684] as 255.
constexpr Clip_Table make_clip_table() {
  Clip_Table t{};
  for (int i = -384; i < 640; i++) t.v[i + 384] = (unsigned char)(i < 0 ? 0 : (i > 255 ? 255 : i));
  return t;
}
constexpr Clip_Table clip_table = make_clip_table();
}  // namespace
// Points at the entry for 0, so negative indices down to -384 stay inside the table. Nothing
// checks the range; an index outside it reads past the array.
const unsigned char *const Clip = clip_table.v + 384;
double Reference_IDCT_Basis[8][8];

// Indexed by the 5-bit quantiser scale code. Steps grow from 1 to 2, 4 and 8 as values pass 8, 24
// and 56; code 16 gives 24.
const unsigned char Non_Linear_quantizer_scale[32] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20, 22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

int horizontal_size, vertical_size, aspect_ratio_information, frame_rate_code;
int bit_rate_value, vbv_buffer_size, constrained_parameters_flag;
int profile_and_level_indication, progressive_sequence;
Profile_And_Level profile_and_level;
int chroma_format;
int low_delay, frame_rate_extension_n, frame_rate_extension_d;
int video_format, color_description, color_primaries, transfer_characteristics;
int matrix_coefficients, display_horizontal_size, display_vertical_size;
int layer_id;
int lower_layer_prediction_horizontal_size, lower_layer_prediction_vertical_size;
int horizontal_subsampling_factor_m, horizontal_subsampling_factor_n;
int vertical_subsampling_factor_m, vertical_subsampling_factor_n;
Group_Of_Pictures_Header gop_header;

int temporal_reference, picture_coding_type, vbv_delay;
int full_pel_forward_vector, forward_f_code, full_pel_backward_vector, backward_f_code;
int f_code[2][2];
int intra_dc_precision, picture_structure, top_field_first, frame_pred_frame_dct;
int concealment_motion_vectors, intra_vlc_format, repeat_first_field, chroma_420_type;
int progressive_frame, composite_display_flag, v_axis, field_sequence, sub_carrier;
int burst_amplitude, sub_carrier_phase;
int frame_center_horizontal_offset[3], frame_center_vertical_offset[3];
int lower_layer_temporal_reference, lower_layer_horizontal_offset;
int lower_layer_vertical_offset, spatial_temporal_weight_code_table_index;
int lower_layer_progressive_frame, lower_layer_deinterlaced_field_select;
int copyright_flag, copyright_identifier, original_or_copy;
int copyright_number_1, copyright_number_2, copyright_number_3;
int True_Framenum;
int Temporal_Reference_Base = 0;
// Starts below 0 so that picture number 0 already counts as a new maximum.
int True_Framenum_max = -1;
int Temporal_Reference_GOP_Reset = 0;
int temporal_reference_wrap = 0;
int temporal_reference_old = 0;

int mb_width, mb_height;
int block_count;

unsigned char *backward_reference_frame[3];
unsigned char *forward_reference_frame[3];
unsigned char *auxframe[3];
unsigned char *current_frame[3];
unsigned char *substitute_frame[3];
unsigned char *llframe0[3], *llframe1[3];
short *lltmp;
int Lower_Layer_Buffer_Width, Lower_Layer_Buffer_Height;
long long Lower_Layer_Tmp_Entries;

Store_Geometry_State Store_Geometry;

int Second_Field;
int Fault_Flag;
int global_MBA, global_pic;
Macroblock_Coverage coverage;
// With six blocks, block 0 is bit 5 and block 5 is bit 0. All ones also covers 8 and 12 blocks.
unsigned int Coded_Block_Mask = ~0u;
Frame_Coding Oldref_coding;
Substitution_State substitution;

int Verbose_Flag, Trace_Flag, Quiet_Flag, Output_Type, Frame_Store_Flag;
int Reference_IDCT_Flag, Ersatz_Flag, Big_Picture_Flag, Two_Streams;
int Main_Bitstream_Flag;
int Decode_All_Pictures;
int Transport_Flag, Transport_Program;
const char *Main_Bitstream_Filename;
const char *Enhancement_Layer_Bitstream_Filename;
const char *Output_Picture_Filename;
const char *Substitute_Picture_Filename;
const char *Lower_Layer_Picture_Filename;

int nframes;
int niframes;
int *iframes;
Picture_Record *picture_records;
Picture_Position *picture_positions;
Reader_Position *header_positions;
int nheader_positions;
int records_capacity, positions_capacity, headers_capacity, iframes_capacity;
int targetframe[6];
unsigned char *decode_plan;

const Output_Sink *output_sink;
// The write pointer starts at the buffer's own first byte, meaning empty. A copy of this struct
// would still point into the original's bytes.
Output_Buffer output_buffer = {{}, output_buffer.bytes, -1, {}};
Frame_Coding output_frame;
Chroma_Work_Planes sif_chroma_422, rgb_chroma_422, rgb_chroma_444;
std::vector<unsigned char> rgb_row_buffer;
std::vector<unsigned char> rgb_chroma_rows;
int Standard_Output_Check_Registered;

// Zero makes the process no worker, but the "none" markers of direct_fd (-1) and pause_at
// (INT_MAX) are not preset here.
Segment_Worker worker;
unsigned long long *Output_Claims;
Slice_Helper_State slice_helpers;
unsigned *Shared_Picture_Count;
Standby_Worker Standby_Workers[STANDBY_WORKERS];
int Standby_Workers_Used;
Premade_Stores premade_stores;
int Slice_Helpers_Override = -1;
std::vector<Worker_File> Unreached_Worker_Files;
int Unreached_Removal_Registered;
int Sequential_Decoding_Only;
int Segment_Workers_Override;
int Segment_Records_Discarded;
int Worker_Files_Any_Name;
long long Worker_File_Room = -1;
int Segmented_Decoding_Outcome;
// Entries 0 to 4 are decoders and 5 to 9 walkers. Zeroed targets name frame 0, not "none", which
// is -1.
Early_Segment Early_Segments[EARLY_SEGMENTS];
int Early_Segments_Decided;
int64_t Input_Pages_Undone_To;
int Early_Segments_Mode;
int Early_Frame_Guess;
int Early_Segments_Used;
int Early_Walkers_Used;
// A variable copy of the constant, since tests need to change it at run time.
int Shortest_Split_Walk = SHORTEST_SPLIT_WALK;
