"""Sis.from_config: building a session from an already parsed Python object."""

import collections.abc
import dataclasses
import enum
import logging
import time
import typing

import pytest

import kestravo

LOGIN = {"username": "admin", "password": "secret"}
DEVICE_KEYS = (
    "one of `id`, `host`, `port`, `username`, `password`, `connect_secs`, `exchange_secs`, "
    "`eager`, `sis_keepalive_secs`, `eager_retry_secs`, `cold_backoff_secs`, "
    "`disabled_fields`, `auto_disable_after`, `self_heal_secs`, `known_hosts`, `password_env`, "
    "`password_file`"
)


def device(id="a", **keys):
    return {"id": id, "host": "127.0.0.1", **keys}


def session_of(config):
    session = kestravo.Sis.from_config(config)
    try:
        return session.ids(), session.groups()
    finally:
        session.close()


class Table(collections.abc.Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, **items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Exploding(collections.abc.Mapping):
    """A mapping that fails while it is read."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise RuntimeError("cannot list the keys of this table")

    def __len__(self):
        return 1


class NoTruth:
    def __bool__(self):
        raise ValueError("truth is unknowable")


class Port(enum.IntEnum):
    SSH = 22


@dataclasses.dataclass
class DeviceRecord:
    id: str
    host: str
    port: typing.Optional[int] = None


@dataclasses.dataclass
class DefaultsRecord:
    username: str
    password: str


@dataclasses.dataclass
class ConfigRecord:
    defaults: DefaultsRecord
    device: list


@dataclasses.dataclass
class MisspeltDevice:
    id: str
    host: str
    colour: str


def self_containing_list():
    items = []
    items.append(items)
    return items


def nested_lists(depth):
    items = []
    for _ in range(depth):
        items = [items]
    return items


REJECTED = [
    # Python shapes
    ("a list for the configuration", [], "unexpected type: 'list' object cannot be converted to 'Mapping'"),
    ("None for the configuration", None, "unexpected type: 'NoneType' object cannot be converted to 'Mapping'"),
    ("an int key at the top", {1: []}, "dict keys must have type str"),
    ("an int key in a device", {"defaults": LOGIN, "device": [{**device(), 1: "x"}]}, "dict keys must have type str"),
    ("a dict for the device list", {"device": device()}, "unexpected type: 'dict' object cannot be converted to 'Sequence'"),
    ("a str for a list", {"defaults": {"disabled_fields": "title"}}, "unexpected type: 'str' object cannot be converted to 'Sequence'"),
    ("a list for a device", {"device": [["a"]]}, "unexpected type: 'list' object cannot be converted to 'Mapping'"),
    ("a str for the defaults", {"defaults": "admin"}, "unexpected type: 'str' object cannot be converted to 'Mapping'"),
    ("bytes for a port", {"defaults": {"port": b"22"}}, "unsupported type bytes"),
    ("an object for a name", {"defaults": {"username": object()}}, "unsupported type object"),
    ("a number for the barrier", {"group": [{"id": "g", "devices": ["a"], "barrier": 5}]}, "expected either a str or dict for enum"),
    ("a list for the barrier", {"group": [{"id": "g", "devices": ["a"], "barrier": ["fail_batch"]}]}, "expected either a str or dict for enum"),
    ("an empty dict for the barrier", {"group": [{"id": "g", "devices": ["a"], "barrier": {}}]}, "expected tagged enum dict to have exactly 1 key"),
    ("a two-key dict for the barrier", {"group": [{"id": "g", "devices": ["a"], "barrier": {"fail_batch": None, "dispatch_ready": None}}]}, "expected tagged enum dict to have exactly 1 key"),
    ("an int key for the barrier", {"group": [{"id": "g", "devices": ["a"], "barrier": {1: None}}]}, "dict keys must have type str"),
    # schema messages, the same as from a file
    ("a misspelt top-level key", {"devicez": []}, "unknown field `devicez`, expected one of `defaults`, `device`, `devices`, `group`, `groups`"),
    ("a misspelt device key", {"device": [device(conect_secs=5)]}, "unknown field `conect_secs`, expected " + DEVICE_KEYS),
    ("a dataclass with a foreign field", {"device": [MisspeltDevice("a", "h", "red")]}, "unknown field `colour`, expected " + DEVICE_KEYS),
    ("no host", {"device": [{"id": "a", **LOGIN}]}, "missing field `host`"),
    ("device and devices", {"device": [], "devices": []}, "duplicate field `devices`"),
    ("group and groups", {"groups": [], "group": []}, "duplicate field `groups`"),
    ("a barrier in capitals", {"group": [{"id": "g", "devices": ["a"], "barrier": "Fail_Batch"}]}, "unknown variant `Fail_Batch`, expected `fail_batch` or `dispatch_ready`"),
    ("a tagged barrier in capitals", {"group": [{"id": "g", "devices": ["a"], "barrier": {"Fail_Batch": None}}]}, "unknown variant `Fail_Batch`, expected `fail_batch` or `dispatch_ready`"),
    ("a bool for a port", {"defaults": {"port": True}}, "invalid type: boolean `true`, expected u16"),
    ("a float for seconds", {"defaults": {"connect_secs": 2.5}}, "invalid type: floating point `2.5`, expected u64"),
    ("a whole float for seconds", {"defaults": {"connect_secs": 2.0}}, "invalid type: floating point `2.0`, expected u64"),
    ("a str for a port", {"defaults": {"port": "22"}}, 'invalid type: string "22", expected u16'),
    ("an int for a name", {"device": [{"id": 5, "host": "h"}]}, "invalid type: integer `5`, expected a string"),
    ("None for a required name", {"device": [{"id": None, "host": "h"}]}, "invalid type: unit value, expected a string"),
    ("a port too large", {"defaults": {"port": 70000}}, "invalid value: integer `70000`, expected u16"),
    ("a negative port", {"defaults": {"port": -1}}, "invalid value: integer `-1`, expected u16"),
    ("a huge count", {"defaults": {"auto_disable_after": 2**32}}, "invalid value: integer `4294967296`, expected u32"),
    ("seconds beyond 64 bits", {"defaults": {"self_heal_secs": 10**30}}, "invalid value: integer `1000000000000000000000000000000`, expected u64"),
    # hostile shapes end in a message, never a crash
    ("a list holding itself as a name list", {"defaults": {"disabled_fields": self_containing_list()}}, "invalid type: sequence, expected a string"),
    ("a list holding itself as the device list", {"device": self_containing_list()}, "unexpected type: 'list' object cannot be converted to 'Mapping'"),
    ("100,000 nested lists as the device list", {"device": nested_lists(100_000)}, "unexpected type: 'list' object cannot be converted to 'Mapping'"),
    ("100,000 nested lists as a name list", {"defaults": {"disabled_fields": nested_lists(100_000)}}, "invalid type: sequence, expected a string"),
    # exceptions raised by the object while it is walked keep their own text
    ("a mapping that fails to list its keys", {"defaults": Exploding()}, "cannot list the keys of this table"),
    ("an eager value without a truth", {"defaults": {"eager": NoTruth()}}, "truth is unknowable"),
    ("a lone surrogate", {"device": [device(host="\ud800")]}, "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    # resolution errors, without the file prefix
    ("no username anywhere", {"device": [device(password="p")]}, "device `a` is missing `username` (set it on the device or in [defaults])"),
    ("no password anywhere", {"defaults": {"username": "u"}, "device": [device()]}, "device `a` is missing `password` (set it on the device or in [defaults])"),
    ("a group named like a device", {"defaults": LOGIN, "device": [device()], "group": [{"id": "a", "devices": ["a"]}]}, "duplicate device id `a`"),
    ("a group naming a device in other case", {"defaults": LOGIN, "device": [device("a")], "group": [{"id": "g", "devices": ["A"]}]}, "group `g` names unknown device `A` (no matching [[device]])"),
    ("a command among disabled fields", {"defaults": LOGIN, "device": [device(disabled_fields=["start"])]}, "device `a` disables `start`, which is not a field this server can query or write (see `GET /v1/reads` and `GET /v1/writes` for the accepted names)"),
]


@pytest.mark.parametrize("config, message", [case[1:] for case in REJECTED], ids=[case[0] for case in REJECTED])
def test_rejected_configurations_raise_value_error_with_the_message(config, message):
    with pytest.raises(ValueError) as raised:
        kestravo.Sis.from_config(config)
    assert str(raised.value) == message
    assert type(raised.value) is ValueError


ACCEPTED = [
    ("an empty dict", {}, [], []),
    ("an empty device list", {"device": []}, [], []),
    ("an empty devices list", {"devices": []}, [], []),
    ("None for every optional key", {"defaults": None, "device": None, "group": None}, [], []),
    ("a device list and a group list",
     {"defaults": LOGIN, "devices": [device("r1"), device("r2")], "groups": [{"id": "all", "devices": ["r1", "r2", "r1"]}]},
     ["r1", "r2"], ["all"]),
    ("tuples, sets and frozensets for lists",
     {"defaults": {**LOGIN, "disabled_fields": frozenset({"title"})}, "device": (device("r1", disabled_fields={"firmware"}),),
      "group": ({"id": "g", "devices": ("r1",)},)},
     ["r1"], ["g"]),
    ("a Mapping that is not a dict", Table(defaults=Table(**LOGIN), device=[Table(id="r1", host="127.0.0.1")]), ["r1"], []),
    ("dataclass instances", ConfigRecord(DefaultsRecord("admin", "pw"), [DeviceRecord("r1", "127.0.0.1"), DeviceRecord("r2", "127.0.0.1", None)]),
     ["r1", "r2"], []),
    ("None for optional device keys", {"defaults": LOGIN, "device": [device(port=None, eager=None, disabled_fields=None, password=None)]}, ["a"], []),
    ("an int subclass for a port", {"defaults": LOGIN, "device": [device(port=Port.SSH)]}, ["a"], []),
    ("a tagged barrier", {"defaults": LOGIN, "device": [device()], "group": [{"id": "g", "devices": ["a"], "barrier": {"dispatch_ready": None}}]}, ["a"], ["g"]),
    ("a barrier name", {"defaults": LOGIN, "device": [device()], "group": [{"id": "g", "devices": ["a"], "barrier": "fail_batch", "barrier_timeout_secs": 3}]}, ["a"], ["g"]),
    ("the deviation key known_hosts", {"defaults": {**LOGIN, "known_hosts": "/nonexistent/known_hosts"}, "device": [device(known_hosts=None)]}, ["a"], []),
]


@pytest.mark.parametrize("config, ids, groups", [case[1:] for case in ACCEPTED], ids=[case[0] for case in ACCEPTED])
def test_accepted_configurations_build_a_session(config, ids, groups):
    assert session_of(config) == (ids, groups)


def test_device_and_devices_load_the_same():
    config = {"defaults": LOGIN, "group": [{"id": "g", "devices": ["x"]}]}
    singular = session_of({**config, "device": [device("x"), device("y")]})
    plural = session_of({**config, "devices": [device("x"), device("y")]})
    assert singular == plural == (["x", "y"], ["g"])


def _cold_records(caplog, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        cold = [r for r in caplog.records if r.name == "kestravo_core.devices.sis_keepalive" and "device cold" in r.getMessage()]
        if len(cold) >= count:
            return cold
        time.sleep(0.05)
    return [r for r in caplog.records if r.name == "kestravo_core.devices.sis_keepalive" and "device cold" in r.getMessage()]


@pytest.mark.parametrize("eager, dials", [("no", True), ([0], True), (1, True), (0, False), ([], False), ("", False), (None, False)])
def test_eager_takes_the_truth_value_of_any_object(caplog, eager, dials):
    # Nothing listens on 127.0.0.1:1, so an eager device goes cold at once and says so. A
    # device that is certainly eager runs beside it, as the clock for "it would have by now".
    caplog.set_level(logging.DEBUG, logger="kestravo_core")
    unreachable = {"port": 1, "connect_secs": 5, "eager_retry_secs": 0}
    config = {
        "defaults": {**LOGIN, **unreachable},
        "device": [device("probe", eager=eager), device("control", eager=True)],
    }
    session = kestravo.Sis.from_config(config)
    try:
        expected = 2 if dials else 1
        cold = _cold_records(caplog, expected, timeout=20)
        time.sleep(0.5)  # room for a late record from a device that should not dial
        cold = _cold_records(caplog, expected, timeout=0)
        assert len(cold) == expected
    finally:
        session.close()
