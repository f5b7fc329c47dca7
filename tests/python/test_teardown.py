"""close, the with statement and the exit hook."""

import os
import re
import threading
import time

import pytest

from conftest import pool_config, run_python
from kestravo import Sis


def test_close_is_idempotent_and_closes_every_method():
    s = Sis.from_config({})
    assert s.close() is None
    assert s.close() is None
    with pytest.raises(RuntimeError, match="^Sis session is closed$"):
        s.ids()
    assert s.__enter__() is s  # still works on a closed session


def test_with_block_returns_the_session_and_closes_it(tmp_path):
    path = tmp_path / "devices.json"
    path.write_text("{}")
    with Sis.from_file(str(path)) as s:
        assert type(s) is Sis
        assert s.ids() == []
    with pytest.raises(RuntimeError, match="^Sis session is closed$"):
        s.ids()


def test_an_exception_in_the_block_propagates_after_closing():
    with pytest.raises(KeyError, match="boom"):
        with Sis.from_config({}) as s:
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="closed"):
        s.groups()
    assert s.__exit__(None, None, None) is False


def test_close_while_a_call_runs_is_refused_and_the_call_completes(make_pool, make_session):
    pool = make_pool(1)
    pool.device("sim-1").behavior.reply_delay = 1.0
    session = make_session(pool_config(pool))
    result = []
    caller = threading.Thread(target=lambda: result.append(session.query("sim-1", "firmware")))
    caller.start()
    assert pool.wait_until(lambda: pool.counters_snapshot("sim-1")["instructions"] == ["Q"])
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        session.close()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        session.__exit__(None, None, None)
    caller.join(10)
    assert result == ["1.12"]
    assert session.ids() == ["sim-1"]  # still open


def test_calls_during_close_are_refused(make_session):
    # A log handler that keeps a runtime thread busy makes close wait for it.
    import logging

    busy = threading.Event()

    class Slow(logging.Handler):
        def emit(self, record):
            busy.set()
            time.sleep(1.5)

    logger = logging.getLogger("kestravo_core.devices.sis_keepalive")
    handler = Slow(level=logging.WARNING)
    logger.addHandler(handler)
    try:
        session = Sis.from_config({
            "defaults": {"username": "u", "password": "p"},
            "device": [{"id": "gone", "host": "127.0.0.1", "port": 1, "eager": True}]})
        assert busy.wait(10)
        closer = threading.Thread(target=session.close)
        closer.start()
        time.sleep(0.3)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            session.ids()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            session.query("gone", "firmware")
        closer.join(10)
        with pytest.raises(RuntimeError, match="^Sis session is closed$"):
            session.ids()
    finally:
        logger.removeHandler(handler)


def test_close_with_no_device_is_prompt():
    s = Sis.from_config({})
    started = time.monotonic()
    s.close()
    assert time.monotonic() - started < 1.0


