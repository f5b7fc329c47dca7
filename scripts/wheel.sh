#!/usr/bin/env bash
# Builds the abi3 wheel of kestravo into dist/, with the shared libraries the extension links
# (libssh2, yaml-cpp, toml++ and what they need in turn) copied into it by auditwheel, so it
# installs and imports on a Linux machine that has none of them. Prints the wheel's path.
# glibc and the C/C++ runtime stay external, as manylinux allows; the platform tag follows the
# glibc of the build machine (manylinux_2_36 on Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
export PIP_BREAK_SYSTEM_PACKAGES=1  # Debian's own interpreter (PEP 668)

raw=build/wheel-raw
rm -rf "$raw"
# The same build directory as scripts/build-module.sh, so a module built there is reused.
python3 -m pip wheel --quiet --disable-pip-version-check --no-deps --no-build-isolation \
    --wheel-dir "$raw" . >&2
mkdir -p dist
rm -f dist/kestravo-*.whl
python3 -m auditwheel repair --wheel-dir dist "$raw"/kestravo-*.whl >&2
ls dist/kestravo-*.whl
