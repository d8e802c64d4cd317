#!/usr/bin/env bash
# Times imgstamp against the system's own cp, at its defaults (which shares blocks where the
# filesystem can and keeps holes) and with --reflink=never (which always copies the bytes), and
# against the recipe a user would write instead (cp, then two `dd conv=notrunc` writes of the
# fields); and, for the 1 GiB images, `imgstamp --in-place` on a copy of the image, which writes the
# two fields where they stand, and `imgstamp --sync`, which waits for the disk. Each of these runs
# over the output of its previous run, as a rebuild does; imgstamp and cp are timed a second time
# into a new OUTPUT, as a clean build does, the output being removed and its filesystem synced,
# untimed, before each run (the rows "(new OUTPUT)", whose ratios are to cp into a new OUTPUT
# alike). The cases, each with its output on the same filesystem as its input:
#
#   dense   a 1 GiB, a 4 KiB and a 1 KiB random image, in the bench folder
#   sparse  a 4 GiB image holding two 8 MiB islands of data (at 0 and at 2 GiB), in the bench folder
#   xfs     a 1 GiB random image on an XFS filesystem, loop-mounted from a sparse backing file;
#           and the sparse image of the sparse case, twice, each on a fresh XFS filesystem: read
#           whole once before it is timed, so that its holes' pages are cached too, as after a
#           build step that read it ("4 GiB, 16 MiB data"), and dropped from the page cache before
#           each run, as a cold cache finds it ("..., uncached input")
#   btrfs   the same on btrfs
#
# The bench folder is a tmpfs (/dev/shm) when there is one with room, so that what is timed is the
# copy and not the disk's writeback, whose stalls fall on whichever command runs next; set TMPDIR
# to time another filesystem (TMPDIR=/var/tmp: this machine's ext4 disk). The xfs and btrfs cases
# need root, loop devices and mkfs.xfs or mkfs.btrfs, and are left out, saying why, without them;
# their backing files live in the bench folder. Commands are timed in alternating rounds, so that a
# machine that slows down or speeds up during the run weighs on all of them alike; each ratio is
# the median of the per-round ratios. Every output that was timed is checked. The last line says
# whether the targets are met, and the status is 1 if not:
#
#   dense:  1 GiB at most 1.10 x cp --reflink=never, 4 KiB at most 0.90 x, both into an existing
#           OUTPUT and into a new one; peak memory on 1 GiB within 1 MiB of that on 1 KiB
#   in place, on every filesystem: the 1 GiB image at most 0.02 x cp --reflink=never
#   sparse: at most 1.00 x cp, into an existing OUTPUT and into a new one, and the output allocates
#           at most 1 MiB more than the input
#   xfs, btrfs: at most 1.00 x cp, into an existing OUTPUT and into a new one, one run grows the
#           filesystem's used space by at most 1 MiB, and every extent of the output past its first
#           block, the header's, is shared; the same for the sparse image, cached and uncached
#
#   bench/compare.sh     ROUNDS=9 bench/compare.sh     TMPDIR=/var/tmp bench/compare.sh
#   CASES="sparse xfs" bench/compare.sh
#
# Uses hyperfine when it is installed, /usr/bin/time otherwise (coarser); peak memory always comes
# from /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
cases=${CASES:-dense sparse xfs btrfs}
cmake --workflow --preset release >/dev/null
tool=$PWD/build/release/imgstamp
export PATH="$PATH:/usr/sbin:/sbin"

