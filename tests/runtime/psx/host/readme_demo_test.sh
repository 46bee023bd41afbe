#!/usr/bin/env bash
# The README's demo as a newcomer runs it: its two command lines, read out of the README, run
# exactly as written from the checkout (building and playing in the build tree given), with the
# demo's folder made afresh and none of the caller's knobs. Each exits with status 0 and ends by its
# run budget: the window one after 1,200 frames in a shown window with the overlay up, at least one
# field paced and one picture shown; the headless one after its 120 frames in a hidden window. The
# demo ran in its own folder. What the runs log before the game starts (the configuration report
# among it) is not checked.
#   readme_demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source=$1
build=$2
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_line() {  # case, extended regex
  grep -qE -- "$2" <<<"$out" || fail "$1: no line matching '$2'"$'\n'"$out"
}
# The number after "name=" on the line holding the marker.
number_of() {  # marker, name
  grep -E -- "$1" <<<"$out" | grep -oE "(^| )$2=[0-9]+" | head -n 1 | grep -oE '[0-9]+$'
}

mapfile -t lines < <(grep -E '^    scripts/demo( |$)' "$source/README.md" | sed 's/^    //')
if ((${#lines[@]} != 2)); then
  echo "FAIL: the README shows ${#lines[@]} demo command line(s), wanted 2: ${lines[*]}"
  exit 1
fi
rm -rf "$build/demo"

# Every KESTRUN_ variable of the caller's environment goes, whatever it is named.
clean=(-u APPDIR -u XDG_CONFIG_HOME)
for name in $(compgen -e); do
  [[ $name == KESTRUN_* ]] && clean+=(-u "$name")
done
for line in "${lines[@]}"; do
  out=$(cd "$source" && env "${clean[@]}" KESTRUN_BUILD_DIR="$build" timeout 600 bash -c "$line" 2>&1)
  status=$?
  [[ $status == 0 ]] || fail "'$line': exit status $status"$'\n'"$out"
  if [[ $line == *--headless* ]]; then
    expect_line "$line" "\[run\] run budget: 120 fence step\(s\)$"
    expect_line "$line" "run complete: product_steps=120( |$)"
    expect_line "$line" "window [0-9]+x[0-9]+ pixels hidden"
  else
    expect_line "$line" "\[run\] run budget: 1200 fence step\(s\)$"
    expect_line "$line" "run complete: product_steps=1200( |$)"
    expect_line "$line" "window [0-9]+x[0-9]+ pixels shown"
    expect_line "$line" "overlay .* up \(sink"
    paced=$(number_of "\[playcheck\] pacing:" paced_fields)
    shown=$(number_of "\[playcheck\] pictures:" shown)
    ((${paced:-0} > 0)) || fail "'$line': no field was paced"$'\n'"$out"
    ((${shown:-0} > 0)) || fail "'$line': no picture was shown"$'\n'"$out"
  fi
done
[[ -d $build/demo/scratch ]] || fail "the demo did not run in $build/demo"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
