#!/usr/bin/env bash
# test.sh -- installs what is missing, builds and runs every test.
# QEM_SANITIZE=address (ASan+UBSan) or thread (TSan) builds into build-asan or build-tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
sanitize="${QEM_SANITIZE:-}"
case "$sanitize" in
  "") build=build ;;
  address) build=build-asan ;;
  thread) build=build-tsan ;;
  *) echo "QEM_SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac
jobs="$(nproc)"
# Our own build: warnings stop it (a build someone else configures only
# shows them).
cmake -S . -B "$build" -DQEM_SANITIZE="$sanitize" -DQEM_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
