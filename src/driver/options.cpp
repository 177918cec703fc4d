// The command line: option defaults, parsing, and the trace bit printer.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "driver/quorvid.h"
#include "output/store.h"

const char Version[] = "quorvid V1.2a, 96/07/19";
const char Author[] = "quorvid developers";

// Printed with fputs rather than as a format, so the %d and %c in the text reach the user as
// written.
static const char Usage_Text[] =
    "Usage:  quorvid {options}\n"
    "Options: -b  file  main bitstream (base or spatial enhancement layer)\n"
    "         -cn file  conformance report (n: level)\n"
    "         -e  file  enhancement layer bitstream (SNR or Data Partitioning)\n"
    "         -f        store/display interlaced video in frame format\n"
    "         -g        concatenated file format for substitution method (-x)\n"
    "         -in file  information & statistics report  (n: level)\n"
    "         -l  file  file name pattern for lower layer sequence\n"
    "                   (for spatial scalability)\n"
    "         -on file  output format (0:YUV 1:SIF 2:TGA 3:PPM 4:X11 5:X11HiQ)\n"
    "         -q        disable warnings to stderr\n"
    "         -r        use double precision reference IDCT\n"
    "         -t        enable low level tracing to stdout\n"
    "         -u  file  print user_data to stdio or file\n"
    "         -vn       verbose output (n: level)\n"
    "         -x  file  filename pattern of picture substitution sequence\n"
    "\n"
    "File patterns:  for sequential filenames, \"printf\" style, e.g. rec%d\n"
    "                 or rec%d%c for fieldwise storage\n"
    "Levels:        0:none 1:sequence 2:picture 3:slice 4:macroblock 5:block\n"
    "\n"
    "Example:       quorvid -b bitstream.mpg -f -r -o0 rec%d\n"
    "         \n"
    "\n";

static const char Blank_Name[] = " ";
static const char Empty_Name[] = "";

// quorvid_main calls this before Process_Options, which only ever raises the flags to 1 and leaves
// the settings of options not given alone; without the reset, a second run in one process would
// inherit the first one's choices.
void Clear_Options() {
  Main_Bitstream_Filename = Blank_Name;
  Main_Bitstream_Flag = 0;
  Enhancement_Layer_Bitstream_Filename = Blank_Name;
  Two_Streams = 0;
  Frame_Store_Flag = 0;
  Big_Picture_Flag = 0;
  Lower_Layer_Picture_Filename = Blank_Name;
  Output_Type = 0;
  Output_Picture_Filename = Blank_Name;
  Quiet_Flag = 0;
  Reference_IDCT_Flag = 0;
  Trace_Flag = 0;
  Verbose_Flag = 0;
  Ersatz_Flag = 0;
  Substitute_Picture_Filename = Blank_Name;
  Transport_Flag = 0;
  Transport_Program = 0;
}

// Decimal number after an option letter: optional blanks and sign, then
// digits up to the first other character; 0 without digits. Values beyond
// the range of int saturate.
static int option_number(const char *text) {
  while (*text == ' ' || *text == '\t') text++;
  int negative = 0;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  long long value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10 + (*text++ - '0');
    // Pinning the value one above INT_MAX keeps a long digit string from overflowing and still
    // lets both signs saturate. For -99999999999 it stays at 2147483648, which negates to exactly
    // INT_MIN; without the sign the later clamp brings it down to 2147483647.
    if (value > INT_MAX) value = (long long)INT_MAX + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return (int)value;
}

static void check_pattern(const char *option, const char *pattern) {
  if (Check_Filename_Pattern(pattern)) return;
  // The text passes through printf, so the user sees the doubled signs halved: %%%% appears as %%
  // and %%d as %d.
  printf("ERROR: %s file name pattern \"%s\" is not allowed: use text, %%%%, at most one "
         "integer conversion such as %%d and after it at most one %%c\n",
         option, pattern);
  exit(-1);
}

// A pattern that gives the first frame no name at all would write files
// named by their extension alone.
static void check_name_not_empty(const char *option, const char *pattern) {
  char name[FILENAME_LENGTH];
  // The pattern is used as a format here, so check_pattern must have accepted it first.
  Format_Filename(name, FILENAME_LENGTH, pattern, 0, 'f', "");
  if (name[0] != '\0') return;
  printf("ERROR: %s file name pattern \"%s\" gives an empty file name\n", option, pattern);
  exit(-1);
}

