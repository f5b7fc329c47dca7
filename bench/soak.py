"""A long run of kestravo against many simulated recorders with faults injected.

    python3 bench/soak.py --minutes 10 [--devices 60] [--threads 8] [--rebuild-secs 45]

The recorders run in a separate process (this file with --serve), which also injects the
faults: dropped TCP connections, silences longer than the exchange limit, channels closed
instead of answers, and late greetings. Every recorder answers with values of its own (its
unit name is its id, its firmware names it too), so a reply that belongs to another
instruction or device is caught. Sessions are rebuilt while calls are in flight.

A late greeting is one the recorder sends after the connect's quiet period, whole or only its
clock line, while the client's first instruction may already wait; the recorders report when
a greeting piece went out over a waiting instruction. Callers make bursts of calls on one
device too, back to back, which is when a greeting taken for a reply would leave every later
reply one behind. Values that are a greeting line are counted apart ("greetings returned as
values"), and so are values that are an answer the same device owed to an earlier
instruction shortly after such a greeting ("replies one behind"); both are faults, like every
other value that is not the expected one.

The report lists calls, wrong values, errors by text, hangs (calls far past their limits),
and descriptors, threads and resident memory at start, after warm-up, at the end and after
the last session closed. The exit status is 1 when any value was wrong (a greeting or a reply
one behind included), any call hung, the resources did not come back or the resident memory
drifted by 2% or more after warm-up.
"""

from __future__ import annotations

import argparse
import collections
import gc
import json
import os
import random
import re
import statistics
import subprocess
import sys
import threading
import time

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, REPO_ROOT)

CONNECT_SECS = 3
EXCHANGE_SECS = 2


def firmware_of(device_id: str) -> str:
    return "fw-" + device_id


# ---- the simulator process ------------------------------------------------------------------


def serve(devices: int, seed: int, fault_every: float) -> int:
    from kestravo_sim import Behavior, SimPool
    from kestravo_sim.protocol import Recorder

    behaviors = {
        f"rec-{i:03d}": Behavior(recorder=Recorder(firmware=firmware_of(f"rec-{i:03d}")))
        for i in range(devices)
    }
    pool = SimPool(behaviors).start()
    print(json.dumps(pool.config_dict(group_id=None)), flush=True)
    stop = threading.Event()
    faults = collections.Counter()

    def inject() -> None:
        rng = random.Random(seed)
        restore: list[tuple[float, object, str, object]] = []
        while not stop.wait(fault_every):
            now = time.monotonic()
            for entry in [r for r in restore if r[0] <= now]:
                _, behavior, field, value = entry
                setattr(behavior, field, value)
                restore.remove(entry)
            device = rng.choice(pool.devices)
            behavior = device.behavior
            kind = rng.choice(["drop", "silence", "close", "late_greeting", "slow"])
            faults[kind] += 1
            if kind == "drop":
                pool.call(device.drop_connections())
            elif kind == "silence":
                behavior.silent = True
                restore.append((now + rng.uniform(0.5, 2 * EXCHANGE_SECS), behavior, "silent", False))
            elif kind == "close":
                behavior.close_on = ("*",)  # every instruction closes the channel
                restore.append((now + rng.uniform(0.1, 1.0), behavior, "close_on", ()))
            elif kind == "late_greeting":
                # The next shells greet late: whole, 0.6-0.9 s after the shell starts, or
                # only the clock line 0.7 s after the copyright line.
                if rng.random() < 0.5:
                    field, late = "greeting_delay", rng.uniform(0.6, 0.9)
                else:
                    field, late = "greeting_gap", 0.7
                setattr(behavior, field, late)
                pool.call(device.drop_connections())
                restore.append((now + rng.uniform(1, 5), behavior, field, 0.0))
            else:
                behavior.reply_delay = 0.3
                restore.append((now + rng.uniform(1, 5), behavior, "reply_delay", 0.0))

    injector = threading.Thread(target=inject, daemon=True)
    injector.start()
    try:
        for _ in sys.stdin:
            pass
    finally:
        stop.set()
        injector.join(5)
        overlaps = {device.id: device.counters.greetings_after_instructions
                    for device in pool.devices if device.counters.greetings_after_instructions}
        print(json.dumps({"faults": dict(faults), "greetings_after_instructions": overlaps}),
              flush=True)
        pool.stop()
    return 0


