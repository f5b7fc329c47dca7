#!/usr/bin/env python3
"""kestravo against a blocking libssh2 C loop, side by side on one local OpenSSH sshd.

Both clients talk to the same sshd (several loopback ports, one pinned algorithm of each
kind) whose ForceCommand is a tiny C responder ("Q" -> "1.12\\r\\n"). Every measurement runs
each client as a fresh process, C then kestravo, trial after trial, so that drift on a shared
machine hits both alike; the table shows medians over the trials and the ratio kestravo/C.

    warm        one warm device: round trip median and p99, CPU and context switches/query
    fanout      groups of 100 and 500 warm devices (C: one thread writes all, then reads all)
    syscalls    system calls and context switches per warm query, counted by perf (or strace)
    cold        a 1,000-device session: time until every device has dialled and answered
                (C: one thread per device), warm fan-outs over all with every reply checked,
                and the client's RSS per warm idle connection
    underload   a warm query's latency while 500 other devices dial
    eager       1,000 eager devices: construction time and time until all have answered, against
                a lazy cold fan-out of as many devices in the same trials
    construct   10,000-device configuration from a mapping, JSON and TOML; `ids()`

Run by `bash scripts/bench.sh` (which builds the C programs into build/bench/bench), or alone:

    python3 bench/openssh_bench.py --trials 5 --only warm,fanout

With --baseline-python, a third client runs the same kestravo client under another
interpreter (a virtual environment holding an earlier build of the module), in the same
trials: the table then also shows this build against that one. With --cpus, sshd and every
client are pinned to those CPUs (`taskset -c`), so one-core and two-core figures can be taken.

It needs root (it adds a temporary user and runs sshd); without it only `construct` runs.
It prints numbers and asserts nothing about them.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from openssh_server import ALGORITHMS, BenchSshd, unavailable_reason  # noqa: E402

SECTIONS = ("warm", "fanout", "syscalls", "cold", "underload", "eager", "construct")
#: The client name of the earlier build (--baseline-python).
BASELINE = "baseline"
KESTRAVO_CLIENT = os.path.join(HERE, "openssh_kestravo_client.py")


def percentile(samples: list[int], fraction: float) -> float:
    """Nearest-rank percentile: the smallest sample with at least `fraction` at or below."""
    ordered = sorted(samples)
    rank = max(1, int(-(-fraction * len(ordered) // 1)))
    return float(ordered[rank - 1])


class ClientError(RuntimeError):
    pass


class Clients:
    """Starts either client as a fresh process against the server and reads its JSON line."""

    def __init__(self, args: argparse.Namespace, server: BenchSshd | None) -> None:
        self.args = args
        self.server = server
        self.env = dict(os.environ)
        common = []
        if server is not None:
            self.env["BENCH_SSH_PASSWORD"] = server.password
            common = ["--ports", ",".join(map(str, server.ports)), "--user", server.user]
        self.c_common = common + [
            item for key, value in ALGORITHMS.items() for item in (f"--{key}", value)]
        self.k_common = common

    def env_of(self, client: str) -> dict[str, str]:
        # The earlier build is its interpreter's installed module: a PYTHONPATH that
        # points at the build under test would make both clients the same module.
        if client != BASELINE:
            return self.env
        return {key: value for key, value in self.env.items() if key != "PYTHONPATH"}

    def command(self, client: str, mode: str, options: list[str]) -> list[str]:
        pinned = ["taskset", "-c", self.args.cpus] if self.args.cpus else []
        if client == "C":
            return pinned + [self.args.c_loop, mode] + options + self.c_common
        python = self.args.baseline_python if client == BASELINE else sys.executable
        return pinned + [python, KESTRAVO_CLIENT, mode] + options + self.k_common

    def run(self, client: str, mode: str, options: list[str]) -> dict[str, Any]:
        if self.server is not None and not self.server.wait_idle():
            print("  (the previous client's sessions are still ending on the server)")
        process = subprocess.run(self.command(client, mode, options), env=self.env_of(client),
                                 capture_output=True, text=True, timeout=self.args.timeout)
        return self._result(client, mode, process.stdout, process.stderr, process.returncode)

    def _result(self, client: str, mode: str, stdout: str, stderr: str, code: int) -> dict:
        lines = stdout.strip().splitlines()
        try:
            result = json.loads(lines[-1]) if lines else {}
        except json.JSONDecodeError:
            result = {}
        if code != 0 or "error" in result or not result:
            detail = result.get("error") or stderr.strip()[-1500:] or f"exit status {code}"
            raise ClientError(f"{client} {mode}: {detail}{self._server_errors()}")
        return result

    def _server_errors(self) -> str:
        if self.server is None:
            return ""
        with open(self.server.log_path, errors="replace") as log:
            errors = [line for line in log if "rror" in line or "fatal" in line]
        return ("\n  sshd said: " + "\n  ".join(errors[-5:])) if errors else ""

    def start_waiting(self, client: str, mode: str, options: list[str]) -> subprocess.Popen:
        """A client that reports {"ready": pid} and waits for a line before it measures."""
        if self.server is not None:
            self.server.wait_idle()
        process = subprocess.Popen(self.command(client, mode, options + ["--wait-go"]),
                                   env=self.env_of(client), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert process.stdout is not None
        ready = process.stdout.readline()
        if '"ready"' not in ready:
            rest, errors = process.communicate(timeout=self.args.timeout)
            raise ClientError(f"{client} {mode}: {(ready + rest).strip() or errors.strip()}")
        return process

    def measure_waiting(self, client: str, mode: str, process: subprocess.Popen) -> dict:
        """Lets a waiting client measure and returns its result; it still runs then."""
        assert process.stdin is not None and process.stdout is not None
        process.stdin.write("go\n")
        process.stdin.flush()
        line = process.stdout.readline()
        if not line:  # it ended instead: say why
            stdout, stderr = process.communicate(timeout=self.args.timeout)
            return self._result(client, mode, stdout, stderr, process.returncode or 1)
        return self._result(client, mode, line, "", 0)

    def release(self, client: str, process: subprocess.Popen) -> None:
        """Lets a waiting client end, after its result or after it failed."""
        if process.poll() is None:
            _stdout, stderr = process.communicate("done\n", timeout=self.args.timeout)
            if process.returncode != 0:
                print(f"  {client} ended with status {process.returncode} after measuring: "
                      f"{stderr.strip()[-500:]}")


class Table:
    """One row per measurement: the medians over the trials of either client, their ratio,
    and a note (the goal, where the issue sets one)."""

    def __init__(self) -> None:
        self.rows: list[dict[str, Any]] = []

    def add(self, label: str, unit: str, c_values: list[float], k_values: list[float],
            digits: int = 1, note: str = "", base_values: list[float] | None = None) -> None:
        self.rows.append({"measurement": label, "unit": unit, "digits": digits, "note": note,
                          "c": statistics.median(c_values) if c_values else None,
                          "kestravo": statistics.median(k_values) if k_values else None,
                          "baseline": statistics.median(base_values) if base_values else None,
                          "c_trials": c_values, "kestravo_trials": k_values,
                          "baseline_trials": base_values or []})

    def print(self) -> None:
        if not self.rows:
            return
        width = max(len(row["measurement"]) for row in self.rows)
        unit_width = max(len(row["unit"]) for row in self.rows)
        with_base = any(row["baseline"] is not None for row in self.rows)
        header = (f"{'measurement':<{width}}  {'unit':<{unit_width}}  {'C loop':>11}  "
                  f"{'kestravo':>11}  {'kestravo/C':>10}")
        if with_base:
            header += f"  {'baseline':>11}  {'kest./base':>10}"
        print(header)
        print("-" * len(header))

        def ratio(top: float | None, bottom: float | None) -> str:
            return f"{top / bottom:>9.2f}x" if bottom and top is not None else f"{'':>10}"

        for row in self.rows:
            cells = []
            for key in ("c", "kestravo", "baseline"):
                value = row[key]
                cells.append(f"{value:>11,.{row['digits']}f}" if value is not None
                             else f"{'-':>11}")
            line = (f"{row['measurement']:<{width}}  {row['unit']:<{unit_width}}  "
                    f"{cells[0]}  {cells[1]}  {ratio(row['kestravo'], row['c'])}")
            if with_base:
                line += f"  {cells[2]}  {ratio(row['kestravo'], row['baseline'])}"
            print(line + (f"  {row['note']}" if row["note"] else ""))


class WrongReplies:
    """Replies that were not the firmware text, per trial; said once per section. The C
    client ends its run at a wrong reply, so only kestravo's can be counted here."""

    def __init__(self) -> None:
        self.per_trial: list[str] = []
        self.first: str | None = None

    def add(self, result: dict[str, Any]) -> None:
        count = result.get("wrong_replies", 0)
        cold = result.get("cold_wrong_replies")
        self.per_trial.append(f"{count}" + (f" ({cold} cold)" if cold else ""))
        self.first = self.first or result.get("first_wrong")

    def print(self) -> None:
        if self.first is None:
            print("  every reply checked: all right")
            return
        print(f"  every reply checked: kestravo's wrong replies per trial "
              f"{', '.join(self.per_trial)}; the first was {self.first}")


