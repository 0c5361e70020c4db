#!/usr/bin/env bash
# test.sh -- installs what is missing, builds and runs every test.
# QEM_SANITIZE=address (ASan+UBSan) or thread (TSan) builds into build-asan or build-tsan;
# QEM_BUILD_DIR names another build folder, QEM_JOBS the number of compiler
# jobs and of tests run at once (every core by default), as for run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize="${QEM_SANITIZE:-}"
case "$sanitize" in
  "") build=build ;;
  address) build=build-asan ;;
  thread) build=build-tsan ;;
  *) echo "QEM_SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac
build="${QEM_BUILD_DIR:-$build}"
jobs="${QEM_JOBS:-$(nproc)}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "QEM_JOBS must be a whole number above 0" >&2; exit 2; }
bash scripts/install-deps.sh
# Our own build: warnings stop it (a build someone else configures only
# shows them).
cmake -S . -B "$build" -DQEM_SANITIZE="$sanitize" -DQEM_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
