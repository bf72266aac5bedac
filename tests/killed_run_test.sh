#!/usr/bin/env bash
# A run killed midway (SIGKILL: no chance to clean up) leaves both inputs exactly as they were, and an
# output that cannot be taken for a finished one: 44 zero bytes where the header goes, then a prefix
# of the samples. Killed before its first samples, it leaves the 44 zero bytes, not an empty file,
# also where it replaces an earlier output.
#   killed_run_test.sh TAVRENOX
set -u
tavrenox=$1

source "$(dirname "$0")/shell_checks.sh"
scratch_folder

# 64 MB of noise at 44.1 kHz: twelve minutes of audio, far more than the run gets to render.
data_bytes=$((64 * 1024 * 1024))
noise_wave 44100 "$data_bytes" >"$work/in.wav"
printf '1.0\n1\n8 6 3\n0.85\n9\n6 4 1.7\n1 1 1.5 0.5\n4 5 1.5 0.5\n' >"$work/scene.txt"
before=$(cd "$work" && sha256sum in.wav scene.txt)

"$tavrenox" "$work/in.wav" "$work/out.wav" "$work/scene.txt" >"$work/console" 2>&1 &
pid=$!
# Kill it once more than a megabyte of samples has reached the output.
wait_for_size "$work/out.wav" $((44 + 1024 * 1024 + 1)) 6000
end_run kill

check "the run was killed midway" 137 "$status"
check "the inputs are unchanged" "$before" "$(cd "$work" && sha256sum in.wav scene.txt)"
check "the output starts with the zero placeholder" same "$(starts_with_placeholder "$work/out.wav")"
check "the output holds samples" yes "$([ "$(stat -c %s "$work/out.wav")" -gt 44 ] && echo yes || echo no)"
check "no done line" 0 "$(grep -c '^done$' "$work/console")"

# Killed while it waits for its first samples: its input is a pipe that holds only the header.
start_on_header_pipe "$tavrenox" "$work/in.wav" "$work/early.wav" "$work/scene.txt" "$work/console"
# Nothing but the placeholder can reach the file before the samples; without its own flush it
# would stay in the stream's buffer, and the file empty, however long the run waits.
wait_for_size "$work/early.wav" 44 250
end_run kill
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
