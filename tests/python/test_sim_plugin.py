"""The pytest fixtures users get with kestravo_sim, run in a pytest of their own."""

import importlib.metadata
import subprocess
import sys

from conftest import python_env

USER_TESTS = '''
import socket

import pytest

import kestravo
from kestravo_sim import Behavior

stopped = []


def test_the_pool_and_its_configuration(sim_pool, sim_config):
    with kestravo.Sis.from_file(sim_config) as sis:
        assert sis.query("all", "firmware") == {"sim-1": "1.12", "sim-2": "1.12", "sim-3": "1.12"}
    assert sim_pool.counters_snapshot("sim-2")["instructions"] == ["Q"]
    stopped.append(sim_pool.devices[0].port)


def test_pools_of_your_own(make_sim_pool):
    pool = make_sim_pool({"lab": Behavior(errors={"Q": 22})})
    with kestravo.Sis.from_config(pool.config_dict()) as sis:
        with pytest.raises(RuntimeError, match="^device refused `FIRMWARE` with E22: busy$"):
            sis.query("lab", "firmware")
    stopped.append(pool.devices[0].port)


def test_every_pool_is_stopped_after_its_test():
    assert len(stopped) == 2
    for port in stopped:
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
'''

WITHOUT_ASYNCSSH = '''
import sys

sys.modules["asyncssh"] = None  # as if `pip install kestravo` without the [sim] extra


def test_needs_the_simulator(sim_pool):
    raise AssertionError("not reached")
'''


def run_pytest(tmp_path, source):
    (tmp_path / "test_user.py").write_text(source)
    # Installed, the plugin comes in through its entry point; from the checkout, by name.
    installed = any(e.value == "kestravo_sim.pytest_plugin"
                    for e in importlib.metadata.entry_points(group="pytest11"))
    plugin = [] if installed else ["-p", "kestravo_sim.pytest_plugin"]
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", *plugin,
         "test_user.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120, env=python_env())


def test_the_fixtures_run_and_stop_simulated_recorders(tmp_path):
    done = run_pytest(tmp_path, USER_TESTS)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 passed" in done.stdout


def test_without_asyncssh_the_fixtures_skip_and_say_why(tmp_path):
    done = run_pytest(tmp_path, WITHOUT_ASYNCSSH)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 skipped" in done.stdout
    assert "the recorder simulator needs asyncssh (pip install kestravo[sim])" in done.stdout
