#!/bin/sh
# The smoke self-test mode of the program under a virtual display: exit status 0 and
# its five step lines, in order.   smoke_test.sh BRINDLOW_BINARY
set -u
bin="$1"
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

BRINDLOW_DESKTOP_SMOKE=1 timeout 60 "$here/desktop_session.sh" --x11 "$bin" >"$out" 2>&1
rc=$?
cat "$out"
if [ "$rc" -ne 0 ]; then echo "smoke: exit status $rc" >&2; exit 1; fi

expected="SMOKE: 原生窗口已隐藏并核验
SMOKE: 原生窗口已重新显示并核验
SMOKE: 原生关闭按钮路径已隐藏并核验
SMOKE: 原生托盘打开路径已恢复并核验
SMOKE: 托盘退出路径
桌面事件循环正常退出"
got=$(sed -n 's/^[0-9]\{4\}\/[0-9][0-9]\/[0-9][0-9] [0-9:]\{8\} \(SMOKE: .*\|桌面事件循环正常退出\)$/\1/p' "$out")
if [ "$got" != "$expected" ]; then
  echo "smoke: step lines differ; got:" >&2
  echo "$got" >&2
  exit 1
fi
echo "smoke: ok"
