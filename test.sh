#!/usr/bin/env bash
# Builds Quenby with the sanitizers and runs every test inside a private network namespace
# that holds only loopback, with HOME and the XDG folders in a fresh temporary folder.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

pkgconfig=$(scripts/bootstrap.sh | tail -n1)

# The end-to-end test drives an application built without sanitizers: Qt's web engine itself
# trips AddressSanitizer (a new/delete size mismatch inside libQt6WebEngineCore). Its network
# diagnosis checks "the internet" on the loopback address, where a test stands in for it.
e2e=build/e2e
internet=127.0.0.1:4443
cmake -S . -B "$e2e" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENBY_TESTS=OFF \
  -DPJPROJECT_PKGCONFIG_DIR="$pkgconfig" -DQUENBY_INTERNET_TARGETS="$internet" >/dev/null
cmake --build "$e2e" -j"$(nproc)" --target quenby

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUENBY_SANITIZE=ON \
  -DPJPROJECT_PKGCONFIG_DIR="$pkgconfig" -DQUENBY_E2E_APP="$PWD/$e2e/src/quenby" -DQUENBY_E2E_INTERNET="$internet" >/dev/null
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
