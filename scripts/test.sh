#!/usr/bin/env bash
# Builds kestravo and runs every test: the C++ formatting check, the C++ core suite (CTest), the
# Python suite (pytest) and the type stubs (stubtest), all built with the system's GCC; then
# the portable wheel, built with the pinned zig for glibc 2.28 and libc++, checked symbol by
# symbol and run in fresh virtual environments (scripts/test-wheel.sh), so that what libc++
# or an old glibc rejects fails here and not on a user's machine.
#   KESTRAVO_SANITIZE=1  builds the GCC builds with AddressSanitizer and UBSan, and skips the
#                        wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/format.sh --check

sanitize="${KESTRAVO_SANITIZE:-0}"
core_build=build/core-tests
[ "$sanitize" = 1 ] && core_build=build/core-tests-asan
cmake -S . -B "$core_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKESTRAVO_BUILD_TESTS=ON -DKESTRAVO_BUILD_PYTHON=OFF -DKESTRAVO_WERROR=ON \
      -DKESTRAVO_SANITIZE="$([ "$sanitize" = 1 ] && echo ON || echo OFF)" >/dev/null
cmake --build "$core_build"
ctest --test-dir "$core_build" --output-on-failure -j2 --timeout 300

bash scripts/build-module.sh
if [ "$sanitize" = 1 ]; then
    # The interpreter itself is not instrumented: preload the runtimes the module needs.
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
    export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
fi
python3 -m pytest tests/python -q -p no:cacheprovider
# The type stubs against the module just installed: every name, parameter and property.
python3 -m mypy.stubtest kestravo

if [ "$sanitize" != 1 ]; then
    # The wheel users install: its symbols, then the demo and the command line in a fresh venv
    # of each CPython 3.11+ here (`scripts/test-wheel.sh --suite` adds the Python suite).
    bash scripts/wheel.sh >/dev/null
    bash scripts/test-wheel.sh
fi
