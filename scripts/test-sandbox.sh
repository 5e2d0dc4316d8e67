#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, with HOME, TMPDIR
# and the XDG folders in a fresh temporary folder that is removed afterwards, inside a D-Bus
# session of its own that offers a Secret Service: gnome-keyring with a fresh login keyring,
# unlocked, so the credential store works as on a desktop and nothing reaches the user's.
set -euo pipefail

if [ "${QUENBY_IN_SANDBOX:-}" != 1 ]; then
  sandbox=$(mktemp -d /tmp/quenby-test.XXXXXX)
  trap 'rm -rf "$sandbox"' EXIT
  mkdir -p "$sandbox/home" "$sandbox/tmp" "$sandbox/data" "$sandbox/config" "$sandbox/cache" \
           "$sandbox/state" "$sandbox/runtime"
  chmod 700 "$sandbox/runtime"
  export QUENBY_IN_SANDBOX=1 HOME="$sandbox/home" TMPDIR="$sandbox/tmp" \
         XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" XDG_CACHE_HOME="$sandbox/cache" \
         XDG_STATE_HOME="$sandbox/state" XDG_RUNTIME_DIR="$sandbox/runtime"
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net -- "$0" "$@"
  else
    unshare --map-root-user --net -- "$0" "$@"
  fi
  exit $?
fi

if [ "${QUENBY_IN_SESSION:-}" != 1 ]; then
  ip link set lo up
  export QUENBY_IN_SESSION=1
  # The session's bus ends with the command; the keyring daemon ends with the bus.
  exec dbus-run-session -- "$0" "$@" 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
fi

# Creates the login keyring on first use with this password and unlocks it.
printf '%s' quenby-test-keyring | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
exec "$@"
