#!/usr/bin/env bash
# Checks a portable wheel of scripts/wheel.sh as users get it.
#   test-wheel.sh [--arch x86_64] [--suite] [WHEEL]
#     every ELF file in the wheel needs no glibc symbol above 2.28 and no libstdc++ at all,
#     exports only PyInit_kestravo, and links nothing but glibc's libraries; then, in a fresh
#     virtual environment of each CPython >= 3.11 found here (python3, python3.12, python3.13
#     ...), the demo and the command line run against the simulator with the system's libssh2,
#     libcrypto, yaml-cpp, toml++ (and for the command line libz) out of reach; --suite also
#     runs the Python test suite against the installed wheel (under the first interpreter).
#   test-wheel.sh --arch aarch64 [WHEEL]
#     the same checks of the files, then under emulation in an arm64 Debian root (debootstrap
#     and qemu-user-static from Debian, made once in the cache): import, the demo, a group
#     query. Slow; scripts/test.sh leaves it out.
# The wheel defaults to the one in dist/ for the architecture, built first when there is none.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD

arch=x86_64 suite=0 wheel=""
while [ $# -gt 0 ]; do
    case "$1" in
        --arch) arch=$2; shift 2 ;;
        --suite) suite=1; shift ;;
        -*) echo "test-wheel.sh: unknown option $1" >&2; exit 2 ;;
        *) wheel=$1; shift ;;
    esac
done
if [ -z "$wheel" ]; then
    wheel=$(ls dist/kestravo-*"manylinux_2_28_$arch.whl" 2>/dev/null | head -n 1 || true)
    [ -n "$wheel" ] || wheel=$(bash scripts/wheel.sh --arch "$arch" | tail -n 1)
fi
wheel=$(realpath "$wheel")
echo "== wheel $(basename "$wheel")"
shown=$(python3 -m auditwheel show "$wheel")
echo "$shown"
# auditwheel names the oldest glibc the symbols allow; 2.28 or older is what we promise.
consistent=$(tr -d '\n' <<<"$shown" | grep -o "platform tag: *\"manylinux_2_[0-9]*_$arch\"" \
    | grep -o "2_[0-9]*" | cut -d_ -f2)
[ -n "$consistent" ] && [ "$consistent" -le 28 ] || {
    echo "test-wheel: auditwheel does not find it manylinux_2_28_$arch or older" >&2
    exit 1
}
[[ "$(basename "$wheel")" == *"manylinux_2_28_$arch.whl" ]] || {
    echo "test-wheel: the wheel is not tagged manylinux_2_28_$arch" >&2
    exit 1
}

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# What the demo and a group query of two simulated recorders show, wherever they run.
demo_closed_its_session() {
    tail -n 3 "$1"
    grep -q "^session closed$" "$1"
}
both_recorders_answered() {
    cat "$1"
    diff -u - "$1" <<'OUT'
DEVICE  VALUE
sim-1   1.12
sim-2   1.12
OUT
}
wait_for_file() {  # path, tenths of a second
    for _ in $(seq 1 "$2"); do [ -e "$1" ] && break; sleep 0.1; done
}

