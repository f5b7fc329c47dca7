#!/usr/bin/env bash
# Builds the extension module and installs it into the current Python.
#   KESTRAVO_SANITIZE=1  instruments it with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_BREAK_SYSTEM_PACKAGES=1  # Debian's own interpreter (PEP 668)
args=()
if [ "${KESTRAVO_SANITIZE:-0}" = 1 ]; then
    args+=(-Ccmake.define.KESTRAVO_SANITIZE=ON -Cbuild-dir=build/module-asan -Ccmake.build-type=RelWithDebInfo)
fi
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
    --no-build-isolation "${args[@]}" .
