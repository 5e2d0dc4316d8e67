#!/usr/bin/env bash
# Builds Quenby with the sanitizers and runs every test inside a private network namespace
# that holds only loopback, with HOME and the XDG folders in a fresh temporary folder.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

pkgconfig=$(scripts/bootstrap.sh | tail -n1)
build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUENBY_SANITIZE=ON \
  -DPJPROJECT_PKGCONFIG_DIR="$pkgconfig" >/dev/null
cmake --build "$build" -j"$(nproc)"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
scripts/test-sandbox.sh ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# CTest's summary is the last line.
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n1 || true)
echo "${summary:-no tests ran}"
exit "$status"