echo "== symbols of every ELF file in the wheel"
if [ "$arch" != x86_64 ] && ! objdump -i 2>/dev/null | grep -q "$arch"; then
    # Debian's plain objdump reads only its own architecture's files.
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        binutils-multiarch >&2
fi
mkdir "$work/unpacked"
python3 -m zipfile -e "$wheel" "$work/unpacked"
elves=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elves=$((elves + 1))
    name=${file#"$work/unpacked/"}
    symbols=$(objdump -T "$file")
    # Version references such as GLIBC_2.17 or GLIBC_2.28; anything newer shuts out glibc 2.28.
    newest=$(grep -o 'GLIBC_[0-9][0-9.]*' <<<"$symbols" | sed 's/GLIBC_//' | sort -V | tail -n 1)
    echo "$name: newest glibc symbol version ${newest:-none}"
    if [ -n "$newest" ] && [ "$(printf '%s\n2.28\n' "$newest" | sort -V | tail -n 1)" != 2.28 ]; then
        grep -E "GLIBC_$newest\b" <<<"$symbols" >&2
        echo "test-wheel: $name needs glibc $newest" >&2
        exit 1
    fi
    if grep -Eq 'GLIBCXX_|CXXABI_' <<<"$symbols"; then
        grep -E 'GLIBCXX_|CXXABI_' <<<"$symbols" >&2
        echo "test-wheel: $name needs libstdc++" >&2
        exit 1
    fi
    exported=$(awk '$2 ~ /g/ && $4 != "*UND*" && $NF !~ /^GLIBC/ { print $NF }' <<<"$symbols" \
        | grep -v '^$' | sort -u)
    if [ "$exported" != PyInit_kestravo ]; then
        echo "test-wheel: $name exports more than PyInit_kestravo:" >&2
        echo "$exported" >&2
        exit 1
    fi
    needed=$(objdump -p "$file" | awk '/NEEDED/ { print $2 }')
    echo "$name: needs $(echo $needed)"
    outside=$(grep -Ev '^(libc|libm|libpthread|libdl|librt|ld-linux-[a-z0-9-]+)\.so' <<<"$needed" || true)
    if [ -n "$outside" ]; then
        echo "test-wheel: $name needs libraries beyond glibc: $outside" >&2
        exit 1
    fi
done < <(find "$work/unpacked" -type f -print0)
[ "$elves" -gt 0 ] || { echo "test-wheel: no ELF file in the wheel" >&2; exit 1; }

# Another architecture runs under emulation: an arm64 Debian 12 root, made once with
# debootstrap from Debian's archive (CPython 3.11 and asyncssh from its packages), and
# qemu-user-static from Debian's packages running the root's own python3. There the wheel
# imports, runs the demo against the simulator and answers a group query. No binfmt_misc
# needed: the root's packages are only unpacked, and every program is started through
# `qemu-<arch>-static -L ROOT`.
if [ "$arch" != x86_64 ]; then
    [ "$arch" = aarch64 ] || { echo "test-wheel: no emulated root for $arch" >&2; exit 2; }
    missing=()
    command -v debootstrap >/dev/null || missing+=(debootstrap)
    command -v "qemu-$arch-static" >/dev/null || missing+=(qemu-user-static)
    if ((${#missing[@]})); then
        sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >&2
    fi
    qemu=$(command -v "qemu-$arch-static")
    cache=${KESTRAVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestravo-deps}
    root="$cache/debian-bookworm-arm64"
    if [ ! -e "$root/.complete" ]; then
        echo "== making the arm64 Debian root (once): $root"
        rm -rf "$root.tmp"
        # --foreign only downloads and unpacks; the configuring second stage needs binfmt.
        debootstrap --foreign --arch=arm64 --variant=minbase \
            --include=python3,python3-asyncssh,python3-cffi-backend bookworm "$root.tmp" \
            http://deb.debian.org/debian >&2
        for deb in "$root.tmp"/var/cache/apt/archives/*.deb; do
            dpkg-deb --extract "$deb" "$root.tmp"
        done
        touch "$root.tmp/.complete"
        mv "$root.tmp" "$root"
    fi
    in_root() { "$qemu" -L "$root" "$root/usr/bin/python3" "$@"; }
    # The wheel's packages unpacked onto the root interpreter's path: no pip under emulation.
    export PYTHONPATH="$work/unpacked" PYTHONDONTWRITEBYTECODE=1 PYTHONWARNINGS=ignore
    cd "$work"
    echo "== $(in_root -c 'import platform, sys; print(platform.machine(), "CPython", sys.version.split()[0])')"
    in_root -c 'import kestravo; print("imports", kestravo.__file__)'
    echo "== demo"
    cp "$repo/examples/demo.py" demo.py
    in_root demo.py > demo.out
    demo_closed_its_session demo.out
    echo "== group query from the command line"
    in_root -m kestravo_sim --devices 2 --config devices.toml 2> sim.err &
    sim_pid=$!
    wait_for_file devices.toml 1200
    in_root -m kestravo_cli query devices.toml all firmware > query.out
    both_recorders_answered query.out
    echo "test-wheel: passed ($arch, emulated)"
    exit 0
fi

# Runs a command with the system's copies of the libraries the wheel must not need bound over
# by an empty file in a private mount namespace, where this machine allows that. The demo
# and the test suite run the simulator in the same process, and asyncssh needs Python's zlib
# module: libz stays visible to them; the command line runs without it too.
# (The extension's own needs were proven above from its dynamic section.)
system_copies() {
    local lib dir
    for lib in "$@"; do
        for dir in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/local/lib; do
            [ ! -e "$dir/$lib" ] || realpath "$dir/$lib"
        done
    done | sort -u
}
kestravo_libs=(libssh2.so.1 libcrypto.so.3 libyaml-cpp.so.0.7 libyaml-cpp.so.0.8
               libtomlplusplus.so.3)
mapfile -t hidden_for_sim < <(system_copies "${kestravo_libs[@]}")
mapfile -t hidden_all < <(system_copies "${kestravo_libs[@]}" libz.so.1)
# The suite also starts OpenSSH's sshd and ssh-keygen, which need the system's libcrypto.
mapfile -t hidden_for_suite < <(system_copies libssh2.so.1 libyaml-cpp.so.0.7 libyaml-cpp.so.0.8 \
                                               libtomlplusplus.so.3)
can_hide=0
unshare -m true 2>/dev/null && can_hide=1
[ "$can_hide" = 1 ] || echo "test-wheel: no mount namespace here: the libraries stay visible; the checks above stand alone"
run_hiding() {
    local -n paths=$1
    shift
    if [ "$can_hide" = 1 ] && [ ${#paths[@]} -gt 0 ]; then
        local mounts="" path
        for path in "${paths[@]}"; do
            mounts+="mount --bind /dev/null '$path' && "
        done
        unshare -m sh -c "$mounts exec \"\$@\"" sh "$@"
    else
        "$@"
    fi
}

# CPython 3.11 is the oldest the wheel serves; try every newer one this machine has.
interpreters=()
for candidate in python3 python3.11 python3.12 python3.13 python3.14 \
                 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3; do
    path=$(command -v "$candidate" 2>/dev/null) || continue
    "$path" -c 'import sys; raise SystemExit(sys.version_info < (3, 11))' 2>/dev/null || continue
    version=$("$path" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    [[ " ${interpreters[*]} " == *" $version:"* ]] || interpreters+=("$version:$path")
done

first=1
for entry in "${interpreters[@]}"; do
    version=${entry%%:*}
    python=${entry#*:}
    env="$work/venv-$version"
    echo "== CPython $version: fresh virtual environment"
    "$python" -m venv "$env"
    extras="sim"
    [ "$suite" = 0 ] || [ "$first" = 0 ] || extras="sim,test"
    "$env/bin/python" -m pip install --quiet --disable-pip-version-check "${wheel}[$extras]"

    cd "$work"
    echo "== CPython $version: demo"
    cp "$repo/examples/demo.py" "$work/demo.py"  # outside the checkout: only the wheel's packages
    run_hiding hidden_for_sim "$env/bin/python" demo.py > demo.out
    demo_closed_its_session demo.out

    echo "== CPython $version: command line against kestravo-sim"
    rm -f devices.toml
    "$env/bin/kestravo-sim" --devices 2 --config devices.toml 2> sim.err &
    sim_pid=$!
    wait_for_file devices.toml 300
    run_hiding hidden_all "$env/bin/kestravo" query devices.toml all firmware > query.out
    both_recorders_answered query.out
    run_hiding hidden_all "$env/bin/kestravo" check devices.toml
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""

    if [ "$suite" = 1 ] && [ "$first" = 1 ]; then
        echo "== CPython $version: the Python test suite against the installed wheel"
        # The suite takes the simulator and the command line from the checkout's sources; the
        # extension module is the wheel's, the only one this environment has.
        (cd "$repo" && run_hiding hidden_for_suite "$env/bin/python" -m pytest tests/python -q \
            -p no:cacheprovider)
    fi
    first=0
    cd "$repo"
done
echo "test-wheel: passed"
