#!/usr/bin/env bash
# scripts/page-node judges the Node that runs the page tools by the versions those tools take,
# and scripts/setup refuses a SABLO_NODE that is too old before it installs anything.
# Usage: node_choice_test.sh <checkout>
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

((failures == 0)) && echo "all Node choice cases passed"
exit $((failures > 0))
