#!/bin/sh
# Started at login (--hidden) the program runs in the tray with no window shown; a
# second start (as from the menu) brings the window up. Runs inside desktop_session.sh
# --x11.   hidden_start_test.sh BRINDLOW_BINARY
set -u
if [ "${BRINDLOW_SESSION_INNER:-}" != "1" ]; then
  exec "$(cd "$(dirname "$0")" && pwd)/desktop_session.sh" --x11 sh "$0" "$@"
fi
bin="$1"
log="$BRINDLOW_SESSION_TMP/hidden.log"
fail() {
  echo "hidden-start: $*" >&2
  cat "$log" >&2 2>/dev/null
  kill "$first" 2>/dev/null
  exit 1
}
visible() { xdotool search --onlyvisible --name '^Brindlow$' 2>/dev/null | head -n 1; }

"$bin" --hidden 2>"$log" &
first=$!
# Bounded wait until the program runs its event loop (window made, tray installed).
i=0
until grep -q "原生窗口与托盘进入同一事件循环" "$log" 2>/dev/null; do
  kill -0 "$first" 2>/dev/null || fail "the program ended"
  i=$((i + 1)); [ "$i" -lt 1200 ] || fail "the program never reached its event loop"
  sleep 0.05
done
# A window shown at start would be mapped by now; give WebKit a moment all the same.
sleep 2
[ -z "$(visible)" ] || fail "a window is shown although started hidden"
kill -0 "$first" 2>/dev/null || fail "the program ended while hidden"

"$bin" 2>"$BRINDLOW_SESSION_TMP/second.log" || fail "second start ended with an error"
i=0
until [ -n "$(visible)" ]; do
  i=$((i + 1)); [ "$i" -lt 1200 ] || fail "the window did not come up on the second start"
  sleep 0.05
done
kill "$first"
wait "$first" 2>/dev/null
echo "hidden-start: ok"