# Room for the 1 GiB image and its outputs, and for the backing files of the two filesystems.
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
  [ "$(df -k --output=avail /dev/shm | tail -n 1)" -gt $((10 << 20)) ]; then
  TMPDIR=/dev/shm
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/imgstamp-bench.XXXXXX")
mounts=()
cleanup() {
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fs_type() { df --output=fstype "$1" | tail -n 1; }
bench_fs=$(fs_type "$work")

cat >"$work/recipe.sh" <<'SH'
cp --reflink=never "$1" "$2" &&
  printf '\200\037\377\000' | dd of="$2" bs=1 seek=176 conv=notrunc status=none &&
  printf '\000\020\000\000' | dd of="$2" bs=1 seek=268 conv=notrunc status=none
SH

# Each image, by name, lives in a folder of its own: $dir[IMAGE]/in.img, outputs beside it.
declare -A dir fs_name
make_image() { # IMAGE FOLDER
  local d=$2/$1
  mkdir -p "$d"
  dir[$1]=$d
  fs_name[$1]=$(fs_type "$d")
  case $1 in
    1g | xfs | btrfs) head -c $((1 << 30)) /dev/urandom >"$d/in.img" ;;
    4k) head -c 4096 /dev/urandom >"$d/in.img" ;;
    1k) head -c 1024 /dev/urandom >"$d/in.img" ;;
    sparse | *-sparse | *-sparse-uncached)
      truncate -s 4G "$d/in.img"
      head -c $((8 << 20)) /dev/urandom | dd of="$d/in.img" conv=notrunc status=none
      head -c $((8 << 20)) /dev/urandom | dd of="$d/in.img" bs=1M seek=2048 conv=notrunc status=none
      ;;
  esac
}

# A fresh filesystem of TYPE on a sparse backing file, mounted under the bench folder; false, with
# the reason on standard error, when this machine cannot make or mount one.
mount_fs() { # TYPE
  local type=$1 backing=$work/$1.fs mnt=$work/$1.mnt
  if [ "$(id -u)" != 0 ]; then echo "$type: left out, mounting needs root" >&2; return 1; fi
  if ! command -v "mkfs.$type" >/dev/null; then echo "$type: left out, no mkfs.$type" >&2; return 1; fi
  # Room for the image, two copies of its bytes (cp --reflink=never into an existing OUTPUT and
  # into a new one), and one more while the used space is measured.
  truncate -s 6G "$backing"
  if ! "mkfs.$type" -q -f "$backing" >"$work/mkfs.log" 2>&1; then
    echo "$type: left out, mkfs.$type failed: $(cat "$work/mkfs.log")" >&2
    return 1
  fi
  mkdir -p "$mnt"
  if ! mount -o loop "$backing" "$mnt" 2>"$work/mount.log"; then
    echo "$type: left out, mount -o loop refused: $(cat "$work/mount.log")" >&2
    return 1
  fi
  mounts+=("$mnt")
}

# The filesystem that an image of the xfs and btrfs cases is on, and whether its input is dropped
# from the page cache before each run.
fs_of() { local image=${1%-uncached}; echo "${image%-sparse}"; }
uncached_input() { [ "$1" != "${1%-uncached}" ]; }

# The commands, by name; each reads $dir[IMAGE]/in.img and writes $dir[IMAGE]/NAME.out. NAME.new
# is NAME into a new OUTPUT: the same command line, its output removed before each run.
base_name() { echo "${1%.new}"; }
new_output() { [ "$1" != "$(base_name "$1")" ]; }
command_line() { # NAME IMAGE
  local in="${dir[$2]}/in.img" out="${dir[$2]}/$1.out"
  case $(base_name "$1") in
    imgstamp) echo "$tool 801FFF00 100000 $in $out" ;;
    cp) echo "cp $in $out" ;;
    never) echo "cp --reflink=never $in $out" ;;
    recipe) echo "sh $work/recipe.sh $in $out" ;;
    inplace) echo "$tool --in-place 801FFF00 100000 $out" ;;
    sync) echo "$tool --sync 801FFF00 100000 $in $out" ;;
  esac
}
describe() {
  case $(base_name "$1") in
    imgstamp) printf imgstamp ;; cp) printf cp ;; never) printf 'cp --reflink=never' ;;
    recipe) printf 'cp + 2 x dd conv=notrunc' ;;
    inplace) printf 'imgstamp --in-place' ;;
    sync) printf 'imgstamp --sync' ;;
  esac
  if new_output "$1"; then echo " (new OUTPUT)"; else echo; fi
}
label() {
  case $1 in
    1g) echo "1 GiB" ;; 4k) echo "4 KiB" ;; 1k) echo "1 KiB" ;;
    sparse | *-sparse) echo "4 GiB, 16 MiB data" ;;
    *-sparse-uncached) echo "4 GiB, 16 MiB data, uncached input" ;;
    xfs | btrfs) echo "1 GiB" ;;
  esac
}

