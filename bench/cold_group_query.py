"""One cold group query over thousands of simulated recorders, with the default limits.

    python3 bench/cold_group_query.py [--sizes 1000,2000,5000,10000] [--sim-processes 4]

The recorders run in separate simulator processes (this file with --serve), sharing the
machine with the client as the issue's setting does. For each size, in order, a fresh client
process builds a session of that many devices (taken from every simulator process alike) with
the default limits, and times:

- the cold query: `query("all", "unit_name")`, every member dialled at once;
- a warm query of the same group right after it.

Every member is judged: its value must be its own unit name (the device id); a failure is
counted by its message with the numbers taken out. A greeting line returned as a value is
counted apart. When the group raises, only the failed members' messages are known; the
members that answered are then judged by a warm query of each right after. The simulators
report how many greeting lines went out while an instruction already waited (the ones a client
could take for a reply). The client's CPU time of the cold query is reported per dial.

With --late-greeting FRACTION, that fraction of the recorders greets 0.6-0.9 s late.
It prints a table and, with --json, writes the results. It asserts nothing.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import random
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO_ROOT, "python_sdk", "src"))


def raise_fd_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- the simulator processes ---------------------------------------------------------------


def serve(devices: int, prefix: str, late_fraction: float, seed: int) -> int:
    raise_fd_limit()
    from kestravo_sim import Behavior, SimPool

    rng = random.Random(seed)
    behaviors = {f"{prefix}{i:05d}": Behavior() for i in range(devices)}
    pool = SimPool(behaviors)
    try:
        pool.start()
    except TimeoutError:
        # Thousands of servers take longer to open than the pool waits for on a loaded
        # machine; they go on opening meanwhile.
        while not all(device.port for device in pool.devices):
            time.sleep(0.5)
    if late_fraction > 0:
        # A loaded recorder greets late: this fraction of them, at every new shell.
        for device in pool.devices:
            device.behavior.greeting_delay = (
                rng.uniform(0.6, 0.9) if rng.random() < late_fraction else 0.0)
    print(json.dumps(pool.config_dict(group_id=None)), flush=True)
    for line in sys.stdin:
        if line.strip() == "counters":
            late = sum(len(d.counters.greetings_after_instructions) for d in pool.devices)
            shells = sum(d.counters.shells for d in pool.devices)
            print(json.dumps({"greetings_over_a_waiting_instruction": late, "shells": shells}),
                  flush=True)
        elif line.strip() == "drop":
            for device in pool.devices:
                pool.call(device.drop_connections())
                device.counters.reset()
            print("{}", flush=True)
    try:
        pool.stop()
    except TimeoutError:
        pass  # the process ends anyway
    return 0


# ---- the client process --------------------------------------------------------------------

_NUMBERS = [
    (re.compile(r"`[^`]*`"), "`…`"),
    (re.compile(r"\d+(\.\d+)?(s|ms|µs|ns)\b"), "<duration>"),
    (re.compile(r"\b\d+\b"), "<n>"),
]


def error_kind(text: str) -> str:
    for pattern, replacement in _NUMBERS:
        text = pattern.sub(replacement, text)
    return text[:200]


def member_errors(text: str, members: list[str]) -> dict[str, str]:
    """Each failed member's message, from the group's error "group `all`: `id`: message; ..."."""
    errors: dict[str, str] = {}
    known = set(members)
    for part in text.split("; `"):
        match = re.match(r"(?:group `[^`]*`: `)?([^`]+)`: (.*)", part, re.S)
        if match and match.group(1) in known:
            errors[match.group(1)] = match.group(2)
    return errors


def client(config_path: str) -> int:
    raise_fd_limit()
    import kestravo
    from kestravo_sim.server import DEFAULT_GREETING

    greeting_lines = {line.decode().rstrip("\r\n") for line in DEFAULT_GREETING}
    with open(config_path, encoding="utf-8") as source:
        config = json.load(source)
    members = [device["id"] for device in config["device"]]
    sis = kestravo.Sis.from_config(config)
    usage_before = resource.getrusage(resource.RUSAGE_SELF)
    started = time.monotonic()
    try:
        values = sis.query("all", "unit_name")
        errors: dict[str, str] = {}
    except RuntimeError as error:
        values = None
        errors = member_errors(str(error), members)
    cold_secs = time.monotonic() - started
    usage_after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (usage_after.ru_utime - usage_before.ru_utime) + (usage_after.ru_stime - usage_before.ru_stime)

    if values is None:
        # The group said only who failed: ask the others one by one (their connections are
        # warm), so every member is judged.
        values = {}
        answered = [member for member in members if member not in errors]
        lock = threading.Lock()

        def ask(chunk: list[str]) -> None:
            for member in chunk:
                try:
                    value = sis.query(member, "unit_name")
                except RuntimeError as error:
                    value = RuntimeError(str(error))
                with lock:
                    values[member] = value

        threads = [threading.Thread(target=ask, args=(answered[i::16],)) for i in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        warm_secs = None
    else:
        started = time.monotonic()
        try:
            sis.query("all", "unit_name")
        except RuntimeError:
            pass
        warm_secs = time.monotonic() - started

    right = sum(1 for member in members if values.get(member) == member)
    greetings = sum(1 for member in members if values.get(member) in greeting_lines)
    other_wrong = [f"{member}: {values.get(member)!r}" for member in members
                   if member not in errors and values.get(member) != member
                   and values.get(member) not in greeting_lines]
    kinds = collections.Counter(error_kind(text) for text in errors.values())
    with open("/proc/self/status", encoding="ascii") as status:
        rss_kib = int(next(line for line in status if line.startswith("VmRSS")).split()[1])
    sis.close()
    print(json.dumps({
        "devices": len(members), "cold_secs": cold_secs, "warm_secs": warm_secs,
        "right": right, "failed": len(errors), "greetings_as_values": greetings,
        "other_wrong": len(other_wrong), "other_wrong_samples": other_wrong[:5],
        "errors": dict(kinds.most_common()), "client_cpu_secs": cpu, "rss_kib": rss_kib,
    }), flush=True)
    return 0


# ---- the run -------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,2000,5000,10000",
                        type=lambda text: [int(s) for s in text.split(",")])
    parser.add_argument("--sim-processes", type=int, default=4)
    parser.add_argument("--late-greeting", type=float, default=0.0, metavar="FRACTION")
    parser.add_argument("--seed", type=int, default=21)
    parser.add_argument("--json", metavar="PATH")
    parser.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--prefix", default="rec-", help=argparse.SUPPRESS)
    parser.add_argument("--client", metavar="CONFIG", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve is not None:
        return serve(args.serve, args.prefix, args.late_greeting, args.seed)
    if args.client is not None:
        return client(args.client)

    import kestravo

    per_process = -(-max(args.sizes) // args.sim_processes)
    print(f"kestravo module: {kestravo.__file__}")
    print(f"starting {args.sim_processes} simulator processes of {per_process} devices; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    sims = [subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--serve", str(per_process),
         "--prefix", f"s{index}-", "--late-greeting", str(args.late_greeting),
         "--seed", str(args.seed + index)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for index in range(args.sim_processes)]
    results = []
    try:
        configs = [json.loads(sim.stdout.readline()) for sim in sims]
        for size in args.sizes:
            # Members taken from every simulator process alike.
            devices = [configs[i % len(configs)]["device"][i // len(configs)] for i in range(size)]
            config = {"defaults": configs[0]["defaults"], "device": devices,
                      "group": [{"id": "all", "devices": [d["id"] for d in devices]}]}
            with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as handle:
                json.dump(config, handle)
            load = os.getloadavg()[0]
            run = subprocess.run([sys.executable, os.path.abspath(__file__), "--client", handle.name],
                                 capture_output=True, text=True, timeout=1800)
            os.unlink(handle.name)
            lines = run.stdout.strip().splitlines()
            result = json.loads(lines[-1]) if lines else {"error": run.stderr[-2000:]}
            counters = []
            for sim in sims:
                sim.stdin.write("counters\n")
                sim.stdin.flush()
                counters.append(json.loads(sim.stdout.readline()))
                sim.stdin.write("drop\n")
                sim.stdin.flush()
                sim.stdout.readline()
            result["greetings_over_a_waiting_instruction"] = sum(
                c["greetings_over_a_waiting_instruction"] for c in counters)
            result["shells"] = sum(c["shells"] for c in counters)
            result["load_average_at_start"] = load
            results.append(result)
            print(json.dumps(result), flush=True)
            time.sleep(5)  # let the simulators settle after dropping every connection
    finally:
        for sim in sims:
            if sim.stdin:
                sim.stdin.close()
        for sim in sims:
            sim.wait(60)

    print()
    header = (f"{'devices':>8} {'cold s':>8} {'warm s':>7} {'right':>7} {'failed':>7} "
              f"{'greeting':>8} {'wrong':>6} {'late':>6} {'cpu ms/dial':>11}  errors")
    print(header)
    print("-" * len(header))
    for r in results:
        if "error" in r:
            print(f"{'?':>8} client failed: {r['error'][-300:]}")
            continue
        warm = f"{r['warm_secs']:.2f}" if r.get("warm_secs") is not None else "-"
        print(f"{r['devices']:>8} {r['cold_secs']:>8.2f} {warm:>7} {r['right']:>7} "
              f"{r['failed']:>7} {r['greetings_as_values']:>8} {r['other_wrong']:>6} "
              f"{r['greetings_over_a_waiting_instruction']:>6} "
              f"{r['client_cpu_secs'] / r['devices'] * 1e3:>11.2f}  {r['errors']}")
    print("late: greeting lines that went out while an instruction already waited")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
