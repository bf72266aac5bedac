#!/usr/bin/env bash
# The built program under conditions of its process: started with standard descriptors closed, a
# console that goes away or fills up, a file-size limit, and two runs writing the same output.
#   process_conditions_test.sh TAVRENOX
set -u
tavrenox=$1

source "$(dirname "$0")/shell_checks.sh"
scratch_folder

# Two seconds of noise at 8 kHz, and a room with 27 images.
data_bytes=32000
noise_wave 8000 "$data_bytes" >"$work/in.wav"
printf '0.1\n0\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 0.5\n2 2 2 0.5\n' >"$work/scene.txt"
"$tavrenox" "$work/in.wav" "$work/reference.wav" "$work/scene.txt" >/dev/null 2>&1
check "reference render" RIFF "$(head -c 4 "$work/reference.wav")"

same_as_reference() { cmp -s "$1" "$work/reference.wav" && echo same || echo differs; }

# Standard input, output and error closed: the output file must not receive descriptor 1 and the
# console lines with it.
"$tavrenox" "$work/in.wav" "$work/closed.wav" "$work/scene.txt" <&- >&- 2>&-
check "closed descriptors: exit code" 0 "$?"
check "closed descriptors: the output is the render" same "$(same_as_reference "$work/closed.wav")"
"$tavrenox" "$work/in.wav" "$work/closed.wav" "$work/scene.txt" >&- 2>"$work/err"
check "closed standard output: exit code" 0 "$?"
check "closed standard output: the output is the render" same "$(same_as_reference "$work/closed.wav")"
check "closed standard output: nothing on standard error" "" "$(cat "$work/err")"

# A console that went away: a pipe whose reader is gone (opened read-write on descriptor 3 so that
# the write end opens at once, then the read end closed). The render goes on to its end.
mkfifo "$work/pipe"
exec 3<>"$work/pipe" 4>"$work/pipe"
exec 3<&-
"$tavrenox" "$work/in.wav" "$work/piped.wav" "$work/scene.txt" >&4 2>"$work/err"
code=$?
exec 4>&-
check "broken console: exit code" 255 "$code"
check "broken console: one line on standard error" "Error: Unable to write to standard output: Broken pipe" \
  "$(cat "$work/err")"
check "broken console: the output is complete" same "$(same_as_reference "$work/piped.wav")"

# A console on a full device: never exit 0 without "done" printed.
"$tavrenox" "$work/in.wav" "$work/full.wav" "$work/scene.txt" >/dev/full 2>"$work/err"
check "full console: exit code" 255 "$?"
check "full console: one line on standard error" \
  "Error: Unable to write to standard output: No space left on device" "$(cat "$work/err")"
check "full console: the output is complete" same "$(same_as_reference "$work/full.wav")"

# A file-size limit (8 KiB) is a failed write with its message, not a silent end by SIGXFSZ.
out=$(ulimit -f 8; "$tavrenox" "$work/in.wav" "$work/limited.wav" "$work/scene.txt" 2>"$work/err")
code=$?
check "file-size limit: exit code" 255 "$code"
check "file-size limit: the last line" "Error: Unable to write to $work/limited.wav: File too large" \
  "$(printf '%s\n' "$out" | tail -1)"
check "file-size limit: no done" 0 "$(printf '%s\n' "$out" | grep -c '^done$')"
check "file-size limit: the placeholder first" same "$(starts_with_placeholder "$work/limited.wav")"

# Two runs, one output. The first reads its input from a pipe that holds only the header, so it
# waits for samples with its output open (and holding the placeholder); the second is refused and
# leaves the file alone; the first then finishes with its own render.
start_on_header_pipe "$tavrenox" "$work/in.wav" "$work/shared.wav" "$work/scene.txt" "$work/first"
wait_for_size "$work/shared.wav" 44 500
check "first run holds the placeholder" 44 "$(stat -c %s "$work/shared.wav" 2>/dev/null || echo 0)"
out=$("$tavrenox" "$work/in.wav" "$work/shared.wav" "$work/scene.txt" 2>&1)
check "second run: exit code" 255 "$?"
check "second run: its line" \
  "Error: Output file $work/shared.wav is being written by another run; refusing to overwrite it" "$out"
check "second run: the output untouched" 44 "$(stat -c %s "$work/shared.wav")"
out=$("$tavrenox" "$work/in.wav" /dev/null "$work/scene.txt" 2>&1)
check "a run writing to /dev/null meanwhile" done "$(printf '%s\n' "$out" | tail -1)"
tail -c +45 "$work/in.wav" >&3
exec 3>&-
end_run
check "first run: exit code" 0 "$status"
check "first run: done" done "$(tail -1 "$work/first")"
check "first run: its render" same "$(same_as_reference "$work/shared.wav")"

finish "process condition checks passed"
