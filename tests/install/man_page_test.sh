#!/bin/sh
# The manual page renders without a warning and documents every option of
# the usage text and every output type. Exit 77 (skipped) without groff.
set -u
page="$1"
command -v groff >/dev/null 2>&1 || { echo "groff not installed"; exit 77; }
fail=0
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then echo "groff: $warnings"; fail=1; fi
if command -v mandoc >/dev/null 2>&1; then
  lint=$(mandoc -Tlint "$page" 2>&1)
  if [ -n "$lint" ]; then echo "mandoc: $lint"; fail=1; fi
fi
text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
for option in b c e f g i l o p q r t u v x; do
  printf '%s\n' "$text" | grep -q -- "^ *-$option" || { echo "option -$option not documented"; fail=1; }
done
for type in 0 1 2 3 6 7 8; do
  printf '%s\n' "$text" | grep -q "^ *$type  " || { echo "output type $type not documented"; fail=1; }
done
for section in SYNOPSIS DESCRIPTION OPTIONS "FILE NAMES" "EXIT STATUS" FILES EXAMPLES; do
  printf '%s\n' "$text" | grep -q "^$section" || { echo "no $section section"; fail=1; }
done
exit $fail
