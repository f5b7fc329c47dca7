"""query, command and register end to end through simulated recorders."""

import logging
import threading
import time

import pytest

from conftest import Behavior, pool_config, run_python


@pytest.fixture
def pool(make_pool):
    return make_pool(3)


@pytest.fixture
def session(pool, make_session):
    return make_session(pool_config(pool))


@pytest.mark.parametrize(
    "name, expected",
    [
        ("firmware", "1.12"),
        ("Model-Name", "SMP 351"),
        ("ssh_port", 22023),
        ("port_timeout", 300),
        ("dhcp_mode", False),
        ("snmp_state", True),
        ("mac_address", "00-05-A6-0B-12-FF"),
        ("running_state", "stopped"),
        ("title", "Introduction to Optics"),
    ],
)
def test_each_reply_kind_becomes_its_python_type(session, name, expected):
    value = session.query("sim-1", name)
    assert type(value) is type(expected)
    assert value == expected


def test_commands_and_registers_return_their_echo(session):
    assert session.command("sim-1", "start") == "RcdrY1"
    assert session.query("sim-1", "running_state") == "started"
    assert session.command("sim-1", "PAUSERECORDING") == "RcdrY2"
    assert session.register("sim-1", "title", "Optics II") == "Optics II"
    assert session.query("sim-1", "title") == "Optics II"
    assert session.register("sim-1", "title", "") == ""


def test_group_calls_return_a_dict_in_member_order(session):
    assert list(session.query("all", "firmware").items()) == [
        ("sim-1", "1.12"), ("sim-2", "1.12"), ("sim-3", "1.12")]
    echoes = session.register("all", "presenter", "Dr. Ada")
    assert echoes == {"sim-1": "Dr. Ada", "sim-2": "Dr. Ada", "sim-3": "Dr. Ada"}


def test_single_member_group_still_returns_a_dict(pool, make_session):
    config = pool_config(pool, group_id=None)
    config["group"] = [{"id": "solo", "devices": ["sim-2"]}]
    session = make_session(config)
    assert session.query("solo", "firmware") == {"sim-2": "1.12"}


def test_group_failure_names_every_failed_member_in_order(pool, session):
    pool.device("sim-1").behavior.errors = {"Q": 10}
    pool.device("sim-3").behavior.errors = {"Q": 22}
    with pytest.raises(RuntimeError) as raised:
        session.query("all", "firmware")
    assert str(raised.value) == (
        "group `all`: `sim-1`: device refused `FIRMWARE` with E10: unrecognized command; "
        "`sim-3`: device refused `FIRMWARE` with E22: busy")


@pytest.mark.parametrize(
    "behavior, message",
    [
        (Behavior(errors={"Q": 13}),
         "device refused `FIRMWARE` with E13: invalid parameter (number is out of range)"),
        (Behavior(silent=True), "`FIRMWARE` timed out after 1s"),
        (Behavior(close_on=["Q"]), "channel closed during `FIRMWARE`"),
        (Behavior(password="other"), "connect failed: password authentication rejected"),
    ],
)
def test_device_failures_raise_their_text(make_pool, make_session, behavior, message):
    pool = make_pool({"sim-1": behavior})
    config = pool_config(pool, exchange_secs=1)
    config["defaults"]["password"] = "extron"
    config["device"][0].pop("password", None)
    session = make_session(config)
    with pytest.raises(RuntimeError) as raised:
        session.query("sim-1", "firmware")
    assert str(raised.value) == message


def test_a_refusal_keeps_the_connection(pool, session):
    pool.device("sim-1").behavior.errors = {"\x1bCN\r": 14}
    with pytest.raises(RuntimeError, match="E14: not valid for this configuration"):
        session.query("sim-1", "unit_name")
    assert session.query("sim-1", "firmware") == "1.12"
    assert pool.counters_snapshot("sim-1")["connections"] == 1


def test_connections_are_lazy_and_reused(pool, session):
    assert pool.counters_snapshot("sim-1")["connections"] == 0
    for _ in range(3):
        session.query("sim-1", "firmware")
    counters = pool.counters_snapshot("sim-1")
    assert counters["connections"] == 1
    assert counters["instructions"] == ["Q", "Q", "Q"]
    assert pool.counters_snapshot("sim-2")["connections"] == 0


