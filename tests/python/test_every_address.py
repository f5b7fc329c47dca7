"""A name whose first address drops every packet, as on a campus with broken IPv6: the
connect moves on to the next address within the one connect limit, and the limit still holds
when every address drops.

Runs inside a network namespace the test makes (root and iproute2 needed; skipped otherwise):
its loopback, and a veth pair that swallows whatever is sent to addresses of the
documentation prefixes 2001:db8::/32 and 192.0.2.0/24. Names resolve through /etc/netns/NAME/hosts, which
`ip netns exec` puts in place of /etc/hosts for that command alone. Nothing leaves the
namespace.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

from conftest import python_env

BLACK_HOLE_6 = "2001:db8:19::dead"
BLACK_HOLE_6_OTHER = "2001:db8:19::beef"
BLACK_HOLE_4 = "192.0.2.19"

HOSTS = f"""\
127.0.0.1 localhost
{BLACK_HOLE_6} recorder.test
127.0.0.1 recorder.test
{BLACK_HOLE_6} silent.test
{BLACK_HOLE_6_OTHER} silent.test
{BLACK_HOLE_4} silent.test
"""

# Runs in the namespace: a simulated recorder on its loopback, then one query by each name.
CHILD = """
import json, socket, sys, time
import kestravo
from kestravo_sim import SimPool

order = [info[4][0] for info in socket.getaddrinfo("recorder.test", 22, type=socket.SOCK_STREAM)]
results = {"order": order}
with SimPool(1) as pool:
    for name, limit in (("recorder.test", 5), ("silent.test", 3)):
        config = pool.config_dict(defaults={"connect_secs": limit, "exchange_secs": 5})
        config["device"][0]["host"] = name
        with kestravo.Sis.from_config(config) as session:
            start = time.monotonic()
            try:
                outcome = session.query("sim-1", "firmware")
            except RuntimeError as error:
                outcome = "error: " + str(error)
            results[name] = {"outcome": outcome, "took": time.monotonic() - start}
print(json.dumps(results))
"""


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True, timeout=30)


@pytest.fixture
def namespace():
    if os.geteuid() != 0:
        pytest.skip("needs root to make a network namespace")
    if shutil.which("ip") is None:
        pytest.skip("needs iproute2 (`ip`)")
    name = f"kestravo-{uuid.uuid4().hex[:8]}"
    config_dir = os.path.join("/etc/netns", name)
    try:
        _ip("netns", "add", name)
    except subprocess.CalledProcessError as error:
        pytest.skip(f"cannot make a network namespace: {error.stderr.strip()}")
    try:
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "hosts"), "w") as hosts:
            hosts.write(HOSTS)
        _ip("-n", name, "link", "set", "lo", "up")
        # A veth pair whose far end drops every frame: the black-holed addresses are bound to
        # a hardware address nobody has, so nothing ever answers, not even a refusal.
        _ip("-n", name, "link", "add", "swallow", "type", "veth", "peer", "name", "swallow-end")
        _ip("-n", name, "link", "set", "swallow", "up")
        _ip("-n", name, "link", "set", "swallow-end", "up")
        _ip("-n", name, "addr", "add", "2001:db8:19::1/64", "dev", "swallow", "nodad")
        _ip("-n", name, "addr", "add", "192.0.2.1/24", "dev", "swallow")
        for address in (BLACK_HOLE_6, BLACK_HOLE_6_OTHER, BLACK_HOLE_4):
            _ip("-n", name, "neigh", "replace", address, "lladdr", "02:00:00:00:00:19",
                "dev", "swallow", "nud", "permanent")
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
        shutil.rmtree(config_dir, ignore_errors=True)


def test_a_black_holed_first_address_costs_a_moment_not_the_connect(namespace):
    done = subprocess.run(
        ["ip", "netns", "exec", namespace, sys.executable, "-c", textwrap.dedent(CHILD)],
        capture_output=True, text=True, timeout=120, env=python_env())
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout.strip().splitlines()[-1])
    # The case is only the one it claims to be when the dropped address comes first.
    assert results["order"][0] == BLACK_HOLE_6, results["order"]

    reached = results["recorder.test"]
    assert reached["outcome"] == "1.12", reached
    # Well within the 5 s limit: the second address starts after a quarter of a second.
    assert reached["took"] < 3.5, reached

    silent = results["silent.test"]
    assert silent["outcome"] == "error: connect failed: connect timed out after 3s", silent
    assert 2.9 < silent["took"] < 8, silent
