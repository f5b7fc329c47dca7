"""Devices that cannot get a socket because the process is out of descriptors: a connect
error that names the cause, the other devices unaffected, nothing leaked, and recovery once
descriptors are free again. The simulator runs in its own process, so that every descriptor
counted in the child interpreter is the session's (or the interpreter's own)."""

import json
import subprocess
import sys

from conftest import REPO_ROOT, run_python

DEVICES = 8
# Descriptors left free under the lowered limit: that many devices can connect.
ROOM = 3

LIMIT_TEXT = "connect failed: Too many open files (os error 24); raise the open-file limit (ulimit -n)"

CHILD = """
import errno, json, os, resource, tomllib
import kestravo

with open({config!r}, "rb") as f:
    config = tomllib.load(f)
config["defaults"].update({{"cold_backoff_secs": 0, "connect_secs": 10, "exchange_secs": 10}})
ids = [device["id"] for device in config["device"]]

def fds():
    return len(os.listdir("/proc/self/fd"))

def query_each():
    results = {{}}
    for device in ids:
        try:
            results[device] = s.query(device, "firmware")
        except RuntimeError as e:
            results[device] = str(e)
    return results

report = {{"fds_before_session": fds()}}
s = kestravo.Sis.from_config(config)
# A first device warm before the limit bites, so that the runtime's own descriptors are open.
report["first"] = s.query(ids[0], "firmware")

# Every descriptor number below the limit is taken but ROOM of them.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
highest = max(int(name) for name in os.listdir("/proc/self/fd"))
resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 1 + {room}, hard))
fillers = []
while True:
    try:
        fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as e:
        assert e.errno == errno.EMFILE, e
        break
for fd in fillers[-{room}:]:
    os.close(fd)
del fillers[-{room}:]

report["starved"] = query_each()
try:
    report["starved_group"] = s.query("all", "firmware")
except RuntimeError as e:
    report["starved_group"] = str(e)
report["warm_again"] = query_each()

for fd in fillers:
    os.close(fd)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
report["recovered"] = query_each()
s.close()
report["fds_after_close"] = fds()
print(json.dumps(report))
"""


def test_out_of_descriptors_is_named_and_recovers(tmp_path):
    config = tmp_path / "devices.toml"
    server = subprocess.Popen(
        [sys.executable, "-m", "kestravo_sim", "--devices", str(DEVICES), "--config", str(config)],
        cwd=REPO_ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert "serving" in server.stderr.readline() + server.stderr.readline()
        child = run_python(CHILD.format(config=str(config), room=ROOM), timeout=240)
        assert child.returncode == 0, child.stderr
        report = json.loads(child.stdout.strip().splitlines()[-1])
    finally:
        server.terminate()
        server.wait(10)

    ids = [f"sim-{i}" for i in range(1, DEVICES + 1)]
    assert report["first"] == "1.12"
    # Asked one after another, the next ROOM devices take the free descriptors and keep
    # them; every later one is told why it has none.
    warm = ids[:1 + ROOM]
    assert report["starved"] == {
        device: "1.12" if device in warm else LIMIT_TEXT for device in ids}
    # The same in a fan-out: the warm members answer, each other member names the cause.
    starved_group = report["starved_group"]
    assert starved_group.startswith("group `all`: ")
    for device in ids:
        if device in warm:
            assert f"`{device}`" not in starved_group
        else:
            assert f"`{device}`: {LIMIT_TEXT}" in starved_group
    assert report["warm_again"] == report["starved"]
    # Descriptors free again: every device connects; none were lost on the way.
    assert report["recovered"] == {device: "1.12" for device in ids}
    assert report["fds_after_close"] == report["fds_before_session"]
