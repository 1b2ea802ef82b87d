#!/usr/bin/env bash
# The bash completions offer what the programs accept: each row is the words typed so far
# (the last one being completed) and the words that must all be offered.
set -euo pipefail
src=$(cd "$(dirname "$0")/../../packaging/completions" && pwd)
# compopt only works inside a completion; outside one it must not end the test.
compopt() { :; }
# shellcheck source=/dev/null
source "$src/bash/ryxc"
# shellcheck source=/dev/null
source "$src/bash/ryxs"

fail=0
check() {
  local fn=$1 line=$2; shift 2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$fn"
  local want got=" ${COMPREPLY[*]} "
  for want in "$@"; do
    if [[ $got != *" $want "* ]]; then
      echo "FAIL: '$line' offers [${COMPREPLY[*]}], missing '$want'" >&2
      fail=1
    fi
  done
}
check _ryxc 'ryxc ' run verify login --version
check _ryxc 'ryxc lo' login
check _ryxc 'ryxc login --' --endpoint --ca-file --account --status-json
check _ryxc 'ryxc verify --p' --print
check _ryxc 'ryxc run -' -c --config
check _ryxs 'ryxs --log-level ' trace debug info warn error
check _ryxs 'ryxs --' --config --bind-addr --bind-port --log-level --version

# Every option a program's --help names is offered (programs given as arguments:
# RYXC RYXS), so the completions cannot fall behind the programs.
if [[ $# -ge 2 ]]; then
  ryxc_bin=$1 ryxs_bin=$2
  options() { "$@" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u; }
  for sub in run verify login; do
    mapfile -t opts < <(options "$ryxc_bin" "$sub")
    [[ ${#opts[@]} -gt 0 ]] || { echo "FAIL: ryxc $sub --help names no option" >&2; fail=1; }
    check _ryxc "ryxc $sub --" "${opts[@]}"
  done
  mapfile -t opts < <(options "$ryxs_bin")
  check _ryxs 'ryxs --' "${opts[@]}"
fi

# File arguments complete to files.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/node.toml"
check _ryxc "ryxc run -c $tmp/no" "$tmp/node.toml"
check _ryxs "ryxs -c $tmp/no" "$tmp/node.toml"

# Both zsh functions at least parse when zsh is there.
if command -v zsh >/dev/null; then
  for f in "$src"/zsh/_*; do zsh -n "$f" || { echo "FAIL: zsh cannot parse $f" >&2; fail=1; }; done
fi
exit $fail
