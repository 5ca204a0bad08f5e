#!/usr/bin/env bash
# scripts/run started while its road already runs: the second start is refused at once with what
# to do instead, and nothing of the running road changes (its settings files, namespace file,
# platform and vxlive); once that road has ended, scripts/run starts a road again.
#
#   second_road_test.sh <build folder>      (under an X server: the road's vxlive shows a window)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export VX_BUILD_DIR="${1:?build folder}"
work="$(mktemp -d)"
export VX_LOCAL_ROAD="$work/road"
export VX_ROAD_SOUND=private # the road's own test tone, never the machine's sound
road="$VX_LOCAL_ROAD/road"
state="$VX_LOCAL_ROAD/state"
failures=0
pgids=()

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Waits up to $1 tenths of a second for the command to succeed.
wait_for() {
  local tenths="$1"
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A road in a process group of its own, so that the test can end all of it.
start_road() {
  setsid "$root/scripts/run" >"$1" 2>&1 </dev/null &
  pgids+=($!)
}

end_road() {
  kill -TERM -- "-$1" 2>/dev/null
  wait_for 150 bash -c "! pgrep -g $1 >/dev/null" || kill -KILL -- "-$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

finish() {
  for g in "${pgids[@]}"; do end_road "$g"; done
  rm -rf "$work"
}
trap finish EXIT

platforms() { pgrep -fc -- "serve --dir $state" || true; }
road_vxlive() { pgrep -g "$1" -x vxlive >/dev/null; }
# Contents and inode of each file of the running road that a second start must not touch.
fingerprint() {
  for f in "$road/host1.ini" "$road/host2.ini" "$road/private-net.pid"; do
    [ -e "$f" ] && echo "$f $(stat -c %i "$f") $(sha256sum <"$f")"
  done
  find "$state" -maxdepth 2 -type s -printf '%p %i\n' 2>/dev/null | sort
}

# The first road: its platform has written the hosts' settings and its vxlive runs.
start_road "$work/first.log"
first=${pgids[0]}
if ! wait_for 600 road_vxlive "$first" || ! wait_for 600 test -s "$road/host2.ini"; then
  fail "the first road did not come up within 60 s; its output:"
  cat "$work/first.log"
  exit 1
fi
before="$(fingerprint)"
platforms_before="$(platforms)"
[ "$platforms_before" = 1 ] || fail "expected one platform of the road, saw $platforms_before"

# The second start: refused within a bounded time, saying how to join.
timeout 30 "$root/scripts/run" >"$work/second.log" 2>&1 </dev/null
status=$?
[ "$status" = 1 ] || fail "the second start ended with status $status, expected 1"
grep -q "already runs" "$work/second.log" || fail "the second start did not say the road runs"
grep -q "scripts/run --host2" "$work/second.log" || fail "the second start did not name --host2"
sleep 1 # anything the second start had begun would show by now
[ "$(fingerprint)" = "$before" ] || fail "the running road's files changed:
before: $before
after:  $(fingerprint)"
[ "$(platforms)" = "$platforms_before" ] || fail "platforms of the road: $(platforms), expected $platforms_before"
road_vxlive "$first" || fail "the first road's vxlive is gone"
echo "second start said:"
cat "$work/second.log"

# Once the first road has ended, a road starts again.
end_road "$first"
pgids=()
rm -f "$road/host2.ini"
start_road "$work/third.log"
if ! wait_for 600 test -s "$road/host2.ini"; then
  fail "no road started after the first had ended; its output:"
  cat "$work/third.log"
fi

if [ "$failures" = 0 ]; then
  echo "1 passed, 0 failed"
  exit 0
fi
echo "0 passed, 1 failed"
exit 1