def test_a_connection_dropped_while_idle_is_replaced_once(pool, session):
    assert session.query("sim-1", "firmware") == "1.12"
    pool.drop_connections("sim-1")
    assert session.query("sim-1", "firmware") == "1.12"
    assert pool.counters_snapshot("sim-1")["connections"] == 2


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.query("nowhere", "no_such_field"), ValueError,
         "no built-in instruction named 'no_such_field'"),
        (lambda s: s.query("SIM-1", "firmware"), ValueError, "unknown device or group 'SIM-1'"),
        (lambda s: s.query("", "firmware"), ValueError, "unknown device or group ''"),
        (lambda s: s.query("sim-1", " firmware"), ValueError,
         "no built-in instruction named ' firmware'"),
        (lambda s: s.command("sim-1", "firmware"), ValueError,
         "no built-in instruction named 'firmware'"),
        (lambda s: s.register("sim-1", "date", "x"), ValueError,
         "no built-in instruction named 'date'"),
    ],
)
def test_names_are_checked_before_targets(session, call, error, message):
    with pytest.raises(error) as raised:
        call(session)
    assert str(raised.value) == message


def test_register_values_with_control_characters_are_refused_before_sending(pool, session):
    with pytest.raises(ValueError, match="U\\+000D"):
        session.register("sim-1", "title", "x\rY1")
    with pytest.raises(ValueError, match="U\\+001B"):
        session.register("all", "title", "\x1bY1RCDR")
    assert pool.counters_snapshot("sim-1")["connections"] == 0


def test_closed_session_rules(session):
    session.close()
    with pytest.raises(RuntimeError, match="^Sis session is closed$"):
        session.query("sim-1", "firmware")
    with pytest.raises(RuntimeError, match="^Sis session is closed$"):
        session.query("nowhere", "firmware")
    with pytest.raises(ValueError, match="no built-in instruction named 'bogus'"):
        session.query("sim-1", "bogus")
    for method in (session.ids, session.groups):
        with pytest.raises(RuntimeError, match="^Sis session is closed$"):
            method()


def test_ids_and_groups_list_every_configured_id_once(session):
    assert sorted(session.ids()) == ["sim-1", "sim-2", "sim-3"]
    assert session.groups() == ["all"]


def test_disabled_field_fails_without_dialling(pool, make_session):
    config = pool_config(pool)
    config["device"][0]["disabled_fields"] = ["firmware"]
    session = make_session(config)
    with pytest.raises(RuntimeError) as raised:
        session.query("sim-1", "FIRMWARE")
    assert str(raised.value) == "`FIRMWARE` is disabled on this device (disabled_fields)"
    assert pool.counters_snapshot("sim-1")["connections"] == 0
    with pytest.raises(RuntimeError, match=r"^group `all`: `sim-1`: `FIRMWARE` is disabled"):
        session.query("all", "firmware")
    assert session.query("sim-1", "model_name") == "SMP 351"


def test_cold_device_fails_at_once_until_its_backoff_ends(make_session):
    config = {"defaults": {"username": "u", "password": "p", "cold_backoff_secs": 30},
              "device": [{"id": "gone", "host": "127.0.0.1", "port": 1}]}
    session = make_session(config)
    with pytest.raises(RuntimeError, match="^connect failed: "):
        session.query("gone", "firmware")
    with pytest.raises(RuntimeError) as raised:
        session.query("gone", "firmware")
    message = str(raised.value)
    assert message.startswith("device is cold; dialing again possible in ")
    assert message.endswith("s") and float(message.rsplit(" ", 1)[1][:-1]) <= 30


