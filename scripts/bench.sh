#!/usr/bin/env bash
# Builds the benchmarks (Release, in build/bench) and runs every one of them: the reply
# scanner, the logging bridge, the query rate through Python and below it, and kestravo
# beside a blocking libssh2 C loop on a local OpenSSH sshd. They print numbers and assert
# nothing. Arguments are passed on to bench/bench_query.py (e.g. --rounds 11 --count 5000);
# KESTRAVO_OPENSSH_BENCH_ARGS to bench/openssh_bench.py (e.g. "--trials 7 --only warm").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKESTRAVO_BUILD_BENCH=ON -DKESTRAVO_BUILD_PYTHON=ON >/dev/null
cmake --build "$build"

echo "== reply scanner: ns per byte of a reply that never completes"
"$build/bench/reply_scanner_bench"
echo
echo "== logging bridge: cost of a TX record"
"$build/bench/bench_logging"
echo
echo "== query rate: one warm simulated recorder, through Python and below it"
# The module under test is the one just built, never an installed one.
PYTHONPATH="$PWD/$build/python_sdk${PYTHONPATH:+:$PYTHONPATH}" \
    python3 bench/bench_query.py --binary "$build/bench/query_rate_bench" "$@"

echo
echo "== kestravo beside a blocking libssh2 C loop, on a local OpenSSH sshd"
# Needs root for sshd; it says so and runs only what needs no server otherwise.
PYTHONPATH="$PWD/$build/python_sdk${PYTHONPATH:+:$PYTHONPATH}" \
    python3 bench/openssh_bench.py --bin-dir "$build/bench" ${KESTRAVO_OPENSSH_BENCH_ARGS:-}
