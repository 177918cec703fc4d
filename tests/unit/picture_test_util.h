// Helpers of the picture decoding tests: small frame stores installed in the
// globals, hand-made MPEG-1 macroblocks, the fixture that resets the picture
// state, feeds bitstreams to the layers and reads what was written.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "driver/global.h"
#include "idct/idct.h"
#include "layer_bits.h"
#include "picture/getpic_internal.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Test helpers
// ---------------------------------------------------------------------------

using qtest::Bit_Writer;

// MPEG-1 macroblock pieces.

// Slice start code for macroblock row `row` and a slice header with
// quantiser_scale_code 5 and no extra information.
inline void mpeg1_slice(Bit_Writer &w, int row) { w.start_code(0x01 + row).bits("00101 0"); }

// Six intra blocks with a zero DC differential and nothing else.
inline void zero_intra_blocks(Bit_Writer &w) {
  for (int i = 0; i < 4; i++)
    w.bits("100 10");  // luma dc size 0, end of block
  for (int i = 0; i < 2; i++)
    w.bits("00 10");  // chroma dc size 0, end of block
}

inline void i_intra_mb(Bit_Writer &w, const char *increment) {
  w.bits(increment).bits("1");  // macroblock_type (I): Intra
  zero_intra_blocks(w);
}

inline void p_intra_mb(Bit_Writer &w, const char *increment) {
  w.bits(increment).bits("00011");  // macroblock_type (P): Intra
  zero_intra_blocks(w);
}

struct Plane_Set {
  std::vector<unsigned char> plane[3];
  unsigned char *ptr[3] = {nullptr, nullptr, nullptr};
};

