#!/usr/bin/env bash
# scripts/face-model on local copies: a good copy through SABLO_FACE_MODEL or a file URL is put in
# place; a copy with one byte changed is refused from both and replaces nothing; a
# SABLO_FACE_MODEL that names no file and a server that never answers get a clear failure.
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

# SABLO_FACE_MODEL naming no file: a sentence that says what it names, no bare cp error, and
# nothing made in the folder.
mkdir -p "$work/a-folder"
while IFS='|' read -r given says; do
  if run "$work/e" SABLO_FACE_MODEL="$given"; then fail "$given was taken for the model"; fi
  grep -q "$says" "$work/stderr" || fail "$given: no clear message: $(cat "$work/stderr")"
  grep -q "^cp:" "$work/stderr" && fail "$given: a bare cp error: $(cat "$work/stderr")"
  [[ -e "$work/e" ]] && fail "$given: the folder was made"
done <<CASES
$work/none.onnx|SABLO_FACE_MODEL names $work/none.onnx, which does not exist
$work/a-folder|SABLO_FACE_MODEL names the folder $work/a-folder
CASES

# A server that takes the connection and never answers: the download gives up by itself.
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$work/port" &
listener=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
timeout 120 env SABLO_FACE_MODEL_MAX_TIME=2 \
  SABLO_FACE_MODEL_URL="https://127.0.0.1:$(cat "$work/port")/$name" "$script" "$work/f" \
  2>"$work/stderr"
status=$?
kill "$listener"
wait "$listener" 2>/dev/null
((status == 124)) && fail "the download of a server that never answers did not give up"
((status == 0)) && fail "a server that never answers gave a model"
grep -q "could not download" "$work/stderr" || fail "no message: $(cat "$work/stderr")"

((failures == 0)) && echo "all face model setup cases passed"
exit $((failures > 0))
