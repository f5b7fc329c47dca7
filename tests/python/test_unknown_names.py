"""An unknown instruction name: the message stays exactly as it is, and a note under it
(PEP 678) offers what the caller may have meant."""

import traceback

import pytest

from kestravo import Sis


@pytest.fixture
def session():
    with Sis.from_config({}) as s:
        yield s


@pytest.mark.parametrize(
    "call, written, note",
    [
        ("query", "runing_state", "did you mean 'running_state'?"),
        ("query", "frimware", "did you mean 'firmware'?"),
        ("query", "SSH-PRT", "did you mean 'ssh_port'?"),
        ("query", "stream_2", "did you mean 'stream_2_name', 'stream_2_state' or 'stream_2_status'?"),
        ("command", "strat", "did you mean 'start'?"),
        ("register", "titel", "did you mean 'title'?"),
        # A name of another call says which call takes it.
        ("query", "start", "'start' is a recorder command: use command()"),
        ("command", "firmware", "'firmware' is a field to query: use query()"),
        ("register", "firmware", "'firmware' is a field to query: use query()"),
    ],
)
def test_a_near_name_is_offered_in_a_note(session, call, written, note):
    args = ("nowhere", written) + (("v",) if call == "register" else ())
    with pytest.raises(ValueError) as raised:
        getattr(session, call)(*args)
    assert str(raised.value) == f"no built-in instruction named '{written}'"
    assert raised.value.__notes__[0] == note
    # Tracebacks show the note under the message.
    shown = "".join(traceback.format_exception(raised.value))
    assert f"ValueError: no built-in instruction named '{written}'\n{note}\n" in shown


def test_a_name_near_nothing_gets_no_note(session):
    with pytest.raises(ValueError) as raised:
        session.query("nowhere", "zzzzzzzzzz")
    assert str(raised.value) == "no built-in instruction named 'zzzzzzzzzz'"
    assert not hasattr(raised.value, "__notes__")


def test_the_name_is_still_checked_before_the_session_and_the_target(session):
    session.close()
    with pytest.raises(ValueError) as raised:
        session.query("nowhere", "frimware")
    assert str(raised.value) == "no built-in instruction named 'frimware'"
