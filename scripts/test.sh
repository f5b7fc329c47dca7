#!/usr/bin/env bash
# Builds kestravo and runs every test: the C++ formatting check, the C++ core suite (CTest), the
# Python suite (pytest), the type stubs (stubtest) and the bundled wheel in a fresh virtual
# environment.
#   KESTRAVO_SANITIZE=1  builds both with AddressSanitizer and UBSan.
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
    # The wheel users install: bundled libraries, a fresh venv, the demo and the command line.
    bash scripts/wheel.sh >/dev/null
    bash scripts/test-wheel.sh
fi
