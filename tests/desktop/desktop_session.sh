#!/bin/sh
# Runs a command inside a throw-away desktop session: fresh HOME and XDG folders, a
# private session bus with its own unlocked gnome-keyring, and with --x11 a virtual
# display. Nothing touches the user's own session, keyring or files.
#   desktop_session.sh [--x11] COMMAND [ARGS...]
set -eu

if [ "${BRINDLOW_SESSION_INNER:-}" = "1" ]; then
  # Inside the session bus: start a keyring daemon whose login keyring is created and
  # unlocked with a test password, then run the command.
  printf '%s' "brindlow-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$BRINDLOW_SESSION_TMP/keyring.env" 2>"$BRINDLOW_SESSION_TMP/keyring.log" &
  keyring_pid=$!
  trap 'kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true' EXIT
  # Wait (bounded) until the daemon owns the Secret Service name.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then echo "desktop_session: keyring daemon did not start" >&2; cat "$BRINDLOW_SESSION_TMP/keyring.log" >&2; exit 1; fi
    sleep 0.1
  done
  set +e
  "$@"
  rc=$?
  exit $rc
fi

x11=0
if [ "${1:-}" = "--x11" ]; then x11=1; shift; fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/brindlow-session.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export BRINDLOW_SESSION_TMP="$tmp"
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export BRINDLOW_SESSION_INNER=1
# The WebKit sandbox needs user namespaces that test containers often lack.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
# No accessibility bus and no shader cache: neither is under test, both only add noise.
export NO_AT_BRIDGE=1 MESA_SHADER_CACHE_DISABLE=true

self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
set +e
if [ "$x11" = 1 ]; then
  # Each session starts its search for a free display at its own number, so that tests
  # run in parallel do not race for the same one.
  xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- sh "$self" "$@"
else
  unset DISPLAY WAYLAND_DISPLAY
  dbus-run-session -- sh "$self" "$@"
fi
rc=$?
exit $rc
