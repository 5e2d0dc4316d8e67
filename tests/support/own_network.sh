#!/usr/bin/env bash
# Runs a command in a network namespace of its own, nested in the one the suite runs in, that
# holds loopback and one more interface with the address 192.0.2.1/24 (a documentation range):
# ICE leaves loopback addresses out of its candidates, so calls with ICE need such an address.
# The interface is one end of a veth pair whose other end stays in the namespace; nothing is
# routed anywhere else, and the other tests keep their loopback-only namespace.
set -euo pipefail

if [ "${QUENBY_OWN_NETWORK:-}" != 1 ]; then
  export QUENBY_OWN_NETWORK=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- "$0" "$@"
  else
    exec unshare --map-root-user --net -- "$0" "$@"
  fi
fi

ip link set lo up
ip link add quenby0 type veth peer name quenby1
ip addr add 192.0.2.1/24 dev quenby0
ip link set quenby1 up
ip link set quenby0 up
exec "$@"
