#!/usr/bin/env bash
# Makes the portable toolchain for one architecture and prints its CMake toolchain file: the
# pinned zig from PyPI as C and C++ compiler for glibc 2.28, which links its own libc++
# statically, so what it builds needs nothing from a machine but glibc 2.28 or newer.
#   deps/zig-toolchain.sh x86_64|aarch64
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
zig_version=$(cat "$here/ZIG_VERSION")
arch=${1:-x86_64}
case "$arch" in
    x86_64 | aarch64) ;;
    *) echo "zig-toolchain: unknown architecture $arch (x86_64 or aarch64)" >&2; exit 2 ;;
esac
target="$arch-linux-gnu.2.28"

cache=${KESTRAVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestravo-deps}
zig_home="$cache/ziglang-$zig_version"
if [ ! -x "$zig_home/ziglang/zig" ]; then
    exec 9>"$cache/.lock-ziglang-$zig_version"
    flock 9
    if [ ! -x "$zig_home/ziglang/zig" ]; then
        rm -rf "$zig_home.tmp"
        python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-deps \
            --target "$zig_home.tmp" "ziglang==$zig_version" >&2
        mv "$zig_home.tmp" "$zig_home"
    fi
    exec 9>&-
fi
zig="$zig_home/ziglang/zig"

toolchain_dir="$cache/zig-$zig_version-$target"
bin="$toolchain_dir/bin"
mkdir -p "$bin"
# CMake, OpenSSL's Configure and ccache each want a compiler that is one executable.
write_wrapper() {
    local name=$1 command=$2
    local wrapper="$bin/$name"
    local body="#!/bin/sh
exec '$zig' $command \"\$@\""
    if [ ! -e "$wrapper" ] || [ "$(cat "$wrapper")" != "$body" ]; then
        printf '%s\n' "$body" > "$wrapper.tmp"
        chmod +x "$wrapper.tmp"
        mv "$wrapper.tmp" "$wrapper"
    fi
}
write_wrapper cc "cc -target $target"
write_wrapper c++ "c++ -target $target"
write_wrapper ar "ar"
write_wrapper ranlib "ranlib"

file="$toolchain_dir/toolchain.cmake"
cat > "$file.tmp" <<EOF
# zig $zig_version for $target: written by deps/zig-toolchain.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER "$bin/cc")
set(CMAKE_CXX_COMPILER "$bin/c++")
set(CMAKE_AR "$bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$bin/ranlib" CACHE FILEPATH "")
set(KESTRAVO_PORTABLE ON CACHE BOOL "")
set(KESTRAVO_OPENSSL_TARGET linux-$arch CACHE STRING "")
# Nothing of this machine's libraries or headers may end up in what this builds.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
EOF
if ! cmp -s "$file.tmp" "$file"; then mv "$file.tmp" "$file"; else rm "$file.tmp"; fi
echo "$file"
