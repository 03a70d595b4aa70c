#!/usr/bin/env bash
# A sanitized program started as the pipeline starts the worker (empty environment, standard
# error on the null device) still leaves its report in the build's report folder. The probe's
# own report is removed again, so that the suite's check of the folder is not disturbed.
# Usage: report_test.sh PROBE REPORTS [probe arguments...]
set -uo pipefail
probe="$1"
reports="$2"
shift 2
env -i "$probe" "$@" >/dev/null 2>&1 </dev/null &
pid=$!
wait "$pid"
shopt -s nullglob
found=("$reports"/*."$pid")
if ((${#found[@]} == 0)); then
  echo "no report of process $pid in $reports"
  exit 1
fi
status=0
grep -qE "runtime error|data race" "${found[@]}" || { echo "the report names no fault:"; cat "${found[@]}"; status=1; }
rm -f "${found[@]}"
exit "$status"
