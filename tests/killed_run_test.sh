#!/usr/bin/env bash
# A run killed midway (SIGKILL: no chance to clean up) leaves both inputs exactly as they were, and an
# output that cannot be taken for a finished one: 44 zero bytes where the header goes, then a prefix
# of the samples. Killed before its first samples, it leaves the 44 zero bytes, not an empty file,
# also where it replaces an earlier output.
#   killed_run_test.sh TAVRENOX
set -u
tavrenox=$1
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "$0")/shell_checks.sh"

# 64 MB of noise at 44.1 kHz: twelve minutes of audio, far more than the run gets to render.
data_bytes=$((64 * 1024 * 1024))
noise_wave 44100 "$data_bytes" >"$work/in.wav"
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

check "the run was killed midway" 137 "$status"
check "the inputs are unchanged" "$before" "$(cd "$work" && sha256sum in.wav scene.txt)"
check "the output starts with the zero placeholder" same \
  "$(cmp -s -n 44 "$work/out.wav" /dev/zero && echo same || echo differs)"
check "the output holds samples" yes "$([ "$(stat -c %s "$work/out.wav")" -gt 44 ] && echo yes || echo no)"
check "no done line" 0 "$(grep -c '^done$' "$work/console")"

# Killed while it waits for its first samples: its input is a pipe that holds only the header.
mkfifo "$work/pipe"
exec 3<>"$work/pipe"
head -c 44 "$work/in.wav" >&3
"$tavrenox" "$work/pipe" "$work/early.wav" "$work/scene.txt" >"$work/console" 2>&1 &
pid=$!
# Nothing but the placeholder can reach the file before the samples; without its own flush it
# would stay in the stream's buffer, and the file empty, however long the run waits.
for ((tries = 0; tries < 250; tries++)); do
  [ "$(stat -c %s "$work/early.wav" 2>/dev/null || echo 0)" -ge 44 ] && break
  sleep 0.02
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
status=$?
pid=
exec 3>&-
check "the early run was killed" 137 "$status"
check "the early run left the placeholder" same "$(cmp -s "$work/early.wav" <(head -c 44 /dev/zero) && echo same || echo differs)"

# Killed between opening an existing output and writing anything through it (strace stops it at its
# first write): the mark of an unfinished output is already there, never an empty file. The old
# output must be one the run may replace: a WAV file of an earlier run.
cp "$work/in.wav" "$work/earlier.wav"
strace -f -o /dev/null -e trace=write -e inject=write:signal=KILL:when=1 \
  "$tavrenox" "$work/in.wav" "$work/earlier.wav" "$work/scene.txt" >"$work/console" 2>&1
check "the run stopped at its first write was killed" 137 "$?"
check "the output stopped at its first write is the placeholder" same \
  "$(cmp -s "$work/earlier.wav" <(head -c 44 /dev/zero) && echo same || echo differs)"

finish "killed run left its inputs intact"
