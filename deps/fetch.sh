#!/usr/bin/env bash
# Puts the pinned source files of one package (its .dsc, upstream tarball and Debian patches,
# as listed in deps/SHA256SUMS) into a directory, and checks every one against its recorded
# checksum. Files already there (an sdist ships them in deps/sources/) are only checked;
# missing ones come from Debian's source archive through `apt-get source`, with a private apt
# configuration so the machine's own sources and lists stay as they are.
#   deps/fetch.sh PACKAGE DIR     e.g. deps/fetch.sh libssh2 ~/.cache/kestravo-deps/sources
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
package=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)  # apt-get runs from inside it

files=$(awk -v p="${package}_" 'index($2, p) == 1 { print $2 }' "$here/SHA256SUMS")
[ -n "$files" ] || { echo "fetch: $package is not pinned in deps/SHA256SUMS" >&2; exit 1; }
dsc=$(grep '\.dsc$' <<<"$files")
version=${dsc#"${package}_"}
version=${version%.dsc}

verify() {
    (cd "$dir" && grep -F -f <(printf '  %s\n' $files) "$here/SHA256SUMS" | sha256sum --check --quiet)
}

# The sdist's copies first: an offline build needs nothing else.
for file in $files; do
    if [ ! -e "$dir/$file" ] && [ -e "$here/sources/$file" ]; then
        cp "$here/sources/$file" "$dir/$file"
    fi
done
complete=1
for file in $files; do [ -e "$dir/$file" ] || complete=0; done
if [ "$complete" = 1 ]; then
    verify
    exit 0
fi

command -v apt-get >/dev/null || {
    echo "fetch: $package $version is not in $dir and this machine has no apt-get to fetch it" >&2
    exit 1
}
apt_dir="$dir/.apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat > "$apt_dir/trixie.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/trixie.sources" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
             -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
# The signed Sources index is what vouches for the .dsc; fetch it again when it is a day old.
if [ -z "$(find "$apt_dir/lists" -name '*Sources*' -mtime -1 2>/dev/null | head -n 1)" ]; then
    apt-get "${apt_options[@]}" -qq update >&2
fi
(cd "$dir" && apt-get "${apt_options[@]}" -qq source --download-only "$package=$version" >&2) || {
    echo "fetch: Debian's archive no longer serves $package $version; pin the version it serves" \
         "now in deps/SHA256SUMS (with its checksums)" >&2
    exit 1
}
verify
