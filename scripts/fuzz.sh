#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer under ASan+UBSan and runs each for SECONDS
# (default 60); then walks random Python objects through Sis.from_config as long.
# Needs clang 17 or later (C++23's std::expected with libstdc++): CXX_FUZZ picks it. Asio
# only detects clang's coroutines through a macro clang does not set, so it is told.
# New inputs go to build/fuzz/corpus/<target>; fuzz/corpus/<target> holds the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cxx="${CXX_FUZZ:-$(command -v clang++-19 || command -v clang++)}"
build=build/fuzz
CXX="$cxx" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKESTRAVO_FUZZ=ON -DKESTRAVO_SANITIZE=ON -DKESTRAVO_BUILD_PYTHON=OFF \
      -DKESTRAVO_BUILD_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -Wno-unknown-warning-option" >/dev/null
targets=(reply_scanner config_toml config_json config_yaml known_hosts)
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
failed=()
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target"
    echo "== $target (${seconds}s)"
    log="$build/$target.log"
    # The scanner's check rescans the whole reply after every read: short inputs keep it fast.
    limit=1024
    [ "$target" = reply_scanner ] && limit=160
    if ! ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" "$build/fuzz/fuzz_$target" \
            -max_total_time="$seconds" -max_len="$limit" -print_final_stats=1 \
            -artifact_prefix="$build/crash-$target-" "$build/corpus/$target" \
            "fuzz/corpus/$target" >"$log" 2>&1; then
        failed+=("$target")
        tail -n 40 "$log"
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
done
echo "== mapping walk (${seconds}s)"
python3 fuzz/mapping_walk.py --seconds "$seconds" || failed+=(mapping_walk)
if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz: findings in ${failed[*]} (inputs in $build/crash-*)" >&2
    exit 1
fi
