"""Shared fixtures: simulated recorder pools on 127.0.0.1 and sessions built against them."""

import os
import sys

import pytest

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
#: Where the pure-Python packages of the distribution (kestravo_sim, kestravo_cli) live in the
#: checkout, so the suite runs them from source whether or not they are installed.
PYTHON_SOURCES = os.path.join(REPO_ROOT, "python_sdk", "src")
sys.path.insert(0, PYTHON_SOURCES)

try:
    from kestravo_sim import Behavior, SimPool  # noqa: E402
except ImportError as error:  # asyncssh missing: end-to-end tests cannot run
    Behavior = SimPool = None
    _SIM_ERROR = error
else:
    _SIM_ERROR = None

import kestravo  # noqa: E402


@pytest.fixture
def make_pool():
    """Starts simulated pools; every pool is stopped when the test ends."""
    if SimPool is None:
        pytest.skip(f"the recorder simulator cannot run here: {_SIM_ERROR}")
    pools = []

    def make(devices=1, **kwargs):
        pool = SimPool(devices, **kwargs).start()
        pools.append(pool)
        return pool

    yield make
    for pool in pools:
        pool.stop()


@pytest.fixture
def make_session():
    """Builds sessions from mappings; every session is closed when the test ends."""
    sessions = []

    def make(config):
        session = kestravo.Sis.from_config(config)
        sessions.append(session)
        return session

    yield make
    for session in sessions:
        session.close()


def pool_config(pool, group_id="all", **defaults):
    """The pool's configuration with short limits, so failing tests fail fast."""
    settings = {"exchange_secs": 2, "connect_secs": 5}
    settings.update(defaults)
    return pool.config_dict(group_id=group_id, defaults=settings)


def python_env():
    """The environment for a child interpreter: ours, with the checkout's packages first."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PYTHON_SOURCES, env.get("PYTHONPATH")) if p)
    return env


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter (the log bridge's level cache is per process) with
    the checkout's packages on its path; returns the completed process."""
    import subprocess
    import textwrap

    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=python_env())


def pytest_configure(config):
    # The simulated pools have no known_hosts unless a test gives them one; the warning that
    # says so is tested on its own (test_host_key_warning.py).
    config.addinivalue_line("filterwarnings", "ignore::kestravo.UncheckedHostKeyWarning")


@pytest.fixture(scope="session")
def openssh_user():
    """The local user that every real sshd of the suite logs in (sshd_peers.py)."""
    from sshd_peers import peer_user

    with peer_user() as user:
        yield user
