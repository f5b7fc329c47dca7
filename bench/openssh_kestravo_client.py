#!/usr/bin/env python3
"""kestravo's side of the OpenSSH benchmark: one mode per process, one JSON line out.

The modes match bench/c_loop/libssh2_loop.c, measured the same way, through `Sis`:

    warm        sis.query(device, "firmware") on one warm device, --count times, each timed
    fanout      groups of the first `size` of --devices devices, for every size in --sizes:
                --rounds timed sis.query(group, "firmware"), once every device has dialled
                (untimed, a few at a time)
    cold        a --devices-device session: one cold group query (every device dials), then
                --rounds warm ones; RSS at construction, after the dial and idle after
    underload   a warm device queried in a loop while a group of --devices others dials
    eager       --devices eager devices: construction time, then the time until a group
                query over all of them has answered (the keepalive dials them meanwhile)
    construct   --devices-device configuration from a mapping, JSON and TOML; `ids()` time

Replies are checked outside the timed region. A reply that is not the firmware text is
counted (and the first one kept) rather than ending the run: a wrong value is a finding.
The password comes from the environment (BENCH_SSH_PASSWORD).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import sys
import tempfile
import threading
import time
from typing import Any

FIRMWARE = "1.12"
DIAL_BATCH = 20  # devices dialled at once before a fan-out run


def rss_kib() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * (os.sysconf("SC_PAGESIZE") // 1024)


def usage() -> tuple[int, int]:
    """CPU nanoseconds and context switches of every thread of this process."""
    now = resource.getrusage(resource.RUSAGE_SELF)
    return (int((now.ru_utime + now.ru_stime) * 1e9), now.ru_nvcsw + now.ru_nivcsw)


def raise_open_file_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def device_ids(count: int, first: int = 0) -> list[str]:
    return [f"rec-{i}" for i in range(first, first + count)]


def config(args: argparse.Namespace, ids: list[str], groups: dict[str, list[str]],
           eager: bool = False) -> dict[str, Any]:
    """Devices spread over the server's ports in turn, as the C client spreads them."""
    ports = args.ports
    return {
        "defaults": {"username": args.user, "password": os.environ["BENCH_SSH_PASSWORD"],
                     "connect_secs": args.connect_secs, "exchange_secs": 30,
                     "cold_backoff_secs": 0, **({"eager": True} if eager else {})},
        "devices": [{"id": device_id, "host": "127.0.0.1", "port": ports[i % len(ports)]}
                    for i, device_id in enumerate(ids)],
        "groups": [{"id": name, "devices": members} for name, members in groups.items()],
    }


class Checker:
    """Counts replies that are not the firmware text; keeps the first for the report."""

    def __init__(self) -> None:
        self.wrong = 0
        self.first_wrong: str | None = None

    def one(self, reply: Any) -> None:
        if reply != FIRMWARE:
            self.wrong += 1
            if self.first_wrong is None:
                self.first_wrong = repr(reply)

    def group(self, replies: dict[str, Any], members: list[str]) -> None:
        if list(replies) != members:
            self.wrong += len(members)
            self.first_wrong = self.first_wrong or f"members {list(replies)[:3]}..."
            return
        for reply in replies.values():
            self.one(reply)

    def fields(self) -> dict[str, Any]:
        return {"wrong_replies": self.wrong, "first_wrong": self.first_wrong}


def group_query(sis: Any, group: str) -> dict[str, Any] | str:
    """A group query's replies, or the failure's text (a GroupError names every member)."""
    try:
        return sis.query(group, "firmware")
    except RuntimeError as error:
        return str(error)


def checked_group(checker: Checker, replies: dict[str, Any] | str, members: list[str]) -> None:
    if isinstance(replies, str):
        raise SystemExit(json.dumps({"error": replies[:2000]}))
    checker.group(replies, members)


def wait_for_go(args: argparse.Namespace) -> None:
    if args.wait_go:
        print(json.dumps({"ready": os.getpid()}), flush=True)
        sys.stdin.readline()


