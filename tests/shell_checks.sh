# Helpers of the shell tests, sourced by them: crafted wave headers, named checks, and a scratch
# folder with a run of the program in the background.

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

# ---- A run in the background ---------------------------------------------------------------------
# `work` is a scratch folder and `pid` the run in the background, if any; both go when the test
# ends, however it ends.

scratch_folder() {  # scratch_folder: sets work to a new scratch folder, removed at exit with the run
  work=$(mktemp -d)
  pid=
  trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
}

start_on_header_pipe() {  # start_on_header_pipe TAVRENOX INPUT OUTPUT SCENE CONSOLE
  # Starts a run whose input is the pipe $work/pipe, holding only INPUT's 44-byte header (on
  # descriptor 3, open for writing the rest): the run waits for samples with its output open.
  rm -f "$work/pipe"
  mkfifo "$work/pipe"
  exec 3<>"$work/pipe"
  head -c 44 "$2" >&3
  "$1" "$work/pipe" "$3" "$4" >"$5" 2>&1 &
  pid=$!
}

wait_for_size() {  # wait_for_size FILE BYTES TRIES: until FILE holds BYTES or more, or the run ended
  local tries
  for ((tries = 0; tries < $3; tries++)); do
    [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ] && return
    kill -0 "$pid" 2>/dev/null || return
    sleep 0.02
  done
}

end_run() {  # end_run [kill]: waits for the run (killed with SIGKILL first if asked); sets status
  [ "${1:-}" = kill ] && kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  pid=
}

starts_with_placeholder() {  # starts_with_placeholder FILE: "same" when its first 44 bytes are zero
  cmp -s -n 44 "$1" /dev/zero && [ "$(stat -c %s "$1")" -ge 44 ] && echo same || echo differs
}
