"""Teardown stays bounded while a device's host name lookup hangs (a dead name server).

A child interpreter runs with a preloaded getaddrinfo that never answers for "localhost" in
the time these tests take; every other name resolves as usual, and nothing but loopback is
ever contacted."""

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import REPO_ROOT

HANGING_LOOKUP_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

typedef int (*lookup_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
    lookup_fn real = (lookup_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    if (node != NULL && strcmp(node, "localhost") == 0) {
        sleep(60);
    }
    return real(node, service, hints, res);
}
"""

# Teardown promises 5 s; the margin is for a loaded machine.
BOUND_SECS = 6


@pytest.fixture(scope="module")
def hanging_lookup(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler to build the hanging getaddrinfo")
    directory = tmp_path_factory.mktemp("hanging-lookup")
    source = directory / "hanging_lookup.c"
    source.write_text(HANGING_LOOKUP_C)
    library = directory / "hanging_lookup.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                   check=True, capture_output=True)
    return str(library)


def run_child(library, code):
    """Runs `code` with the hanging lookup preloaded; returns (its JSON report, the seconds
    from the report's "exiting_at" to the process's end)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (REPO_ROOT, env.get("PYTHONPATH")) if p)
    # After any sanitizer runtime already preloaded: that one must come first.
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), library) if p)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        stdout, stderr = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the child interpreter did not end")
    ended_at = time.monotonic()
    assert child.returncode == 0, stderr
    report = json.loads(stdout.strip().splitlines()[-1])
    return report, ended_at - report["exiting_at"]


CHILD_PRELUDE = """
import gc, json, time
import kestravo

def session(eager):
    device = {"id": "d", "host": "localhost", "port": 9, "eager": eager}
    return kestravo.Sis.from_config({
        "defaults": {"username": "admin", "password": "extron", "connect_secs": 1,
                     "cold_backoff_secs": 0, "eager_retry_secs": 1},
        "devices": [device]})

def timed(action):
    started = time.monotonic()
    action()
    return time.monotonic() - started
"""

SCENARIOS = {
    # A call whose dial timed out in the lookup; the lookup still hangs at close.
    "close after a call": """
s = session(eager=False)
try:
    s.query("d", "firmware")
    error = None
except RuntimeError as e:
    error = str(e)
report = {"error": error, "close": timed(s.close)}
""",
    # The keepalive's dial is in the lookup when close comes.
    "close while dialling": """
s = session(eager=True)
time.sleep(0.5)
report = {"close": timed(s.close)}
""",
    # The session object goes without close.
    "dropped session": """
s = session(eager=True)
time.sleep(0.5)
def drop():
    global s
    del s
    gc.collect()
report = {"close": timed(drop)}
""",
    # The exit hook closes the session.
    "exit hook": """
s = session(eager=True)
time.sleep(0.5)
report = {}
""",
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_teardown_is_bounded_while_a_lookup_hangs(hanging_lookup, scenario):
    code = CHILD_PRELUDE + SCENARIOS[scenario] + """
report["exiting_at"] = time.monotonic()
print(json.dumps(report), flush=True)
"""
    report, exit_secs = run_child(hanging_lookup, code)
    if "error" in report:
        assert report["error"] == "connect failed: connect timed out after 1s"
    if "close" in report:
        assert report["close"] < BOUND_SECS
    assert exit_secs < BOUND_SECS