def run_warm(args: argparse.Namespace, kestravo: Any) -> dict[str, Any]:
    checker = Checker()
    with kestravo.Sis.from_config(config(args, ["rec-0"], {})) as sis:
        for _ in range(args.warmup):
            checker.one(sis.query("rec-0", "firmware"))
        latencies = [0] * args.count
        replies: list[Any] = [None] * args.count
        query = sis.query
        clock = time.perf_counter_ns
        wait_for_go(args)
        cpu_before, switches_before = usage()
        for i in range(args.count):
            start = clock()
            replies[i] = query("rec-0", "firmware")
            latencies[i] = clock() - start
        cpu_after, switches_after = usage()
        for reply in replies:
            checker.one(reply)
        result = {"cpu_ns": cpu_after - cpu_before, "switches": switches_after - switches_before,
                  "latencies_ns": latencies, **checker.fields()}
        if args.wait_go:
            # A counter attached for the loop stops before the session closes and the
            # interpreter ends: they are not the query's cost.
            print(json.dumps(result), flush=True)
            sys.stdin.readline()
    return result


def timed_rounds(sis: Any, group: str, members: list[str], args: argparse.Namespace,
                 checker: Checker) -> list[int]:
    for _ in range(args.warmup):
        checked_group(checker, group_query(sis, group), members)
    rounds = []
    for _ in range(args.rounds):
        start = time.perf_counter_ns()
        replies = group_query(sis, group)
        rounds.append(time.perf_counter_ns() - start)
        checked_group(checker, replies, members)
    return rounds


def run_fanout(args: argparse.Namespace, kestravo: Any) -> dict[str, Any]:
    ids = device_ids(args.devices)
    groups = {f"first-{size}": ids[:size] for size in args.sizes}
    groups.update({f"dial-{first}": ids[first:first + DIAL_BATCH]
                   for first in range(0, len(ids), DIAL_BATCH)})
    checker = Checker()
    with kestravo.Sis.from_config(config(args, ids, groups)) as sis:
        # Untimed, a few at a time: a dial under the load of hundreds of others is what
        # `cold` measures, and one at a time would wait out every greeting in turn.
        for first in range(0, len(ids), DIAL_BATCH):
            checked_group(checker, group_query(sis, f"dial-{first}"),
                          ids[first:first + DIAL_BATCH])
        rounds = {str(size): timed_rounds(sis, f"first-{size}", ids[:size], args, checker)
                  for size in args.sizes}
    return {"rounds_ns": rounds, **checker.fields()}


def settled_rss() -> int:
    gc.collect()
    time.sleep(0.2)  # the runtime's threads finish what the last call left them
    return rss_kib()


def run_cold(args: argparse.Namespace, kestravo: Any) -> dict[str, Any]:
    ids = device_ids(args.devices)
    checker = Checker()
    with kestravo.Sis.from_config(config(args, ids, {"all": ids})) as sis:
        baseline = settled_rss()
        start = time.perf_counter_ns()
        replies = group_query(sis, "all")
        cold_ns = time.perf_counter_ns() - start
        checked_group(checker, replies, ids)
        cold_wrong = checker.fields()
        after_cold = settled_rss()
        rounds = timed_rounds(sis, "all", ids, args, checker)
        idle = settled_rss()
    return {"cold_ns": cold_ns, "rss_baseline_kib": baseline, "rss_after_cold_kib": after_cold,
            "rss_idle_kib": idle, "rounds_ns": rounds,
            "cold_wrong_replies": cold_wrong["wrong_replies"], **checker.fields()}


def run_underload(args: argparse.Namespace, kestravo: Any) -> dict[str, Any]:
    dialers = device_ids(args.devices, first=1)
    checker = Checker()
    with kestravo.Sis.from_config(config(args, ["rec-0"] + dialers, {"dialers": dialers})) as sis:
        for _ in range(args.warmup):
            checker.one(sis.query("rec-0", "firmware"))
        outcome: dict[str, Any] = {}

        def dial_all() -> None:
            outcome["replies"] = group_query(sis, "dialers")
            outcome["done_ns"] = time.perf_counter_ns()

        latencies = []
        thread = threading.Thread(target=dial_all)
        start = time.perf_counter_ns()
        thread.start()
        while thread.is_alive():
            begin = time.perf_counter_ns()
            reply = sis.query("rec-0", "firmware")
            latencies.append(time.perf_counter_ns() - begin)
            checker.one(reply)
        thread.join()
        checked_group(checker, outcome["replies"], dialers)
    return {"dial_ns": outcome["done_ns"] - start, "latencies_ns": latencies, **checker.fields()}


