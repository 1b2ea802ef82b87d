#!/bin/sh
# A second start raises the first window and ends with status 0; Alt+F4 then ends the
# first program. Runs inside desktop_session.sh --x11.   second_instance_test.sh BRINDLOW_BINARY
set -u
if [ "${BRINDLOW_SESSION_INNER:-}" != "1" ]; then
  exec "$(cd "$(dirname "$0")" && pwd)/desktop_session.sh" --x11 sh "$0" "$@"
fi
bin="$1"
fail() {
  echo "second-instance: $*" >&2
  cat "$BRINDLOW_SESSION_TMP/first.log" >&2 2>/dev/null
  kill "$first" 2>/dev/null
  exit 1
}

# Bounded wait for a visible top-level window titled exactly "Brindlow"; prints its id.
# The bound is generous: WebKit starts slowly while other tests load the machine.
visible_window() {
  i=0
  while [ "$i" -lt 1200 ]; do
    id=$(xdotool search --onlyvisible --name '^Brindlow$' 2>/dev/null | head -n 1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    i=$((i + 1)); sleep 0.05
  done
  return 1
}

"$bin" 2>"$BRINDLOW_SESSION_TMP/first.log" &
first=$!
win=$(visible_window) || fail "first window never became visible"

xdotool windowunmap --sync "$win"
[ -z "$(xdotool search --onlyvisible --name '^Brindlow$' 2>/dev/null)" ] || fail "window still visible after unmap"

start=$(date +%s%N)
"$bin" 2>"$BRINDLOW_SESSION_TMP/second.log"
rc=$?
[ "$rc" -eq 0 ] || fail "second start ended with status $rc"
visible_window >/dev/null || fail "first window was not raised"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "second start ended with 0; first window visible again after ${ms} ms"
kill -0 "$first" 2>/dev/null || fail "first program ended"
grep -q "原生窗口与托盘进入同一事件循环" "$BRINDLOW_SESSION_TMP/second.log" && fail "second start opened a window"

# Alt+F4 ends the program, unlike the close button.
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool key --window "$win" alt+F4
i=0
while kill -0 "$first" 2>/dev/null && [ "$i" -lt 200 ]; do i=$((i + 1)); sleep 0.05; done
kill -0 "$first" 2>/dev/null && fail "Alt+F4 did not end the program"
wait "$first"
rc=$?
cat "$BRINDLOW_SESSION_TMP/first.log" >&2
[ "$rc" -eq 0 ] || fail "first program ended with status $rc"
grep -q "桌面事件循环正常退出" "$BRINDLOW_SESSION_TMP/first.log" || fail "no orderly shutdown"
echo "second-instance: ok"
