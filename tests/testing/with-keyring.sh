#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a
# fresh GNOME Keyring with an unlocked login keyring; the user's own session
# and keyrings are never touched. Usage: with-keyring.sh COMMAND [ARG...]
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-keyring-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -m 700 "$work/run"
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Tells the tests that need a keyring that one answers.
export FERNHOLD_LOGIN_KEYRING=1
status=0
dbus-run-session -- sh -c '
  printf "fernhold test password" |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 200 ]; then
      echo "the keyring daemon did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  exec "$@"' sh "$@" || status=$?
exit "$status"
