"""Eager devices: dialled at construction, kept warm, redialled while cold."""

import json
import re
import time

import pytest

from conftest import pool_config, run_python

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def test_eager_devices_are_dialled_at_once_and_lazy_ones_left_alone(make_pool, make_session):
    pool = make_pool(3)
    config = pool_config(pool)
    config["device"][0]["eager"] = True
    config["device"][2]["eager"] = 1  # any true value
    make_session(config)
    assert pool.wait_until(lambda: all(
        pool.counters_snapshot(d)["instructions"] == ["Q"] for d in ("sim-1", "sim-3")))
    time.sleep(0.3)
    assert pool.counters_snapshot("sim-2")["connections"] == 0


def test_a_disabled_firmware_field_still_serves_as_keepalive(make_pool, make_session):
    pool = make_pool(1)
    config = pool_config(pool)
    config["device"][0].update(eager=True, disabled_fields=["FIRMWARE"])
    session = make_session(config)
    assert pool.wait_until(lambda: pool.counters_snapshot("sim-1")["instructions"] == ["Q"])
    with pytest.raises(RuntimeError, match="is disabled on this device"):
        session.query("sim-1", "firmware")


def test_construction_does_not_wait_for_an_unreachable_eager_device(make_pool, make_session):
    pool = make_pool(0, silent_listeners=1)
    listener = pool.silent_listeners[0]
    started = time.monotonic()
    make_session({"defaults": {"username": "u", "password": "p", "connect_secs": 30},
                  "device": [{"id": "mute", "host": "127.0.0.1", "port": listener.port,
                              "eager": True}]})
    assert time.monotonic() - started < 1.0


KEEPALIVE_SCRIPT = """
import json, logging, sys, time
from kestravo_sim import SimPool
import kestravo

records = []
class Collect(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage()])

logger = logging.getLogger("kestravo_core.devices.sis_keepalive")
logger.setLevel(logging.DEBUG)
logger.addHandler(Collect())

with SimPool(1) as pool:
    device = pool.device("sim-1")
    config = pool.config_dict(defaults={"sis_keepalive_secs": 1, "eager_retry_secs": 1,
                                        "cold_backoff_secs": 30})
    config["device"][0]["eager"] = True
    %(body)s
print(json.dumps(records))
"""


def run_keepalive(body):
    done = run_python(KEEPALIVE_SCRIPT % {"body": body.strip().replace("\n", "\n    ")})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_a_warm_device_is_queried_every_period():
    records = run_keepalive("""
with kestravo.Sis.from_config(config):
    pool.wait_until(lambda: len(pool.counters_snapshot("sim-1")["instructions"]) >= 3)
""")
    assert records[0][0] == "INFO"
    assert re.fullmatch(rf"sis_keepalive; device=sim-1 sis_keepalive_id={UUID}", records[0][1])
    assert records[1] == ["DEBUG", 'device warm warm=true trigger="eager"']
    assert records[2:4] == [["DEBUG", 'device warm warm=true trigger="periodic"']] * 2


def test_a_cold_device_is_redialled_until_it_answers_and_user_calls_see_the_cold_mark():
    records = run_keepalive("""
device.behavior.password = "changed"
with kestravo.Sis.from_config(config) as s:
    pool.wait_until(lambda: len(records) >= 3)
    try:
        s.query("sim-1", "firmware")
    except RuntimeError as error:
        records.append(["USER", str(error)])
    device.behavior.password = "extron"
    pool.wait_until(lambda: any("warm=true" in r[1] for r in records))
    records.append(["USER", s.query("sim-1", "firmware")])
    pool.wait_until(lambda: any("periodic" in r[1] for r in records))
""")
    cold = 'device cold warm=false trigger="%s" error=connect failed: password authentication rejected'
    assert records[1] == ["WARN", cold % "eager"] or records[1] == ["WARNING", cold % "eager"]
    assert records[2][1] == cold % "retry"
    user = [r[1] for r in records if r[0] == "USER"]
    assert user[0].startswith("device is cold; dialing again possible in ")
    assert user[1] == "1.12"
    messages = [r[1] for r in records if r[0] != "USER"]
    warm = messages.index('device warm warm=true trigger="retry"')
    assert all(m == cold % "retry" for m in messages[2:warm])
    assert messages[warm + 1] == 'device warm warm=true trigger="periodic"'
