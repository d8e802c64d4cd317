#!/usr/bin/env bash
# Times imgstamp against `cp --reflink=never` (the system's own copy, the limit to reach) and
# against the recipe a user would write instead (cp, then two `dd conv=notrunc` writes of the
# fields), on a 1 GiB, a 4 KiB and a 1 KiB image in the page cache, output on the same filesystem.
#
# The images live on a tmpfs (/dev/shm) when there is one with room, so that what is timed is the
# copy and not the disk's writeback, whose stalls fall on whichever command runs next; set TMPDIR
# to time another filesystem. Commands are timed in alternating rounds, so that a machine that slows down or speeds up during
# the run weighs on all of them alike; each ratio is the median of the per-round ratios. Every
# output that was timed is checked. The last line says whether the targets are met, and the status
# is 1 if not.
#
#   bench/compare.sh        ROUNDS=9 bench/compare.sh        TMPDIR=/var/tmp bench/compare.sh
#
# Uses hyperfine when it is installed, /usr/bin/time otherwise (coarser); peak memory always comes
# from /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
cmake --workflow --preset release >/dev/null
tool=$PWD/build/release/imgstamp

# Room for the 1 GiB image and its three outputs.
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
  [ "$(df -k --output=avail /dev/shm | tail -n 1)" -gt $((5 << 20)) ]; then
  TMPDIR=/dev/shm
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/imgstamp-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c $((1 << 30)) /dev/urandom >"$work/1g.img"
head -c 4096 /dev/urandom >"$work/4k.img"
head -c 1024 /dev/urandom >"$work/1k.img"
cat >"$work/recipe.sh" <<'SH'
cp --reflink=never "$1" "$2" &&
  printf '\200\037\377\000' | dd of="$2" bs=1 seek=176 conv=notrunc status=none &&
  printf '\000\020\000\000' | dd of="$2" bs=1 seek=268 conv=notrunc status=none
SH

# The three commands, by name; each reads $work/IMAGE.img and writes $work/NAME.out.
command_line() { # NAME IMAGE
  local in="$work/$2.img" out="$work/$1.out"
  case $1 in
    imgstamp) echo "$tool 801FFF00 100000 $in $out" ;;
    cp) echo "cp --reflink=never $in $out" ;;
    recipe) echo "sh $work/recipe.sh $in $out" ;;
  esac
}

# Median of the numbers on standard input.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Seconds that one run of NAME on IMAGE takes: the median of RUNS runs.
time_once() { # NAME IMAGE RUNS
  local cmd
  cmd=$(command_line "$1" "$2")
  if command -v hyperfine >/dev/null; then
    # Its warnings (first run slower, and the like) would break up the table; errors still show.
    hyperfine -N --style none --warmup 1 --runs "$3" --export-json "$work/h.json" "$cmd" \
      >/dev/null 2>"$work/h.log" || { cat "$work/h.log" >&2; return 1; }
    sed -n -E 's/^ *"median": *([0-9.eE+-]+),?$/\1/p' "$work/h.json" | head -n 1
  else
    # One timing for the whole batch: /usr/bin/time counts only hundredths of a second.
    local total
    total=$({ /usr/bin/time -f %e sh -c "for i in \$(seq $3); do $cmd || exit 1; done" >/dev/null; } 2>&1)
    awk -v t="$total" -v n="$3" 'BEGIN {print t / n}'
  fi
}

# Peak resident memory, KiB, of one run of NAME on IMAGE.
peak_kib() { { /usr/bin/time -f %M $(command_line "$1" "$2") >/dev/null; } 2>&1 | tail -n 1; }

# The output of NAME: as long as the input, the two fields set, nothing else changed (for cp: the
# same bytes as the input).
check_output() { # NAME IMAGE
  local in="$work/$2.img" out="$work/$1.out"
  if [ "$1" = cp ]; then cmp -s "$in" "$out" && return 0; echo "cp on $2: not a copy" >&2; return 1; fi
  [ "$(stat -c %s "$in")" = "$(stat -c %s "$out")" ] || { echo "$1 on $2: wrong length" >&2; return 1; }
  [ "$(od -An -tx1 -j176 -N4 "$out" | tr -d ' ')" = 801fff00 ] || { echo "$1 on $2: stack field" >&2; return 1; }
  [ "$(od -An -tx1 -j268 -N4 "$out" | tr -d ' ')" = 00100000 ] || { echo "$1 on $2: heap field" >&2; return 1; }
  if { cmp -l "$in" "$out" || true; } | awk '$1 < 177 || ($1 > 180 && $1 < 269) || $1 > 272 {bad = 1} END {exit bad}'; then
    return 0
  fi
  echo "$1 on $2: bytes outside the fields changed" >&2
  return 1
}

