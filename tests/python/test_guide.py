"""Runs every code block of docs/guide.md, in order, against the simulator it starts itself,
and compares each command's output with the text block that follows it.

Blocks: ```sh runs with bash (one that says "# keeps running" is left running in the
background until the end); ```python runs with this interpreter, unless its first line is a
"# name.py" comment, which saves it as that file instead; ```text is the expected standard
output of the block before it, where "..." matches anything within a line. Any other kind of
block is an error, so the guide cannot grow a block that nobody runs.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import REPO_ROOT, python_env

GUIDE = os.path.join(REPO_ROOT, "docs", "guide.md")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
FILE_NAME = re.compile(r"# ([\w.-]+\.py)\n")


def blocks():
    with open(GUIDE, encoding="utf-8") as guide:
        text = guide.read()
    return [(text.count("\n", 0, m.start()) + 1, m[1], m[2]) for m in FENCE.finditer(text)]


def matches(expected, actual):
    """Line by line; "..." in an expected line stands for any text."""
    want = expected.rstrip("\n").split("\n")
    got = actual.rstrip("\n").split("\n")
    return len(want) == len(got) and all(
        re.fullmatch(".*?".join(map(re.escape, w.split("..."))), g) for w, g in zip(want, got))


@pytest.fixture
def guide_env(tmp_path):
    """The environment the guide's commands run in: the installed commands on PATH (they come
    with `pip install`), the checkout's packages first, and short poll intervals."""
    if shutil.which("kestravo-sim") is None and not os.path.exists(
            os.path.join(os.path.dirname(sys.executable), "kestravo-sim")):
        pytest.skip("the kestravo commands are not installed (pip install .)")
    env = python_env()
    env["PATH"] = os.pathsep.join([os.path.dirname(sys.executable), env.get("PATH", "")])
    env["POLL_SECONDS"] = "0.2"
    env.pop("START_AT", None)
    return env


def test_every_block_of_the_guide_runs_as_shown(tmp_path, guide_env):
    pytest.importorskip("asyncssh", reason="the simulator needs asyncssh")
    background = []
    last = None  # (line, output) of the block that ran last, until a text block checks it
    try:
        for line, kind, body in blocks():
            where = f"docs/guide.md, block at line {line}"
            if kind == "text":
                assert last is not None, f"{where}: output of no command"
                assert matches(body, last[1]), (
                    f"{where}: the block at line {last[0]} printed\n{last[1]}")
                last = None
                continue
            assert last is None or last[1] == "", (
                f"docs/guide.md, block at line {last[0]}: printed output the guide does not "
                f"show:\n{last[1]}")
            last = None
            named = FILE_NAME.match(body)
            if kind == "python" and named:
                (tmp_path / named[1]).write_text(body, encoding="utf-8")
                continue
            if kind == "sh" and "# keeps running" in body:
                background.append(subprocess.Popen(
                    ["bash", "-c", body], cwd=tmp_path, env=guide_env, start_new_session=True,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                wait_for_file(tmp_path / "devices.toml", background[-1])
                continue
            assert kind in ("sh", "python"), f"{where}: a ```{kind} block is never run"
            command = (["bash", "-euo", "pipefail", "-c", body] if kind == "sh"
                       else [sys.executable, "-c", body])
            done = subprocess.run(command, cwd=tmp_path, env=guide_env, capture_output=True,
                                  text=True, timeout=120)
            assert done.returncode == 0, f"{where}: exit {done.returncode}\n{done.stderr}"
            last = (line, done.stdout)
        assert last is None or last[1] == "", f"the last block printed:\n{last[1]}"
    finally:
        for process in background:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=30)


def wait_for_file(path, process, timeout=60):
    end = time.monotonic() + timeout
    while not path.exists():
        assert process.poll() is None, "the background command ended"
        assert time.monotonic() < end, f"{path.name} did not appear"
        time.sleep(0.05)
