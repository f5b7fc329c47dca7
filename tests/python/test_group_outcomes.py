"""What a group is made of, and what each member did when a group call failed."""

import pytest

from conftest import pool_config


@pytest.fixture
def rooms(make_pool, make_session):
    pool = make_pool(3)
    config = pool_config(pool)
    config["group"].append({"id": "twice", "devices": ["sim-3", "sim-1", "sim-3"]})
    return pool, make_session(config)


def test_members_in_call_order(rooms):
    _, session = rooms
    assert session.members("all") == ["sim-1", "sim-2", "sim-3"]
    assert session.members("twice") == ["sim-3", "sim-1", "sim-3"]
    assert session.members("sim-2") == ["sim-2"]
    with pytest.raises(ValueError, match=r"^unknown device or group 'All'$"):
        session.members("All")
    with pytest.raises(TypeError, match="argument 'target' must be str, not int"):
        session.members(1)
    session.close()
    with pytest.raises(RuntimeError, match="^Sis session is closed$"):
        session.members("all")


def test_a_failed_group_call_carries_every_members_outcome(rooms):
    pool, session = rooms
    pool.device("sim-2").behavior.errors = {"Q": 10}
    with pytest.raises(RuntimeError) as raised:
        session.query("all", "firmware")
    error = raised.value
    assert type(error) is RuntimeError
    assert str(error) == "group `all`: `sim-2`: device refused `FIRMWARE` with E10: unrecognized command"
    assert error.values == {"sim-1": "1.12", "sim-3": "1.12"}
    assert error.errors == {"sim-2": "device refused `FIRMWARE` with E10: unrecognized command"}
    # Values are converted as a call converts them.
    pool.device("sim-1").behavior.errors = {"\x1bBPMAP\r": 14}
    with pytest.raises(RuntimeError) as raised:
        session.query("all", "ssh_port")
    assert raised.value.values == {"sim-2": 22023, "sim-3": 22023}
    assert list(raised.value.errors) == ["sim-1"]
