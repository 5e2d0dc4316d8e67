#!/usr/bin/env bash
# Checks that the files before "--" define no shim test seam (a symbol beginning with
# "shim_test_") and that each file after it does, so that the check itself is known to see
# such symbols.
set -euo pipefail

seams() { nm --defined-only "$1" 2>/dev/null | awk '$3 ~ /^shim_test_/ { print $3 }' | sort -u; }

status=0
expect_seams=0
for file in "$@"; do
  if [ "$file" = "--" ]; then expect_seams=1; continue; fi
  found=$(seams "$file")
  if [ "$expect_seams" = 0 ] && [ -n "$found" ]; then
    echo "FAIL: $file holds test seams: $found"
    status=1
  elif [ "$expect_seams" = 1 ] && [ -z "$found" ]; then
    echo "FAIL: $file holds no test seam; the check cannot see them"
    status=1
  else
    echo "ok: $file${found:+ (seams: $found)}"
  fi
done
exit "$status"