// Walks the arguments once, keeping pointers into argv instead of copies, so argv must outlive the
// decoder's use of the names. When an option is repeated, the last value wins. Checks that depend
// on several options wait until the loop has ended, which makes their order on the command line
// irrelevant.
void Process_Options(int argc, char *argv[]) {
  if (argc <= 1) {
    printf("\n%s, %s\n", Version, Author);
    fputs(Usage_Text, stdout);
    exit(0);
  }

  // Marks that no -o has been seen, since 0 is itself a valid output type.
  Output_Type = -1;
  int lower_layer_given = 0;

  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] != '-') continue;
    // Options work in either case, and only this one letter is looked at: -fr sets -f alone. The
    // cast keeps negative char values away from toupper, which does not accept them.
    int letter = toupper((unsigned char)arg[1]);
    int number = 0;
    // Needed before the switch, because the number decides whether -o takes a file name: -o0 does,
    // -o4 does not.
    if (letter == 'O') number = option_number(arg + 2);

    int needs_name = letter == 'B' || letter == 'E' || letter == 'L' || letter == 'X' ||
                     (letter == 'O' && number != 4 && number != 5);
    const char *name = nullptr;
    if (needs_name) {
      // Set even if the name turns out to be missing, so a bare -b gets its own message but not
      // also the one after the loop.
      if (letter == 'B') Main_Bitstream_Flag = 1;
      if (letter == 'E') Two_Streams = 1;
      if (letter == 'X') Ersatz_Flag = 1;
      // Advancing i consumes the name, so the loop does not visit it again. An argument starting
      // with '-' is taken as the next option, and name stays null.
      if (i + 1 < argc && argv[i + 1][0] != '-') name = argv[++i];
    }

    switch (letter) {
      case 'B':
        if (name)
          Main_Bitstream_Filename = name;
        else
          printf("ERROR: -b must be followed the main bitstream filename\n");
        break;
      case 'C':
        // A file name after -c is not consumed here; the next round skips it because it lacks a
        // leading '-'.
        printf("This program not compiled for Verify_Flag option\n");
        break;
      case 'E':
        if (!name) {
          printf("ERROR: -e must be followed by filename\n");
          exit(-1);
        }
        Enhancement_Layer_Bitstream_Filename = name;
        break;
      case 'F':
        Frame_Store_Flag = 1;
        break;
      case 'G':
        Big_Picture_Flag = 1;
        break;
      case 'I':
        printf("WARNING: This program not compiled for -i option\n");
        break;
      case 'L':
        if (!name) {
          printf("ERROR: -l must be followed by filename\n");
          exit(-1);
        }
        Lower_Layer_Picture_Filename = name;
        lower_layer_given = 1;
        break;
      case 'O':
        Output_Type = number;
        if (number == 4 || number == 5) {
          Output_Picture_Filename = Empty_Name;
        } else {
          if (!name) {
            printf("ERROR: -o must be followed by filename\n");
            exit(-1);
          }
          Output_Picture_Filename = name;
        }
        break;
      case 'P':
        Transport_Flag = 1;
        // A bare -p gives 0, the same value Clear_Options sets.
        Transport_Program = option_number(arg + 2);
        break;
      case 'Q':
        Quiet_Flag = 1;
        break;
      case 'R':
        Reference_IDCT_Flag = 1;
        break;
      case 'T':
        Trace_Flag = 1;
        break;
      case 'U':
        // User data is always skipped; -u is accepted and changes nothing.
        break;
      case 'V':
        Verbose_Flag = option_number(arg + 2);
        break;
      case 'X':
        if (!name) {
          printf("ERROR: -x must be followed by filename\n");
          exit(-1);
        }
        Substitute_Picture_Filename = name;
        break;
      default:
        // A lone "-" has no letter to show: it is shown as given.
        if (arg[1] == '\0')
          fputs("undefined option - ignored. Exiting program\n", stderr);
        else
          fprintf(stderr, "undefined option -%c ignored. Exiting program\n", arg[1]);
        exit(-1);
    }
  }

  // Only reports; the run goes on to quorvid_main, which exits if the base layer file cannot be
  // opened.
  if (Main_Bitstream_Flag != 1)
    printf("There must be a main bitstream specified (-b filename)\n");

  if (Output_Type == -1) {
    Output_Type = 9;
    Output_Picture_Filename = Empty_Name;
  }

  // The patterns become printf formats given an int and a char: refuse any
  // other conversion before anything is read.
  if (Is_Picture_Output_Type(Output_Type)) {
    check_pattern("-o", Output_Picture_Filename);
    check_name_not_empty("-o", Output_Picture_Filename);
  }
  // With -g the name is opened as it stands, as one file, so it need not be a valid pattern.
  if (Ersatz_Flag && !Big_Picture_Flag) check_pattern("-x", Substitute_Picture_Filename);
  // Checked only when given, as the default is a placeholder and not a user's pattern.
  if (lower_layer_given) check_pattern("-l", Lower_Layer_Picture_Filename);
}

// Prints the top len bits of a code that is bits wide, highest first: code 5, bits 4, len 3 prints
// 010. len must not exceed bits, or the shift count turns negative.
void Print_Bits(int code, int bits, int len) {
  for (int i = 0; i < len; i++) printf("%d", (code >> (bits - 1 - i)) & 1);
}
