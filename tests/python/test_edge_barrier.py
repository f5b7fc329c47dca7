"""No C++ exception crosses into the interpreter: an allocation failure at any entry from Python
becomes MemoryError, any other failure kestravo's InternalError, and the interpreter keeps
working afterwards. The failures are injected through a test-only environment setting read
when the module is imported."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO_ROOT

# Each entry and a call that reaches it; `session` is an open session without devices.
ENTRIES = [
    ("from_config", "kestravo.Sis.from_config({})"),
    ("from_file", "kestravo.Sis.from_file(EMPTY)"),
    ("from_toml", "kestravo.Sis.from_toml(EMPTY)"),
    ("ids", "session.ids()"),
    ("groups", "session.groups()"),
    ("query", "session.query('a', 'firmware')"),
    ("command", "session.command('a', 'start')"),
    ("register", "session.register('a', 'title', 'x')"),
    ("__enter__", "session.__enter__()"),
    ("__exit__", "session.__exit__(None, None, None)"),
    ("close", "session.close()"),
]

PROGRAM = """
import sys
import threading
import kestravo

EMPTY = sys.argv[1]
# A constructor the injected failure does not hit.
build = kestravo.Sis.from_file if sys.argv[2] == "from_config" else kestravo.Sis.from_config
argument = EMPTY if sys.argv[2] == "from_config" else {{}}
session = build(argument)
try:
    {call}
except BaseException as error:
    raised = error
else:
    raised = None
print(type(raised).__module__, type(raised).__name__, isinstance(raised, Exception), str(raised))

# The interpreter still works: another thread gets the lock and runs, and calls succeed.
results = []
worker = threading.Thread(target=lambda: results.append(sum(range(100000))))
worker.start()
worker.join(10)
other = build(argument)
listing = other.groups if sys.argv[2] == "ids" else other.ids
print("after", results == [sum(range(100000))], listing())
for open_session in (session, other):
    try:
        open_session.close()
    except BaseException:  # `close` itself may be the injected entry
        pass
"""


@pytest.mark.parametrize("mode, expected", [
    ("", "builtins MemoryError True "),
    ("released", "builtins MemoryError True "),
    ("internal", "kestravo InternalError False injected failure in {entry}"),
])
@pytest.mark.parametrize("entry, call", ENTRIES, ids=[entry for entry, _ in ENTRIES])
def test_failures_at_every_entry_become_python_exceptions(tmp_path, entry, call, mode, expected):
    empty = tmp_path / "empty.json"
    empty.write_text("{}", encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (REPO_ROOT, env.get("PYTHONPATH")) if p)
    env["KESTRAVO_TEST_FAIL_ALLOC"] = entry + (":" + mode if mode else "")
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PROGRAM.format(call=call)), str(empty), entry],
        capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [expected.format(entry=entry), "after True []"]

