#!/usr/bin/env bash
# Builds the portable abi3 wheel of kestravo into dist/ and prints its path:
# kestravo-*-cp311-abi3-manylinux_2_28_<arch>.whl, for any Linux with glibc 2.28 or newer and
# CPython 3.11 or newer. The compiler is the pinned zig (deps/ZIG_VERSION, from PyPI) for
# glibc 2.28; libssh2, OpenSSL's libcrypto and yaml-cpp are built from the pinned sources of
# deps/ and linked statically, as is zig's libc++, so the extension needs nothing but glibc.
#   --arch x86_64|aarch64   the wheel's architecture (default x86_64); aarch64 is a cross build
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
arch=x86_64
while [ $# -gt 0 ]; do
    case "$1" in
        --arch) arch=$2; shift 2 ;;
        *) echo "wheel.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
bash scripts/install-deps.sh >&2
export PIP_BREAK_SYSTEM_PACKAGES=1  # Debian's own interpreter (PEP 668)

toolchain=$(bash deps/zig-toolchain.sh "$arch")
raw=build/wheel-raw-$arch
rm -rf "$raw"
args=(-Ccmake.define.CMAKE_TOOLCHAIN_FILE="$toolchain" -Cbuild-dir="build/wheel-$arch")
# The interpreter building the wheel is this machine's; the tag names the target's platform.
[ "$arch" = x86_64 ] || args+=(-Cwheel.tags="cp311-abi3-linux_$arch")
python3 -m pip wheel --quiet --disable-pip-version-check --no-deps --no-build-isolation \
    --wheel-dir "$raw" "${args[@]}" . >&2

mkdir -p dist
rm -f dist/kestravo-*"_$arch.whl"
# Nothing to graft: auditwheel only checks the symbols and sets the manylinux tag. The symbols
# would allow an older tag; 2.28 is what the compiler targets and what is tested. auditwheel
# reads the policy from the wheel, but offers --plat choices only for the machine it runs on:
# it is told the target's architecture instead.
python3 - "$arch" "$raw"/kestravo-*.whl <<'PY' >&2
import platform
import sys

arch, wheel = sys.argv[1], sys.argv[2]
platform.machine = lambda: arch
from auditwheel.main import main  # noqa: E402

sys.argv = ["auditwheel", "repair", "--plat", f"manylinux_2_28_{arch}", "--only-plat",
            "--wheel-dir", "dist", wheel]
sys.exit(main())
PY
ls dist/kestravo-*"manylinux_2_28_$arch.whl"
