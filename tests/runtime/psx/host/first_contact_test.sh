#!/usr/bin/env bash
# The program as a player first meets it, run from a directory of their own with relative paths:
# a disc image and an executable named relatively are found; a broken disc is refused with a line
# that says why (and no talk of a missing disc setting); the usage names the disc settings.
#   first_contact_test.sh KESTRUN_SYNTH SYNTH_CHD SYNTH_EXE KESTRUN
set -uo pipefail
synth=$1 chd=$2 exe=$3 product=$4
serial=KEST_000.02
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs the program in directory $1 with a clean set of knobs; the rest are env assignments, then
# the program and its arguments. Sets $out and $status.
run_in() {
  local dir=$1
  shift
  # Every KESTRUN_ variable of the caller's environment goes, whatever it is named.
  local clean=(-u APPDIR) name
  for name in $(compgen -e); do
    [[ $name == KESTRUN_* ]] && clean+=(-u "$name")
  done
  out=$(cd "$dir" && env "${clean[@]}" \
    XDG_CONFIG_HOME="$dir/config" KESTRUN_NOAUDIO=1 KESTRUN_NOPACE=1 "$@" 2>&1)
  status=$?
}

expect_status() {  # case, wanted
  [[ $status == "$2" ]] || fail "$1: exit status $status, wanted $2"$'\n'"$out"
}
expect_line() {  # case, extended regex
  grep -qE -- "$2" <<<"$out" || fail "$1: no line matching '$2'"$'\n'"$out"
}
expect_no_line() {  # case, extended regex
  ! grep -qE -- "$2" <<<"$out" || fail "$1: a line matches '$2'"$'\n'"$out"
}

# A disc named relatively is found and supplies the executable; a second run uses the extracted
# executable and still counts the disc setting as used.
mkdir -p "$work/player"
cp "$chd" "$work/player/game.chd"
run_in "$work/player" KESTRUN_DISC=game.chd KESTRUN_NATIVE_FRAMES=2 "$synth"
expect_status "relative disc" 0
expect_line "relative disc" "\[provision\] extracted $serial from .* to scratch/bin/.*/$serial"
expect_no_line "relative disc" "UNKNOWN|failed to open CHD"
run_in "$work/player" KESTRUN_DISC=game.chd KESTRUN_NATIVE_FRAMES=2 "$synth"
expect_status "second run" 0
expect_no_line "second run" "UNKNOWN KESTRUN_DISC"
expect_line "second run" "run complete: product_steps=2"

# The knob report at start shows a saved value as the one in force, and where it came from.
printf 'ires = 2\n' > "$work/player/saved.ini"
run_in "$work/player" KESTRUN_DISC=game.chd KESTRUN_SETTINGS=saved.ini KESTRUN_NATIVE_FRAMES=1 "$synth"
expect_status "saved setting" 0
expect_line "saved setting" "\] ires = 2 \[settings\]$"

# An executable named relatively on the command line is found.
mkdir -p "$work/exe"
cp "$exe" "$work/exe/$serial"
run_in "$work/exe" KESTRUN_NATIVE_FRAMES=2 "$synth" "$serial"
expect_status "relative executable" 0
expect_line "relative executable" "run complete: product_steps=2"

# An executable that is not there is said to be missing, not only to be of the wrong name.
run_in "$work/exe" "$synth" nothere.exe
expect_status "missing executable" 2
expect_line "missing executable" "\[boot:error\] unsupported executable serial nothere\.exe$"
expect_line "missing executable" "\[boot:error\] nothere\.exe: no such file$"

# Broken discs: each ends with status 2, the reason on a line of its own, and no "has no disc".
size=$(stat -c %s "$chd")
broken() {  # case name, how to make game.chd in the current directory
  local dir="$work/broken-$1"
  mkdir -p "$dir"
  (cd "$dir" && eval "$2")
  run_in "$dir" KESTRUN_DISC=game.chd "$synth"
}
check_broken() {  # case, reason regex
  expect_status "$1" 2
  expect_line "$1" "] game\.chd: $2"
  expect_no_line "$1" "has no disc"
}
broken missing ":"
check_broken missing "no such file$"
broken directory "mkdir game.chd"
check_broken directory "is a directory$"
broken empty ": > game.chd"
check_broken empty "read error$"
broken truncated "head -c $((size / 2)) '$chd' > game.chd"
check_broken truncated "[a-z]"
# Every byte of the middle half changed: the hunks there cannot be decoded.
broken flipped "head -c $((size / 4)) '$chd' > game.chd && \
  tail -c +$((size / 4 + 1)) '$chd' | head -c $((size / 2)) | tr '\\000-\\377' '\\001-\\377\\000' >> game.chd && \
  tail -c +$((size / 4 + size / 2 + 1)) '$chd' >> game.chd"
check_broken flipped "hunk [0-9]+ cannot be read \\([a-z ]+\\)$"

# The usage names the disc settings.
run_in "$work/player" "$synth" --help
expect_status "usage" 0
expect_line "usage" "KESTRUN_SYNTH_DISC or KESTRUN_DISC"
run_in "$work/player" "$product" --help
expect_status "product usage" 0
expect_line "product usage" "KESTRUN_JOSTLETON_DISC or KESTRUN_DISC"

# scripts/run answers --help and -h at once in a clone that has never been built.
clone="$work/clone"
mkdir -p "$clone/scripts"
cp "$(dirname "$0")/../../../../scripts/run" "$clone/scripts/run"
for flag in --help -h; do
  started=$(date +%s%N)
  out=$("$clone/scripts/run" "$flag" 2>&1)
  status=$?
  took=$((($(date +%s%N) - started) / 1000000))
  expect_status "run $flag" 0
  expect_line "run $flag" "^Usage: scripts/run \[executable\]$"
  expect_line "run $flag" "KESTRUN_JOSTLETON_DISC or KESTRUN_DISC"
  ((took < 2000)) || fail "run $flag took $took ms"
  [[ ! -e $clone/build ]] || fail "run $flag built"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