class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize_Reference_IDCT();
    ld = &base;
    base.scalable_mode = enhan.scalable_mode = 0;
    base.mpeg2_syntax_flag = enhan.mpeg2_syntax_flag = 0;
    base.spatial_extension_present = 0;
    base.q_scale_type = 0;
    base.alternate_scan = 0;
    base.priority_breakpoint = 0;
    for (int i = 0; i < 64; i++) {
      base.intra_quantizer_matrix[i] = base.chroma_intra_quantizer_matrix[i] =
          default_intra_quantizer_matrix[i];
      base.non_intra_quantizer_matrix[i] = base.chroma_non_intra_quantizer_matrix[i] = 16;
    }
    Two_Streams = 0;
    Ersatz_Flag = 0;
    Reference_IDCT_Flag = 0;
    Quiet_Flag = 1;
    Trace_Flag = 0;
    Verbose_Flag = 0;
    Second_Field = 0;
    Fault_Flag = 0;
    picture_coding_type = PCT_I;
    picture_structure = PS_FRAME;
    frame_pred_frame_dct = 1;
    concealment_motion_vectors = 0;
    intra_dc_precision = 0;
    intra_vlc_format = 0;
    progressive_sequence = 1;
    progressive_frame = 1;
    forward_f_code = backward_f_code = 1;
    full_pel_forward_vector = full_pel_backward_vector = 0;
    spatial_temporal_weight_code_table_index = 0;
    Frame_Store_Flag = 0;
    Output_Type = 9;
    Coded_Block_Mask = ~0u;
    Set_Geometry(2, 2, 1);
  }

  void TearDown() override {
    if (base.input_file) {
      std::fclose(base.input_file);
      base.input_file = nullptr;
    }
    if (enhan.input_file) {
      std::fclose(enhan.input_file);
      enhan.input_file = nullptr;
    }
    for (int cc = 0; cc < 3; cc++)
      forward_reference_frame[cc] = backward_reference_frame[cc] = auxframe[cc] =
          current_frame[cc] = nullptr;
    ld = &base;
    Two_Streams = 0;
    base.scalable_mode = enhan.scalable_mode = 0;
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  // Frame of mbw x mbh macroblocks in the given chroma format; the three
  // stores are filled with 11 (forward), 22 (backward) and 33 (aux).
  void Set_Geometry(int mbw, int mbh, int cf) {
    mb_width = mbw;
    mb_height = mbh;
    Store_Geometry.Coded_Picture_Width = 16 * mbw;
    Store_Geometry.Coded_Picture_Height = 16 * mbh;
    chroma_format = Store_Geometry.chroma_format = cf;
    Store_Geometry.Chroma_Width =
        cf == 3 ? Store_Geometry.Coded_Picture_Width : Store_Geometry.Coded_Picture_Width / 2;
    Store_Geometry.Chroma_Height =
        cf == 1 ? Store_Geometry.Coded_Picture_Height / 2 : Store_Geometry.Coded_Picture_Height;
    block_count = cf == 1 ? 6 : cf == 2 ? 8 : 12;
    horizontal_size = Store_Geometry.Coded_Picture_Width;
    vertical_size = Store_Geometry.Coded_Picture_Height;
    Store_Geometry = {1,
                      horizontal_size,
                      vertical_size,
                      cf,
                      mbh,
                      Store_Geometry.Coded_Picture_Width,
                      Store_Geometry.Coded_Picture_Height,
                      Store_Geometry.Chroma_Width,
                      Store_Geometry.Chroma_Height};
    Allocate(fwd_, 11);
    Allocate(bwd_, 22);
    Allocate(aux_, 33);
    for (int cc = 0; cc < 3; cc++) {
      forward_reference_frame[cc] = fwd_.ptr[cc];
      backward_reference_frame[cc] = bwd_.ptr[cc];
      auxframe[cc] = aux_.ptr[cc];
      current_frame[cc] = bwd_.ptr[cc];
    }
  }

  void Allocate(Plane_Set &s, unsigned char fill) {
    for (int cc = 0; cc < 3; cc++) {
      size_t size = cc == 0 ? size_t(Store_Geometry.Coded_Picture_Width) * Store_Geometry.Coded_Picture_Height
                            : size_t(Store_Geometry.Chroma_Width) * Store_Geometry.Chroma_Height;
      s.plane[cc].assign(size, fill);
      s.ptr[cc] = s.plane[cc].data();
    }
  }

  const std::string &Dir() {
    if (dir_.empty()) {
      char templ[] = "/tmp/picture_test.XXXXXX";
      char *d = mkdtemp(templ);
      if (d == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
      else
        dir_ = d;
    }
    return dir_;
  }

  // Makes `w` the base layer's input.
  void Open_Base(Bit_Writer &w) { Open_Layer(&base, w); }
  void Open_Enhancement(Bit_Writer &w) { Open_Layer(&enhan, w); }

  void Open_Layer(Layer_State *layer, Bit_Writer &w) {
    System_Stream_Flag = 0;
    qtest::open_layer_bytes(*layer, w.bytes());
  }

  // Value every sample of macroblock `mba` of plane cc has in store s, or
  // -1 when the samples differ.
  int Macroblock_Value(const Plane_Set &s, int cc, int mba) {
    int w = cc == 0 ? Store_Geometry.Coded_Picture_Width : Store_Geometry.Chroma_Width;
    int mw = cc == 0 ? 16 : (Store_Geometry.chroma_format == 3 ? 16 : 8);
    int mh = cc == 0 ? 16 : (Store_Geometry.chroma_format == 1 ? 8 : 16);
    int x0 = (mba % mb_width) * mw, y0 = (mba / mb_width) * mh;
    int v = s.plane[cc][size_t(y0) * w + x0];
    for (int y = 0; y < mh; y++)
      for (int x = 0; x < mw; x++)
        if (s.plane[cc][size_t(y0 + y) * w + x0 + x] != v)
          return -1;
    return v;
  }

  // Luma and both chroma planes of every macroblock of store s.
  std::vector<int> Macroblock_Values(const Plane_Set &s) {
    std::vector<int> v;
    for (int mba = 0; mba < mb_width * mb_height; mba++) {
      int y = Macroblock_Value(s, 0, mba);
      int u = Macroblock_Value(s, 1, mba);
      int r = Macroblock_Value(s, 2, mba);
      v.push_back(y == u && u == r ? y : -2);
    }
    return v;
  }

  std::string Read_File(const std::string &name) {
    std::ifstream f(Dir() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  bool File_Exists(const std::string &name) { return fs::exists(Dir() + "/" + name); }

  size_t File_Count() {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(Dir()))
      if (e.path().filename().string().rfind("o", 0) == 0)
        n++;
    return n;
  }

  Plane_Set fwd_, bwd_, aux_;
  std::string dir_;
};
