#!/usr/bin/env bash
# The built program under limits of its address space (ulimit -v): a render either completes with
# the bytes of an unlimited run or is refused with the allocation line before it streams; nothing
# aborts, and the engine's caches shrink to the room it has.
#   memory_limits_test.sh TAVRENOX EXAMPLE_SCENE
set -u
tavrenox=$1
example=$2

source "$(dirname "$0")/shell_checks.sh"
scratch_folder

# A quarter of a second of noise at 8 kHz.
data_bytes=4000
noise_wave 8000 "$data_bytes" >"$work/in.wav"

# limited KIB SCENE NAME: renders under the limit; prints "same" (the unlimited run's bytes and
# lines), "refused" (the allocation line last, exit 255) or what else happened.
limited() {
  local out="$work/$3.wav" log="$work/$3.log"
  (ulimit -v "$1"; exec "$tavrenox" "$work/in.wav" "$out" "$2") >"$log" 2>"$work/$3.err"
  local code=$?
  if [ "$code" -eq 0 ] && cmp -s "$out" "$work/$3-reference.wav" && cmp -s "$log" "$work/$3-reference.log"; then
    echo same
  elif [ "$code" -eq 255 ] && [ "$(tail -n 1 "$log")" = "Error: Unable to allocate memory" ]; then
    echo refused
  else
    echo "exit $code: $(tail -n 1 "$log") $(head -c 200 "$work/$3.err")"
  fi
}

reference() {  # reference SCENE NAME
  "$tavrenox" "$work/in.wav" "$work/$2-reference.wav" "$1" >"$work/$2-reference.log" 2>/dev/null
}

# The bundled example, and the same room with 31 mirrored rooms, from a limit too small for its
# tables up to one where every worker and the transforms fit: between them the engine takes fewer
# workers, then the direct form, then the per-sample engine, and the transform library's planner
# never runs out of memory.
sed 's/^91 /31 /' "$example" >"$work/small.txt"
reference "$example" example
reference "$work/small.txt" small
refused_somewhere=no
for mib in 16 20 24 28 32 40 48 56 64 80 96 128 160; do
  for scene in small example; do
    [ "$scene" = small ] && file="$work/small.txt" || file=$example
    result=$(limited $((mib * 1024)) "$file" "$scene")
    [ "$result" = refused ] && refused_somewhere=yes
    case "$result" in
      same | refused) ;;
      *) check "$scene scene under $mib MiB of address space" "same or refused" "$result" ;;
    esac
  done
  [ "$mib" -ge 96 ] && check "example under $mib MiB renders" same "$(limited $((mib * 1024)) "$example" example)"
done
check "the smallest limits refuse the example" yes "$refused_somewhere"

# Tables beyond the limit (401 mirrored rooms: 774 MB) are refused before the first sample, with
# the phase lines before the message and no progress line.
printf '1\n0\n8 6 3\n0.85\n401\n6 4 1.7\n1 1 1.5 1\n' >"$work/huge.txt"
(ulimit -v $((400 * 1024)); exec "$tavrenox" "$work/in.wav" "$work/huge.wav" "$work/huge.txt") >"$work/huge.log" 2>&1
check "huge tables: exit code" 255 "$?"
check "huge tables: the lines" "Please wait...|Inputing parameters|Allocating memory|Error: Unable to allocate memory" \
  "$(paste -sd '|' "$work/huge.log")"

# Fifteen points whose tables take 41 MB each: the cache holds what fits beside the first set, not
# one set per worker.
{
  printf '0.5\n1\n8 6 3\n0.85\n151\n6 4 1.7\n'
  for p in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do printf '%d.%d 2 1.5 0.01\n' $((p % 7 + 1)) "$p"; done
} >"$work/points.txt"
reference "$work/points.txt" points
check "fifteen large points under 240 MiB" same "$(limited $((240 * 1024)) "$work/points.txt" points)"

finish "memory limits: renders complete or are refused, none aborts"