def _threads_and_fds():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_close_leaves_no_thread_or_descriptor_behind(tmp_path):
    # The simulator runs in its own process, so every thread and descriptor counted here is
    # the session's (or the interpreter's own).
    import subprocess
    import sys

    from conftest import REPO_ROOT, python_env

    config = tmp_path / "devices.toml"
    server = subprocess.Popen(
        [sys.executable, "-m", "kestravo_sim", "--devices", "2", "--config", str(config)],
        cwd=REPO_ROOT, env=python_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert "serving" in server.stderr.readline() + server.stderr.readline()
        text = config.read_text().replace('id = "sim-2"', 'id = "sim-2"\neager = true')
        config.write_text(text)

        def use_and_close():
            s = Sis.from_file(str(config))
            assert s.query("all", "firmware") == {"sim-1": "1.12", "sim-2": "1.12"}
            s.close()

        use_and_close()  # the first use initialises process-wide state
        before = _threads_and_fds()
        for _ in range(3):
            use_and_close()
        deadline = time.monotonic() + 5
        while _threads_and_fds() != before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert _threads_and_fds() == before
    finally:
        server.terminate()
        server.wait(10)


def test_each_session_registers_its_own_exit_hook(monkeypatch):
    import atexit
    import gc
    import inspect
    import weakref

    registered = []
    monkeypatch.setattr(atexit, "register", lambda *args: registered.append(args))
    sessions = [Sis.from_config({}) for _ in range(5)]
    assert len(registered) == 5
    hooks = [hook for hook, _ in registered]
    assert len({id(h) for h in hooks}) == 5  # a fresh function object per session
    # atexit.unregister takes back every registration equal to the hook it is given: closing
    # one session must leave the others' hooks registered.
    assert all(a != b for i, a in enumerate(hooks) for b in hooks[i + 1 :])
    hook, ref = registered[0]
    assert type(ref) is weakref.ref and ref() is sessions[0]
    assert hook.__name__ == "close_session_at_exit"
    assert hook.__module__ is None and not hasattr(__import__("kestravo"), hook.__name__)
    assert str(inspect.signature(hook)) == "(session_ref)"
    assert "atexit" in hook.__doc__

    assert hook(ref) is None  # closes the live session
    with pytest.raises(RuntimeError, match="closed"):
        sessions[0].ids()
    assert hook(session_ref=ref) is None  # already closed: nothing to do

    hook2, ref2 = registered[1]
    del sessions[1]
    gc.collect()
    assert ref2() is None
    assert hook2(ref2) is None  # collected: nothing to do
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'session_ref'"):
        hook2()
    with pytest.raises(ZeroDivisionError):
        hook2(lambda: 1 / 0)
    for s in sessions[1:]:
        s.close()


def test_sessions_closed_or_collected_leave_no_exit_hook_behind(monkeypatch):
    # A program that builds a session per lecture must not keep every session's hook all day.
    # atexit's own count keeps the holes that `unregister` leaves, so what is counted here is
    # the hooks still alive: a registration is what keeps a closed session's hook alive.
    import atexit
    import gc
    import weakref

    hooks = []
    register = atexit.register

    def register_and_watch(hook, *args):
        hooks.append(weakref.ref(hook))
        return register(hook, *args)

    monkeypatch.setattr(atexit, "register", register_and_watch)

    def alive():
        gc.collect()
        return sum(hook() is not None for hook in hooks)

    kept_open = Sis.from_config({})
    for _ in range(200):
        Sis.from_config({}).close()
    for _ in range(50):
        with Sis.from_config({}):
            pass
    for _ in range(50):
        Sis.from_config({})  # dropped unclosed: destruction tears it down
    assert len(hooks) == 301
    assert alive() == 1  # only the open session's
    kept_open.close()
    assert alive() == 0


EXIT_SCRIPT = """
import logging, sys, threading
from kestravo_sim import SimPool
import kestravo_sim.server
import kestravo

closed = []
lock = threading.Lock()
original = kestravo_sim.server._Server.connection_lost
def connection_lost(self, exc):
    with lock:
        closed.append(self._device.id)
    original(self, exc)
kestravo_sim.server._Server.connection_lost = connection_lost

import atexit
pool = SimPool(3).start()
def report():  # registered first, so it runs after every session's exit hook
    # The pool notices a closed connection asynchronously; give it a moment.
    SimPool.wait_until(lambda: len(closed) >= 3, timeout=5)
    print("closed order:", closed)
    pool.stop()
atexit.register(report)

logging.basicConfig(level=logging.WARNING, format="LOG %(name)s %(message)s", stream=sys.stdout)
sessions = []
for device in ("sim-1", "sim-2", "sim-3"):
    config = pool.config_dict(group_id=None)
    config["device"] = [d for d in config["device"] if d["id"] == device]
    config["device"][0]["eager"] = True
    config["device"].append({"id": "gone-" + device, "host": "127.0.0.1", "port": 1,
                             "eager": True})
    s = kestravo.Sis.from_config(config)
    s.query(device, "firmware")
    sessions.append(s)
collected = kestravo.Sis.from_config({})
del collected
print("built", len(sessions))
"""


def test_sessions_left_open_are_closed_at_exit_in_reverse_order():
    done = run_python(EXIT_SCRIPT)
    assert done.returncode == 0, done.stderr
    assert "built 3" in done.stdout
    assert "closed order: ['sim-3', 'sim-2', 'sim-1']" in done.stdout
    assert re.search(r"LOG kestravo_core\.devices\.sis_keepalive device cold", done.stdout)
    assert "Traceback" not in done.stderr
