#!/usr/bin/env bash
# Builds Quenby and starts it. Arguments are handed to Quenby.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

pkgconfig=$(scripts/bootstrap.sh | tail -n1)
build=build/app
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENBY_TESTS=OFF \
  -DPJPROJECT_PKGCONFIG_DIR="$pkgconfig" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quenby
exec "$build/src/quenby" "$@"