commands=(imgstamp cp recipe)
declare -A median_s ratio peak
for image in 1g 4k 1k; do
  case $image in 1g) runs=3 ;; *) runs=200 ;; esac
  : >"$work/ratios"
  for name in "${commands[@]}"; do : >"$work/$name.times"; done
  for ((round = 0; round < rounds; round++)); do
    # Alternate the order too: whoever runs first in a round runs last in the next.
    order=("${commands[@]}")
    ((round % 2)) && order=(recipe cp imgstamp)
    declare -A t=()
    for name in "${order[@]}"; do
      t[$name]=$(time_once "$name" "$image" "$runs")
      echo "${t[$name]}" >>"$work/$name.times"
    done
    awk -v a="${t[imgstamp]}" -v c="${t[cp]}" -v r="${t[recipe]}" \
      'BEGIN {print a / c, r / c}' >>"$work/ratios"
  done
  for name in "${commands[@]}"; do
    median_s[$image,$name]=$(median <"$work/$name.times")
    check_output "$name" "$image" || exit 1
    peak[$image,$name]=$(peak_kib "$name" "$image")
  done
  ratio[$image,imgstamp]=$(cut -d' ' -f1 "$work/ratios" | median | xargs printf %.2f)
  ratio[$image,cp]=1
  ratio[$image,recipe]=$(cut -d' ' -f2 "$work/ratios" | median | xargs printf %.2f)
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
timer=$(command -v hyperfine >/dev/null && hyperfine --version || echo "/usr/bin/time")
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}, Linux $(uname -r), $(df -T "$work" | awk 'NR == 2 {print $2}') filesystem"
echo "timer: $timer; $rounds alternating rounds; times are medians, ratios are medians of per-round ratios to cp"
echo
printf '| %-6s | %-28s | %12s | %9s | %13s |\n' image command "median time" "time / cp" "peak memory"
printf '|%s|%s|%s|%s|%s|\n' -------- ------------------------------ -------------- ----------- ---------------
label() { case $1 in 1g) echo "1 GiB" ;; 4k) echo "4 KiB" ;; 1k) echo "1 KiB" ;; esac; }
describe() { case $1 in imgstamp) echo "imgstamp" ;; cp) echo "cp --reflink=never" ;; recipe) echo "cp + 2 x dd conv=notrunc" ;; esac; }
for image in 1g 4k 1k; do
  for name in "${commands[@]}"; do
    printf '| %-6s | %-28s | %9.3f ms | %9.2f | %9s KiB |\n' "$(label $image)" "$(describe $name)" \
      "$(awk -v s="${median_s[$image,$name]}" 'BEGIN {print s * 1000}')" "${ratio[$image,$name]}" "${peak[$image,$name]}"
  done
done
echo

# True when $1 is a number no greater than $2 (a failed measurement is no number).
at_most() { [[ $1 =~ ^[0-9.]+([eE][+-]?[0-9]+)?$ ]] && awk -v r="$1" -v limit="$2" 'BEGIN {exit !(r <= limit)}'; }
missed=()
at_most "${ratio[1g,imgstamp]}" 1.10 || missed+=("1 GiB: ${ratio[1g,imgstamp]} x cp, target 1.10")
at_most "${ratio[4k,imgstamp]}" 0.90 || missed+=("4 KiB: ${ratio[4k,imgstamp]} x cp, target 0.90")
growth=$((peak[1g,imgstamp] - peak[1k,imgstamp]))
((growth <= 1024)) || missed+=("memory: 1 GiB image peaks ${growth} KiB above a 1 KiB one, target 1024")
echo "outputs checked: length, both fields, nothing else changed"
if [ ${#missed[@]} -eq 0 ]; then
  echo "targets met: 1 GiB at ${ratio[1g,imgstamp]} x cp (<= 1.10), 4 KiB at ${ratio[4k,imgstamp]} x cp (<= 0.90), peak memory ${growth} KiB more on 1 GiB than on 1 KiB (<= 1024)"
else
  echo "targets missed: ${missed[*]}"
  exit 1
fi
