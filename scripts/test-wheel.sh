#!/usr/bin/env bash
# Checks the wheel of scripts/wheel.sh as a user gets it: installs it (with the simulator
# extra) into a fresh virtual environment that sees none of this machine's Python packages,
# checks that the extension needs no shared library from the system but glibc, the C/C++
# runtime and zlib (manylinux lets all of these stay external), then runs the demo and the
# command line against the simulator with libssh2, yaml-cpp and toml++ hidden from it.
#   $1  the wheel (default: the one in dist/, built first when there is none)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

wheel="${1:-}"
if [ -z "$wheel" ]; then
    wheel=$(ls dist/kestravo-*manylinux*.whl 2>/dev/null | head -n 1 || true)
    [ -n "$wheel" ] || wheel=$(bash scripts/wheel.sh | tail -n 1)
fi
wheel=$(realpath "$wheel")
echo "== wheel $(basename "$wheel")"
python3 -m auditwheel show "$wheel"

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== fresh virtual environment"
python3 -m venv "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip install --quiet --disable-pip-version-check "${wheel}[sim]"

echo "== shared libraries the extension loads"
extension=$("$venv_python" -c 'import kestravo; print(kestravo.__file__)')
ldd "$extension"
# Every library must come from the wheel, or be one manylinux leaves to the system.
outside=$(ldd "$extension" | awk '/=>/ { print $1, $3 }' \
    | grep -v "/kestravo.libs/" \
    | grep -Ev '^(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|libz)\.so' || true)
if [ -n "$outside" ]; then
    echo "test-wheel: libraries loaded from outside the wheel:" >&2
    echo "$outside" >&2
    exit 1
fi

# Runs a command with the system's libssh2, yaml-cpp and toml++ out of reach (bound over by
# an empty file in a private mount namespace), where this machine allows that.
hidden=()
for lib in libssh2.so.1 libyaml-cpp.so.0.7 libtomlplusplus.so.3; do
    for dir in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu; do
        [ -e "$dir/$lib" ] && hidden+=("$(realpath "$dir/$lib")")
    done
done
without_system_libs() {
    if [ ${#hidden[@]} -gt 0 ] && unshare -m true 2>/dev/null; then
        local mounts=""
        for path in $(printf '%s\n' "${hidden[@]}" | sort -u); do
            mounts+="mount --bind /dev/null '$path' && "
        done
        unshare -m sh -c "$mounts exec \"\$@\"" sh "$@"
    else
        "$@"
    fi
}
if [ ${#hidden[@]} -gt 0 ] && ! unshare -m true 2>/dev/null; then
    echo "test-wheel: cannot hide the system libraries here (no mount namespace); the ldd check stands alone"
fi

cd "$work"
echo "== demo"
cp "$repo/examples/demo.py" "$work/demo.py"  # outside the checkout: only the wheel's packages
without_system_libs "$venv_python" demo.py > demo.out
tail -n 3 demo.out
grep -q "^session closed$" demo.out

echo "== command line against kestravo-sim"
"$work/venv/bin/kestravo-sim" --devices 2 --config devices.toml 2> sim.err &
sim_pid=$!
for _ in $(seq 1 300); do [ -e devices.toml ] && break; sleep 0.1; done
without_system_libs "$work/venv/bin/kestravo" query devices.toml all firmware > query.out
cat query.out
diff -u - query.out <<'OUT'
DEVICE  VALUE
sim-1   1.12
sim-2   1.12
OUT
without_system_libs "$work/venv/bin/kestravo" check devices.toml
echo "test-wheel: passed"
