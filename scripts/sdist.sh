#!/usr/bin/env bash
# Builds the source distribution into dist/ and prints its path. It carries what a build needs
# beyond a C++23 compiler, CMake and the system's OpenSSL headers, so it builds offline on
# any Linux: the pinned sources of libssh2 and yaml-cpp (with their Debian patches, checked
# against deps/SHA256SUMS again when built) and copies of the header-only Asio, toml++ and
# nlohmann/json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
rm -rf deps/sources deps/include
for package in libssh2 yaml-cpp; do
    bash deps/fetch.sh "$package" deps/sources >&2
done
rm -rf deps/sources/.apt
mkdir -p deps/include
for header in asio asio.hpp toml++ nlohmann; do
    cp -r "/usr/include/$header" deps/include/
done
mkdir -p dist
rm -f dist/kestravo-*.tar.gz
python3 - <<'PY' >&2
from scikit_build_core.build import build_sdist
print(build_sdist("dist"))
PY
rm -rf deps/sources deps/include
ls dist/kestravo-*.tar.gz