def run_eager(args: argparse.Namespace, kestravo: Any) -> dict[str, Any]:
    ids = device_ids(args.devices)
    checker = Checker()
    # Before the session: an eager device's whole cost (device, keepalive task, connection)
    # counts against it.
    baseline = settled_rss()
    start = time.perf_counter_ns()
    sis = kestravo.Sis.from_config(config(args, ids, {"all": ids}, eager=True))
    built_ns = time.perf_counter_ns() - start
    try:
        replies = group_query(sis, "all")
        answered_ns = time.perf_counter_ns() - start
        checked_group(checker, replies, ids)
        for _ in range(3):  # warm, as the lazy section's RSS is taken after warm fan-outs
            checked_group(checker, group_query(sis, "all"), ids)
        idle = settled_rss()
    finally:
        sis.close()
    return {"construct_ns": built_ns, "all_answered_ns": answered_ns,
            "rss_baseline_kib": baseline, "rss_idle_kib": idle, **checker.fields()}


def toml_text(mapping: dict[str, Any]) -> str:
    lines = ["[defaults]"]
    lines += [f"{key} = {json.dumps(value)}" for key, value in mapping["defaults"].items()]
    for device in mapping["devices"]:
        lines += ["", "[[device]]"]
        lines += [f"{key} = {json.dumps(value)}" for key, value in device.items()]
    for group in mapping["groups"]:
        lines += ["", "[[group]]", f"id = {json.dumps(group['id'])}",
                  f"devices = {json.dumps(group['devices'])}"]
    return "\n".join(lines) + "\n"


def run_construct(args: argparse.Namespace, kestravo: Any) -> dict[str, Any]:
    """Nothing dials: devices are lazy and nothing is queried, so no server is needed."""
    ids = device_ids(args.devices)
    mapping = {
        "defaults": {"username": "admin", "password": "extron"},
        "devices": [{"id": device_id, "host": "127.0.0.1", "port": 22023} for device_id in ids],
        "groups": [{"id": "all", "devices": ids}],
    }
    times: dict[str, list[int]] = {"mapping": [], "json": [], "toml": [], "ids": []}
    with tempfile.TemporaryDirectory(prefix="kestravo-bench-config-") as directory:
        json_path = os.path.join(directory, "devices.json")
        toml_path = os.path.join(directory, "devices.toml")
        with open(json_path, "w", encoding="utf-8") as out:
            json.dump(mapping, out)
        with open(toml_path, "w", encoding="utf-8") as out:
            out.write(toml_text(mapping))
        builders = {"mapping": lambda: kestravo.Sis.from_config(mapping),
                    "json": lambda: kestravo.Sis.from_file(json_path),
                    "toml": lambda: kestravo.Sis.from_file(toml_path)}
        for _ in range(args.rounds):
            for name, build in builders.items():
                start = time.perf_counter_ns()
                sis = build()
                times[name].append(time.perf_counter_ns() - start)
                if name == "mapping":
                    for _ in range(5):
                        start = time.perf_counter_ns()
                        listed = sis.ids()
                        times["ids"].append(time.perf_counter_ns() - start)
                    if listed != ids:
                        raise SystemExit(json.dumps({"error": "ids() does not list the devices"}))
                sis.close()
    return {"times_ns": times}


MODES = {"warm": run_warm, "fanout": run_fanout, "cold": run_cold, "underload": run_underload,
         "eager": run_eager, "construct": run_construct}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=sorted(MODES))
    parser.add_argument("--ports", type=lambda text: [int(p) for p in text.split(",")],
                        default=[22023])
    parser.add_argument("--user", default="admin")
    parser.add_argument("--devices", type=int, default=1)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--sizes", type=lambda text: [int(s) for s in text.split(",")],
                        default=[100])
    parser.add_argument("--connect-secs", type=int, default=120)
    parser.add_argument("--wait-go", action="store_true")
    args = parser.parse_args()
    raise_open_file_limit()
    import kestravo

    result = MODES[args.mode](args, kestravo)
    if not args.wait_go:
        print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
