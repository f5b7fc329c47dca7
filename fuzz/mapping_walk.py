"""Random nested Python objects through Sis.from_config, for a number of seconds.

    python3 fuzz/mapping_walk.py [--seconds 60] [--seed N]

Each object is shaped like a configuration often enough to get deep into the schema, and
holds the awkward things Python allows: huge and negative ints, NaN, lone surrogates, NULs,
bytes, sets, tuples, dataclasses, custom mappings, objects that raise while they are read,
self-references and deep nesting. Every call must either build a session or raise ValueError
whose message is valid text and never shows a password; anything else (another exception
type, a crash) stops the run with the object that caused it.
"""

from __future__ import annotations

import argparse
import collections.abc
import logging
import dataclasses
import math
import random
import sys
import time

import kestravo

SECRET = "S3cr3t-702544963160"
KEYS = ["defaults", "device", "devices", "group", "groups", "id", "host", "port", "username",
        "password", "connect_secs", "exchange_secs", "eager", "sis_keepalive_secs",
        "eager_retry_secs", "cold_backoff_secs", "disabled_fields", "auto_disable_after",
        "self_heal_secs", "known_hosts", "barrier", "barrier_timeout_secs", "fail_batch",
        "dispatch_ready"]


class Table(collections.abc.Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Raising:
    """Fails whichever way it is looked at."""

    def __bool__(self):
        raise RuntimeError("no truth here")

    def __iter__(self):
        raise RuntimeError("not iterable after all")

    def __index__(self):
        raise RuntimeError("no index")


class RaisingTable(collections.abc.Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise LookupError("cannot list")

    def __len__(self):
        return 2


class BigInt(int):
    def __str__(self):
        return "not the number"


@dataclasses.dataclass
class Device:
    id: object = "d"
    host: object = "127.0.0.1"
    username: object = "u"
    password: object = SECRET


def scalar(rng: random.Random):
    return rng.choice([
        lambda: rng.randint(-2**70, 2**70),
        lambda: rng.choice([0, 1, 22023, 65535, 65536, 2**32, 2**64 - 1, 2**64, -1]),
        lambda: rng.choice([0.5, -0.0, math.nan, math.inf, 1e300, 2.0]),
        lambda: rng.choice([True, False, None]),
        lambda: rng.choice(["", "a", "ä", "\x00", "\udcff", "\ud800x", "sim-1", "fail_batch",
                            "Fail_Batch", "firmware", "ssh-port", "start", "x" * 300]),
        lambda: b"bytes",
        lambda: BigInt(rng.randint(0, 2**80)),
        lambda: Raising(),
        lambda: object(),
        lambda: str,
    ])()


def hashable(obj) -> bool:
    try:
        hash(obj)
    except Exception:  # noqa: BLE001 - unhashable, or a hash that raises
        return False
    return True


def value(rng: random.Random, depth: int):
    if depth > 5 or rng.random() < 0.4:
        return scalar(rng)
    kind = rng.randrange(8)
    items = [value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 0:
        return items
    if kind == 1:
        return tuple(items)
    if kind == 2:
        return frozenset(x for x in items if hashable(x))
    if kind == 3:
        return Table(table(rng, depth + 1))
    if kind == 4:
        return Device(*(value(rng, depth + 1) for _ in range(rng.randrange(5))))
    if kind == 5:
        return RaisingTable()
    if kind == 6:
        nested = []
        nested.append(nested)
        return nested
    return table(rng, depth + 1)


def table(rng: random.Random, depth: int) -> dict:
    out = {}
    for _ in range(rng.randrange(6)):
        key = rng.choice(KEYS) if rng.random() < 0.85 else scalar(rng)
        if not hashable(key):
            continue
        out[key] = value(rng, depth)
    return out


def config(rng: random.Random):
    """Mostly a configuration with a few things wrong; sometimes anything at all."""
    if rng.random() < 0.1:
        return value(rng, 0)
    device = {"id": f"d{rng.randrange(3)}", "host": "127.0.0.1", "username": "u", "password": SECRET}
    for key in rng.sample(KEYS[5:], rng.randrange(3)):
        device[key] = value(rng, 3)
    if rng.random() < 0.3:
        device["password"] = rng.choice([int(SECRET[-12:]), [SECRET], {SECRET: 1}, SECRET.encode(),
                                         float(SECRET[-12:]), (SECRET,), Table({SECRET: SECRET})])
    out = {"device": [device] if rng.random() < 0.8 else value(rng, 2)}
    if rng.random() < 0.5:
        out["defaults"] = table(rng, 2) if rng.random() < 0.5 else {"password": value(rng, 3)}
    if rng.random() < 0.5:
        out["group"] = [{"id": "g", "devices": value(rng, 3) if rng.random() < 0.5 else ["d0"],
                         "barrier": value(rng, 4)}]
    for key in rng.sample(KEYS[:5], rng.randrange(2)):
        out[key] = value(rng, 1)
    return out


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    rng = random.Random(args.seed)
    # Built sessions dial their eager devices (on loopback) in the background; not news here.
    logging.getLogger("kestravo_core").setLevel(logging.CRITICAL)
    end = time.monotonic() + args.seconds
    runs = built = refused = 0
    while time.monotonic() < end:
        obj = config(rng)
        runs += 1
        try:
            session = kestravo.Sis.from_config(obj)
        except ValueError as error:
            refused += 1
            message = str(error)
            message.encode("utf-8")
            if SECRET in message or SECRET[-12:] in message:
                print(f"password shown: {message!r}\nfor {obj!r}", file=sys.stderr)
                return 1
        except BaseException as error:  # noqa: BLE001 - the finding
            print(f"{type(error).__name__}: {error}\nfor {obj!r}", file=sys.stderr)
            return 1
        else:
            built += 1
            session.close()
    print(f"mapping walk: {runs} objects ({built} built, {refused} refused) in "
          f"{args.seconds:.0f}s, seed {args.seed}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