# A ratio as the table shows it: two decimals, or four where two would show nothing but zeros.
ratio() { awk '{ printf(($1 < 0.1 ? "%.4f" : "%.2f"), $1) }'; }

# Median of the numbers on standard input.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# What makes the OUTPUT of NAME new before each run: its removal, and a sync of its filesystem, so
# that what the filesystem does for the removal (btrfs and XFS free the blocks later) falls on no
# timed run.
remove_output() { echo "rm -f ${dir[$2]}/$1.out && sync -f ${dir[$2]}"; }

# What drops the input of IMAGE from the page cache (posix_fadvise DONTNEED over the whole file,
# which dd does for count=0), for nothing but that file.
drop_input() {
  echo "dd of=${dir[$1]}/in.img oflag=nocache conv=notrunc,fdatasync count=0 status=none"
}

# What comes before each run of NAME on IMAGE, untimed: nothing, the removal of its OUTPUT, the
# drop of its input from the page cache, or both.
prepare_of() { # NAME IMAGE
  local steps=()
  new_output "$1" && steps+=("$(remove_output "$1" "$2")")
  uncached_input "$2" && steps+=("$(drop_input "$2")")
  [ ${#steps[@]} -gt 0 ] && printf '%s' "${steps[0]}${steps[1]:+ && ${steps[1]}}"
  return 0
}

# Seconds that one run of NAME on IMAGE takes: the median of RUNS runs.
time_once() { # NAME IMAGE RUNS
  local cmd before
  cmd=$(command_line "$1" "$2")
  before=$(prepare_of "$1" "$2")
  if command -v hyperfine >/dev/null; then
    # A new OUTPUT, or an input out of the page cache, for each run, warm-up too; hyperfine does
    # not time what it prepares.
    local prepare=()
    [ -n "$before" ] && prepare=(--prepare "sh -c '$before'")
    # Its warnings (first run slower, and the like) would break up the table; errors still show.
    hyperfine -N --style none --warmup 1 --runs "$3" "${prepare[@]}" --export-json "$work/h.json" "$cmd" \
      >/dev/null 2>"$work/h.log" || { echo "$cmd:" >&2; cat "$work/h.log" >&2; return 1; }
    sed -n -E 's/^ *"median": *([0-9.eE+-]+),?$/\1/p' "$work/h.json" | head -n 1
  elif [ -n "$before" ]; then
    # Each run timed on its own, in microseconds, so that what comes before it is not timed.
    local i start stop total=0
    for ((i = 0; i < $3; i++)); do
      sh -c "$before"
      start=${EPOCHREALTIME/[.,]/}
      $cmd >/dev/null || return 1
      stop=${EPOCHREALTIME/[.,]/}
      total=$((total + stop - start))
    done
    awk -v t="$total" -v n="$3" 'BEGIN {print t / n / 1e6}'
  else
    # One timing for the whole batch: /usr/bin/time counts only hundredths of a second.
    local total
    total=$({ /usr/bin/time -f %e sh -c "for i in \$(seq $3); do $cmd || exit 1; done" >/dev/null; } 2>&1)
    awk -v t="$total" -v n="$3" 'BEGIN {print t / n}'
  fi
}

# Peak resident memory, KiB, of one run of NAME on IMAGE.
peak_kib() { # NAME IMAGE
  local before
  before=$(prepare_of "$1" "$2")
  if [ -n "$before" ]; then sh -c "$before"; fi
  { /usr/bin/time -f %M $(command_line "$1" "$2") >/dev/null; } 2>&1 | tail -n 1
}

# The output of NAME: as long as the input, the two fields set, nothing else changed (for cp: the
# same bytes as the input).
check_output() { # NAME IMAGE
  local in="${dir[$2]}/in.img" out="${dir[$2]}/$1.out"
  if [ "$(base_name "$1")" = cp ] || [ "$(base_name "$1")" = never ]; then
    cmp -s "$in" "$out" && return 0
    echo "$1 on $2: not a copy" >&2
    return 1
  fi
  [ "$(stat -c %s "$in")" = "$(stat -c %s "$out")" ] || { echo "$1 on $2: wrong length" >&2; return 1; }
  [ "$(od -An -tx1 -j176 -N4 "$out" | tr -d ' ')" = 801fff00 ] || { echo "$1 on $2: stack field" >&2; return 1; }
  [ "$(od -An -tx1 -j268 -N4 "$out" | tr -d ' ')" = 00100000 ] || { echo "$1 on $2: heap field" >&2; return 1; }
  if { cmp -l "$in" "$out" || true; } | awk '$1 < 177 || ($1 > 180 && $1 < 269) || $1 > 272 {bad = 1} END {exit bad}'; then
    return 0
  fi
  echo "$1 on $2: bytes outside the fields changed" >&2
  return 1
}

allocated_kib() { echo $(($(stat -c '%b * %B' "$1") / 1024)); }

# KiB by which one more run of NAME on IMAGE, into a new file, grows its filesystem's used space
# (blocks that the output shares with the input count once). A new file, because the blocks of a
# removed one may be freed in the background while the run is measured; for --in-place, a copy of
# the input made as cp makes it, before the measure.
used_growth_kib() { # NAME IMAGE
  local d=${dir[$2]} before after
  [ "$1" = inplace ] && cp "$d/in.img" "$d/$1.growth"
  sync -f "$d/in.img"
  before=$(df -k --output=used "$d" | tail -n 1)
  $(command_line "$1" "$2" | sed "s|$d/$1.out\$|$d/$1.growth|") >/dev/null || return 1
  # Filesystems account for freshly written blocks with a lag: give them a moment.
  sync -f "$d/$1.growth" && sleep 1 && sync -f "$d/$1.growth"
  after=$(df -k --output=used "$d" | tail -n 1)
  rm -f "$d/$1.growth"
  echo $((after - before))
}

# "shared/total": of the output's extents past its first block, the one that holds the header, how
# many are shared; an extent that holds the first block and more counts as not shared.
shared_extents() { # FILE
  filefrag -v "$1" | awk '
    BEGIN {line = 1}
    /^ *[0-9]+:/ {
      gsub(/\.\.|:/, " ")
      start = $2 + 0; stop = $3 + 0
      if (stop < line) next
      total++
      if (start >= line && $0 ~ /shared/) shared++
    }
    END {printf "%d/%d\n", shared, total}'
}

# The commands of each image and how many runs each timing takes.
commands_of() {
  case $1 in
    1g) echo "imgstamp never recipe inplace sync imgstamp.new never.new" ;;
    4k | 1k) echo "imgstamp never recipe imgstamp.new never.new" ;;
    xfs | btrfs) echo "imgstamp cp never inplace imgstamp.new cp.new never.new" ;;
    *) echo "imgstamp cp never imgstamp.new cp.new never.new" ;;
  esac
}
runs_of() { # NAME IMAGE
  case $2,$(base_name "$1") in
    *,inplace) echo 20 ;;
    1g,*) echo 3 ;; 4k,* | 1k,*) echo 200 ;; xfs,never | btrfs,never) echo 3 ;; *) echo 20 ;;
  esac
}

