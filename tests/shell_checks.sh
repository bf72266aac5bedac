# Helpers of the shell tests, sourced by them: crafted wave headers and named checks.

le() {  # le VALUE BYTES: VALUE as BYTES little-endian bytes
  local value=$1 i
  for ((i = 0; i < $2; i++)); do printf "\\$(printf %03o $(((value >> (8 * i)) & 255)))"; done
}

wave_header() {  # wave_header RATE DATA_BYTES: a canonical 44-byte 16-bit mono PCM header
  printf RIFF; le $((36 + $2)) 4; printf 'WAVEfmt '; le 16 4; le 1 2; le 1 2; le "$1" 4; le $((2 * $1)) 4
  le 2 2; le 16 2; printf data; le "$2" 4
}

noise_wave() {  # noise_wave RATE DATA_BYTES: a canonical file of DATA_BYTES bytes of noise
  wave_header "$1" "$2"
  head -c "$2" /dev/urandom
}

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

finish() {  # finish MESSAGE: fails when any check failed, otherwise prints MESSAGE
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1"
}