def compared(args: argparse.Namespace) -> tuple[str, ...]:
    """The clients a side-by-side section runs: C and kestravo, and the earlier build."""
    return ("C", "kestravo", BASELINE) if args.baseline_python else ("C", "kestravo")


def interleaved(args: argparse.Namespace, measure: Callable[[str, int], None],
                clients: tuple[str, ...] = ("C", "kestravo")) -> None:
    for trial in range(args.trials):
        for client in clients:
            measure(client, trial)
            print(f"  trial {trial + 1}/{args.trials} {client} done", flush=True)


def section_warm(args, clients: Clients, table: Table) -> None:
    options = ["--count", str(args.warm_count), "--warmup", str(args.warmup)]
    clients_run = compared(args)
    medians: dict[str, list[float]] = {client: [] for client in clients_run}
    p99s: dict[str, list[float]] = {client: [] for client in clients_run}
    cpu: dict[str, list[float]] = {client: [] for client in clients_run}
    switches: dict[str, list[float]] = {client: [] for client in clients_run}
    wrong = WrongReplies()

    def measure(client: str, _trial: int) -> None:
        result = clients.run(client, "warm", options)
        latencies = result["latencies_ns"]
        medians[client].append(statistics.median(latencies) / 1e3)
        p99s[client].append(percentile(latencies, 0.99) / 1e3)
        cpu[client].append(result["cpu_ns"] / len(latencies) / 1e3)
        switches[client].append(result["switches"] / len(latencies))
        if client != "C":
            wrong.add(result)

    interleaved(args, measure, clients_run)
    base = medians.get(BASELINE)
    table.add("warm round trip, median", "us", medians["C"], medians["kestravo"],
              note="goal: at most 1.2x", base_values=base)
    table.add("warm round trip, p99", "us", p99s["C"], p99s["kestravo"],
              base_values=p99s.get(BASELINE))
    table.add("client CPU per warm query", "us", cpu["C"], cpu["kestravo"],
              base_values=cpu.get(BASELINE))
    table.add("context switches per warm query", "count", switches["C"], switches["kestravo"],
              digits=2, base_values=switches.get(BASELINE))
    wrong.print()
    anchor = statistics.median(medians["C"])
    if anchor > 30:
        print(f"  the C loop's warm round trip is {anchor:.1f} us (above ~30 us on loopback): "
              "the figures measure the server's setup or a loaded machine as much as the client")


