#!/usr/bin/env bash
# A run killed midway (SIGKILL: no chance to clean up) leaves both inputs exactly as they were, and an
# output that cannot be taken for a finished one: 44 zero bytes where the header goes, then a prefix
# of the samples.
#   killed_run_test.sh TAVRENOX
set -u
tavrenox=$1
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT

le() {  # le VALUE BYTES: VALUE as BYTES little-endian bytes
  local value=$1 i
  for ((i = 0; i < $2; i++)); do printf "\\$(printf %03o $(((value >> (8 * i)) & 255)))"; done
}

# 64 MB of noise at 44.1 kHz: twelve minutes of audio, far more than the run gets to render.
data_bytes=$((64 * 1024 * 1024))
{
  printf RIFF; le $((36 + data_bytes)) 4; printf 'WAVEfmt '; le 16 4; le 1 2; le 1 2; le 44100 4; le 88200 4
  le 2 2; le 16 2; printf data; le "$data_bytes" 4
  head -c "$data_bytes" /dev/urandom
} >"$work/in.wav"
printf '1.0\n1\n8 6 3\n0.85\n9\n6 4 1.7\n1 1 1.5 0.5\n4 5 1.5 0.5\n' >"$work/scene.txt"
before=$(cd "$work" && sha256sum in.wav scene.txt)

"$tavrenox" "$work/in.wav" "$work/out.wav" "$work/scene.txt" >"$work/console" 2>&1 &
pid=$!
# Kill it once more than a megabyte of samples has reached the output.
for ((tries = 0; tries < 6000; tries++)); do
  [ "$(stat -c %s "$work/out.wav" 2>/dev/null || echo 0)" -gt $((44 + 1024 * 1024)) ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.02
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
status=$?
pid=

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
check "the run was killed midway" 137 "$status"
check "the inputs are unchanged" "$before" "$(cd "$work" && sha256sum in.wav scene.txt)"
check "the output starts with the zero placeholder" same \
  "$(cmp -s -n 44 "$work/out.wav" /dev/zero && echo same || echo differs)"
check "the output holds samples" yes "$([ "$(stat -c %s "$work/out.wav")" -gt 44 ] && echo yes || echo no)"
check "no done line" 0 "$(grep -c '^done$' "$work/console")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "killed run left its inputs intact"
