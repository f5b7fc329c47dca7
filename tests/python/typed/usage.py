"""A typed program using kestravo, as users write one. mypy --strict must accept it as it is
and reveal, on each marked line, the type its comment names (mypy's own spelling, which
shows bool inside int in a union)."""

from types import TracebackType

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
    reveal_type(Sis.from_config({"defaults": {}, "device": []}))  # revealed: kestravo.Sis
    reveal_type(alarm.name)  # revealed: str
    reveal_type(alarm.level)  # revealed: str
    reveal_type(sis.close())  # revealed: None
    reveal_type(alarm_levels(sis, "lab-1"))  # revealed: dict[str, str]
    reveal_type(failed_to_start(sis, "all"))  # revealed: list[str]
