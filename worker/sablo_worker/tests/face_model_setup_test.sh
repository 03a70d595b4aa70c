#!/usr/bin/env bash
# scripts/face-model on local copies: a good copy through SABLO_FACE_MODEL or a file URL is put in
# place; a copy with one byte changed is refused from both and replaces nothing.
# Usage: face_model_setup_test.sh <scripts/face-model> <a good copy of the model>
set -uo pipefail
unset SABLO_FACE_MODEL
script="$1"
good="$2"
name=face_detection_yunet_2023mar.onnx
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# One byte changed in the middle.
cp "$good" "$work/changed.onnx"
chmod u+w "$work/changed.onnx"
printf '\x00' | dd of="$work/changed.onnx" bs=1 seek=100000 conv=notrunc status=none
cmp -s "$good" "$work/changed.onnx" && fail "the changed copy is the same"

# No shared folder and no network: only what each case names.
export SABLO_SHARED_DIR="$work/no-shared"
export SABLO_FACE_MODEL_URL="file://$work/nothing-here.onnx"

run() {  # run <folder> [VAR=value ...]: the script's status
  local folder="$1"
  shift
  env "$@" "$script" "$folder" 2>"$work/stderr"
}

# A good copy is put in place, readable, with its digest.
run "$work/a" SABLO_FACE_MODEL="$good" || fail "a good copy was refused: $(cat "$work/stderr")"
cmp -s "$good" "$work/a/$name" || fail "the good copy is not in place"
[[ "$(stat -c %a "$work/a/$name")" == 644 ]] || fail "the model is not readable by all"

# A changed copy is refused, and the good one in place stays.
if run "$work/a" SABLO_FACE_MODEL="$work/changed.onnx"; then fail "a changed copy was accepted"; fi
grep -q "refusing the face model" "$work/stderr" || fail "no message: $(cat "$work/stderr")"
cmp -s "$good" "$work/a/$name" || fail "the refused copy replaced the good one"
[[ -z "$(ls -A "$work/a" | grep -v "^$name\$")" ]] || fail "left-overs: $(ls -A "$work/a")"

# The download path, through a file URL: the changed copy is refused, the good one kept.
if run "$work/b" SABLO_FACE_MODEL_URL="file://$work/changed.onnx"; then
  fail "a changed download was accepted"
fi
[[ -e "$work/b/$name" ]] && fail "a refused download was kept"
run "$work/b" SABLO_FACE_MODEL_URL="file://$good" || fail "a good download was refused"
cmp -s "$good" "$work/b/$name" || fail "the good download is not in place"

# The shared folder beside the checkout comes before the download.
mkdir -p "$work/shared/models" && cp "$good" "$work/shared/models/$name"
run "$work/c" SABLO_SHARED_DIR="$work/shared" || fail "the shared copy was refused"
cmp -s "$good" "$work/c/$name" || fail "the shared copy is not in place"

# Nothing anywhere: a clear failure.
if run "$work/d"; then fail "succeeded without any model"; fi
grep -q "could not download" "$work/stderr" || fail "no message: $(cat "$work/stderr")"

((failures == 0)) && echo "all face model setup cases passed"
exit $((failures > 0))
