#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, with HOME, TMPDIR
# and the XDG folders in a fresh temporary folder that is removed afterwards.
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

ip link set lo up
exec "$@"
