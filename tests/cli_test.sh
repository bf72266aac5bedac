#!/usr/bin/env bash
# End-to-end checks of the built program as a shell sees it: exit codes, the streams its lines go
# to, and the bundled example.
#   cli_test.sh TAVRENOX MAKE_DRY_SIGNAL EXAMPLE_SCENE
set -u
tavrenox=$1
make_dry_signal=$2
example_scene=$3

source "$(dirname "$0")/shell_checks.sh"
scratch_folder

# The usage text spans lines: the values are shown quoted, so that each stays on one line.
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

out=$("$tavrenox" 2>"$work/err"); code=$?
check "usage exit code" 255 "$code"
check "usage text" "This application requires 3 parameters.
Usage: tavrenox.exe InputWavefile OutputWavefile InputParametersTextFile" "$out"
check "usage writes nothing on stderr" "" "$(cat "$work/err")"

out=$("$tavrenox" "$work/none.wav" "$work/out.wav" "$example_scene"); code=$?
check "missing input exit code" 255 "$code"
check "missing input message" "Unable to open $work/none.wav for input" "$out"
check "missing input creates no output" "no" "$([ -e "$work/out.wav" ] && echo yes || echo no)"

"$make_dry_signal" "$work/dry.wav" 1.0 8000
out=$("$tavrenox" "$work/dry.wav" "$work/wet.wav" "$example_scene" 2>"$work/err"); code=$?
check "example exit code" 0 "$code"
check "example first lines" "Please wait...
Inputing parameters
Allocating memory
Calculating first impulse response
0 percent done" "$(printf '%s\n' "$out" | head -5)"
check "example last line" "done" "$(printf '%s\n' "$out" | tail -1)"
check "example updates once per dwell time" 1 "$(printf '%s\n' "$out" | grep -c '^Updating impulse response$')"
check "example output length" "$(stat -c %s "$work/dry.wav")" "$(stat -c %s "$work/wet.wav")"
check "example header" "RIFF" "$(head -c 4 "$work/wet.wav")"

out=$("$tavrenox" "$work/dry.wav" "$work/dry.wav" "$example_scene"); code=$?
check "output over input exit code" 255 "$code"
check "output over input keeps the input" "$(stat -c %s "$work/wet.wav")" "$(stat -c %s "$work/dry.wav")"

finish "all CLI checks passed"
