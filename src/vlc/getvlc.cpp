// Decoders of the macroblock-level variable-length codes: macroblock_type for
// every picture type and scalability case, macroblock_address_increment,
// coded_block_pattern, motion_code, dmvector and the DC differentials.
//
// Each table-driven decoder peeks a fixed number of bits, picks one of a few
// tables by comparing the peek with thresholds, reads one entry and consumes
// exactly the entry's length. An invalid code consumes nothing, warns (unless
// quiet), sets Fault_Flag and returns a fixed value.
#include <array>
#include <cstdio>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "vlc/getvlc.h"
#include "vlc/vlctables.h"

namespace {

// Trace descriptions of the macroblock_type values of P, B and SNR pictures.
const char *const MBdescr[32] = {
    "",  "Intra", "No MC, Coded", "", "Bwd, Not Coded", "", "Bwd, Coded", "",
    "Fwd, Not Coded", "", "Fwd, Coded", "", "Interp, Not Coded", "", "Interp, Coded", "",
    "",  "Intra, Quant", "No MC, Coded, Quant", "", "", "", "Bwd, Coded, Quant", "",
    "",  "", "Fwd, Coded, Quant", "", "", "", "Interp, Coded, Quant", ""};

// The address increment of a long run of escapes stops growing here; any
// increment this large already carries the address past the largest picture
// (2^20 macroblocks), so the result is the same and the sum cannot overflow.
constexpr int MBA_INCREMENT_CEILING = 1 << 28;

void invalid_macroblock_type() {
  if (!Quiet_Flag) std::printf("Invalid macroblock_type code\n");
  Fault_Flag = 1;
}

// Consumes the code of entry e, traces it (code is the table index bits,
// width their number) in the form shared by the P, B and SNR decoders.
inline int take_described(const VLC_entry &e, int code, int width) {
  Flush_Buffer(e.length);
  if (Trace_Flag) {
    Print_Bits(code, width, e.length);
    std::printf("): %s (%d)\n", MBdescr[e.value], e.value);
  }
  return e.value;
}

// As take_described, for the spatial decoders, which trace the value in hex.
inline int take_hex(const VLC_entry &e, int code, int width) {
  Flush_Buffer(e.length);
  if (Trace_Flag) {
    Print_Bits(code, width, e.length);
    std::printf("): %02x\n", e.value);
  }
  return e.value;
}

}  // namespace

int Get_macroblock_type() {
  if (ld->scalable_mode == SCALE_SNR) return Get_SNR_macroblock_type();
  switch (picture_coding_type) {
    case PCT_I:
      return ld->spatial_extension_present ? Get_I_Spatial_macroblock_type()
                                           : Get_I_macroblock_type();
    case PCT_P:
      return ld->spatial_extension_present ? Get_P_Spatial_macroblock_type()
                                           : Get_P_macroblock_type();
    case PCT_B:
      return ld->spatial_extension_present ? Get_B_Spatial_macroblock_type()
                                           : Get_B_macroblock_type();
    case PCT_D:
      return Get_D_macroblock_type();
    default:
      std::printf("Get_macroblock_type(): unrecognized picture coding type\n");
      return 0;
  }
}

int Get_I_macroblock_type() {
  if (Trace_Flag) std::printf("macroblock_type(I) ");
  if (Get_Bits1()) {
    if (Trace_Flag) std::printf("(1): Intra (1)\n");
    return MBTYPE_INTRA;
  }
  if (!Get_Bits1()) invalid_macroblock_type();
  if (Trace_Flag) std::printf("(01): Intra, Quant (17)\n");
  return MBTYPE_QUANT | MBTYPE_INTRA;
}

namespace {

// The entry of a P (B false) or B picture's macroblock_type by the 6-bit
// peek `code`, null for no code; code becomes the table index bits, width
// their number.
inline const VLC_entry *pb_macroblock_type_entry(bool b, int &code, int &width) {
  if (code >= 8) {
    code >>= b ? 2 : 3;
    width = b ? 4 : 3;
    return b ? &BMBtab0[code] : &PMBtab0[code];
  }
  width = 6;
  if (code == 0) return nullptr;
  return b ? &BMBtab1[code] : &PMBtab1[code];
}

int get_pb_macroblock_type(bool b) {
  if (Trace_Flag) std::printf(b ? "macroblock_type(B) (" : "macroblock_type(P) (");
  int code = static_cast<int>(Show_Bits(6));
  int width;
  const VLC_entry *e = pb_macroblock_type_entry(b, code, width);
  if (!e) {
    invalid_macroblock_type();
    return 0;
  }
  return take_described(*e, code, width);
}

}  // namespace

int Get_P_macroblock_type() { return get_pb_macroblock_type(false); }

int Get_B_macroblock_type() { return get_pb_macroblock_type(true); }

int Peek_PB_macroblock_type(bool b, unsigned int look, int &length) {
  int code = static_cast<int>(look >> 26);
  int width;
  const VLC_entry *e = pb_macroblock_type_entry(b, code, width);
  if (!e) return -1;
  length = e->length;
  return e->value;
}

int Get_D_macroblock_type() {
  if (!Get_Bits1()) invalid_macroblock_type();
  return MBTYPE_INTRA;
}

int Get_I_Spatial_macroblock_type() {
  if (Trace_Flag) std::printf("macroblock_type(I,spat) (");
  const int code = static_cast<int>(Show_Bits(4));
  if (code == 0) {
    invalid_macroblock_type();
    return 0;
  }
  return take_hex(spIMBtab[code], code, 4);
}

