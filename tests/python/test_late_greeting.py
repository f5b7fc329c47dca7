"""A recorder's greeting that comes after the connect stopped waiting for it answers nothing:
every call gets its own instruction's reply, never the greeting and never the reply before."""

import time

import pytest

from conftest import Behavior, pool_config

COPYRIGHT = b"(c) Copyright 2024, Extron Electronics, SMP 351, V1.12, 60-1324-01\r\n"
CLOCK = b"Mon, 02 Sep 2024 09:00:00\r\n"
# Seconds after the shell starts: far beyond the connect's 0.5 s quiet period, so the first
# instruction already waits when the greeting comes, even on a loaded machine.
LATE = 2.0
EXCHANGE_SECS = 3 + int(LATE)

LATE_GREETINGS = {
    "whole greeting": dict(greeting_delay=LATE),
    "clock line only": dict(greeting_gap=LATE),
    "cut inside its lines": dict(
        greeting=(COPYRIGHT[:8], COPYRIGHT[8:] + CLOCK[:9], CLOCK[9:]),
        greeting_delay=LATE, greeting_gap=0.05),
}
# Back to back, of several reply grammars: a reply one behind would show in any of them.
CALLS = [("firmware", "1.12"), ("unit_name", "sim-1"), ("ssh_port", 22023),
         ("running_state", "stopped"), ("model_name", "SMP 351")]


@pytest.mark.parametrize("late", LATE_GREETINGS.values(), ids=LATE_GREETINGS.keys())
def test_calls_back_to_back_after_a_late_greeting_get_their_own_replies(
        make_pool, make_session, late):
    pool = make_pool([Behavior(**late)])
    session = make_session(pool_config(pool, exchange_secs=EXCHANGE_SECS))
    got = [session.query("sim-1", name) for name, _ in CALLS]
    assert got == [expected for _, expected in CALLS]
    counters = pool.devices[0].counters
    assert counters.greetings_after_instructions, "the greeting came before the first call"
    assert counters.connections == 1


def test_group_members_after_a_late_greeting_get_their_own_replies(make_pool, make_session):
    pool = make_pool([Behavior(greeting_delay=LATE) for _ in range(3)])
    session = make_session(pool_config(pool, exchange_secs=EXCHANGE_SECS))
    members = ["sim-1", "sim-2", "sim-3"]
    assert session.query("all", "unit_name") == {member: member for member in members}
    assert session.query("all", "firmware") == {member: "1.12" for member in members}
    assert all(device.counters.greetings_after_instructions for device in pool.devices)


def test_an_eager_devices_keepalive_leaves_a_late_greeting_behind(make_pool, make_session):
    # The keepalive's first instruction waits when the greeting comes; its reply follows half
    # a second later, while the user's call already waits for the device.
    pool = make_pool([Behavior(greeting_delay=LATE, reply_delay=0.5)])
    config = pool_config(pool, exchange_secs=EXCHANGE_SECS)
    config["device"][0]["eager"] = True
    session = make_session(config)
    counters = pool.devices[0].counters
    deadline = time.monotonic() + 30
    while not counters.instructions and time.monotonic() < deadline:
        time.sleep(0.01)
    assert counters.instructions, "the keepalive sent nothing"
    assert session.query("sim-1", "unit_name") == "sim-1"
    assert session.query("sim-1", "firmware") == "1.12"
    assert counters.greetings_after_instructions
    assert counters.connections == 1
