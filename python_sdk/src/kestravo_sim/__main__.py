"""Command line of the recorder simulator (`kestravo-sim`, or `python3 -m kestravo_sim`).

    kestravo-sim --devices 3 [--config devices.toml] [--known-hosts hosts] [--force]
        Starts three simulated recorders, prints (or writes) a kestravo TOML configuration
        for them, and serves until interrupted. An existing file is left alone unless
        --force is given.

    kestravo-sim --serve-test-config SPEC
        For test harnesses in other languages. SPEC is JSON (or @file holding it):
        {"devices": [{"id": "d1", <Behavior fields>...}], "silent_listeners": 1}
        Byte strings (greeting pieces, raw reply pieces) are JSON strings whose characters
        are the bytes (latin-1). A raw reply piece is "bytes", ["stdout"|"stderr", "bytes"]
        or ["sleep", seconds]. Prints one JSON line with the ports and host keys, then serves
        until its standard input is closed. Meanwhile "counters ID" on standard input
        prints that device's counters as one JSON line.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
from typing import Any


def _latin1(text: str) -> bytes:
    return text.encode("latin-1")


def _piece(piece: Any) -> Any:
    if isinstance(piece, str):
        return _latin1(piece)
    kind, value = piece
    return (kind, float(value)) if kind == "sleep" else (kind, _latin1(value))


def behavior_from_json(spec: dict[str, Any]) -> Any:
    from .protocol import Recorder
    from .server import Behavior

    fields = dict(spec)
    fields.pop("id", None)
    if "greeting" in fields:
        fields["greeting"] = [_latin1(piece) for piece in fields["greeting"]]
    if "raw_replies" in fields:
        fields["raw_replies"] = {
            key: [_piece(piece) for piece in pieces] for key, pieces in fields["raw_replies"].items()
        }
    if "recorder" in fields:
        recorder = dict(fields["recorder"])
        if "alarms" in recorder:
            recorder["alarms"] = [tuple(alarm) for alarm in recorder["alarms"]]
        fields["recorder"] = Recorder(**recorder)
    return Behavior(**fields)


def _no_asyncssh(error: ImportError) -> int:
    print(f"kestravo-sim: cannot start, asyncssh is not available ({error}); install the "
          f"simulator's extra: pip install 'kestravo[sim]'", file=sys.stderr)
    return 3


def serve_test_config(spec_text: str) -> int:
    if spec_text.startswith("@"):
        with open(spec_text[1:], encoding="utf-8") as spec_file:
            spec_text = spec_file.read()
    spec = json.loads(spec_text)
    try:
        from .server import SimPool
    except ImportError as error:
        return _no_asyncssh(error)
    devices = {entry["id"]: behavior_from_json(entry) for entry in spec.get("devices", [])}
    pool = SimPool(devices, silent_listeners=int(spec.get("silent_listeners", 0))).start()
    try:
        report = {
            "devices": [
                {
                    "id": device.id,
                    "host": device.host,
                    "port": device.port,
                    "public_key": device.public_key,
                    "known_hosts_line": device.known_hosts_line(),
                    "known_hosts_hashed_line": device.known_hosts_line(hashed=True),
                }
                for device in pool.devices
            ],
            "silent_ports": [listener.port for listener in pool.silent_listeners],
            "stranger_key": pool.stranger_key,
        }
        print(json.dumps(report), flush=True)
        # Commands, one a line, until the harness closes our standard input (or dies):
        #   counters ID   -> one JSON line with the device's counters
        for line in sys.stdin:
            words = line.split()
            if len(words) == 2 and words[0] == "counters":
                print(json.dumps(pool.counters_snapshot(words[1])), flush=True)
            elif words:
                print(json.dumps({"error": f"unknown command {line.strip()!r}"}), flush=True)
    finally:
        pool.stop()
    return 0


def serve_interactive(args: argparse.Namespace) -> int:
    # Checked before anything starts: the file may be a configuration someone edited.
    for path in (args.config, args.known_hosts):
        if path and os.path.exists(path) and not args.force:
            print(f"kestravo-sim: {path} exists; not overwriting it (--force to replace it)",
                  file=sys.stderr)
            return 2
    try:
        from .server import Behavior, SimPool
    except ImportError as error:
        return _no_asyncssh(error)
    behaviors = [
        Behavior(username=args.username, password=args.password, reply_delay=args.reply_delay)
        for _ in range(args.devices)
    ]
    pool = SimPool(behaviors, id_prefix=args.id_prefix).start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        known_hosts = None
        if args.known_hosts:
            known_hosts = pool.write_known_hosts(args.known_hosts, hashed=args.hashed)
        toml = pool.config_toml(group_id=args.group, known_hosts=known_hosts)
        if args.config:
            # Whoever waits for the file (a script, a test) never reads half of it.
            partial = f"{args.config}.partial"
            with open(partial, "w", encoding="utf-8") as out:
                out.write(toml)
            os.replace(partial, args.config)
            print(f"kestravo-sim: wrote {args.config}", file=sys.stderr)
        else:
            sys.stdout.write(toml)
        sys.stdout.flush()
        ports = ", ".join(f"{d.id}={d.port}" for d in pool.devices)
        print(f"kestravo-sim: serving {ports} on 127.0.0.1; Ctrl-C stops", file=sys.stderr, flush=True)
        while not stop.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        pool.stop()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kestravo-sim", description="Simulated SIS recorders over SSH.")
    parser.add_argument("--devices", type=int, default=3, help="number of devices (default 3)")
    parser.add_argument("--config", help="write the TOML configuration here instead of stdout")
    parser.add_argument("--username", default="admin")
    parser.add_argument("--password", default="extron")
    parser.add_argument("--id-prefix", default="sim-", help='device ids are PREFIX1, PREFIX2, ... (default "sim-")')
    parser.add_argument("--group", default="all", help='id of the group of every device (default "all")')
    parser.add_argument("--reply-delay", type=float, default=0.0, help="seconds before each reply")
    parser.add_argument("--known-hosts", help="write the host keys to this known_hosts file and use it")
    parser.add_argument("--force", action="store_true",
                        help="replace the --config and --known-hosts files if they exist")
    parser.add_argument("--hashed", action="store_true", help="hash the host names in --known-hosts")
    parser.add_argument("--serve-test-config", metavar="SPEC", help="test harness mode (see module doc)")
    args = parser.parse_args(argv)
    if args.serve_test_config is not None:
        return serve_test_config(args.serve_test_config)
    return serve_interactive(args)


if __name__ == "__main__":
    sys.exit(main())
