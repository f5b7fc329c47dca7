#!/usr/bin/env bash
# Builds the pinned libssh2 and yaml-cpp (and, for the portable wheels, OpenSSL's libcrypto)
# as static libraries with the given compilers, and prints the install prefix that holds them.
# Prefixes are kept in a cache outside the clone (KESTRAVO_DEPS_CACHE, by default
# ~/.cache/kestravo-deps), one per combination of pinned sources, this recipe and compiler,
# so only the first build with a new compiler or a new pin pays for it.
#   --cc PATH --cxx PATH   the C and C++ compilers (required)
#   --toolchain FILE       a CMake toolchain file (a cross build)
#   --openssl TARGET       also build libcrypto, for OpenSSL's Configure target TARGET
#                          (linux-x86_64, linux-aarch64); otherwise the system's OpenSSL
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)

cc="" cxx="" toolchain="" openssl_target=""
while [ $# -gt 0 ]; do
    case "$1" in
        --cc) cc=$2; shift 2 ;;
        --cxx) cxx=$2; shift 2 ;;
        --toolchain) toolchain=$2; shift 2 ;;
        --openssl) openssl_target=$2; shift 2 ;;
        *) echo "deps/build.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$cc" ] && [ -n "$cxx" ] || { echo "deps/build.sh: --cc and --cxx are required" >&2; exit 2; }

cache=${KESTRAVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestravo-deps}
mkdir -p "$cache"
key=$( {
    cat "$here/SHA256SUMS" "$here/build.sh"
    [ -z "$toolchain" ] || cat "$toolchain"
    # The compilers' versions, not the names they were called by (cc and gcc are one).
    "$cc" --version | head -n 1 | cut -d' ' -f2-
    "$cxx" --version | head -n 1 | cut -d' ' -f2-
    echo "openssl=$openssl_target"
    # The header-only libraries a portable prefix carries copies of.
    [ -z "$openssl_target" ] || cat /usr/include/asio/version.hpp /usr/include/toml++/impl/version.h \
        /usr/include/nlohmann/json.hpp 2>/dev/null || true
} | sha256sum | cut -c1-16)
prefix="$cache/prefix-$key"
if [ -e "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

# Another build of this tree or another clone may be making the same prefix right now.
exec 9>"$cache/.lock-$key"
flock 9
if [ -e "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi
echo "deps: building libssh2, yaml-cpp${openssl_target:+ and libcrypto} into $prefix" >&2

work=$(mktemp -d "$cache/work-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
jobs=$(nproc 2>/dev/null || echo 2)
# A compiler cache, if the caller uses one, then sees the same paths in every work directory.
export CCACHE_BASEDIR="$work"

# Unpacks a package's upstream tarball with Debian's patches (security fixes) applied.
unpack() {
    local package=$1 tree="$work/$1"
    bash "$here/fetch.sh" "$package" "$cache/sources" >&2
    mkdir -p "$tree"
    tar -xf "$cache/sources/$(awk -v p="${package}_" 'index($2, p) == 1 && $2 ~ /\.orig\.tar\./ { print $2 }' "$here/SHA256SUMS")" \
        -C "$tree" --strip-components=1
    tar -xf "$cache/sources/$(awk -v p="${package}_" 'index($2, p) == 1 && $2 ~ /\.debian\.tar\./ { print $2 }' "$here/SHA256SUMS")" \
        -C "$tree"
    if [ -e "$tree/debian/patches/series" ]; then
        grep -Ev '^[[:space:]]*(#|$)' "$tree/debian/patches/series" | while read -r patch _; do
            patch -d "$tree" -p1 --quiet --forward < "$tree/debian/patches/$patch" >&2
        done
    fi
    echo "$tree"
}

generator=Ninja
command -v ninja >/dev/null || generator="Unix Makefiles"
cmake_common=(-G "$generator" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage"
              -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON
              -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_SHARED_LIBS=OFF
              -DCMAKE_POLICY_VERSION_MINIMUM=3.5)
[ -z "$toolchain" ] || cmake_common+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")

if [ -n "$openssl_target" ]; then
    # Only libcrypto, only what libssh2 uses: no shared objects, no command line tool, no TLS
    # stack, no engines or loadable modules, nothing that looks for files at run time.
    src=$(unpack openssl)
    (
        cd "$src"
        ar=$(dirname "$cc")/ar
        ranlib=$(dirname "$cc")/ranlib
        [ -x "$ar" ] || ar=ar
        [ -x "$ranlib" ] || ranlib=ranlib
        CC="$cc" AR="$ar" RANLIB="$ranlib" ./Configure "$openssl_target" \
            --prefix="$stage" --libdir=lib --openssldir=/etc/ssl \
            no-shared no-module no-apps no-tests no-docs no-engine no-dso no-comp no-zlib \
            no-legacy no-quic no-ssl no-tls no-dtls no-srp no-psk no-ocsp no-cms no-ts \
            no-ct no-cmp no-http no-sock no-ui-console no-autoload-config no-srtp \
            no-idea no-mdc2 no-rc2 no-rc5 no-seed no-whirlpool no-camellia no-aria \
            no-sm2 no-sm3 no-sm4 no-gost no-siphash no-ocb no-scrypt -fPIC >&2
        make -s -j"$jobs" build_generated >&2
        make -s -j"$jobs" libcrypto.a >&2
        mkdir -p "$stage/lib" "$stage/include"
        cp libcrypto.a "$stage/lib/"
        cp -r include/openssl "$stage/include/"
    )
    rm -rf "$src"
    cmake_common+=(-DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON)
    # The header-only libraries beside them: a cross compiler must not see /usr/include.
    for header in asio asio.hpp toml++ nlohmann; do
        origin=/usr/include
        [ ! -e "$here/include/$header" ] || origin="$here/include"
        cp -r "$origin/$header" "$stage/include/"
    done
fi

src=$(unpack libssh2)
# libssh2 1.11 leaves ssh-dss out unless asked: recorders of old firmware only have a DSA
# host key. No zlib: the SIS exchange is a few bytes a line, and it would be one more library.
cmake -S "$src" -B "$work/libssh2-build" "${cmake_common[@]}" \
    -DCMAKE_C_FLAGS="-DLIBSSH2_DSA_ENABLE" -DCRYPTO_BACKEND=OpenSSL \
    -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DENABLE_ZLIB_COMPRESSION=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON >&2
cmake --build "$work/libssh2-build" -j "$jobs" >&2
cmake --install "$work/libssh2-build" >&2

src=$(unpack yaml-cpp)
cmake -S "$src" -B "$work/yaml-cpp-build" "${cmake_common[@]}" \
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_CPP_FORMAT_SOURCE=OFF -DYAML_CPP_INSTALL=ON >&2
cmake --build "$work/yaml-cpp-build" -j "$jobs" >&2
cmake --install "$work/yaml-cpp-build" >&2

touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "$prefix"
