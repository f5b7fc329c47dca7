"""Fields a recorder keeps refusing are switched off (`auto_disable_after`), and come back after
`self_heal_secs`."""

import time

import pytest

from conftest import pool_config, run_python

REFUSED = "device refused `FIRMWARE` with E10: unrecognized command"


@pytest.fixture
def pool(make_pool):
    pool = make_pool(2)
    pool.device("sim-1").behavior.errors = {"Q": 10}
    return pool


def sent(pool, device, wire="Q"):
    return pool.counters_snapshot(device)["instructions"].count(wire)


def test_refusals_switch_a_field_off_on_that_device_only(pool, make_session):
    session = make_session(pool_config(pool, auto_disable_after=2, self_heal_secs=1))
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"^{REFUSED}$"):
            session.query("sim-1", "firmware")
    # Group calls and device calls alike now refuse it at once, sending nothing.
    with pytest.raises(RuntimeError) as raised:
        session.query("all", "firmware")
    assert raised.value.errors["sim-1"].startswith(
        "`FIRMWARE` is disabled on this device (repeated refusals); it will be tried again in ")
    assert raised.value.values == {"sim-2": "1.12"}
    assert sent(pool, "sim-1") == 2
    # Other fields, and the same field elsewhere, are untouched.
    assert session.query("sim-1", "ssh_port") == 22023
    assert session.query("sim-2", "firmware") == "1.12"
    # After self_heal_secs it is tried again.
    pool.device("sim-1").behavior.errors = {}
    time.sleep(1.2)
    assert session.query("sim-1", "firmware") == "1.12"
    assert sent(pool, "sim-1") == 3


def test_refusals_in_group_calls_count_too(pool, make_session):
    session = make_session(pool_config(pool, auto_disable_after=2))
    messages = []
    for _ in range(3):
        with pytest.raises(RuntimeError) as raised:
            session.query("all", "firmware")
        assert raised.value.values == {"sim-2": "1.12"}
        messages.append(raised.value.errors["sim-1"])
    assert messages == [REFUSED, REFUSED,
                        "`FIRMWARE` is disabled on this device (repeated refusals)"]
    assert sent(pool, "sim-1") == 2


def test_without_self_heal_it_stays_off_and_commands_are_never_off(pool, make_session):
    pool.device("sim-1").behavior.errors = {"Q": 10, "\x1bY1RCDR\r": 24}
    session = make_session(pool_config(pool, auto_disable_after=1))
    with pytest.raises(RuntimeError, match=f"^{REFUSED}$"):
        session.query("sim-1", "firmware")
    with pytest.raises(RuntimeError,
                       match=r"^`FIRMWARE` is disabled on this device \(repeated refusals\)$"):
        session.query("sim-1", "firmware")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="with E24: privilege violation$"):
            session.command("sim-1", "start")


def test_zero_keeps_every_refusal_a_plain_refusal(pool, make_session):
    session = make_session(pool_config(pool, auto_disable_after=0, self_heal_secs=5))
    for _ in range(3):
        with pytest.raises(RuntimeError, match=f"^{REFUSED}$"):
            session.query("sim-1", "firmware")
    assert sent(pool, "sim-1") == 3


def test_switching_off_is_logged_at_info_and_the_keepalive_goes_on(make_pool):
    pytest.importorskip("kestravo_sim.server")
    done = run_python("""
        import logging, time
        from kestravo import Sis
        from kestravo_sim import SimPool
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(device_id)s: %(message)s")
        with SimPool(1) as pool:
            pool.device("sim-1").behavior.errors = {"Q": 10}
            config = pool.config_dict(defaults={"auto_disable_after": 1, "eager": True,
                                                "sis_keepalive_secs": 1, "eager_retry_secs": 1})
            with Sis.from_config(config) as session:
                try:
                    session.query("sim-1", "firmware")
                except RuntimeError:
                    pass
                before = pool.counters_snapshot("sim-1")["instructions"].count("Q")
                time.sleep(2.5)
                after = pool.counters_snapshot("sim-1")["instructions"].count("Q")
        print("keepalive went on:", after > before)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "keepalive went on: True\n"
    assert ("INFO kestravo_core.devices.auto_disabled sim-1: field switched off device=sim-1 "
            "field=FIRMWARE refusals=1\n") in done.stderr
