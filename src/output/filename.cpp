// File-name patterns: the -o, -x and -l patterns are printf formats that
// receive a picture number (int) and a field character. Only patterns whose
// conversions match those two arguments are accepted, and every name built
// from one either fits its buffer or ends the run.
#include <cstdio>
#include <cstring>

#include "driver/quorvid.h"
#include "output/store_internal.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at *p. Returns false when the value exceeds
// what a 256-character name can hold (such a width could never fit anyway).
bool skip_number(const char *&p) {
  long value = 0;
  while (is_digit(*p)) {
    value = value * 10 + (*p - '0');
    if (value > 255) return false;
    p++;
  }
  return true;
}

}  // namespace

int Check_Filename_Pattern(const char *pattern) {
  if (!pattern) return 0;
  bool have_number = false;
  bool have_char = false;
  for (const char *p = pattern; *p;) {
    if (*p != '%') {
      p++;
      continue;
    }
    p++;  // past '%'
    if (*p == '%') {
      p++;
      continue;
    }
    // flags
    bool only_minus = true;
    while (*p && std::strchr("-+ #0", *p)) {
      if (*p != '-') only_minus = false;
      p++;
    }
    if (!skip_number(p)) return 0;
    bool precision = false;
    if (*p == '.') {
      precision = true;
      p++;
      if (!skip_number(p)) return 0;
    }
    const char conversion = *p;
    if (conversion == '\0') return 0;  // lone trailing '%'
    if (std::strchr("diuoxX", conversion)) {
      if (have_number || have_char) return 0;  // a second number, or %c before it
      have_number = true;
    } else if (conversion == 'c') {
      // The character must follow the number; only '-' and a width make sense.
      if (!have_number || have_char || precision || !only_minus) return 0;
      have_char = true;
    } else {
      return 0;  // %s, %n, %p, '*', length modifiers, floating point, ...
    }
    p++;
  }
  return 1;
}

void Format_Filename(char *buffer, int size, const char *pattern, int number, int field,
                     const char *extension) {
  // The driver checks the user's patterns; this guards every other caller.
  if (!pattern) Error("invalid file name pattern\n");
  if (!Check_Filename_Pattern(pattern)) {
    snprintf(Error_Text, sizeof Error_Text, "invalid file name pattern: %.200s\n", pattern);
    Error(Error_Text);
  }
  if (!extension) extension = "";
  const int n = snprintf(buffer, size > 0 ? (size_t)size : 0, pattern, number, field);
  const size_t ext_len = std::strlen(extension);
  if (n < 0 || (size_t)n + ext_len >= (size_t)(size > 0 ? size : 0)) {
    // Show the start of what the name would have been.
    char shown[160];
    snprintf(shown, sizeof shown, pattern, number, field);
    snprintf(Error_Text, sizeof Error_Text, "file name too long (more than %d characters): %s...\n",
             size > 0 ? size - 1 : 0, shown);
    Error(Error_Text);
  }
  std::memcpy(buffer + n, extension, ext_len + 1);
}

void Append_Extension(char *buffer, int size, const char *name, const char *extension) {
  const size_t name_len = std::strlen(name);
  const size_t ext_len = std::strlen(extension);
  if (size <= 0 || name_len + ext_len >= (size_t)size) {
    snprintf(Error_Text, sizeof Error_Text, "file name too long (more than %d characters): %.150s...\n",
             size > 0 ? size - 1 : 0, name);
    Error(Error_Text);
  }
  if (buffer != name) std::memmove(buffer, name, name_len);
  std::memcpy(buffer + name_len, extension, ext_len + 1);
}
