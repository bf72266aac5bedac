#!/usr/bin/env bash
# Whether a render under an address-space limit (ulimit -v) completes or is refused depends on the
# scene, the input, the CPUs and the limit alone: swept in 1 MiB steps, every limit gives the same
# outcome on two runs, a completed render (the unlimited run's bytes and lines) at one limit
# completes at every larger one, and a refusal comes before the first progress line.
#   memory_decision_test.sh TAVRENOX EXAMPLE_SCENE
set -u
tavrenox=$1
example=$2

source "$(dirname "$0")/shell_checks.sh"
scratch_folder

# One sample of value 1000 at 8 kHz into a 121-room scene (large tables for one sample); 100
# samples through a 40-point cycle switching at every sample; a quarter of a second of noise
# through the bundled example at 31 rooms, and a tenth of a second at 45.
{ wave_header 8000 2; le 1000 2; } >"$work/one.wav"
printf '1.0\n0\n3 3 3\n0.85\n121\n1.83 1.83 1.83\n' >"$work/one.txt"
noise_wave 8000 200 >"$work/hundred.wav"
{
  printf '1\n1\n8 6 3\n0.85\n31\n6 4 1.7\n'
  for p in $(seq 1 40); do printf '%d.%d %d.5 1.5 0.000125\n' $((p % 7 + 1)) "$p" $((p % 5 + 1)); done
} >"$work/cycle.txt"
noise_wave 8000 4000 >"$work/noise.wav"
noise_wave 8000 1600 >"$work/short.wav"
sed 's/^91 /31 /' "$example" >"$work/small.txt"
sed 's/^91 /45 /' "$example" >"$work/large.txt"

# outcome KIB NAME INPUT [PREFIX...]: "same", "refused" (the allocation line last, exit 255, no
# progress line before it) or what else happened.
outcome() {
  local kib=$1 name=$2 input=$3
  shift 3
  (ulimit -v "$kib"; exec "$@" "$tavrenox" "$work/$input.wav" "$work/$name.out.wav" "$work/$name.txt") \
    >"$work/$name.log" 2>"$work/$name.err"
  local code=$?
  if [ "$code" -eq 0 ] && cmp -s "$work/$name.out.wav" "$work/$name-reference.wav" &&
    cmp -s "$work/$name.log" "$work/$name-reference.log"; then
    echo same
  elif [ "$code" -eq 255 ] && [ "$(tail -n 1 "$work/$name.log")" = "Error: Unable to allocate memory" ]; then
    if grep -q 'percent done' "$work/$name.log"; then echo "refused after a progress line"; else echo refused; fi
  else
    echo "exit $code: $(tail -n 1 "$work/$name.log") $(head -c 200 "$work/$name.err")"
  fi
}

# sweep NAME INPUT FIRST_MIB LAST_MIB [PREFIX...]
sweep() {
  local name=$1 input=$2 first=$3 last=$4
  shift 4
  "$@" "$tavrenox" "$work/$input.wav" "$work/$name-reference.wav" "$work/$name.txt" >"$work/$name-reference.log" 2>/dev/null
  local completed_at="" refused_at="" mib a b
  for ((mib = first; mib <= last; mib++)); do
    a=$(outcome $((mib * 1024)) "$name" "$input" "$@")
    b=$(outcome $((mib * 1024)) "$name" "$input" "$@")
    check "$name $* at $mib MiB: the same outcome twice" "$a" "$b"
    case "$a" in
      same) [ -z "$completed_at" ] && completed_at=$mib ;;
      refused)
        [ -z "$refused_at" ] && refused_at=$mib
        [ -n "$completed_at" ] && check "$name $* at $mib MiB, completed at $completed_at MiB" same refused ;;
      *) check "$name $* at $mib MiB" "same or refused" "$a" ;;
    esac
  done
  # Each sweep crosses the limit where the scene starts to fit.
  check "$name $*: refused at $first MiB" "$first" "$refused_at"
  check "$name $*: completes by $last MiB" yes "$([ -n "$completed_at" ] && echo yes)"
}

sweep one one 20 80
sweep cycle hundred 8 60
sweep small noise 8 60
sweep large short 8 60
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
  sweep one one 20 50 taskset -c 0
  sweep large short 8 40 taskset -c 0
fi

finish "memory decisions: the same on every run, monotone in the limit, before the first progress line"
