#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the repository's .clang-format.
#   scripts/format.sh           rewrites every file that is not formatted
#   scripts/format.sh --check   changes nothing; lists the files that are not formatted and
#                               fails if there are any
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
    "") ;;
    --check) mode=check ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

if ! command -v clang-format >/dev/null; then
    echo "clang-format is not installed (Debian: apt-get install -y clang-format)" >&2
    exit 2
fi

# Every C++ file git knows of (tracked, or new and not ignored).
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
    '*.cpp' '*.hpp' '*.h' '*.cc')
[ "${#files[@]}" -gt 0 ] || exit 0

if [ "$mode" = fix ]; then
    clang-format -i --style=file "${files[@]}"
    exit 0
fi

unformatted=0
for file in "${files[@]}"; do
    [ -f "$file" ] || continue  # deleted in the working tree
    if ! clang-format --style=file --dry-run -Werror "$file" 2>/dev/null; then
        echo "not formatted: $file"
        unformatted=1
    fi
done
if [ "$unformatted" = 1 ]; then
    echo "run scripts/format.sh to format them" >&2
fi
exit "$unformatted"