# The images, in the order they are timed; each is made just before its timing and removed after
# it, so that at most one 1 GiB image and its outputs take room at a time.
images=()
for c in $cases; do
  case $c in
    dense) images+=(1g 4k 1k) ;;
    sparse) images+=("$c") ;;
    xfs | btrfs) images+=("$c" "$c-sparse" "$c-sparse-uncached") ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
declare -A median_s ratio_cp ratio_never peak takes
timed=()
for image in "${images[@]}"; do
  case $image in
    xfs* | btrfs*)
      mount_fs "$(fs_of "$image")" || continue
      make_image "$image" "$work/$(fs_of "$image").mnt"
      # The cached sparse image: every page of it, its holes' too, as a step that read the whole
      # image leaves it.
      if [[ $image == *-sparse ]]; then cat "${dir[$image]}/in.img" >/dev/null; fi
      ;;
    *) make_image "$image" "$work" ;;
  esac
  timed+=("$image")
  read -r -a names <<<"$(commands_of "$image")"
  # What --in-place stamps: a copy of the image as cp makes it (sharing its blocks where it can).
  [[ " ${names[*]} " == *" inplace "* ]] && cp "${dir[$image]}/in.img" "${dir[$image]}/inplace.out"
  for name in "${names[@]}"; do : >"$work/$name.times" >"$work/$name.r_cp" >"$work/$name.r_never"; done
  for ((round = 0; round < rounds; round++)); do
    # Alternate the order too: whoever runs first in a round runs last in the next.
    order=("${names[@]}")
    ((round % 2)) && order=($(printf '%s\n' "${names[@]}" | tac))
    declare -A t=()
    for name in "${order[@]}"; do
      t[$name]=$(time_once "$name" "$image" "$(runs_of "$name" "$image")")
      echo "${t[$name]}" >>"$work/$name.times"
    done
    # Each command against cp into an OUTPUT like its own: existing, or new.
    for name in "${names[@]}"; do
      new=${name#"$(base_name "$name")"}
      [ -n "${t[cp$new]:-}" ] && awk -v a="${t[$name]}" -v c="${t[cp$new]}" 'BEGIN {print a / c}' >>"$work/$name.r_cp"
      awk -v a="${t[$name]}" -v c="${t[never$new]}" 'BEGIN {print a / c}' >>"$work/$name.r_never"
    done
  done
  for name in "${names[@]}"; do
    median_s[$image,$name]=$(median <"$work/$name.times")
    check_output "$name" "$image" || exit 1
    ratio_cp[$image,$name]=$([ -s "$work/$name.r_cp" ] && median <"$work/$name.r_cp" | ratio || echo "")
    ratio_never[$image,$name]=$(median <"$work/$name.r_never" | ratio)
    peak[$image,$name]=$(peak_kib "$name" "$image")
    case $image in
      xfs* | btrfs*)
        growth=$(used_growth_kib "$name" "$image") || exit 1
        takes[$image,$name]="+$growth KiB used"
        ;;
      *) takes[$image,$name]="$(allocated_kib "${dir[$image]}/$name.out") KiB" ;;
    esac
  done
  takes[$image,input]="$(allocated_kib "${dir[$image]}/in.img") KiB"
  case $image in
    sparse)
      takes[sparse,growth]=$(($(allocated_kib "${dir[sparse]}/imgstamp.out") - $(allocated_kib "${dir[sparse]}/in.img")))
      ;;
    xfs* | btrfs*)
      takes[$image,shared]=$(shared_extents "${dir[$image]}/imgstamp.out")
      umount "$work/$(fs_of "$image").mnt"
      rm -f "$work/$(fs_of "$image").fs"
      ;;
  esac
  rm -rf "${dir[$image]:?}"
