#!/usr/bin/env python3
"""Query rate of one warm simulated recorder: through Python, and below it in C++.

Starts the recorder simulator (its own process by default), builds a `Sis` session against it,
warms it, and starts `query_rate_bench --serve` against the same simulated devices. Then it
interleaves rounds of every measurement, so that drift on a shared machine hits them alike,
and prints the median of each:

    python Sis.query        sis.query("bench-1", "firmware") in a loop
    C++ SshTransport        send "Q", read until "1.12\\r\\n": no device layer, no Python
    C++ Device::execute     the device layer on an io_context the calling thread runs
    C++ ... via block_on    Device::execute through SessionRuntime::block_on: the Python
                            call's path without the interpreter
    python group / C++ group  one query fanned out to every simulated device

Beside each rate it prints the CPU time the client and the simulator spent per query. The
simulator is asyncssh in a single Python thread; when its CPU per query is close to the
wall time per query, it is the bottleneck, and the rates measure the simulator more than the
client.

Use the module from a CMake build, never an installed one:

    PYTHONPATH=build/bench/python_sdk python3 bench/bench_query.py \\
        --binary build/bench/bench/query_rate_bench

This prints numbers; it asserts nothing about them.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Any, Callable

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
USERNAME = "admin"
PASSWORD = "extron"
FIRMWARE = "1.12"


def process_cpu_ns(pid: int) -> int:
    """CPU time of every thread of a process, in nanoseconds (first field of schedstat)."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path, encoding="ascii") as stat:
                total += int(stat.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


class SimProcess:
    """The simulator in a process of its own, so that it and the client never share an
    interpreter lock and each one's CPU time can be told apart."""

    def __init__(self, ids: list[str]) -> None:
        spec = json.dumps({"devices": [{"id": device_id} for device_id in ids]})
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (REPO_ROOT, env.get("PYTHONPATH")) if p)
        self._process = subprocess.Popen(
            [sys.executable, "-m", "sim", "--serve-test-config", spec],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=REPO_ROOT, env=env)
        assert self._process.stdout is not None
        line = self._process.stdout.readline()
        if not line:
            raise SystemExit("bench_query: the simulator did not start (is asyncssh installed?)")
        self.ports = {device["id"]: device["port"] for device in json.loads(line)["devices"]}
        self.pid: int | None = self._process.pid

    def stop(self) -> None:
        assert self._process.stdin is not None
        self._process.stdin.close()
        self._process.wait(timeout=30)


class SimInProcess:
    """The simulator on a thread of this interpreter, as the test suite runs it. Its CPU time
    cannot be told apart from the client's, and it competes with the client for the
    interpreter lock."""

    def __init__(self, ids: list[str]) -> None:
        sys.path.insert(0, REPO_ROOT)
        from sim import SimPool

        self._pool = SimPool(len(ids), id_prefix="bench-").start()
        self.ports = {device.id: device.port for device in self._pool.devices}
        self.pid = None

    def stop(self) -> None:
        self._pool.stop()


class Native:
    """query_rate_bench in its serving mode: warm connections, one measurement per request."""

    def __init__(self, binary: str, port: int, group_ports: list[int]) -> None:
        command = [binary, "--host", "127.0.0.1", "--port", str(port), "--user", USERNAME,
                   "--password", PASSWORD, "--serve"]
        if group_ports:
            command += ["--group-ports", ",".join(map(str, group_ports))]
        self._process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True)
        ready = self._read()
        self.modes: list[str] = ready["ready"]
        self.pid = self._process.pid

    def _read(self) -> dict[str, Any]:
        assert self._process.stdout is not None
        line = self._process.stdout.readline()
        if not line:
            raise SystemExit(f"bench_query: query_rate_bench ended (status {self._process.wait()})")
        return json.loads(line)

    def measure(self, mode: str, count: int) -> float:
        assert self._process.stdin is not None
        self._process.stdin.write(f"{mode} {count}\n")
        self._process.stdin.flush()
        return float(self._read()["seconds"])

    def stop(self) -> None:
        assert self._process.stdin is not None
        self._process.stdin.close()
        self._process.wait(timeout=30)


class Row:
    def __init__(self, label: str, count: int, unit: str, client_pid: int | None) -> None:
        self.label = label
        self.count = count
        self.unit = unit
        self.client_pid = client_pid
        self.seconds: list[float] = []
        self.client_cpu: list[float] = []
        self.sim_cpu: list[float] = []

    def median(self, values: list[float]) -> float | None:
        return statistics.median(values) if values else None


def timed(row: Row, sim_pid: int | None, run: Callable[[], float]) -> None:
    """One round of `run` (which returns its own wall time), with the CPU time both processes
    spent meanwhile."""
    def client_cpu() -> int:
        return process_cpu_ns(row.client_pid) if row.client_pid else time.process_time_ns()

    exact_cpu = sim_pid is not None  # in-process, client and simulator CPU are one number
    client_before = client_cpu()
    sim_before = process_cpu_ns(sim_pid) if sim_pid else 0
    row.seconds.append(run())
    if exact_cpu:
        row.client_cpu.append((client_cpu() - client_before) / 1e9)
        row.sim_cpu.append((process_cpu_ns(sim_pid) - sim_before) / 1e9)


def python_loop(call: Callable[[], Any], count: int) -> float:
    start = time.perf_counter()
    for _ in range(count):
        call()
    return time.perf_counter() - start


