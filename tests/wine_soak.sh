#!/usr/bin/env bash
# Runs the Windows build's imgstamp.exe under Wine thousands of times, as build tools run it: the
# acceptance cases one after another, each with its standard output redirected to a file and then
# to a pipe, every stamp but one on the same OUTPUT, and checks every run's exit status, standard
# output and error byte for byte, the image written and what is left beside it. A run that ends
# otherwise now and then shows here, with what it printed.
#
#   tests/wine_soak.sh [ROUNDS] [BUILD_DIR]
#
# ROUNDS: how many times the whole table runs (default 100; each round is 40 runs of the tool).
# BUILD_DIR: a built Windows build (default build/windows, from `cmake --workflow --preset windows`),
# whose Wine prefix the suite's runner uses.
#
# The environment picks the conditions:
#   SOAK_JOBS=N          N soaks at once, each in a folder of its own (default 1)
#   SOAK_RUNNER=suite    through cmake/wine-run.sh, as the suite runs the tool (the default)
#   SOAK_RUNNER=plain    `wine` alone, as a user types it: the address space laid out at random
#   SOAK_RUNNER=spawn    from a Windows program inside Wine (tests/wine_soak_spawner.c), started
#                        once for each soak through cmake/wine-run.sh, as the test programs start
#                        the tool: CreateProcess, standard output to a file or a pipe of its own
#   SOAK_BUSY=1          a busy loop on every core meanwhile, as on a shared CI machine
#   SOAK_PROGRAM=control instead of imgstamp.exe, a trivial C program that prints the usage line
#                        and ends with status 1, run as many times: a failure that it shows too is
#                        Wine's, not the tool's
#   WINEDEBUG            as the runner takes it (-all unless set): -all,err+all shows what Wine
#                        says when it ends a process itself
#   SOAK_LOG=FILE        where each failed run is written out in full (default
#                        $TMPDIR/imgstamp-wine-soak.log)
# Prints the runs and failures of each soak, and the first failures; exits 1 when any run failed.
# docs/windows.md gives the figures measured with it.
set -u
rounds=${1:-100}
build=${2:-build/windows}
jobs=${SOAK_JOBS:-1}
runner_mode=${SOAK_RUNNER:-suite}
program_mode=${SOAK_PROGRAM:-imgstamp}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" 2>/dev/null && pwd) || { echo "wine_soak: no build in ${2:-build/windows}" >&2; exit 2; }
[ -f "$build/imgstamp.exe" ] || { echo "wine_soak: no imgstamp.exe in $build" >&2; exit 2; }
prefix=$build/wine

work=$(mktemp -d "${TMPDIR:-/tmp}/imgstamp-wine-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT

program=$build/imgstamp.exe
if [ "$program_mode" = control ]; then
  cat >"$work/control.c" <<'EOF'
#include <stdio.h>
int main(void) {
  fputs("Usage:IMGSTAMP stack_address heep_size intput output\n", stdout);
  return 1;
}
EOF
  x86_64-w64-mingw32-gcc -O2 -static -o "$work/control.exe" "$work/control.c" ||
    { echo "wine_soak: cannot build the control program" >&2; exit 2; }
  program=$work/control.exe
fi

# The runner, as the suite's (its lock, its server kept, the layout not random) or Wine's alone
# with the environment that the suite's runner gives it.
case $runner_mode in
  suite) runner=(sh "$top/cmake/wine-run.sh" "$prefix") ;;
  plain)
    export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} LC_ALL=C.UTF-8
    export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
    runner=(wine)
    ;;
  spawn)
    x86_64-w64-mingw32-gcc -O2 -static -o "$work/spawner.exe" "$top/tests/wine_soak_spawner.c" ||
      { echo "wine_soak: cannot build the spawner" >&2; exit 2; }
    runner=(sh "$top/cmake/wine-run.sh" "$prefix" "$work/spawner.exe")
    ;;
  *) echo "wine_soak: SOAK_RUNNER is suite, plain or spawn" >&2; exit 2 ;;
esac
# Starts Wine's server and services first, detached, as the suite's first test does.
sh "$top/cmake/wine-run.sh" "$prefix" "$program" >/dev/null 2>&1

# What the runs must print, byte for byte: the C runtime writes a line feed as CR LF.
expected=$work/expected
mkdir -p "$expected"
printf 'Usage:IMGSTAMP stack_address heep_size intput output\r\n' >"$expected/usage"
printf '\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1\r\n' \
  >"$expected/no_input"
