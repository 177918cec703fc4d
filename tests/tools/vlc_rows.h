// Code lists of the video syntax as data rows (see vlc_rows.cpp).
#pragma once

namespace mpvw {

// Marker values in the address increment list.
constexpr int kMbaEscape = -33;
constexpr int kMbaStuffing = -1;

struct CodeRow {
  int value;
  const char *code;  // bits in stream order
};

struct CoefficientRow {
  int run;
  int level;
  const char *b14;  // Table B-14 code without its sign bit
  const char *b15;  // Table B-15 code without its sign bit
};

struct CodeList {
  const CodeRow *rows;
  int count;
};

extern const CodeRow kAddressIncrementRows[];
extern const int kAddressIncrementRowCount;
extern const CodeRow kCodedBlockPatternRows[];
extern const int kCodedBlockPatternRowCount;
extern const CodeRow kMotionCodeRows[];
extern const int kMotionCodeRowCount;
extern const CodeRow kDmvectorRows[];
extern const int kDmvectorRowCount;
extern const CodeRow kDcSizeLuminanceRows[];
extern const int kDcSizeLuminanceRowCount;
extern const CodeRow kDcSizeChrominanceRows[];
extern const int kDcSizeChrominanceRowCount;
extern const CoefficientRow kCoefficientRows[];
extern const int kCoefficientRowCount;
extern const char *const kEndOfBlockB14;
extern const char *const kEndOfBlockB15;
extern const char *const kCoefficientEscape;
extern const char *const kFirstRun0Level1;

// Indexed by MbTypeTable (vlc.h).
extern const CodeList kMbTypeLists[];

}  // namespace mpvw
