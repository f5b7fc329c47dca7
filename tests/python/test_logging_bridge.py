"""Log records reaching Python `logging`.

The bridge caches each logger's level at its first record for the life of the process, so
every scenario runs in a fresh interpreter: what one test does to a logger would otherwise
decide what the next one sees.
"""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import kestravo

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def run_python(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


# --- installation: needs nothing but the module -------------------------------------------


def test_import_fails_when_logging_cannot_be_imported_and_succeeds_later():
    result = run_python(
        """
        import sys
        sys.modules["logging"] = None
        try:
            import kestravo
        except ImportError as error:
            print(type(error).__name__, "|", error, "|", type(error.__cause__).__name__)
        else:
            print("imported")
        del sys.modules["logging"]
        import kestravo
        print(sorted(n for n in vars(kestravo) if not n.startswith("__")))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError | Failed to initialize python logging | ModuleNotFoundError",
        "['Alarm', 'Sis', 'UncheckedHostKeyWarning']",
    ]


def test_module_executes_only_once_per_process():
    result = run_python(
        """
        import sys
        import kestravo
        first = kestravo
        del sys.modules["kestravo"]
        try:
            import kestravo
        except ImportError as error:
            print("second import failed:", bool(str(error)))
        else:
            print("second import succeeded")
        print(first.Sis.__name__, first.Alarm.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["second import failed: True", "Sis Alarm"]


# --- records from a session ---------------------------------------------------------------

# Every scenario starts with this: a handler on the root logger that accepts everything and
# prints the records as JSON lines once the scenario is over.
PROLOGUE = """
import json, logging, sys, threading, time
import kestravo
from kestravo import Sis
from kestravo_sim import Behavior, Recorder, SimPool

records = []
lock = threading.Lock()

class Collect(logging.Handler):
    def emit(self, record):
        with lock:
            records.append({
                "name": record.name, "levelno": record.levelno, "msg": record.getMessage(),
                "pathname": record.pathname, "lineno": record.lineno,
                "args": list(record.args) if isinstance(record.args, tuple) else "not a tuple",
                "exc_info": record.exc_info, "thread": record.thread,
                "device_id": getattr(record, "device_id", None),
            })

logging.getLogger().addHandler(Collect(level=1))

def ours():
    with lock:
        return [r for r in records if r["name"].startswith("kestravo_core.")]

def dump():
    for r in ours():
        print(json.dumps(r))
"""


@pytest.fixture
def scenario():
    """Runs a script after PROLOGUE in a fresh interpreter; returns our records."""
    pytest.importorskip(
        "kestravo_sim.server", reason="the recorder simulator (asyncssh) is not importable")
    for name in ("query", "register", "close"):
        if not hasattr(kestravo.Sis, name):
            pytest.skip(f"Sis.{name} is not available in this build")

    def run(body, timeout=60):
        result = run_python(PROLOGUE + textwrap.dedent(body) + "\ndump()\n", timeout)
        assert result.returncode == 0, result.stderr
        return [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]

    return run


def brief(records):
    return [(r["name"].removeprefix("kestravo_core."), r["levelno"], r["msg"]) for r in records]


def test_default_configuration_passes_only_warnings(scenario):
    records = scenario(
        """
        with SimPool(1) as pool:
            with Sis.from_config(pool.config_dict()) as session:
                session.query("sim-1", "firmware")
                session.register("sim-1", "title", "x" * 200)
        """
    )
    assert brief(records) == [
        (
            "protocol.instructions.register",
            30,
            "Value exceeded 127 characters and will be curtailed to 127.",
        )
    ]


def test_unreachable_eager_device_logs_device_cold(scenario):
    records = scenario(
        """
        import socket
        with socket.socket() as probe:  # a port nobody listens on
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        config = {"defaults": {"username": "admin", "password": "extron", "connect_secs": 1},
                  "device": [{"id": "gone", "host": "127.0.0.1", "port": port, "eager": True}]}
        with Sis.from_config(config) as session:
            deadline = time.monotonic() + 20
            while not ours() and time.monotonic() < deadline:
                time.sleep(0.05)
        """
    )
    assert records, "no record within 20 s"
    name, level, message = brief(records)[0]
    assert (name, level) == ("devices.sis_keepalive", 30)
    assert message.startswith('device cold warm=false trigger="eager" error=')
    assert all(r["levelno"] >= 30 for r in records)
    # The message stays as it is; the record says which device it is about.
    assert records[0]["device_id"] == "gone"


def test_every_record_of_a_group_call_names_its_device(scenario):
    records = scenario(
        """
        import socket
        with socket.socket() as probe:  # a port nobody listens on
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        logging.getLogger("kestravo_core").setLevel(10)
        with SimPool(3) as pool:
            config = pool.config_dict()
            config["device"].append({"id": "gone", "host": "127.0.0.1", "port": port})
            config["group"][0]["devices"].append("gone")
            with Sis.from_config(config) as session:
                try:
                    session.query("all", "firmware")
                except RuntimeError:
                    pass
                session.query("sim-2", "firmware")  # a device call on a warm connection
        """
    )
    assert {r["device_id"] for r in records} == {"sim-1", "sim-2", "sim-3", "gone"}
    for device in ("sim-1", "sim-2", "sim-3"):
        shown = [message for _, _, message in brief(r for r in records if r["device_id"] == device)]
        assert shown[0].startswith("Connecting to get an SSH transport; ")
        assert f" id={device} " in shown[0]
        assert shown[1] == "connection established"
        assert shown[2].endswith("instruction=FIRMWARE") and shown[3] == "TX data=Q"
        exchanges = sum(message.startswith("exchange; ") for message in shown)
        assert exchanges == (2 if device == "sim-2" else 1), shown
    gone = brief(r for r in records if r["device_id"] == "gone")
    assert gone[0][2].startswith("Connecting to get an SSH transport; ")
    # A failed dial says why, at DEBUG, beside "connection established" of the others.
    assert gone[-1][:2] == ("devices.transport.ssh", 10)
    assert gone[-1][2].startswith("connection failed error=")


def test_debug_query_produces_the_connection_and_exchange_records_in_order(scenario):
    records = scenario(
        """
        logging.getLogger("kestravo_core").setLevel(10)
        with SimPool(1) as pool:
            with Sis.from_config(pool.config_dict()) as session:
                assert session.query("sim-1", "firmware") == "1.12"
        """
    )
    shown = brief(records)
    assert len(shown) >= 5, shown
    assert shown[0][:2] == ("devices.transport.ssh", 10)
    assert re.fullmatch(
        rf"Connecting to get an SSH transport; connection_id={UUID} id=sim-1 "
        r"host=127\.0\.0\.1 port=\d+",
        shown[0][2],
    ), shown[0]
    assert shown[1] == ("devices.transport.ssh", 20, "connection established")
    assert shown[2][:2] == ("devices.controller", 10)
    assert re.fullmatch(rf"exchange; exchange_id={UUID} instruction=FIRMWARE", shown[2][2])
    assert shown[3] == ("devices.transport.ssh", 10, "TX data=Q")
    received = ""
    for name, level, message in shown[4:]:
        match = re.fullmatch(r"RX len=(\d+) data=(.*)", message)
        assert (name, level) == ("devices.transport.ssh", 10) and match, (name, message)
        received += match.group(2)
    assert received.endswith(r"1.12\r\n")

    for record in records:
        assert record["args"] == []
        assert record["exc_info"] is None
        assert record["pathname"].endswith(".cpp") and os.path.isabs(record["pathname"])
        assert record["lineno"] > 0


def test_cached_level_ignores_later_verbosity_but_not_later_silence(scenario):
    records = scenario(
        """
        core = logging.getLogger("kestravo_core")
        core.setLevel(logging.INFO)
        with SimPool(3) as pool:
            with Sis.from_config(pool.config_dict()) as session:
                session.query("sim-1", "firmware")
                core.setLevel(logging.DEBUG)  # too late: the loggers are cached at INFO
                session.query("sim-2", "firmware")
                core.setLevel(logging.WARNING)  # less verbose takes effect
                session.query("sim-3", "firmware")
        """
    )
    assert brief(records) == [
        ("devices.transport.ssh", 20, "connection established"),
        ("devices.transport.ssh", 20, "connection established"),
    ]


def test_trace_never_reaches_a_handler(scenario):
    records = scenario(
        """
        logging.getLogger().setLevel(1)
        with SimPool(2) as pool:
            with Sis.from_config(pool.config_dict(group_id="all")) as session:
                session.query("all", "firmware")
                session.register("all", "title", "Lecture")
        """
    )
    assert records, "expected DEBUG records at root level 1"
    assert min(r["levelno"] for r in records) == 10


def test_register_span_shows_the_full_value_quoted(scenario):
    value = 'He said "hi" \\ e\u0301' + "y" * 190
    records = scenario(
        f"""
        logging.getLogger("kestravo_core.protocol").setLevel(logging.DEBUG)
        with SimPool(1) as pool:
            with Sis.from_config(pool.config_dict()) as session:
                session.register("sim-1", "title", {value!r})
        """
    )
    quoted = '"He said \\"hi\\" \\\\ e\\u{301}' + "y" * 190 + '"'
    assert [r for r in brief(records) if r[0] == "protocol.instructions.register"] == [
        (
            "protocol.instructions.register",
            10,
            "Building the wire instruction for writing value into register; "
            f"self=Title value={quoted}",
        ),
        (
            "protocol.instructions.register",
            30,
            "Value exceeded 127 characters and will be curtailed to 127.",
        ),
    ]


def test_handler_that_raises_is_reported_and_the_call_completes(scenario):
    records = scenario(
        """
        reported = []
        sys.unraisablehook = lambda unraisable: reported.append(unraisable)

        class Broken(logging.Handler):
            def emit(self, record):
                raise ValueError("handler broke")

        logging.getLogger("kestravo_core").setLevel(logging.INFO)
        logging.getLogger("kestravo_core.devices.transport.ssh").addHandler(Broken())
        with SimPool(1) as pool:
            with Sis.from_config(pool.config_dict()) as session:
                assert session.query("sim-1", "firmware") == "1.12"
                assert session.query("sim-1", "firmware") == "1.12"
        print("reported", [str(u.exc_value) for u in reported])
        assert [str(u.exc_value) for u in reported] == ["handler broke"], reported
        """
    )
    # The broken handler stops that record's propagation to the root logger.
    assert brief(records) == []


def test_records_during_interpreter_exit_do_not_crash(scenario):
    # Sessions left open at exit: their workers keep logging while the exit hooks close them
    # and the interpreter finalises. A slow handler widens the window.
    records = scenario(
        """
        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(0.002)

        logging.getLogger("kestravo_core").setLevel(logging.DEBUG)
        logging.getLogger().addHandler(Slow(level=1))
        pool = SimPool([Behavior(reply_delay=0.01) for _ in range(4)]).start()
        config = pool.config_dict(defaults={"eager": True, "sis_keepalive_secs": 1})
        sessions = [Sis.from_config(config) for _ in range(3)]
        time.sleep(0.3)
        """,
        timeout=120,
    )
    assert records, "expected records from the eager connections"