# ---- measurements -------------------------------------------------------------------------


def resources() -> dict[str, int]:
    with open("/proc/self/status", encoding="ascii") as status:
        fields = dict(line.split(":", 1) for line in status)
    return {
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": len(os.listdir("/proc/self/task")),
        "rss_kib": int(fields["VmRSS"].split()[0]),
    }


# Ids, uuids, durations and counts vary between otherwise identical errors.
_VARYING = [
    (re.compile(r"rec-\d{3}"), "<device>"),
    (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>"),
    (re.compile(r"\d+(\.\d+)?(s|ms|µs|ns)\b"), "<duration>"),
    (re.compile(r"\b\d+\b"), "<n>"),
]


def error_text(error: BaseException) -> str:
    text = f"{type(error).__name__}: {error}"
    for pattern, replacement in _VARYING:
        text = pattern.sub(replacement, text)
    return text[:300]


# How long after a late greeting went out over a waiting instruction the replies on that
# device may still be one behind: as long as calls follow each other with no gap in which the
# reply still owed could arrive and be discarded before the next instruction is sent.
SHIFT_WINDOW_SECS = 10.0


class Wrong:
    """A value that was not the expected one, with what is needed to explain it afterwards."""

    def __init__(self, what: str, got, expected, differing: list[tuple[str, object]],
                 started: float, ended: float) -> None:
        self.text = f"{what}: got {got!r}, expected {expected!r}"
        self.differing = differing
        self.started = started
        self.ended = ended

    def follows_late_greeting(self, overlaps: dict[str, list[float]], greeting_lines: set[str]) -> bool:
        """Whether every wrong value is an answer the same device owes to an earlier
        instruction (or a greeting line), on a device whose greeting went out over a waiting
        instruction shortly before: the first reply of that connection was taken from the
        greeting, and the replies behind it stayed one late while calls came back to back."""
        for device, value in self.differing:
            owed = (value in greeting_lines or value in (device, firmware_of(device))
                    or (isinstance(value, str) and value.startswith(f"{device} #")))
            near = any(self.started - SHIFT_WINDOW_SECS <= t <= self.ended
                       for t in overlaps.get(device, ()))
            if not (owed and near):
                return False
        return True


class Tally:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.calls = 0
        self.values = 0
        self.wrong: list[Wrong] = []
        self.greeting_replies = 0
        self.errors: collections.Counter[str] = collections.Counter()
        self.hangs: list[str] = []
        self.slowest = 0.0

    def record(self, what: str, seconds: float, hang_after: float) -> None:
        with self.lock:
            self.calls += 1
            self.slowest = max(self.slowest, seconds)
            if seconds > hang_after:
                self.hangs.append(f"{what} took {seconds:.1f}s")


# ---- the calling side -----------------------------------------------------------------------


class Soak:
    def __init__(self, config: dict, args: argparse.Namespace) -> None:
        import kestravo
        from kestravo_sim.server import DEFAULT_GREETING

        self.kestravo = kestravo
        self.greeting_lines = {line.decode().rstrip("\r\n") for line in DEFAULT_GREETING}
        self.args = args
        self.config = config
        self.ids = [device["id"] for device in config["device"]]
        rng = random.Random(args.seed)
        groups = []
        for index in range(max(1, len(self.ids) // 6)):
            groups.append({"id": f"group-{index}", "devices": rng.sample(self.ids, 4)})
        config["group"] = groups
        for device in config["device"][: len(self.ids) // 5]:
            device["eager"] = True
        config["defaults"].update({
            "connect_secs": CONNECT_SECS, "exchange_secs": EXCHANGE_SECS,
            "cold_backoff_secs": 1, "sis_keepalive_secs": 5, "eager_retry_secs": 2,
        })
        self.groups = {group["id"]: group["devices"] for group in groups}
        self.session = kestravo.Sis.from_config(config)
        self.session_lock = threading.Lock()
        self.tally = Tally()
        self.stop = threading.Event()
        self.rebuilds = 0
        self.closes_refused = 0
        # A device call may wait for the calls queued before it on the same device, each up
        # to connect + exchange twice (the retry); far past that is a hang.
        self.hang_after = 4 * (CONNECT_SECS + EXCHANGE_SECS) + 10

    def current(self):
        with self.session_lock:
            return self.session

    def check(self, what: str, device: str | None, got, expected, started: float) -> None:
        ended = time.monotonic()
        with self.tally.lock:
            self.tally.values += 1
            if got == expected:
                return
            if isinstance(got, dict) and isinstance(expected, dict) and set(got) == set(expected):
                differing = [(key, got[key]) for key in expected if got[key] != expected[key]]
            elif isinstance(got, dict) or isinstance(expected, dict) or device is None:
                differing = []
            else:
                differing = [(device, got)]
            if differing and all(value in self.greeting_lines for _, value in differing):
                # A greeting that came after the connection's quiet period, taken for a reply.
                self.tally.greeting_replies += len(differing)
                return
            self.tally.wrong.append(Wrong(what, got, expected, differing, started, ended))

    def burst(self, rng: random.Random, serial: int) -> None:
        """Calls on one device back to back, of different reply grammars."""
        session = self.current()
        device = rng.choice(self.ids)
        calls = [("unit_name", device), ("firmware", firmware_of(device)),
                 ("title", f"{device} #{serial}"), ("unit_name", device)]
        for name, expect in calls:
            what = f"burst {device} {name}"
            started = time.monotonic()
            try:
                if name == "title":
                    got = session.register(device, "title", expect)
                else:
                    got = session.query(device, name)
            except RuntimeError as error:
                if str(error) not in ("Sis session is closed", "Already mutably borrowed"):
                    with self.tally.lock:
                        self.tally.errors[error_text(error)] += 1
                return
            finally:
                self.tally.record(what, time.monotonic() - started, self.hang_after)
            self.check(what, device, got, expect, started)

    def one_call(self, rng: random.Random, serial: int) -> None:
        session = self.current()
        choice = rng.random()
        if choice >= 0.9:
            self.burst(rng, serial)
            return
        choice /= 0.9
        device: str | None = None
        if choice < 0.35:
            device = rng.choice(self.ids)
            what, call, expect = f"query {device} unit_name", lambda: session.query(device, "unit_name"), device
        elif choice < 0.6:
            device = rng.choice(self.ids)
            what, call, expect = f"query {device} firmware", lambda: session.query(device, "firmware"), firmware_of(device)
        elif choice < 0.8:
            device = rng.choice(self.ids)
            title = f"{device} #{serial}"
            what, call, expect = f"register {device} title", lambda: session.register(device, "title", title), title
        else:
            group = rng.choice(list(self.groups))
            members = self.groups[group]
            what, call = f"query {group} unit_name", lambda: session.query(group, "unit_name")
            expect = {member: member for member in members}
        started = time.monotonic()
        try:
            got = call()
        except RuntimeError as error:
            text = str(error)
            if text == "Sis session is closed" or text == "Already mutably borrowed":
                return  # the session was being rebuilt: not a device failure
            with self.tally.lock:
                self.tally.errors[error_text(error)] += 1
        except BaseException as error:  # noqa: BLE001 - every failure is counted
            with self.tally.lock:
                self.tally.errors[error_text(error)] += 1
        else:
            self.check(what, device, got, expect, started)
        finally:
            self.tally.record(what, time.monotonic() - started, self.hang_after)

    def caller(self, index: int) -> None:
        rng = random.Random(self.args.seed * 1000 + index)
        serial = 0
        while not self.stop.is_set():
            serial += 1
            self.one_call(rng, serial)

    def rebuilder(self) -> None:
        while not self.stop.wait(self.args.rebuild_secs):
            fresh = self.kestravo.Sis.from_config(self.config)
            with self.session_lock:
                old, self.session = self.session, fresh
            self.rebuilds += 1
            # Calls still running on the old session refuse `close`; the last of them drops it.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    old.close()
                    break
                except RuntimeError:
                    self.closes_refused += 1
                    time.sleep(0.05)
            del old


def run(args: argparse.Namespace) -> int:
    sim = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--serve", "--devices", str(args.devices),
         "--seed", str(args.seed), "--fault-every", str(args.fault_every)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    config = json.loads(sim.stdout.readline())
    import kestravo  # noqa: F401 - loaded before the baseline is taken

    start = resources()
    soak = Soak(config, args)
    threads = [threading.Thread(target=soak.caller, args=(i,)) for i in range(args.threads)]
    threads.append(threading.Thread(target=soak.rebuilder))
    began = time.monotonic()
    for thread in threads:
        thread.start()
    duration = args.minutes * 60
    warm_at = began + min(120.0, duration / 4)
    warm = None
    samples = []
    while time.monotonic() < began + duration:
        time.sleep(min(10.0, max(0.0, began + duration - time.monotonic())))
        snapshot = resources()
        samples.append({"t": round(time.monotonic() - began), **snapshot})
        if warm is None and time.monotonic() >= warm_at:
            warm = snapshot
    end = resources()
    soak.stop.set()
    for thread in threads:
        thread.join(120)
    hung_threads = sum(thread.is_alive() for thread in threads)
    soak.current().close()
    soak.session = None
    gc.collect()
    time.sleep(1)
    closed = resources()
    sim.stdin.close()
    served = json.loads(sim.stdout.readline() or "{}")
    sim.wait(30)
    faults = served.get("faults", {})
    overlaps = served.get("greetings_after_instructions", {})

    tally = soak.tally
    after_greeting = [w for w in tally.wrong if w.follows_late_greeting(overlaps, soak.greeting_lines)]
    wrong = [w for w in tally.wrong if w not in after_greeting]
    warm = warm or start
    point_drift = (end["rss_kib"] - warm["rss_kib"]) / warm["rss_kib"] * 100
    # Single samples swing by a few percent with the moment they hit: a session rebuilt, a
    # burst of dials, the heap trimmed after it. The drift is judged on the median of the
    # first minute after warm-up against the median of the last minute.
    warm_t = next((sample["t"] for sample in samples if sample["t"] >= warm_at - began), 0)
    after_warm = [sample["rss_kib"] for sample in samples if warm_t <= sample["t"] < warm_t + 60]
    last_minute = [sample["rss_kib"] for sample in samples if sample["t"] > samples[-1]["t"] - 60]
    drift = ((statistics.median(last_minute) - statistics.median(after_warm))
             / statistics.median(after_warm) * 100) if after_warm and last_minute else point_drift
    report = {
        "minutes": args.minutes, "devices": args.devices, "threads": args.threads,
        "calls": tally.calls, "values_checked": tally.values, "wrong_values": len(wrong),
        "wrong_samples": [w.text for w in wrong[:20]],
        "greetings_returned_as_values": tally.greeting_replies,
        "greetings_sent_over_a_waiting_instruction": sum(len(t) for t in overlaps.values()),
        "replies_one_behind_after_such_a_greeting": len(after_greeting),
        "one_behind_samples": [w.text for w in after_greeting[:20]],
        "hangs": len(tally.hangs), "hang_samples": tally.hangs[:20],
        "slowest_call_secs": round(tally.slowest, 2), "threads_not_finished": hung_threads,
        "rebuilds": soak.rebuilds, "closes_refused_while_calls_ran": soak.closes_refused,
        "faults_injected": faults, "errors": dict(tally.errors.most_common()),
        "resources": {"start": start, "warm": warm, "end": end, "after_close": closed},
        "rss_drift_after_warm_percent": round(drift, 2),
        "rss_drift_warm_sample_to_end_sample_percent": round(point_drift, 2), "samples": samples,
    }
    print(json.dumps(report, indent=2))
    back = closed["fds"] <= start["fds"] and closed["threads"] <= start["threads"]
    failed = (wrong or after_greeting or tally.greeting_replies or tally.hangs or hung_threads
              or not back or drift >= 2)
    print(f"soak: {tally.calls} calls, {tally.values} values checked, {len(wrong)} wrong, "
          f"{tally.greeting_replies} greetings returned as values, "
          f"{len(after_greeting)} replies one behind after a late greeting, "
          f"{len(tally.hangs)} hangs, {sum(tally.errors.values())} errors, "
          f"RSS drift after warm-up {drift:+.2f}%, fds {start['fds']}->{closed['fds']}, "
          f"threads {start['threads']}->{closed['threads']}: {'FAIL' if failed else 'ok'}",
          file=sys.stderr)
    return 1 if failed else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--devices", type=int, default=60)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rebuild-secs", type=float, default=45)
    parser.add_argument("--fault-every", type=float, default=0.5, help="seconds between faults")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args.devices, args.seed, args.fault_every)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
