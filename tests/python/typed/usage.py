"""A typed program using kestravo, as users write one. mypy --strict must accept it as it is
and reveal, on each marked line, the type its comment names (mypy's own spelling, which
shows bool inside int in a union)."""

import pathlib
from types import TracebackType
from typing import cast

import kestravo
from kestravo import Alarm, Sis


def alarm_levels(sis: Sis, device: str) -> dict[str, str]:
    reply = sis.query(device, "active_alarms")
    assert isinstance(reply, list)
    return {alarm.name: alarm.level for alarm in reply}


def failed_to_start(sis: Sis, group: str) -> list[str]:
    replies = sis.command(group, "start")
    assert isinstance(replies, dict)
    return [member for member, echo in replies.items() if echo != "RcdrY1"]


def answered_before_failure(sis: Sis, group: str) -> dict[str, str]:
    try:
        sis.command(group, "start")
    except RuntimeError as error:
        failure = cast("kestravo.GroupFailure", error)  # a name for checkers only
        return {member: str(value) for member, value in failure.values.items()}
    return {}


def run(path: str, alarm: Alarm, trace: TracebackType | None) -> None:
    with Sis.from_file(path) as sis:
        reveal_type(sis)  # revealed: kestravo.Sis
        reveal_type(sis.ids())  # revealed: list[str]
        reveal_type(sis.groups())  # revealed: list[str]
        reveal_type(sis.query("lab-1", "firmware"))  # revealed: str | int | list[kestravo.Alarm] | dict[str, str | int | bool | list[kestravo.Alarm]]
        reveal_type(sis.command("lab-1", "start"))  # revealed: str | dict[str, str]
        reveal_type(sis.register("lab-1", "title", "Optics"))  # revealed: str | dict[str, str]
        reveal_type(sis.__exit__(None, None, trace))  # revealed: Literal[False]
    reveal_type(kestravo.Sis.from_toml(path))  # revealed: kestravo.Sis
    reveal_type(Sis.from_file(pathlib.Path(path)))  # revealed: kestravo.Sis
    reveal_type(sis.members("all"))  # revealed: list[str]
    reveal_type(kestravo.__version__)  # revealed: str
    reveal_type(answered_before_failure(sis, "all"))  # revealed: dict[str, str]
    reveal_type(Sis.from_config({"defaults": {}, "device": []}))  # revealed: kestravo.Sis
    reveal_type(alarm.name)  # revealed: str
    reveal_type(alarm.level)  # revealed: str
    reveal_type(sis.close())  # revealed: None
    reveal_type(alarm_levels(sis, "lab-1"))  # revealed: dict[str, str]
    reveal_type(failed_to_start(sis, "all"))  # revealed: list[str]
