#!/usr/bin/env bash
# scripts/page-node judges the Node that runs the page tools by the versions those tools take;
# scripts/setup refuses a SABLO_NODE that is too old before it installs anything, and shows apt's
# output only when apt fails; scripts/face-model leaves a model in place that is the same.
# Usage: setup_test.sh <checkout>
set -uo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

fake_node() {  # fake_node <name> <what --version prints>
  printf '#!/bin/sh\necho "%s"\n' "$2" >"$work/$1"
  chmod +x "$work/$1"
  echo "$work/$1"
}

# version printed | taken?
while IFS='|' read -r version taken; do
  node="$(fake_node "node-$version" "$version")"
  if out="$(SABLO_NODE="$node" "$root/scripts/page-node" 2>"$work/stderr")"; then
    [[ "$taken" == yes ]] || fail "$version was taken"
    [[ "$out" == "$node" ]] || fail "$version: printed '$out', not its path"
  else
    [[ "$taken" == no ]] || fail "$version was refused: $(cat "$work/stderr")"
    grep -q "is Node $version, which the page tools do not run on .*unset SABLO_NODE" \
      "$work/stderr" || fail "$version: no clear refusal: $(cat "$work/stderr")"
  fi
done <<CASES
v18.20.4|no
v20.18.1|no
v20.19.0|yes
v21.7.3|no
v22.12.0|no
v22.13.0|yes
v23.11.0|no
v24.0.0|yes
v100.0.0|yes
CASES

# Not a Node at all.
while IFS='|' read -r given says; do
  if SABLO_NODE="$given" "$root/scripts/page-node" >/dev/null 2>"$work/stderr"; then
    fail "$given was taken for a Node"
  fi
  grep -q "$says" "$work/stderr" || fail "$given: no clear message: $(cat "$work/stderr")"
done <<CASES
$work/none|No Node at $work/none
$work|No Node at $work
$(fake_node garbage "Python 3.11.2")|does not run as Node
CASES

# setup judges SABLO_NODE first: nothing is looked up or installed with one that is too old.
mkdir -p "$work/bin"
for tool in apt-get dpkg-query npm curl sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
old="$(fake_node old-node v18.20.4)"
if PATH="$work/bin:$PATH" SABLO_NODE="$old" "$root/scripts/setup" >/dev/null 2>"$work/stderr"; then
  fail "setup went on with Node 18"
fi
grep -q "is Node v18.20.4, which the page tools do not run on" "$work/stderr" ||
  fail "setup gave no clear refusal: $(cat "$work/stderr")"
[[ -e "$work/calls" ]] && fail "setup ran before refusing: $(cat "$work/calls")"

# apt's output: kept back when it succeeds, shown whole when it fails. A checkout of setup alone,
# whose face model step passes and whose Node step stops the run, with every package missing.
mkdir -p "$work/checkout/scripts" "$work/apt"
cp "$root/scripts/setup" "$work/checkout/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/checkout/scripts/face-model"
printf '#!/bin/sh\necho "stopped after apt" >&2\nexit 1\n' >"$work/checkout/scripts/page-node"
printf '#!/bin/sh\nexit 1\n' >"$work/apt/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/apt/sudo"
chmod +x "$work/checkout/scripts/"* "$work/apt/"*
while IFS='|' read -r apt_status shown; do
  printf '#!/bin/sh\nseq 1000 | sed "s/^/apt says line /"\nexit %s\n' "$apt_status" \
    >"$work/apt/apt-get"
  chmod +x "$work/apt/apt-get"
  PATH="$work/apt:$PATH" TMPDIR="$work" "$work/checkout/scripts/setup" >"$work/out" 2>&1
  grep -q "setup: installing [0-9]* Debian packages" "$work/out" ||
    fail "apt $apt_status: setup did not say what it installs: $(head -5 "$work/out")"
  lines="$(grep -c "apt says line" "$work/out")"
  if [[ "$shown" == yes ]]; then
    ((lines >= 1000)) || fail "apt $apt_status: its output was not shown ($lines lines)"
    grep -q "setup: apt-get failed" "$work/out" || fail "apt $apt_status: no failure said"
    grep -q "stopped after apt" "$work/out" && fail "apt $apt_status: setup went on"
  else
    ((lines == 0)) || fail "apt $apt_status: $lines lines of apt's output were shown"
    grep -q "stopped after apt" "$work/out" || fail "apt $apt_status: setup stopped at apt"
  fi
done <<CASES
0|no
100|yes
CASES

# The face model step. A copy named by SABLO_FACE_MODEL that is the same as the one in place
# leaves that one as it is (the build copies the model into the bundle again whenever it
# changes); a copy in place that differs is replaced. With no copy anywhere and no network, the
# sentence names every place the step reads.
name=face_detection_yunet_2023mar.onnx
good="$root/.cache/models/$name"
model_env=(SABLO_SHARED_DIR="$work/no-shared" SABLO_FACE_MODEL_URL="file://$work/nothing-here.onnx")
cp "$good" "$work/other-copy.onnx"
stamp() { stat -c '%i %Y.%y' "$1"; }
# how the same copy comes again | what to set
while IFS='|' read -r how setting; do
  rm -rf "$work/models"
  env -u SABLO_FACE_MODEL "${model_env[@]}" SABLO_FACE_MODEL="$good" \
    "$root/scripts/face-model" "$work/models" 2>"$work/stderr" ||
    fail "face model: the first copy was refused: $(cat "$work/stderr")"
  touch -d '-1 hour' "$work/models/$name"
  before="$(stamp "$work/models/$name")"
  env -u SABLO_FACE_MODEL "${model_env[@]}" $setting "$root/scripts/face-model" "$work/models" \
    2>"$work/stderr" || fail "face model, $how: refused: $(cat "$work/stderr")"
  [[ "$(stamp "$work/models/$name")" == "$before" ]] ||
    fail "face model, $how: the copy in place was written again"
  cmp -s "$good" "$work/models/$name" || fail "face model, $how: the copy in place changed"
done <<CASES
the same file named again|SABLO_FACE_MODEL=$good
another file with the same content|SABLO_FACE_MODEL=$work/other-copy.onnx
CASES
# A copy in place that differs is replaced.
printf 'x' >>"$work/models/$name"
env -u SABLO_FACE_MODEL "${model_env[@]}" SABLO_FACE_MODEL="$good" \
  "$root/scripts/face-model" "$work/models" 2>"$work/stderr" ||
  fail "face model: a good copy was refused over a damaged one: $(cat "$work/stderr")"
cmp -s "$good" "$work/models/$name" || fail "face model: a damaged copy in place was kept"
# Nowhere to take it from.
if env -u SABLO_FACE_MODEL "${model_env[@]}" "$root/scripts/face-model" "$work/none" \
     2>"$work/stderr"; then
  fail "face model: found one with no copy anywhere"
fi
for place in "set SABLO_FACE_MODEL to a copy of $name" "$work/no-shared/models/"; do
  grep -qF "$place" "$work/stderr" ||
    fail "face model: the sentence does not name '$place': $(cat "$work/stderr")"
done

((failures == 0)) && echo "all setup cases passed"
exit $((failures > 0))