done
images=("${timed[@]}")

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
timer=$(command -v hyperfine >/dev/null && hyperfine --version || echo "/usr/bin/time")
echo "machine: $(nproc) cores, ${cpu:-unknown CPU}, Linux $(uname -r), bench folder on $bench_fs, $(cp --version | head -n 1)"
echo "timer: $timer; $rounds alternating rounds; times are medians, ratios are medians of per-round ratios"
echo
printf '| %-10s | %-34s | %-31s | %12s | %9s | %26s | %-18s | %11s |\n' filesystem image command \
  "median time" "time / cp" "time / cp --reflink=never" "output takes" "peak memory"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' ------------ ------------------------------------ --------------------------------- \
  -------------- ----------- ---------------------------- -------------------- -------------
for image in "${images[@]}"; do
  read -r -a names <<<"$(commands_of "$image")"
  for name in "${names[@]}"; do
    printf '| %-10s | %-34s | %-31s | %9.3f ms | %9s | %26s | %-18s | %7s KiB |\n' "${fs_name[$image]}" \
      "$(label "$image")" "$(describe "$name")" \
      "$(awk -v s="${median_s[$image,$name]}" 'BEGIN {print s * 1000}')" "${ratio_cp[$image,$name]:--}" \
      "${ratio_never[$image,$name]}" "${takes[$image,$name]}" "${peak[$image,$name]}"
  done