def print_table(rows: list[Row], rounds: int) -> list[dict[str, Any]]:
    header = (f"{'measurement':<38} {'count':>6} {'per s':>9} {'us each':>9} "
              f"{'client CPU us':>13} {'sim CPU us':>10} {'sim busy':>8}")
    print(f"median of {rounds} interleaved rounds; CPU columns are per {rows[0].unit}")
    print(header)
    print("-" * len(header))
    results = []
    for row in rows:
        seconds = row.median(row.seconds)
        if seconds is None:
            continue
        each = seconds / row.count
        client = row.median(row.client_cpu)
        sim = row.median(row.sim_cpu)
        client_text = f"{client / row.count * 1e6:13.1f}" if client is not None else f"{'n/a':>13}"
        sim_text = f"{sim / row.count * 1e6:10.1f}" if sim is not None else f"{'n/a':>10}"
        busy_text = f"{sim / seconds * 100:7.0f}%" if sim is not None else f"{'n/a':>8}"
        print(f"{row.label:<38} {row.count:>6} {1 / each:>9.0f} {each * 1e6:>9.1f} "
              f"{client_text} {sim_text} {busy_text}")
        results.append({
            "measurement": row.label, "unit": row.unit, "count": row.count,
            "per_second": 1 / each, "us_each": each * 1e6,
            "client_cpu_us": None if client is None else client / row.count * 1e6,
            "sim_cpu_us": None if sim is None else sim / row.count * 1e6,
        })
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO_ROOT, "build", "bench", "bench",
                                                         "query_rate_bench"),
                        help="query_rate_bench executable (default: build/bench/bench/...)")
    parser.add_argument("--count", type=int, default=2000, help="queries per round (2000)")
    parser.add_argument("--group-count", type=int, default=200, help="fan-outs per round (200)")
    parser.add_argument("--group-size", type=int, default=10, help="simulated devices (10)")
    parser.add_argument("--rounds", type=int, default=7, help="interleaved rounds (7)")
    parser.add_argument("--in-process-sim", action="store_true",
                        help="run the simulator on a thread of this interpreter instead")
    parser.add_argument("--json", metavar="PATH", help="also write the results here as JSON")
    args = parser.parse_args()

    import kestravo

    ids = [f"bench-{i + 1}" for i in range(max(1, args.group_size))]
    sim = SimInProcess(ids) if args.in_process_sim else SimProcess(ids)
    native = None
    sis = None
    try:
        config = {
            "defaults": {"username": USERNAME, "password": PASSWORD,
                         "connect_secs": 10, "exchange_secs": 10},
            "device": [{"id": i, "host": "127.0.0.1", "port": sim.ports[i]} for i in ids],
            "group": [{"id": "all", "devices": ids}],
        }
        sis = kestravo.Sis.from_config(config)
        solo = ids[0]
        # Dial and warm: every connection is open before anything is timed.
        for _ in range(50):
            reply = sis.query(solo, "firmware")
        if reply != FIRMWARE:
            raise SystemExit(f"bench_query: unexpected reply {reply!r}")
        for _ in range(5):
            replies = sis.query("all", "firmware")
        if set(replies.values()) != {FIRMWARE} or len(replies) != len(ids):
            raise SystemExit(f"bench_query: unexpected group reply {replies!r}")

        native = Native(args.binary, sim.ports[solo], [sim.ports[i] for i in ids])
        sim_pid = sim.pid
        group = f"{len(ids)} devices"
        rows = [
            (Row("python Sis.query(id, 'firmware')", args.count, "query", None),
             lambda: python_loop(lambda: sis.query(solo, "firmware"), args.count)),
            (Row("C++ SshTransport send/recv", args.count, "query", native.pid),
             lambda: native.measure("raw", args.count)),
            (Row("C++ Device::execute, own io_context", args.count, "query", native.pid),
             lambda: native.measure("device", args.count)),
            (Row("C++ Device::execute via block_on", args.count, "query", native.pid),
             lambda: native.measure("device_block_on", args.count)),
            (Row(f"python Sis.query('all') ({group})", args.group_count, "fan-out", None),
             lambda: python_loop(lambda: sis.query("all", "firmware"), args.group_count)),
        ]
        if "group_block_on" in native.modes:
            rows.append((Row(f"C++ Group::fan_out via block_on ({group})", args.group_count,
                             "fan-out", native.pid),
                         lambda: native.measure("group_block_on", args.group_count)))

        print(f"kestravo module: {kestravo.__file__}")
        print(f"simulator: asyncssh, {'a thread of this interpreter' if sim.pid is None else 'its own process'}, "
              f"{len(ids)} devices on 127.0.0.1; {os.cpu_count()} CPUs")
        for _ in range(args.rounds):
            for row, run in rows:
                timed(row, sim_pid, run)
        results = print_table([row for row, _ in rows], args.rounds)
        print()
        print("The simulator bounds every rate above: it is asyncssh on one Python thread, and")
        print("'sim busy' is the share of wall time it spent on CPU. Near 100%, a faster client")
        print("cannot show; compare the rows' client CPU instead. The C++ rows hold their own")
        print("warm SSH connections to the same simulated devices. A fan-out rate counts")
        print(f"fan-outs; multiply by {len(ids)} for device-queries per second.")
        if args.json:
            with open(args.json, "w", encoding="utf-8") as out:
                json.dump(results, out, indent=2)
    finally:
        if native is not None:
            native.stop()
        if sis is not None:
            sis.close()
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