printf '\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xC6\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x93\xAF\x82\xB6\x82\xC5\x82\xB7\r\n' \
  >"$expected/same_file"
printf '\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x8D\xEC\x90\xAC\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\r\n' \
  >"$expected/cannot_create"
printf '801FFF00 00100000\r\n' >"$expected/show"
printf 'imgstamp: out.img: holds 801FFF00 00100000, not 00000001 00000002\r\n' >"$expected/check_err"
: >"$expected/empty"
# The input: 4 KiB holding every byte value, CR LF and 0x1A among them; the image that a stamp
# with 801FFF00 100000 makes of it, its fields at offsets 176 and 268, most significant byte first.
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
  printf "$(printf '\\%03o' $(seq 0 255))"
done >"$expected/in.img"
cp "$expected/in.img" "$expected/stamped.img"
printf '\x80\x1F\xFF\x00' | dd of="$expected/stamped.img" bs=1 seek=176 conv=notrunc status=none
printf '\x00\x10\x00\x00' | dd of="$expected/stamped.img" bs=1 seek=268 conv=notrunc status=none

# One soak, in its own folder: rounds of the table, each run to a file and to a pipe.
soak() {
  local dir=$1 log=$1.log runs=0 failures=0 round
  mkdir -p "$dir"
  cd "$dir" || return 2
  cp "$expected/in.img" in.img
  : >"$log"
  if [ "$runner_mode" = spawn ]; then
    coproc SPAWNER { "${runner[@]}" 2>"$dir.spawner-err"; }
  fi

  # run CHANNEL NAME STATUS OUT ERR ARGS...: one run, its outputs to the files, compared.
  run() {
    local channel=$1 name=$2 want_status=$3 want_out=$4 want_err=$5 status
    shift 5
    if [ "$runner_mode" = spawn ]; then
      local line
      line=$(printf '%s\t' "$channel" .out .err "Z:${program//\//\\}" "$@")
      printf '%s\n' "${line%$'\t'}" >&"${SPAWNER[1]}"
      read -r status <&"${SPAWNER[0]}" || status="(the spawner has gone)"
      status=${status%$'\r'}
    elif [ "$channel" = file ]; then
      "${runner[@]}" "$program" "$@" </dev/null >.out 2>.err
      status=$?
    else
      "${runner[@]}" "$program" "$@" </dev/null 2>.err | cat >.out
      status=${PIPESTATUS[0]}
    fi
    runs=$((runs + 1))
    local wrong=""
    [ "$status" = "$want_status" ] || wrong+=" status $status, not $want_status;"
    case $want_out in /*) ;; *) want_out=$expected/$want_out ;; esac
    cmp -s .out "$want_out" || wrong+=" standard output differs;"
    cmp -s .err "$expected/$want_err" || wrong+=" standard error differs;"
    if [ -n "$wrong" ]; then
      failures=$((failures + 1))
      {
        echo "round $round, $name, to a $channel:$wrong"
        echo "  args: $*"
        echo "  standard output:"; od -c .out | head -8 | sed 's/^/    /'
        echo "  standard error:"; head -c 2000 .err | sed 's/^/    /'
      } >>"$log"
      return 1
    fi
    return 0
  }

  # image NAME FILE EXPECTED: the image that a run left, and nothing beside OUTPUT.
  image() {
    local bad=""
    cmp -s "$2" "$expected/$3" || bad+=" $2 is not the image expected;"
    # shellcheck disable=SC2144
    if ls -A | grep -q '^\..*\.imgstamp-'; then bad+=" left beside it: $(ls -A | grep '^\..*\.imgstamp-' | tr '\n' ' ');"; fi
    if [ -n "$bad" ]; then
      failures=$((failures + 1))
      echo "round $round, $1:$bad" >>"$log"
      rm -f .*.imgstamp-*
    fi
  }

  for round in $(seq "$rounds"); do
    for channel in file pipe; do
      if [ "$program_mode" = control ]; then
        for _ in $(seq 20); do run "$channel" control 1 usage empty 1 2 in.img; done
        continue
      fi
      run "$channel" usage-three 1 usage empty 1 2 in.img
      run "$channel" usage-none 1 usage empty
      run "$channel" usage-six 1 usage empty 1 2 in.img out.img extra more
      run "$channel" bad-value 1 usage empty zz 100000 in.img out.img
      run "$channel" no-input 1 no_input empty 801FFF00 100000 missing.img new.img
      run "$channel" same-file 1 same_file empty 801FFF00 100000 in.img ./in.img
      run "$channel" cannot-create 1 cannot_create empty 801FFF00 100000 in.img no/out.img
      rm -f new.img
      run "$channel" new-output 0 empty empty 801FFF00 100000 in.img new.img &&
        image new-output new.img stamped.img
      # Every other stamp of the soak writes this one OUTPUT, over the image of the run before.
      run "$channel" one-output 0 empty empty 801FFF00 100000 in.img out.img &&
        image one-output out.img stamped.img
      run "$channel" sync 0 empty empty --sync 801FFF00 100000 in.img out.img &&
        image sync out.img stamped.img
      run "$channel" show 0 show empty --show out.img
      run "$channel" check 0 empty empty --check 801FFF00 100000 out.img
      run "$channel" check-differs 1 empty check_err --check 1 2 out.img
      cp in.img here.img
      run "$channel" in-place 0 empty empty --in-place 801FFF00 100000 here.img &&
        image in-place here.img stamped.img
      # Their texts are the build's: the first run's are taken as they are, the others compared.
      if [ "$round" = 1 ] && [ "$channel" = file ]; then
        sh "$top/cmake/wine-run.sh" "$prefix" "$program" --version >"$dir.version" 2>/dev/null
        sh "$top/cmake/wine-run.sh" "$prefix" "$program" --help >"$dir.help" 2>/dev/null
        grep -q '^imgstamp .*'$'\r''$' "$dir.version" && grep -q 'man imgstamp'$'\r''$' "$dir.help" ||
          { echo "wine_soak: the first --version or --help printed nothing usable" >>"$log"; failures=$((failures + 1)); }
      fi
      run "$channel" version 0 "$dir.version" empty --version
      run "$channel" help 0 "$dir.help" empty --help
      run "$channel" stamp-again 0 empty empty 801FFF00 100000 in.img out.img &&
        image stamp-again out.img stamped.img
      run "$channel" show-missing 1 empty show_missing_err --show missing.img
      run "$channel" stamp-last 0 empty empty 801FFF00 100000 in.img out.img &&
        image stamp-last out.img stamped.img
      run "$channel" check-last 0 empty empty --check 801FFF00 100000 out.img
    done
  done
  echo "$runs $failures" >"$dir.count"
  if [ "$runner_mode" = spawn ]; then
    eval "exec ${SPAWNER[1]}>&-"
    wait "$SPAWNER_PID"
  fi
}

# --show of a missing file says so in the system's words, which the build's Wine gives: the first
# run's are taken, once.
(cd "$work" && sh "$top/cmake/wine-run.sh" "$prefix" "$program" --show missing.img >/dev/null \
  2>"$expected/show_missing_err")
grep -q '^imgstamp: missing.img: ' "$expected/show_missing_err" || [ "$program_mode" = control ] ||
  { echo "wine_soak: --show of a missing file said: $(cat "$expected/show_missing_err")" >&2; exit 2; }

echo "wine_soak: $jobs soak(s) of $rounds rounds, runner $runner_mode, program $program_mode," \
  "WINEDEBUG=${WINEDEBUG:--all}, $(nproc) cores$([ "${SOAK_BUSY:-0}" = 1 ] && echo ", all busy")"
burners=()
soaks=()
start=$SECONDS
pids=()
if [ "${SOAK_BUSY:-0}" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    (
      end=$((SECONDS + 3600))
      while [ $SECONDS -lt $end ]; do :; done
    ) &
    pids+=($!)
  done
  burners=("${pids[@]}")
fi
for j in $(seq "$jobs"); do
  soak "$work/soak$j" &
  pids+=($!)
  soaks+=($!)
done
trap 'kill "${pids[@]}" 2>/dev/null; wait; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
wait "${soaks[@]}"
[ ${#burners[@]} -eq 0 ] || { kill "${burners[@]}" 2>/dev/null; wait "${burners[@]}" 2>/dev/null; }

total=0
failed=0
logs=${SOAK_LOG:-${TMPDIR:-/tmp}/imgstamp-wine-soak.log}
: >"$logs"
for j in $(seq "$jobs"); do
  read -r runs failures <"$work/soak$j.count" || { runs=0; failures=1; }
  total=$((total + runs))
  failed=$((failed + failures))
  echo "soak $j: $runs runs, $failures failed"
  cat "$work/soak$j.log" >>"$logs"
done
echo "wine_soak: $total runs in $((SECONDS - start)) s, $failed failed"
[ "$failed" -eq 0 ] || { echo "wine_soak: the failures are in $logs"; head -40 "$logs"; exit 1; }