done
echo
for image in "${images[@]}"; do
  case $image in
    sparse) echo "sparse input on ${fs_name[sparse]} allocates ${takes[sparse,input]}" ;;
    xfs* | btrfs*) echo "$image: extents of imgstamp's output past its first block that are shared: ${takes[$image,shared]}" ;;
  esac
done

# True when $1 is a number no greater than $2 (a failed measurement is no number).
at_most() { [[ $1 =~ ^-?[0-9.]+([eE][+-]?[0-9]+)?$ ]] && awk -v r="$1" -v limit="$2" 'BEGIN {exit !(r <= limit)}'; }
met=()
missed=()
target() { # DESCRIPTION VALUE LIMIT
  if at_most "$2" "$3"; then met+=("$1 $2 (<= $3)"); else missed+=("$1 $2 (target $3)"); fi
}
for image in "${images[@]}"; do
  case $image in
    1g)
      target "1 GiB at" "${ratio_never[1g,imgstamp]}" 1.10
      target "1 GiB into a new OUTPUT at" "${ratio_never[1g,imgstamp.new]}" 1.10
      target "1 GiB in place on ${fs_name[1g]} at" "${ratio_never[1g,inplace]}" 0.02
      ;;
    4k)
      target "4 KiB at" "${ratio_never[4k,imgstamp]}" 0.90
      target "4 KiB into a new OUTPUT at" "${ratio_never[4k,imgstamp.new]}" 0.90
      ;;
    1k)
      if [ -n "${peak[1g,imgstamp]:-}" ]; then
        target "memory growth 1 KiB to 1 GiB, KiB:" $((peak[1g,imgstamp] - peak[1k,imgstamp])) 1024
      fi
      ;;
    sparse)
      target "sparse at x cp" "${ratio_cp[sparse,imgstamp]}" 1.00
      target "sparse into a new OUTPUT at x cp" "${ratio_cp[sparse,imgstamp.new]}" 1.00
      target "sparse output allocates more than its input, KiB:" "${takes[sparse,growth]}" 1024
      ;;
    xfs* | btrfs*)
      target "$image at x cp" "${ratio_cp[$image,imgstamp]}" 1.00
      target "$image into a new OUTPUT at x cp" "${ratio_cp[$image,imgstamp.new]}" 1.00
      if [ "$image" = "$(fs_of "$image")" ]; then
        target "$image 1 GiB in place at" "${ratio_never[$image,inplace]}" 0.02
      fi
      growth=${takes[$image,imgstamp]#+}
      target "$image used space growth, KiB:" "${growth% KiB used}" 1024
      shared=${takes[$image,shared]}
      target "$image extents past the first block not shared:" $((${shared#*/} - ${shared%/*})) 0
      if [ "${shared#*/}" = 0 ]; then missed+=("$image: no extents past the first block found"); fi
      ;;
  esac
done
echo "outputs checked: length, both fields, nothing else changed"
if [ ${#missed[@]} -eq 0 ]; then
  echo "targets met: $(printf '%s; ' "${met[@]}")"
else
  echo "targets missed: $(printf '%s; ' "${missed[@]}")"
  exit 1
fi
