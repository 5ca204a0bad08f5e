#!/usr/bin/env bash
# Runs one GoogleTest program for CTest and passes it only when GoogleTest itself reports the
# run finished and passed. A product path that ends the process early (an _exit(0) in the middle
# of a test body) leaves status 0 but no summary, and must count as a failure.
# Usage: vx_gtest_run.sh <program> [gtest arguments...]
set -u

# The program's temporary files go to a folder of this run, removed afterwards: test programs that
# end without exit handlers (libobs) would otherwise leave their temporary folders behind.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vx_gtest.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir "$scratch/tmp" || exit 1
export TMPDIR="$scratch/tmp"

for arg in "$@"; do
    case "$arg" in
    --gtest_list_tests | --gtest_list_tests=*) # test discovery
        "$@"
        exit $?
        ;;
    esac
done

log="$scratch/output"
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}

if [ "$rc" -ne 0 ]; then
    # A program killed by a signal prints nothing of it itself (it is not the pipeline's last).
    if [ "$rc" -gt 128 ]; then
        echo "vx_gtest_run: the program was ended by signal $((rc - 128)) ($(kill -l $((rc - 128)) 2>/dev/null))" >&2
    fi
    exit "$rc"
fi
if grep -q '^\[  FAILED  \]' "$log"; then
    echo "vx_gtest_run: a test failed although the program exited with status 0" >&2
    exit 1
fi
# "[  PASSED  ] N tests." closes every complete run; a skipped test passes with N = 0.
if grep -q '^\[  PASSED  \] [1-9]' "$log" ||
    { grep -q '^\[  PASSED  \] 0 tests' "$log" && grep -q '^\[  SKIPPED \] [1-9]' "$log"; }; then
    exit 0
fi
echo "vx_gtest_run: the program exited with status 0 before GoogleTest reported the result" >&2
exit 1
