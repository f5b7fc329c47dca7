#!/usr/bin/env python3
"""Query rate of one warm simulated recorder: through Python, and below it in C++.

Starts the recorder simulator (its own process by default), builds a `Sis` session against it,
warms it, and starts `query_rate_bench --serve` against the same simulated devices. Then it
interleaves rounds of every measurement, so that drift on a shared machine hits them alike,
and prints the median of each:

    python Sis.query        sis.query("bench-1", "firmware") in a loop
    C++ SshTransport        send "Q", read until "1.12\\r\\n": no device layer, no Python
    C++ Device::execute     the device layer on the calling thread: the Python call's path
                            without the interpreter
    python group / C++ group  one query fanned out to every simulated device

Beside each rate it prints the CPU time and context switches of the client, and the CPU time
of the simulator, per query. The simulator is asyncssh in a single Python thread: every
exchange waits for its share, which bounds every rate here, so the client columns tell the
client layers apart better than the rates do.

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
#: The simulator package in the checkout (kestravo_sim), so no install is needed.
PYTHON_SOURCES = os.path.join(REPO_ROOT, "python_sdk", "src")
USERNAME = "admin"
PASSWORD = "extron"
FIRMWARE = "1.12"


def process_usage(pid: int) -> tuple[int, int]:
    """CPU nanoseconds (schedstat's first field) and context switches (voluntary and not) of
    every thread of a process."""
    cpu = switches = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/schedstat", encoding="ascii") as stat:
                cpu += int(stat.read().split()[0])
            with open(f"{task}/status", encoding="ascii") as status:
                for line in status:
                    name, _, value = line.partition(":")
                    if name.endswith("ctxt_switches"):
                        switches += int(value)
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return cpu, switches


class SimProcess:
    """The simulator in a process of its own, so that it and the client never share an
    interpreter lock and each one's CPU time can be told apart."""

    def __init__(self, ids: list[str]) -> None:
        spec = json.dumps({"devices": [{"id": device_id} for device_id in ids]})
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (PYTHON_SOURCES, env.get("PYTHONPATH")) if p)
        self._process = subprocess.Popen(
            [sys.executable, "-m", "kestravo_sim", "--serve-test-config", spec],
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
        sys.path.insert(0, PYTHON_SOURCES)
        from kestravo_sim import SimPool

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
    """One measurement: a wall time per round, and what the client and the simulator used."""

    def __init__(self, label: str, count: int, unit: str, client_pid: int) -> None:
        self.label = label
        self.count = count
        self.unit = unit
        self.client_pid = client_pid
        self.seconds: list[float] = []
        self.client_cpu: list[float] = []
        self.client_switches: list[float] = []
        self.sim_cpu: list[float] = []

    def per_call(self, values: list[float]) -> float | None:
        return statistics.median(values) / self.count if values else None


def timed(row: Row, sim_pid: int | None, run: Callable[[], float]) -> None:
    """One round of `run` (which returns its own wall time), with the CPU time and context
    switches of the client and the simulator meanwhile. A client that shares its process with
    the simulator cannot be told apart from it, so then only the wall time is taken."""
    client_pid = row.client_pid if sim_pid is not None or row.client_pid != os.getpid() else None
    client_before = process_usage(client_pid) if client_pid else (0, 0)
    sim_before = process_usage(sim_pid) if sim_pid else (0, 0)
    row.seconds.append(run())
    if client_pid:
        client_after = process_usage(client_pid)
        row.client_cpu.append((client_after[0] - client_before[0]) / 1e9)
        row.client_switches.append(client_after[1] - client_before[1])
    if sim_pid:
        row.sim_cpu.append((process_usage(sim_pid)[0] - sim_before[0]) / 1e9)


def python_loop(call: Callable[[], Any], count: int) -> float:
    start = time.perf_counter()
    for _ in range(count):
        call()
    return time.perf_counter() - start


def print_table(rows: list[Row], rounds: int) -> list[dict[str, Any]]:
    columns = (f"{'per s':>8} {'us each':>8} {'client CPU us':>13} {'client switches':>15} "
               f"{'sim CPU us':>10} {'sim busy':>8}")
    width = max(len(row.label) for row in rows)
    print(f"medians of {rounds} interleaved rounds; every column is per query (per fan-out for"
          " the group rows)")
    print(f"{'measurement':<{width}} {columns}")
    print("-" * (width + 1 + len(columns)))
    results = []
    not_taken = "n/a"
    for row in rows:
        each = row.per_call(row.seconds)
        if each is None:
            continue
        client = row.per_call(row.client_cpu)
        switches = row.per_call(row.client_switches)
        sim = row.per_call(row.sim_cpu)
        cells = [f"{1 / each:8.0f}", f"{each * 1e6:8.1f}",
                 f"{client * 1e6:13.1f}" if client is not None else f"{not_taken:>13}",
                 f"{switches:15.1f}" if switches is not None else f"{not_taken:>15}",
                 f"{sim * 1e6:10.1f}" if sim is not None else f"{not_taken:>10}",
                 f"{sim / each * 100:7.0f}%" if sim is not None else f"{not_taken:>8}"]
        print(f"{row.label:<{width}} {' '.join(cells)}")
        results.append({
            "measurement": row.label, "unit": row.unit, "count": row.count,
            "per_second": 1 / each, "us_each": each * 1e6,
            "client_cpu_us": None if client is None else client * 1e6,
            "client_switches": switches,
            "sim_cpu_us": None if sim is None else sim * 1e6,
        })
    return results


def print_notes(results: list[dict[str, Any]], devices: int) -> None:
    print()
    sim_floor = [r["sim_cpu_us"] for r in results if r["unit"] == "query" and r["sim_cpu_us"]]
    if sim_floor:
        floor = min(sim_floor)
        print(f"The simulator bounds every rate above. It is asyncssh on one Python thread and")
        print(f"spends at least {floor:.0f} us of CPU on each query, so one connection to it")
        print(f"cannot pass about {1e6 / floor:.0f} queries/s however fast the client is; and an")
        print("exchange waits for it, so client and simulator costs add up. 'sim busy' is the")
        print("share of wall time the simulator was on CPU; the rest is the client's CPU and the")
        print("wakeups of both. Compare the rows by client CPU and context switches too.")
    else:
        print("The simulator shares this interpreter: its CPU time cannot be told apart, and it")
        print("competes with the client for the interpreter lock. Its cost bounds every rate.")
    print("Each C++ row holds its own warm SSH connection(s) to the same simulated devices.")
    print(f"Group rows count fan-outs: multiply by {devices} for device-queries per second.")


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
            (Row("python Sis.query(id, 'firmware')", args.count, "query", os.getpid()),
             lambda: python_loop(lambda: sis.query(solo, "firmware"), args.count)),
            (Row("C++ SshTransport send/recv", args.count, "query", native.pid),
             lambda: native.measure("raw", args.count)),
            (Row("C++ Device::execute, calling thread", args.count, "query", native.pid),
             lambda: native.measure("device", args.count)),
            (Row(f"python Sis.query('all') ({group})", args.group_count, "fan-out", os.getpid()),
             lambda: python_loop(lambda: sis.query("all", "firmware"), args.group_count)),
        ]
        if "group" in native.modes:
            rows.append((Row(f"C++ Group::fan_out, calling thread ({group})", args.group_count,
                             "fan-out", native.pid),
                         lambda: native.measure("group", args.group_count)))

        where = "its own process" if sim.pid is not None else "a thread of this interpreter"
        print(f"kestravo module: {kestravo.__file__}")
        print(f"simulator: asyncssh in {where}, {len(ids)} devices on 127.0.0.1")
        print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start")
        for _ in range(args.rounds):
            for row, run in rows:
                timed(row, sim_pid, run)
        results = print_table([row for row, _ in rows], args.rounds)
        print_notes(results, len(ids))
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
