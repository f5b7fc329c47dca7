"""Sessions of many devices: construction from every source, and eager devices that do not
hold construction up."""

import json
import socket
import time

import pytest

import kestravo

DEVICES = 10_000


def large_config():
    ids = [f"room-{i:05d}" for i in range(DEVICES)]
    return ids, {
        "defaults": {"username": "admin", "password": "secret"},
        "devices": [{"id": i, "host": "127.0.0.1", "port": 22000 + n % 1000}
                    for n, i in enumerate(ids)],
        "groups": [{"id": "campus", "devices": ids}, {"id": "first", "devices": ids[:1]}],
    }


def as_toml(config):
    lines = ['[defaults]', 'username = "admin"', 'password = "secret"', '']
    for entry in config["devices"]:
        lines += ["[[devices]]", f'id = "{entry["id"]}"', 'host = "127.0.0.1"',
                  f'port = {entry["port"]}', '']
    for group in config["groups"]:
        members = json.dumps(group["devices"])
        lines += ["[[groups]]", f'id = "{group["id"]}"', f"devices = {members}", '']
    return "\n".join(lines)


@pytest.mark.parametrize("source", ["mapping", "json", "toml"])
def test_ten_thousand_devices_build_from_every_source(source, tmp_path):
    ids, config = large_config()
    if source == "mapping":
        session = kestravo.Sis.from_config(config)
    else:
        path = tmp_path / f"campus.{source}"
        path.write_text(json.dumps(config) if source == "json" else as_toml(config))
        session = kestravo.Sis.from_file(str(path))
    with session:
        assert session.ids() == ids
        assert session.groups() == ["campus", "first"]
        # An id past the last is refused by the lookup, without any dial.
        with pytest.raises(ValueError, match="unknown device or group 'room-10000'"):
            session.query("room-10000", "firmware")


def test_eager_devices_do_not_hold_up_construction_or_close():
    # A listener that accepts nothing: every eager dial waits out its long connect limit.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        port = listener.getsockname()[1]
        config = {
            "defaults": {"username": "admin", "password": "secret", "connect_secs": 120,
                         "eager": True},
            "devices": [{"id": f"room-{i}", "host": "127.0.0.1", "port": port}
                        for i in range(1000)],
        }
        started = time.monotonic()
        session = kestravo.Sis.from_config(config)
        built = time.monotonic() - started
        started = time.monotonic()
        session.close()
        closed = time.monotonic() - started
    # Generous bounds: either would take the connect limit (120 s) if it waited for the dials.
    assert built < 20, built
    assert closed < 20, closed