def test_threads_call_one_session_at_once_with_the_interpreter_free(pool, session):
    for device in pool.devices:
        device.behavior.reply_delay = 0.3
    results, errors = [], []

    def call(target):
        try:
            results.append(session.query(target, "firmware"))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    ticks = 0
    threads = [threading.Thread(target=call, args=(f"sim-{i % 3 + 1}",)) for i in range(6)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    while any(t.is_alive() for t in threads):
        ticks += 1  # pure Python work: only runs while the callers wait without the GIL
        time.sleep(0.001)
    elapsed = time.monotonic() - started
    assert errors == []
    assert results == ["1.12"] * 6
    assert ticks > 50
    # Two exchanges per device, devices in parallel: about 0.6 s plus dials, not 6 x 0.3 s.
    assert elapsed < 1.7


def test_a_logging_handler_on_a_runtime_thread_cannot_wait_on_the_session(make_session):
    # "device cold" is logged by the keepalive task, on one of the session's runtime threads.
    built = threading.Event()
    holder, seen = {}, []

    class CallsBack(logging.Handler):
        def emit(self, record):
            if seen or not built.wait(10):
                return
            try:
                holder["session"].query("gone", "firmware")
            except Exception as error:
                seen.append(error)

    logger = logging.getLogger("kestravo_core.devices.sis_keepalive")
    handler = CallsBack(level=logging.WARNING)
    logger.addHandler(handler)
    try:
        holder["session"] = make_session({
            "defaults": {"username": "u", "password": "p"},
            "device": [{"id": "gone", "host": "127.0.0.1", "port": 1, "eager": True}]})
        built.set()
        assert wait_until(lambda: seen)
    finally:
        logger.removeHandler(handler)
    assert type(seen[0]) is RuntimeError
    assert "runtime threads" in str(seen[0])


def wait_until(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.01)
    return predicate()


@pytest.mark.parametrize(
    "behavior, name, expected",
    [
        (Behavior(stderr_replies=True), "firmware", "1.12"),
        (Behavior(chunk_size=1, chunk_gap=0.005), "mac_address", "00-05-A6-0B-12-FF"),
        (Behavior(raw_replies={"\x1bCN\r": [b"Caf\xc3", ("sleep", 0.05), b"\xa9 101\r\n"]}),
         "unit_name", "Caf\u00e9 101"),
        (Behavior(raw_replies={"Q": [b"banner\r\n", ("stderr", b"1.13\r\n")]}), "firmware",
         "banner"),
        (Behavior(raw_replies={"\x1bBPMAP\r": [b"port: 99999\r\n", b"22\r\n"]}), "ssh_port",
         RuntimeError("`SSH_PORT` timed out after 1s")),
        (Behavior(raw_replies={"Q": [b"\xff1.12\r\n"]}), "firmware",
         RuntimeError("`FIRMWARE` timed out after 1s")),
        (Behavior(raw_replies={"Q": [b"x" * 300_000]}), "firmware",
         RuntimeError("`FIRMWARE` timed out after 1s")),
        (Behavior(raw_replies={"Q": [b"1.12\r\nE10\r\n"]}), "firmware",
         RuntimeError("device refused `FIRMWARE` with E10: unrecognized command")),
    ],
    ids=["stderr", "one byte at a time", "utf-8 split across reads", "first line wins",
         "overflowing port stops the scan", "invalid utf-8", "flood without a line end",
         "error line in the same read wins"],
)
def test_replies_as_devices_send_them(make_pool, make_session, behavior, name, expected):
    pool = make_pool({"sim-1": behavior})
    session = make_session(pool_config(pool, exchange_secs=1))
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as raised:
            session.query("sim-1", name)
        assert str(raised.value) == str(expected)
        # A connection that timed out is replaced, not reused with stale bytes.
        pool.device("sim-1").behavior.raw_replies = {}
        pool.device("sim-1").behavior.errors = {}
        assert session.query("sim-1", "model_name") == "SMP 351"
    else:
        assert session.query("sim-1", name) == expected


def test_bytes_that_arrive_between_calls_never_answer_the_next_one(make_pool, make_session):
    # The greeting comes 0.7 s after the shell starts, long after the connection was taken as
    # ready, and every reply 0.3 s after its instruction. The first call does not take the
    # greeting for its reply, and whatever is left over by the time the next instruction is
    # sent does not answer it.
    greeting = b"(c) Copyright 2024, Extron Electronics, SMP 351, V1.12\r\nMon, 02 Sep 2024\r\n"
    pool = make_pool([Behavior(greeting=(b"", greeting), greeting_gap=0.7, reply_delay=0.3)])
    session = make_session(pool_config(pool))
    asked = [("running_state", "stopped"), ("ssh_port", 22023), ("firmware", "1.12"),
             ("unit_name", "sim-1"), ("port_timeout", 300)]
    got = []
    for name, _ in asked:
        got.append(session.query("sim-1", name))
        time.sleep(0.6)  # the previous instruction's late reply arrives meanwhile
    assert got == [expected for _, expected in asked]
    assert pool.devices[0].counters.connections == 1


def test_a_logging_handler_on_the_calling_thread_cannot_call_the_session():
    # The exchange's DEBUG records are emitted on the calling thread while it holds the
    # device's lock: a handler calling the same session there gets a clear error, never a
    # deadlock; another session may be called.
    result = run_python(
        """
        import logging
        from kestravo_sim import SimPool
        from kestravo import Sis

        seen = []

        class CallsBack(logging.Handler):
            def emit(self, record):
                if seen:
                    return
                try:
                    seen.append(repr(holder["session"].query("sim-2", "firmware")))
                except Exception as error:
                    seen.append(f"{type(error).__name__}: {error}")
                try:
                    seen.append(repr(holder["other"].query("sim-1", "firmware")))
                except Exception as error:
                    seen.append(f"{type(error).__name__}: {error}")

        logger = logging.getLogger("kestravo_core.devices.controller")
        logger.setLevel(logging.DEBUG)
        holder = {}
        with SimPool(2) as pool:
            with Sis.from_config(pool.config_dict()) as other:
                holder["other"] = other
                with Sis.from_config(pool.config_dict()) as session:
                    holder["session"] = session
                    logger.addHandler(CallsBack(level=logging.DEBUG))
                    print(repr(session.query("sim-1", "firmware")))
        for line in seen:
            print(line)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "'1.12'"
    assert lines[1].startswith("RuntimeError: cannot call the session from inside one of its own")
    assert "logging handler" in lines[1]
    assert lines[2] == "'1.12'"
