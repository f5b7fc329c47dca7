#!/usr/bin/env bash
# Runs a wheel of another architecture under emulation: an arm64 Debian 12 root, made once
# with debootstrap from Debian's archive (CPython 3.11 and asyncssh from its packages), and
# qemu-user-static from Debian's packages, which runs the root's own python3. There the wheel
# imports, runs the demo against the simulator and answers a group query from the command line.
# Works without binfmt_misc: the root's packages are only unpacked, and every program is
# started through `qemu-<arch>-static -L ROOT`.
#   scripts/test-wheel-emulated.sh --arch aarch64 WHEEL     (scripts/test-wheel.sh calls it)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD

arch="" wheel=""
while [ $# -gt 0 ]; do
    case "$1" in
        --arch) arch=$2; shift 2 ;;
        *) wheel=$(realpath "$1"); shift ;;
    esac
done
case "$arch" in
    aarch64) debian_arch=arm64 ;;
    *) echo "test-wheel-emulated: no emulated root for '$arch' (aarch64)" >&2; exit 2 ;;
esac
[ -n "$wheel" ] || { echo "test-wheel-emulated: which wheel?" >&2; exit 2; }

missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
command -v "qemu-$arch-static" >/dev/null || missing+=(qemu-user-static)
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
qemu=$(command -v "qemu-$arch-static")

cache=${KESTRAVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestravo-deps}
root="$cache/debian-bookworm-$debian_arch"
if [ ! -e "$root/.complete" ]; then
    echo "== making the $debian_arch Debian root (once): $root"
    rm -rf "$root.tmp"
    # --foreign only downloads and unpacks; the configuring second stage would need binfmt.
    debootstrap --foreign --arch="$debian_arch" --variant=minbase \
        --include=python3,python3-asyncssh,python3-cffi-backend bookworm "$root.tmp" \
        http://deb.debian.org/debian >&2
    for deb in "$root.tmp"/var/cache/apt/archives/*.deb; do
        dpkg-deb --extract "$deb" "$root.tmp"
    done
    touch "$root.tmp/.complete"
    mv "$root.tmp" "$root"
fi

in_root() { "$qemu" -L "$root" "$root/usr/bin/python3" "$@"; }
echo "== $(in_root -c 'import platform, sys; print(platform.machine(), "CPython", sys.version.split()[0])')"

# The wheel's packages unpacked onto the root interpreter's path: no pip run under emulation.
work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
site="$work/site"
python3 -m zipfile -e "$wheel" "$site"
export PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1

echo "== import"
in_root -c 'import kestravo, platform; print("kestravo", kestravo.__file__, platform.machine())'

cd "$work"
echo "== demo"
cp "$repo/examples/demo.py" demo.py
in_root demo.py > demo.out
tail -n 3 demo.out
grep -q "^session closed$" demo.out

echo "== group query from the command line"
in_root -m kestravo_sim --devices 2 --config devices.toml 2> sim.err &
sim_pid=$!
for _ in $(seq 1 600); do [ -e devices.toml ] && break; sleep 0.1; done
in_root -m kestravo_cli query devices.toml all firmware > query.out
cat query.out
diff -u - query.out <<'OUT'
DEVICE  VALUE
sim-1   1.12
sim-2   1.12
OUT
echo "test-wheel-emulated: passed ($arch)"
