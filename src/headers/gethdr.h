// Start codes, sequence / group / picture / slice headers, every extension,
// the quantiser matrices, the stream-wide picture number and the verbose
// reports.
#pragma once

#include "driver/global.h"

// Start codes
constexpr unsigned int PICTURE_START_CODE = 0x100;
constexpr unsigned int SLICE_START_CODE_MIN = 0x101;
constexpr unsigned int SLICE_START_CODE_MAX = 0x1AF;
constexpr unsigned int USER_DATA_START_CODE = 0x1B2;
constexpr unsigned int SEQUENCE_HEADER_CODE = 0x1B3;
constexpr unsigned int SEQUENCE_ERROR_CODE = 0x1B4;
constexpr unsigned int EXTENSION_START_CODE = 0x1B5;
constexpr unsigned int SEQUENCE_END_CODE = 0x1B7;
constexpr unsigned int GROUP_START_CODE = 0x1B8;
constexpr unsigned int SYSTEM_END_CODE = 0x1B9;
constexpr unsigned int PACK_START_CODE = 0x1BA;
constexpr unsigned int SYSTEM_START_CODE = 0x1BB;
constexpr unsigned int VIDEO_ELEMENTARY_STREAM = 0x1E0;

// Sequence layer
int Get_Hdr();
void sequence_header();
void group_of_pictures_header();
void extension_and_user_data();
void sequence_extension();
void sequence_display_extension();
void quant_matrix_extension();
void sequence_scalable_extension();
void marker_bit(const char *text);
int extra_bit_information();
void user_data();

// Picture layer
void picture_header();
void picture_coding_extension();
void picture_display_extension();
void picture_spatial_scalable_extension();
void picture_temporal_scalable_extension();
void copyright_extension();
int slice_header();
void Update_Temporal_Reference_Tacking_Data();

// Puts the temporal-reference tracking back to its state at program start
// (called before the decoding pass so that it numbers pictures from 0).
void Reset_Temporal_Reference_Tracking();