int Get_P_Spatial_macroblock_type() {
  if (Trace_Flag) std::printf("macroblock_type(P,spat) (");
  int code = static_cast<int>(Show_Bits(7));
  if (code < 2) {
    invalid_macroblock_type();
    return 0;
  }
  if (code >= 16) {
    code >>= 3;
    return take_hex(spPMBtab0[code], code, 4);
  }
  return take_hex(spPMBtab1[code], code, 7);
}

int Get_B_Spatial_macroblock_type() {
  if (Trace_Flag) std::printf("macroblock_type(B,spat) (");
  const int code = static_cast<int>(Show_Bits(9));
  if (code >= 64) return take_hex(spBMBtab0[(code >> 5) - 2], code, 9);
  if (code >= 16) return take_hex(spBMBtab1[(code >> 2) - 4], code, 9);
  if (code >= 8) return take_hex(spBMBtab2[code - 8], code, 9);
  invalid_macroblock_type();
  return 0;
}

int Get_SNR_macroblock_type() {
  if (Trace_Flag) std::printf("macroblock_type(SNR) (");
  const int code = static_cast<int>(Show_Bits(3));
  if (code == 0) {
    invalid_macroblock_type();
    return 0;
  }
  return take_described(SNRMBtab[code], code, 3);
}

int Get_coded_block_pattern() {
  if (Trace_Flag) std::printf("coded_block_pattern_420 (");
  int code = static_cast<int>(Show_Bits(9));
  const VLC_entry *e;
  int width;
  if (code >= 128) {
    code >>= 4;
    e = &CBPtab0[code];
    width = 5;
  } else if (code >= 8) {
    code >>= 1;
    e = &CBPtab1[code];
    width = 8;
  } else if (code == 0) {
    if (!Quiet_Flag) std::printf("Invalid coded_block_pattern code\n");
    Fault_Flag = 1;
    return 0;
  } else {
    e = &CBPtab2[code];
    width = 9;
  }
  Flush_Buffer(e->length);
  if (Trace_Flag) {
    Print_Bits(code, width, e->length);
    std::printf("): ");
    Print_Bits(e->value, 6, 6);
    std::printf(" (%d)\n", e->value);
  }
  return e->value;
}

int Get_macroblock_address_increment() {
  if (Trace_Flag) std::printf("macroblock_address_increment (");
  int val = 0;
  unsigned code;
  while ((code = Show_Bits(11)) < 24) {
    if (code == MBA_STUFFING_CODE) {
      if (Trace_Flag) std::printf("00000001111 ");
    } else if (code == MBA_ESCAPE_CODE) {
      if (Trace_Flag) std::printf("00000001000 ");
      if (val < MBA_INCREMENT_CEILING) val += MBA_ESCAPE_VALUE;
    } else {
      if (!Quiet_Flag) std::printf("Invalid macroblock_address_increment code\n");
      Fault_Flag = 1;
      return 1;
    }
    Flush_Buffer(11);
  }
  if (code >= 1024) {
    Flush_Buffer(1);
    if (Trace_Flag) std::printf("1): %d\n", val + 1);
    return val + 1;
  }
  const VLC_entry *e;
  int width;
  if (code >= 128) {
    code >>= 6;
    e = &MBAtab1[code];
    width = 5;
  } else {
    e = &MBAtab2[code - 24];
    width = 11;
  }
  Flush_Buffer(e->length);
  val += e->value;
  if (Trace_Flag) {
    Print_Bits(static_cast<int>(code), width, e->length);
    std::printf("): %d\n", val);
  }
  return val;
}

namespace {

int invalid_motion_code() {
  if (!Quiet_Flag)
    std::printf("Invalid motion_vector code (MBA %d, pic %d)\n", global_MBA, global_pic);
  Fault_Flag = 1;
  return 0;
}

}  // namespace

int Get_motion_code() {
  int width;
  if (!Trace_Flag) {
    // the whole code with its sign (at most 11 bits) in one look
    const Motion_Code_Slot slot = motion_code_slot(Show_Bits(11));
    if (slot.bits == 0) {
      Flush_Buffer(1);
      return invalid_motion_code();
    }
    Flush_Buffer(slot.bits);
    return slot.value;
  }

  std::printf("motion_code (");
  if (Get_Bits1()) {
    std::printf("0): 0\n");
    return 0;
  }
  const int code = static_cast<int>(Show_Bits(9));
  VLC_entry e{};
  if (!motion_code_entry(code, e, width))
    return invalid_motion_code();
  Flush_Buffer(e.length);
  const int sign = static_cast<int>(Get_Bits1());
  const int val = sign ? -e.value : e.value;
  Print_Bits(code >> (9 - width), width, e.length);
  std::printf("%d): %d\n", sign, val);
  return val;
}

int Get_dmvector() {
  if (Trace_Flag) std::printf("dmvector (");
  if (Get_Bits1()) {
    const int negative = static_cast<int>(Get_Bits1());
    if (Trace_Flag) std::printf(negative ? "11): -1\n" : "10): 1\n");
    return negative ? -1 : 1;
  }
  if (Trace_Flag) std::printf("0): 0\n");
  return 0;
}

namespace {

// A DC differential: the size code, then that many bits (none for size 0).
inline int dc_dct_diff(bool luma) {
  const VLC_entry &e = Find_DC_size_entry(luma, Show_Bits(10));
  Flush_Buffer(e.length);
  if (e.value == 0) return 0;
  return DC_differential(static_cast<int>(Get_Bits(e.value)), e.value);
}

}  // namespace

int Get_Luma_DC_dct_diff() { return dc_dct_diff(true); }

int Get_Chroma_DC_dct_diff() { return dc_dct_diff(false); }
