"""The type stubs as a type checker sees them from the installed distribution."""

import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

TYPED = os.path.join(os.path.dirname(__file__), "typed")


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict on one file of tests/python/typed; returns its report lines."""
    pytest.importorskip("mypy", reason="mypy is not installed")
    files = importlib.metadata.files("kestravo") or []
    if not any(str(f).replace("\\", "/") == "kestravo-stubs/__init__.pyi" for f in files):
        pytest.skip("kestravo is not installed with its stubs (pip install .)")
    cache = tmp_path_factory.mktemp("mypy-cache")

    def check(name):
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
             "--hide-error-context", "--no-pretty", "--cache-dir", str(cache),
             os.path.join(TYPED, name)],
            capture_output=True, text=True, timeout=300, cwd=str(cache))
        assert not done.stderr, done.stderr
        return done.stdout.splitlines()

    return check


def marked(name, marker):
    """(line number, text after the marker) for each line of `name` carrying the marker."""
    with open(os.path.join(TYPED, name), encoding="utf-8") as source:
        return {(number, line.split(marker, 1)[1].strip())
                for number, line in enumerate(source, 1) if marker in line}


def test_a_typed_program_checks_and_sees_the_documented_types(mypy):
    reported = set()
    for line in mypy("usage.py"):
        found = re.fullmatch(r".*usage\.py:(\d+): note: Revealed type is \"(.*)\"", line)
        assert found, f"mypy reported more than revealed types: {line}"
        # Older releases of mypy spell the builtin types with their module.
        reported.add((int(found[1]), found[2].replace("builtins.", "")))
    assert reported == marked("usage.py", "# revealed:")


def test_every_misuse_is_reported_where_it_is(mypy):
    reported = set()
    for line in mypy("misuse.py"):
        found = re.fullmatch(r".*misuse\.py:(\d+): error: .*  \[([a-z-]+)\]", line)
        if found:
            reported.add((int(found[1]), found[2]))
    assert reported == marked("misuse.py", "# error:")


@pytest.fixture(scope="module")
def pyright():
    """Runs pyright (or basedpyright, the same checker) on one file; returns its diagnostics
    as (line, severity, message)."""
    # Installed beside this interpreter, which need not be on PATH.
    here = os.path.dirname(sys.executable)
    command = next((found for name in ("basedpyright", "pyright")
                    if (found := shutil.which(name, path=here) or shutil.which(name))), None)
    if command is None:
        pytest.skip("pyright is not installed")

    def check(name):
        done = subprocess.run(
            [command, "--pythonpath", sys.executable, "--outputjson",
             os.path.join(TYPED, name)],
            capture_output=True, text=True, timeout=300)
        report = json.loads(done.stdout)
        return [(d["range"]["start"]["line"] + 1, d["severity"], d["message"])
                for d in report["generalDiagnostics"]]

    return check


def test_pyright_finds_the_stubs_too(pyright):
    usage = pyright("usage.py")
    assert [d for d in usage if d[1] == "error"] == []
    revealed = {(line, message) for line, severity, message in usage if severity == "information"}
    assert {line for line, _ in revealed} == {line for line, _ in marked("usage.py", "# revealed:")}
    assert not [message for _, message in revealed if "Unknown" in message or "Any" in message]
    errors = {line for line, severity, _ in pyright("misuse.py") if severity == "error"}
    assert errors == {line for line, _ in marked("misuse.py", "# error:")}