def section_fanout(args, clients: Clients, table: Table) -> None:
    sizes = args.fanout_sizes
    options = ["--devices", str(max(sizes)), "--sizes", ",".join(map(str, sizes)),
               "--rounds", str(args.fanout_rounds), "--warmup", str(max(2, args.warmup // 20))]
    clients_run = compared(args)
    rates = {size: {client: [] for client in clients_run} for size in sizes}
    wrong = WrongReplies()

    def measure(client: str, _trial: int) -> None:
        result = clients.run(client, "fanout", options)
        if client != "C":
            wrong.add(result)
        for size in sizes:
            rates[size][client].append(size / statistics.median(result["rounds_ns"][str(size)])
                                       * 1e9)

    interleaved(args, measure, clients_run)
    wrong.print()
    for size in sizes:
        table.add(f"fan-out over {size} devices", "dev-queries/s", rates[size]["C"],
                  rates[size]["kestravo"], digits=0, note="goal: at least 0.8x",
                  base_values=rates[size].get(BASELINE))


def syscall_tool(requested: str) -> str | None:
    if requested != "auto":
        return requested if shutil.which(requested) else None
    return next((tool for tool in ("perf", "strace") if shutil.which(tool)), None)


def count_during(tool: str, process: subprocess.Popen,
                 go: Callable[[], dict]) -> tuple[dict, dict[str, float]]:
    """What `go` returns, and the system calls of every thread of `process` while it ran:
    "syscalls" in all, and "switches" (perf) or one count per system call (strace)."""
    handle, output = tempfile.mkstemp(prefix="kestravo-bench-counts-")
    os.close(handle)
    if tool == "perf":
        command = ["perf", "stat", "-x", ",", "-o", output, "-e",
                   "raw_syscalls:sys_enter,context-switches", "-p", str(process.pid)]
    else:
        command = ["strace", "-c", "-f", "-o", output, "-p", str(process.pid)]
    counter = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # neither tool says when it is attached
        result = go()
    finally:
        counter.send_signal(signal.SIGINT)
        counter.wait(timeout=30)
        with open(output, encoding="utf-8", errors="replace") as text:
            lines = text.read().splitlines()
        os.unlink(output)
    counts: dict[str, float] = {}
    for line in lines:
        if tool == "perf":
            fields = line.split(",")
            if len(fields) > 2 and fields[0].replace(".", "").isdigit():
                counts["syscalls" if "sys_enter" in fields[2] else "switches"] = float(fields[0])
        else:
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit():
                counts["syscalls" if fields[-1] == "total" else fields[-1]] = float(fields[3])
    return result, counts


def section_syscalls(args, clients: Clients, table: Table) -> None:
    options = ["--count", str(args.syscall_count), "--warmup", str(args.warmup)]
    tool = syscall_tool(args.syscall_tool)
    if tool is None:
        wanted = "perf or strace" if args.syscall_tool == "auto" else args.syscall_tool
        print(f"  skipped: no {wanted} (apt-get install linux-perf or strace)")
        return
    counts: dict[str, dict[str, list[float]]] = {"C": {}, "kestravo": {}}

    def measure(client: str, _trial: int) -> None:
        process = clients.start_waiting(client, "warm", options)
        try:
            result, counted = count_during(
                tool, process, lambda: clients.measure_waiting(client, "warm", process))
        finally:
            clients.release(client, process)
        queries = len(result["latencies_ns"])
        for name, value in counted.items():
            counts[client].setdefault(name, []).append(value / queries)

    interleaved(argparse.Namespace(trials=min(args.trials, 3)), measure)
    table.add(f"system calls per warm query ({tool})", "count",
              counts["C"].get("syscalls", []), counts["kestravo"].get("syscalls", []), digits=2)
    if tool == "perf":
        table.add("context switches per warm query (perf)", "count",
                  counts["C"].get("switches", []), counts["kestravo"].get("switches", []),
                  digits=2)
        return
    for client, by_name in counts.items():
        calls = sorted(((statistics.median(values), name) for name, values in by_name.items()
                        if name != "syscalls"), reverse=True)
        print(f"  {client} per warm query: " +
              ", ".join(f"{name} {value:.2f}" for value, name in calls if value >= 0.01))


def section_cold(args, clients: Clients, table: Table) -> None:
    devices = args.devices
    options = ["--devices", str(devices), "--rounds", str(args.cold_rounds), "--warmup", "1"]
    clients_run = compared(args)
    cold: dict[str, list[float]] = {client: [] for client in clients_run}
    rates: dict[str, list[float]] = {client: [] for client in clients_run}
    rss: dict[str, list[float]] = {client: [] for client in clients_run}
    rss_cold: dict[str, list[float]] = {client: [] for client in clients_run}
    wrong = WrongReplies()

    def measure(client: str, _trial: int) -> None:
        result = clients.run(client, "cold", options)
        cold[client].append(result["cold_ns"] / 1e9)
        rates[client].append(devices / statistics.median(result["rounds_ns"]) * 1e9)
        rss[client].append((result["rss_idle_kib"] - result["rss_baseline_kib"]) / devices)
        rss_cold[client].append(
            (result["rss_after_cold_kib"] - result["rss_baseline_kib"]) / devices)
        if client != "C":
            wrong.add(result)

    interleaved(args, measure, clients_run)
    table.add(f"cold fan-out, {devices} devices", "s", cold["C"], cold["kestravo"], digits=2,
              note="goal: at most 1.1x", base_values=cold.get(BASELINE))
    table.add(f"warm fan-out over {devices} devices", "dev-queries/s", rates["C"],
              rates["kestravo"], digits=0, base_values=rates.get(BASELINE))
    table.add("RSS per connection after the dial", "KiB", rss_cold["C"], rss_cold["kestravo"],
              base_values=rss_cold.get(BASELINE))
    table.add("RSS per warm idle connection", "KiB", rss["C"], rss["kestravo"],
              note="goal: at most 1.10x", base_values=rss.get(BASELINE))
    args.c_rss_per_connection = rss["C"]
    wrong.print()


def section_underload(args, clients: Clients, table: Table) -> None:
    options = ["--devices", str(args.dialers), "--warmup", str(args.warmup)]
    stats = {key: {"C": [], "kestravo": []} for key in ("median", "p99", "max", "dial")}
    wrong = WrongReplies()

    def measure(client: str, _trial: int) -> None:
        result = clients.run(client, "underload", options)
        latencies = result["latencies_ns"]
        stats["median"][client].append(statistics.median(latencies) / 1e3)
        stats["p99"][client].append(percentile(latencies, 0.99) / 1e3)
        stats["max"][client].append(max(latencies) / 1e3)
        stats["dial"][client].append(result["dial_ns"] / 1e9)
        if client == "kestravo":
            wrong.add(result)

    interleaved(args, measure)
    wrong.print()
    what = f"warm query while {args.dialers} dial"
    table.add(f"{what}, median", "us", stats["median"]["C"], stats["median"]["kestravo"])
    table.add(f"{what}, p99", "us", stats["p99"]["C"], stats["p99"]["kestravo"])
    table.add(f"{what}, max", "us", stats["max"]["C"], stats["max"]["kestravo"])
    table.add(f"time for the {args.dialers} to dial", "s", stats["dial"]["C"],
              stats["dial"]["kestravo"], digits=2)


def section_eager(args, clients: Clients, table: Table) -> None:
    """Eager devices against a cold fan-out of as many lazy ones, trials interleaved: both are
    bound by the same server, so only a side-by-side ratio says whether eager dialling holds
    anything up."""
    options = ["--devices", str(args.devices)]
    cold_options = options + ["--rounds", "1", "--warmup", "0"]
    built: list[float] = []
    answered: list[float] = []
    rss: list[float] = []
    cold: list[float] = []
    wrong = WrongReplies()

    def measure(session: str, _trial: int) -> None:
        if session == "eager":
            result = clients.run("kestravo", "eager", options)
            built.append(result["construct_ns"] / 1e6)
            answered.append(result["all_answered_ns"] / 1e9)
            rss.append((result["rss_idle_kib"] - result["rss_baseline_kib"]) / args.devices)
        else:
            result = clients.run("kestravo", "cold", cold_options)
            cold.append(result["cold_ns"] / 1e9)
        wrong.add(result)

    interleaved(args, measure, clients=("eager", "lazy"))
    wrong.print()
    table.add(f"construction, {args.devices} eager devices", "ms", [], built)
    ratio = statistics.median(answered) / statistics.median(cold)
    table.add(f"{args.devices} eager devices all answered", "s", [], answered, digits=2,
              note=f"lazy cold fan-out in the same trials {statistics.median(cold):.2f} s: "
                   f"{ratio:.2f}x; goal: at most 1x")
    # Against the C loop's connections of the cold section in this run, when it ran first.
    table.add("RSS per warm eager device (session, keepalive, connection)", "KiB",
              getattr(args, "c_rss_per_connection", []), rss, note="goal: at most 1.10x")


def section_construct(args, clients: Clients, table: Table) -> None:
    options = ["--devices", str(args.config_devices), "--rounds", "5"]
    times: dict[str, list[float]] = {}

    def measure(client: str, _trial: int) -> None:
        result = clients.run(client, "construct", options)
        for name, samples in result["times_ns"].items():
            times.setdefault(name, []).append(statistics.median(samples) / 1e6)

    interleaved(args, measure, clients=("kestravo",))
    for name in ("mapping", "json", "toml"):
        table.add(f"construction, {args.config_devices} devices, {name}", "ms", [],
                  times[name], digits=2)
    table.add(f"ids() of {args.config_devices} devices", "ms", [], times["ids"], digits=3)


SECTION_RUNNERS = {"warm": section_warm, "fanout": section_fanout,
                   "syscalls": section_syscalls, "cold": section_cold,
                   "underload": section_underload, "eager": section_eager,
                   "construct": section_construct}
NEEDS_SERVER = {"warm", "fanout", "syscalls", "cold", "underload", "eager"}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=5, help="trials per client (5)")
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help=f"comma-separated sections (default: all of {','.join(SECTIONS)})")
    parser.add_argument("--bin-dir", default=os.path.join(REPO_ROOT, "build", "bench", "bench"),
                        help="where libssh2_loop and sis_responder are (build/bench/bench)")
    parser.add_argument("--warm-count", type=int, default=5000, help="timed warm queries (5000)")
    parser.add_argument("--warmup", type=int, default=200, help="untimed queries first (200)")
    parser.add_argument("--fanout-sizes", default="100,500",
                        type=lambda text: [int(s) for s in text.split(",")])
    parser.add_argument("--fanout-rounds", type=int, default=50, help="timed fan-outs (50)")
    parser.add_argument("--devices", type=int, default=1000,
                        help="devices of the cold and eager sessions (1000)")
    parser.add_argument("--cold-rounds", type=int, default=10,
                        help="timed warm fan-outs after the cold one (10)")
    parser.add_argument("--dialers", type=int, default=500, help="devices dialling (500)")
    parser.add_argument("--config-devices", type=int, default=10000,
                        help="devices of the construction benchmark (10000)")
    parser.add_argument("--syscall-count", type=int, default=2000,
                        help="warm queries counted for system calls (2000)")
    parser.add_argument("--syscall-tool", choices=("auto", "perf", "strace"), default="auto",
                        help="perf counts calls and context switches with little overhead; "
                             "strace also names the calls (auto: perf, else strace)")
    parser.add_argument("--ports", type=int, default=8, help="sshd listening ports (8)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds per client run")
    parser.add_argument("--json", metavar="PATH", help="also write the table here as JSON")
    parser.add_argument("--baseline-python", metavar="PYTHON",
                        help="an interpreter whose kestravo is an earlier build: the warm, "
                             "fanout and cold sections run it too, in the same trials")
    parser.add_argument("--cpus", metavar="LIST",
                        help="pin sshd and every client to these CPUs (taskset -c LIST)")
    parser.add_argument("--server-cpus", metavar="LIST",
                        help="pin sshd to these CPUs instead (with --cpus for the clients): on "
                             "two cores, server and client each on a core of their own, so "
                             "trials do not differ by where the scheduler put them")
    args = parser.parse_args()
    # A plain kill (or `timeout`) still stops sshd and removes the user: `finally` runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.c_loop = os.path.join(args.bin_dir, "libssh2_loop")
    responder = os.path.join(args.bin_dir, "sis_responder")

    sections = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections {sorted(unknown)}; choose from {SECTIONS}")
    server_sections = [name for name in sections if name in NEEDS_SERVER]
    reason = unavailable_reason() if server_sections else None
    if reason is None and server_sections:
        missing = [path for path in (args.c_loop, responder) if not os.access(path, os.X_OK)]
        if missing:
            reason = (f"needs {', '.join(missing)}: build them with `bash scripts/bench.sh` "
                      "or pass --bin-dir")
    if reason:
        print(f"openssh_bench: skipping {', '.join(server_sections)}: {reason}")
        sections = [name for name in sections if name not in NEEDS_SERVER]
        if not sections:
            return 0

    import kestravo

    print(f"kestravo module: {kestravo.__file__}")
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at start; "
          f"medians of {args.trials} trials, each client a fresh process, C first")
    print(f"algorithms: {', '.join(ALGORITHMS.values())}")
    if args.baseline_python:
        print(f"baseline: the kestravo of {args.baseline_python}")
    server_cpus = args.server_cpus or args.cpus
    if args.server_cpus:
        print(f"sshd pinned to CPUs {args.server_cpus}, every client to CPUs {args.cpus or 'any'}")
    elif args.cpus:
        print(f"sshd and every client pinned to CPUs {args.cpus}")
    table = Table()
    server = (BenchSshd(responder, args.ports, cpus=server_cpus) if set(sections) & NEEDS_SERVER
              else None)
    try:
        clients = Clients(args, server)
        for name in sections:
            print(f"== {name}", flush=True)
            try:
                SECTION_RUNNERS[name](args, clients, table)
            except (ClientError, subprocess.TimeoutExpired) as error:
                print(f"  {name} failed: {error}")
    finally:
        if server is not None:
            server.wait_idle()
            server.close()
    print()
    table.print()
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end. Time ratios: lower is better "
          "for kestravo; rate ratios: higher is better.")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(table.rows, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
